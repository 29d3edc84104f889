import { memo } from "react";
import { Button } from "../components/Button";
import { CloseMark } from "../components/CloseButton";
import { LINK_LOOK } from "../components/TextLink";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { PowerButton } from "../components/PowerButton";
import { isEnglish, translate } from "../i18n/translate";
import { useSession } from "../state/session";
import { useViewField, useViewStore } from "../state/viewStore";
import { ConnectedTime, TickingDigits } from "./ConnectedTime";
import {
  DEFAULT_LOCAL_PORT,
  formatDuration,
  selectedLineLabel,
  type ConnectionMachine,
  type TestState,
} from "./connection";

const LINK = LINK_LOOK;

// Chinese runs two notes together after their full-width punctuation; English separates them with a blank.
export function noteGap(): string {
  return isEnglish() ? " " : "";
}

function TestLine({ state, onRetest, onLogs }: { state: TestState; onRetest: () => void; onLogs: () => void }) {
  if (state.kind === "idle") return null;
  if (state.kind === "running")
    return (
      <p data-test-line="running" className="text-sm text-slate-400">
        {translate("🔄 正在测速……")}
      </p>
    );
  if (state.kind === "ok") {
    return (
      <p data-test-line="ok" className="text-sm text-emerald-400">
        {translate("✅ 网络已联通（延迟 {0} ms）", state.latencyMs)}
      </p>
    );
  }
  return (
    <div data-test-line="fail" className="text-sm text-amber-300">
      <p>{state.singboxAlive ? translate("这条线路连通测试没通过") : translate("代理已掉线,请重新连接")}</p>
      {state.singboxAlive && (
        <p className="mt-1 text-xs text-slate-400">
          {translate("网页能正常打开就不用管;打不开就在下方节点列表换一条线路(推荐「稳定优先」最稳),或点重测。")}
        </p>
      )}
      <p className="mt-1 flex justify-center gap-4 text-xs">
        <button type="button" className={LINK} onClick={onRetest}>
          {translate("重测")}
        </button>
        <button type="button" className={LINK} onClick={onLogs}>
          {translate("查看日志")}
        </button>
      </p>
    </div>
  );
}

// The power-button panel: the button and its state, the chosen line and the connected time, the action
// button, the connectivity test, the local port, the browser tip and the connect error.
export const PowerPanel = memo(function PowerPanel({
  machine,
  onQuestions,
}: {
  machine: ConnectionMachine;
  onQuestions: () => void;
}) {
  const v = useViewStore(machine.view);
  const selectedTag = useSession((s) => s.selectedTag);
  const toggle = () => void machine.onToggle();

  return (
    <Panel data-panel="power" className="flex flex-col items-center gap-3 p-6 text-center">
      <PowerButton
        connected={v.connected}
        busy={v.busy}
        disabled={v.busy}
        aria-label={translate(v.connected ? "已连接" : "未连接")}
        onClick={toggle}
      />
      <p data-status className="text-lg font-medium" style={{ color: v.connected ? "#34d399" : "var(--orla-dim)" }}>
        {v.busy ? translate("处理中…") : translate(v.connected ? "已连接" : "未连接")}
      </p>
      <p data-line-label className="text-sm text-slate-400">
        {selectedLineLabel(selectedTag)}
        {v.connected && (
          <ConnectedTime clock={machine.clock} connected={v.connected}>
            {(seconds) =>
              seconds > 0 && (
                <>
                  {translate(" · 已连 ")}
                  <TickingDigits text={formatDuration(seconds)} />
                </>
              )
            }
          </ConnectedTime>
        )}
      </p>
      <Button
        data-action="toggle"
        variant={v.connected && !v.busy ? "danger" : "primary"}
        disabled={v.busy}
        onClick={toggle}
        className="w-full max-w-[240px] py-2.5"
      >
        {v.busy ? translate("处理中...") : translate(v.connected ? "断开连接" : "立即连接")}
      </Button>
      {v.connected && (
        <TestLine
          state={v.testState}
          onRetest={() => void machine.runConnectivityTest()}
          onLogs={() => void machine.openCoreLogs()}
        />
      )}
      {v.connected && v.localPort > 0 && (
        <p data-local-port className="text-xs text-slate-400">
          {translate("本地代理")} <span className="select-all font-mono text-slate-200">127.0.0.1:{v.localPort}</span>
          {v.localPort !== DEFAULT_LOCAL_PORT && translate("（2080 被占,自动换了空闲端口）")}
          {" · "}
          <button type="button" className={LINK} onClick={onQuestions}>
            {translate("怎么用?")}
          </button>
        </p>
      )}
      {v.connected && v.browserTipVisible && (
        <div data-tip="browser" className="flex items-start gap-2 text-left text-xs text-slate-400">
          <span aria-hidden="true">💡</span>
          <p className="flex-1">
            {translate("网页打不开?")} <b className="text-slate-200">{translate("完全重启浏览器")}</b>{" "}
            {translate("再试。")}{" "}
            <button type="button" className={LINK} onClick={onQuestions}>
              {translate("为什么")}
            </button>
          </p>
          <CloseMark onClick={() => machine.hideBrowserTip()} />
        </div>
      )}
      {v.connectError && (
        <Note kind="error" data-error="connect" className="flex w-full items-start gap-2 whitespace-pre-line text-left">
          <span className="flex-1">{v.connectError}</span>
          <CloseMark onClick={() => machine.dismissConnectError()} />
        </Note>
      )}
    </Panel>
  );
});

