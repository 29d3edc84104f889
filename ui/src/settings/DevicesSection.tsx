import { useEffect } from "react";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { Well } from "../components/Well";
import { endSessionRemovedHere } from "../bridge/renewal";
import { deviceId, kickDevice, listDevices } from "../bridge/wrappers";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import {
  askRemoval,
  cancelRemoval,
  confirmRemoval,
  deviceDetail,
  deviceName,
  devicesDisplay,
  initialDevicesState,
  isThisDevice,
  loadDevices,
  platformBadge,
  type DevicesCommands,
  type DevicesState,
} from "./devices";

const commands: DevicesCommands = { listDevices, kickDevice, deviceId, endSessionRemovedHere };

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
      {s.error && (
        <Note kind="error" className="mb-3">
          {s.error}
        </Note>
      )}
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
                    {isThisDevice(s, d) && (
                      <span
                        data-this-device
                        className="ml-2 rounded bg-brand-500/15 px-1.5 py-0.5 text-xs text-brand-300"
                      >
                        {translate("本机")}
                      </span>
                    )}
                    {d.is_active && <span className="ml-2 text-xs text-emerald-400">{translate("● 在线")}</span>}
                  </div>
                  <div className="truncate text-xs text-slate-500">{deviceDetail(d, now)}</div>
                </div>
                <button
                  type="button"
                  className="shrink-0 px-1 text-xs text-red-400 transition-colors hover:text-red-300 disabled:cursor-not-allowed disabled:opacity-60"
                  disabled={s.removing === d.device_id}
                  onClick={() => askRemoval(cell, d.device_id)}
                >
                  {s.removing === d.device_id ? "..." : translate("踢除")}
                </button>
              </Well>
            </li>
          ))}
        </ul>
      )}
      {s.confirming !== null && (
        <RemovalDialog
          s={s}
          onCancel={() => cancelRemoval(cell)}
          onConfirm={() => void confirmRemoval(cell, commands)}
        />
      )}
    </Panel>
  );
}

// The user's yes before a device is removed; removing this machine says that it signs out here.
function RemovalDialog({ s, onCancel, onConfirm }: { s: DevicesState; onCancel: () => void; onConfirm: () => void }) {
  const device = (s.devices ?? []).find((d) => d.device_id === s.confirming);
  const self = device !== undefined && isThisDevice(s, device);
  return (
    <ConfirmDialog
      name="remove-device"
      action="remove"
      title={translate("移除设备")}
      question={
        self
          ? translate("这是本机。移除后本机会立即退出登录，需要重新登录才能继续使用。")
          : translate("移除「{0}」？它下次连接时将不再分配流量。", device ? deviceName(device) : "")
      }
      confirmLabel={translate("移除")}
      onCancel={onCancel}
      onConfirm={onConfirm}
    />
  );
}
