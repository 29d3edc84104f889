import { memo, useEffect } from "react";
import { showMainWindow } from "../bridge/appCommands";
import { fetchSubscription, isConnected, lkgcConfig, n3LineRoles, pingNode } from "../bridge/wrappers";
import { Dialog } from "../components/Dialog";
import { FlagIcon } from "../components/Flag";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { selectProxy, testGroupDelay } from "../core/coreApi";
import { useLanguage } from "../i18n/LanguageProvider";
import { LinkButton } from "../components/TextLink";
import { translate } from "../i18n/translate";
import { useSession } from "../state/session";
import { pageTimers } from "../state/timers";
import { registerTrayHandler, setTrayLines } from "../state/tray";
import { useMountedModule, useViewStore } from "../state/viewStore";
import { LinePicker } from "./linePicker";
import {
  latencyBadge,
  latencyKind,
  lineDisplay,
  manualLines,
  noticeHeading,
  scenesOf,
  type BadgeTone,
  type LineEntry,
  type Notice,
} from "./lines";

const TONES: Record<BadgeTone, string> = {
  dim: "text-slate-600",
  grey: "text-slate-500",
  light: "text-slate-300",
  green: "text-emerald-400",
  amber: "text-amber-400",
  rose: "text-rose-400",
};

const SMALL_BUTTON =
  "orla-well rounded-lg px-3 py-1.5 text-xs text-slate-300 transition-colors hover:text-slate-100 disabled:cursor-not-allowed disabled:opacity-50";

function NoticeBox({ notice, dailyReset, onGoBuy }: { notice: Notice; dailyReset: boolean; onGoBuy?: () => void }) {
  const heading = noticeHeading(notice.code, dailyReset);
  const look =
    notice.code === "traffic_exhausted"
      ? "border-rose-800/60 bg-rose-950/40 text-rose-200"
      : notice.code === "nodes_full"
        ? "border-amber-900/50 bg-amber-950/40 text-amber-200"
        : "border-white/10 bg-white/5 text-slate-300";
  const buy = onGoBuy && (notice.code === "traffic_exhausted" || notice.code === "no_plan");
  return (
    <div data-notice={notice.code} className={`rounded-lg border p-3 text-sm ${look}`}>
      {heading && <p className="font-medium">{heading}</p>}
      <p className="mt-1 whitespace-pre-line">{notice.message}</p>
      {buy && (
        <button
          type="button"
          onClick={onGoBuy}
          className="orla-btn mt-3 rounded-lg px-3 py-1.5 text-xs font-medium text-white"
        >
          {translate("开通会员 →")}
        </button>
      )}
    </div>
  );
}

function ManualRow({ line, picker, selected }: { line: LineEntry; picker: LinePicker; selected: boolean }) {
  const view = useViewStore(picker.view);
  const { flagCode, primary } = lineDisplay(line);
  const switching = view.switchingTo === line.tag;
  const badge = latencyBadge(view.latencies[line.tag], latencyKind(line, view.probeKind), view.roles[line.tag]);
  return (
    <button
      type="button"
      data-line={line.tag}
      aria-pressed={selected}
      disabled={view.switchingTo !== null}
      onClick={() => void picker.pickLine(line.tag)}
      className={`flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-sm transition-colors hover:bg-white/5 disabled:cursor-not-allowed ${selected ? "bg-white/5 text-slate-100" : "text-slate-300"}`}
    >
      <span
        className={`h-2 w-2 shrink-0 rounded-full ${selected ? "bg-brand-400" : "bg-slate-700"} ${switching ? "animate-pulse" : ""}`}
      />
      {flagCode && <FlagIcon code={flagCode} />}
      <span className="min-w-0 flex-1 truncate">{primary}</span>
      {switching && <span className="text-xs text-slate-500">{translate("切换中…")}</span>}
      {badge && (
        <span
          data-latency
          className={`shrink-0 font-mono text-xs ${TONES[badge.tone]}`}
          title={badge.title ?? undefined}
        >
          {badge.text}
        </span>
      )}
    </button>
  );
}

