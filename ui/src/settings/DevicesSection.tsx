import { useEffect } from "react";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { Well } from "../components/Well";
import { kickDevice, listDevices } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { deviceDetail, deviceName, devicesDisplay, initialDevicesState, loadDevices, platformBadge, removeDevice, type DevicesCommands } from "./devices";

const commands: DevicesCommands = { listDevices, kickDevice };

export function DevicesSection() {
  const [s, cell] = useCell(initialDevicesState);
  useEffect(() => {
    void loadDevices(cell, commands);
  }, [cell]);
  const now = Date.now();
  const display = devicesDisplay(s);

  return (
    <Panel className="p-6" data-section="devices">
      <h2 className="orla-label mb-3">{translate("设备管理")}</h2>
      <p className="mb-4 text-sm leading-relaxed text-slate-400">
        {translate("本账号最近活跃的设备。可踢掉不认识的设备（被踢设备下次连接不再分配流量）。")}
      </p>
      {s.error && <Note kind="error" className="mb-3">{s.error}</Note>}
      {display === "loading" && <p className="text-sm text-slate-500">{translate("加载中...")}</p>}
      {display === "empty" && <p className="text-sm text-slate-500">{translate("暂无活跃设备记录")}</p>}
      {display === "rows" && (
        <ul className="flex flex-col gap-2">
          {(s.devices ?? []).map((d) => (
            <li key={d.device_id} data-device={d.device_id}>
              <Well className="flex items-center gap-3 px-3.5 py-3">
                <Well className="flex h-8 w-8 shrink-0 items-center justify-center text-sm font-semibold text-slate-300">
                  {platformBadge(d)}
                </Well>
                <div className="min-w-0 flex-1">
                  <div className="truncate text-sm text-slate-100">
                    {deviceName(d)}
                    {d.is_active && <span className="ml-2 text-xs text-emerald-400">{translate("● 在线")}</span>}
                  </div>
                  <div className="truncate text-xs text-slate-500">{deviceDetail(d, now)}</div>
                </div>
                <button
                  type="button"
                  className="shrink-0 px-1 text-xs text-red-400 transition-colors hover:text-red-300 disabled:cursor-not-allowed disabled:opacity-60"
                  disabled={s.removing === d.device_id}
                  onClick={() => void removeDevice(cell, commands, d.device_id)}
                >
                  {s.removing === d.device_id ? "..." : translate("踢除")}
                </button>
              </Well>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}