// The one-line notice of the page (a reconnection, a rescue, the TUN default), with its close mark.
export function InfoNotice({ machine }: { machine: ConnectionMachine }) {
  const notice = useViewField(machine.view, "infoNotice");
  if (!notice) return null;
  return (
    <Note kind="info" data-notice="info" className="flex items-center gap-2 text-sm">
      <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-sky-300" />
      <span className="flex-1">{notice}</span>
      <CloseMark onClick={() => machine.dismissNotice()} />
    </Note>
  );
}

// The method panel "连接方式" and the global-mode panel "某个网站打不开?".
export const ModePanels = memo(function ModePanels({
  machine,
  onCheckup,
  onQuestions,
}: {
  machine: ConnectionMachine;
  onCheckup?: () => void;
  onQuestions: () => void;
}) {
  // Field by field: React sets a checkbox's name and type again at every render, so a change elsewhere in the
  // view (the connectivity line, the browser tip) must not render these panels, or the window repaints
  // everything between that change and them.
  const platform = useViewField(machine.view, "platform");
  const busy = useViewField(machine.view, "busy");
  const connected = useViewField(machine.view, "connected");
  const tunMode = useSession((s) => s.tunMode);
  const globalMode = useSession((s) => s.globalMode);
  return (
    <>
      <Panel data-panel="method" className="p-6">
        <h2 className="orla-label">{translate("连接方式")}</h2>
        {platform === "macos" ? (
          <p className="mt-3 text-sm text-slate-400">{translate("macOS 版通过系统代理接管流量，无需额外设置。")}</p>
        ) : (
          <div className="mt-3 flex flex-col gap-2">
            <label className="flex items-center gap-2 text-sm text-slate-200">
              <input
                type="checkbox"
                name="tun"
                checked={tunMode}
                disabled={busy || connected}
                onChange={(e) => machine.onToggleTun(e.target.checked)}
                className="h-4 w-4 accent-brand-500"
              />
              {translate("增强模式：让 ChatGPT 桌面版、Telegram、游戏、下载工具也走 VPN")}
            </label>
            <p className="text-xs text-slate-400">
              {translate("浏览器不用开就能走 VPN，这些软件不读系统代理，得靠它。")}
              {noteGap()}
              <span className="text-slate-500">
                {translate("需管理员权限；连接中不能切换；偶尔与其他 VPN 软件冲突，冲突就关掉。")}
              </span>
            </p>
            {connected && (
              <span className="self-start rounded-md bg-amber-400/15 px-2 py-0.5 text-xs text-amber-300">
                {translate("已连接 — 请先断开才能切换")}
              </span>
            )}
          </div>
        )}
      </Panel>
      <Panel data-panel="global-mode" className="p-6">
        <h2 className="orla-label">{translate("某个网站打不开?")}</h2>
        <label className="mt-3 flex items-center gap-2 text-sm text-slate-200">
          <input
            type="checkbox"
            name="global"
            checked={globalMode}
            onChange={(e) => machine.onToggleGlobalMode(e.target.checked)}
            className="h-4 w-4 accent-brand-500"
          />
          {translate("打开全局模式")}
          {globalMode && <span className="text-xs text-emerald-400">{translate("● 已开启")}</span>}
        </label>
        <p className="mt-2 text-xs text-slate-400">
          {translate(
            "平时我们让国内网站直连、只有国外网站走 VPN，这样最快也最省流量。\n                  偶尔会把某个国外网站误判成国内的、于是没走 VPN，也就打不开了 —— 打开这个，\n                  国内网站也一起走 VPN，就能打开。代价是慢一些、更费流量，解决完可以关掉。",
          )}
          {noteGap()}
          <span className="text-slate-500">{translate("连接中随时可切，不用断开。")}</span>
        </p>
        <p className="mt-2 flex gap-4 text-xs">
          {onCheckup && (
            <button type="button" className={LINK} onClick={onCheckup}>
              {translate("开了还是打不开? 跑一次网络体检 →")}
            </button>
          )}
          <button type="button" className={LINK} onClick={onQuestions}>
            {translate("常见问题")}
          </button>
        </p>
      </Panel>
    </>
  );
});