// The panel "选择节点": the scene tiles, the AI routing tile and the folded manual list with flags and
// latencies; a pick applies to the running core at once and is remembered for the next connect.
function LinePickerPanelView({ onGoBuy }: { onGoBuy?: () => void }) {
  const { lang } = useLanguage();
  const picker = useMountedModule(
    () =>
      new LinePicker({
        timers: pageTimers,
        fetchSubscription,
        lkgcConfig,
        n3LineRoles,
        isConnected,
        pingNode,
        testGroupDelay,
        selectProxy,
        showMainWindow,
        setTrayLines,
        registerTrayHandler,
      }),
  );
  const view = useViewStore(picker.view);
  const selectedTag = useSession((s) => s.selectedTag);
  const rescueTag = useSession((s) => s.rescueTag);
  const dailyReset = useSession((s) => s.user?.traffic_daily_reset === true);

  // The tray's line menu speaks the current language.
  useEffect(() => picker.publishTrayLines(), [picker, lang]);

  const scenes = scenesOf(view.lines);
  const manual = manualLines(view.lines, scenes);
  const switching = view.switchingTo !== null;

  return (
    <Panel data-panel="lines" className="p-6">
      <div className="flex items-center justify-between gap-3">
        <h2 className="orla-label">{translate("选择节点")}</h2>
        <div className="flex gap-2">
          <button
            type="button"
            className={SMALL_BUTTON}
            disabled={view.testing}
            onClick={() => void picker.runLatencyTest()}
          >
            {view.testing ? translate("测速中…") : translate("🔄 测延迟")}
          </button>
          <button
            type="button"
            className={SMALL_BUTTON}
            disabled={view.refreshing}
            onClick={() => void picker.reloadLines()}
          >
            {view.refreshing ? translate("刷新中...") : translate("刷新")}
          </button>
        </div>
      </div>
      <div className="mt-4 flex flex-col gap-3">
        {view.offline && <p className="text-xs text-amber-400">{translate("离线 · 上次可用配置")}</p>}
        {rescueTag && selectedTag !== "auto" && (
          <p className="text-xs text-amber-400">
            {translate("所选线路暂时不可用，正临时使用自动选线；重新点选任一线路即可恢复手动")}
          </p>
        )}
        {view.error && <Note kind="error">{view.error}</Note>}
        {view.lines.length <= 1 &&
          !view.refreshing &&
          !view.error &&
          (view.notice ? (
            <NoticeBox notice={view.notice} dailyReset={dailyReset} onGoBuy={onGoBuy} />
          ) : (
            <p className="text-sm text-slate-500">{translate("暂无可用节点。请联系运营在 panel 添加节点。")}</p>
          ))}
        {view.lines.length > 1 && (
          <div className="grid grid-cols-2 gap-3">
            {scenes.map((scene) => {
              const on = scene.tag === selectedTag;
              return (
                <button
                  key={scene.tag}
                  type="button"
                  data-scene={scene.tag}
                  aria-pressed={on}
                  disabled={switching}
                  onClick={() => void picker.pickLine(scene.tag)}
                  className={`orla-well rounded-xl p-3 text-left transition-colors disabled:cursor-not-allowed ${on ? "ring-2 ring-brand-400/60" : "hover:border-white/10"}`}
                >
                  <span className="flex items-center gap-2 text-sm font-medium text-slate-100">
                    <span aria-hidden="true">{scene.emoji}</span>
                    {translate(scene.title)}
                    {on && <span className="ml-auto h-2 w-2 rounded-full bg-brand-400" />}
                  </span>
                  <span className="mt-1 block text-xs text-slate-500">{translate(scene.subtitle)}</span>
                </button>
              );
            })}
            <button
              type="button"
              data-scene="ai"
              onClick={() => picker.setAiDialogOpen(true)}
              className="orla-well rounded-xl p-3 text-left transition-colors hover:border-white/10"
            >
              <span className="flex items-center gap-2 text-sm font-medium text-slate-100">
                <span aria-hidden="true">🤖</span>
                {translate("AI 分流")}
                <span className="ml-auto rounded-full bg-emerald-400/15 px-2 py-0.5 text-[10px] text-emerald-300">
                  {translate("已启用")}
                </span>
              </span>
              <span className="mt-1 block text-xs text-slate-500">{translate("ChatGPT · Claude 走专线")}</span>
            </button>
          </div>
        )}
        {manual.length > 0 && (
          <>
            <LinkButton
              data-action="manual-list"
              className="self-start text-xs"
              onClick={() => picker.toggleManualList()}
            >
              {view.manualOpen ? translate("收起节点列表 ▲") : translate("手动选择节点 ▼")}
            </LinkButton>
            {view.manualOpen && (
              <div data-list="manual" className="flex flex-col gap-0.5">
                {manual.map((line) => (
                  <ManualRow key={line.tag} line={line} picker={picker} selected={line.tag === selectedTag} />
                ))}
              </div>
            )}
          </>
        )}
      </div>
      {view.aiDialogOpen && (
        <Dialog label={translate("AI 分流")} onDismiss={() => picker.setAiDialogOpen(false)}>
          <h2 className="text-lg font-medium text-brand-300">{translate("AI 分流")}</h2>
          <p className="mt-3 text-sm text-slate-300">
            {translate(
              "ChatGPT、Claude 这类服务对机房 IP 查得很严，普通线路容易被判定为风险流量、\n                要求验证甚至直接封号。",
            )}
          </p>
          <p className="mt-2 text-sm text-slate-300">
            {translate(
              "我们把这些域名的流量单独走住宅 IP 出口，不需要你手动切换 —— 打开就是这个走法，\n                对所有套餐都生效。",
            )}
          </p>
          <button
            type="button"
            className="orla-btn mt-4 w-full rounded-xl py-2.5 text-sm font-medium text-white"
            onClick={() => picker.setAiDialogOpen(false)}
          >
            {translate("知道了")}
          </button>
        </Dialog>
      )}
    </Panel>
  );
}

export const LinePickerPanel = memo(LinePickerPanelView);
