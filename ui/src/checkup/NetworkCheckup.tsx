import { Check, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { coreLogs, exitIp, fetchUser, isConnected, pingApi, probeSite } from "../bridge/wrappers";
import { CloseButton } from "../components/CloseButton";
import { useLayerFocus } from "../components/Dialog";
import { useEscape } from "../components/escape";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { useSession } from "../state/session";
import { copyText } from "../components/clipboard";
import {
  checkupReport,
  initialCheckupState,
  reportLogLines,
  runCheckup,
  type CheckupCommands,
  type StepState,
} from "./checkup";

const commands: CheckupCommands = {
  pingApi,
  fetchUser,
  setUser: (user) => useSession.getState().setUser(user),
  isConnected,
  exitIp,
  probeSite,
  now: () => Date.now(),
};

const COPIED_MS = 2000;

function StepIcon({ state }: { state: StepState }) {
  const round = "flex h-5 w-5 shrink-0 items-center justify-center rounded-full";
  switch (state) {
    case "waiting":
      return <span className={`${round} border-2 border-slate-600`} />;
    case "running":
      return <span className={`${round} animate-spin border-2 border-brand-400/30 border-t-brand-400`} />;
    case "ok":
      return (
        <span className={`${round} bg-emerald-500 text-white`}>
          <Check size={12} strokeWidth={3} aria-hidden="true" />
        </span>
      );
    case "warn":
      return <span className={`${round} bg-amber-500 text-xs font-bold text-white`}>!</span>;
    case "fail":
      return (
        <span className={`${round} bg-rose-500 text-white`}>
          <X size={12} strokeWidth={3} aria-hidden="true" />
        </span>
      );
  }
}

const SECONDARY =
  "orla-well rounded-xl px-4 py-2 text-sm text-slate-300 transition-colors hover:text-slate-100 disabled:cursor-not-allowed disabled:opacity-50";

// The check-up dialog. Every opening is a fresh dialog that starts a run; marks that arrive after it closed
// are dropped.
export function NetworkCheckup({ onClose, onGoBuy }: { onClose: () => void; onGoBuy: () => void }) {
  const [s, cell] = useCell(initialCheckupState);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const logLines = useRef<string[]>([]);
  const panel = useRef<HTMLDivElement>(null);
  useEscape(onClose);
  useLayerFocus(panel);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const actions = useRef({ onClose, onGoBuy });
  actions.current = { onClose, onGoBuy };

  // The cell is the dialog's own and never changes: one run per opening, and one per press of the button.
  const run = useCallback(
    () =>
      void runCheckup(cell, commands, {
        onClose: () => actions.current.onClose(),
        onGoBuy: () => actions.current.onGoBuy(),
      }),
    [cell],
  );

  useEffect(() => {
    run();
    return () => {
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    };
  }, [run]);

  // Runs inside the click: the report's text is still being put together when the clipboard is asked.
  const copy = async () => {
    const report = reportLogLines(logLines.current, coreLogs).then((lines) => {
      if (lines) logLines.current = lines;
      return checkupReport(cell.get(), logLines.current);
    });
    await copyText(report).catch(() => {});
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div
      data-dialog="checkup"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
      onClick={onClose}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="checkup-title"
        tabIndex={-1}
        className="orla-panel app-scroll max-h-[85vh] w-full max-w-lg overflow-y-auto p-6 focus:outline-none"
        onClick={(e) => e.stopPropagation()}
      >
        <header className="mb-4 flex items-center justify-between">
          <h2 id="checkup-title" className="text-lg font-medium text-brand-300">
            {translate("网络体检")}
          </h2>
          <CloseButton onClick={onClose} />
        </header>

        <ol className="flex flex-col gap-2.5">
          {s.steps.map((step, i) => (
            <li key={i} data-step={i + 1} data-state={step.state} className="flex items-center gap-3 text-sm">
              <StepIcon state={step.state} />
              <span className={step.state === "waiting" ? "text-slate-500" : "text-slate-200"}>{step.title}</span>
              <span
                data-detail=""
                className={`ml-auto min-w-0 truncate pl-2 text-right text-xs ${step.state === "fail" ? "text-rose-400" : "text-slate-400"}`}
              >
                {step.detail}
              </span>
            </li>
          ))}
        </ol>

        {s.conclusion && (
          <div
            data-conclusion={s.ok ? "ok" : "problem"}
            className={`mt-5 rounded-lg border p-3 text-sm ${
              s.ok
                ? "border-emerald-900/40 bg-emerald-950/30 text-emerald-100"
                : "border-amber-900/50 bg-amber-950/40 text-amber-100"
            }`}
          >
            <h3 className={`mb-1 font-semibold ${s.ok ? "text-emerald-300" : "text-amber-300"}`}>
              {s.ok ? translate("检查完成") : translate("发现问题")}
            </h3>
            <p className="leading-relaxed">{s.conclusion}</p>
            {s.action && (
              <button
                type="button"
                className="orla-btn mt-3 rounded-xl px-4 py-1.5 text-sm font-medium text-white"
                onClick={s.action.run}
              >
                {s.action.label}
              </button>
            )}
          </div>
        )}

        <div className="mt-5 flex gap-3">
          <button type="button" className={SECONDARY} disabled={s.running} onClick={run}>
            {s.running ? translate("检查中…") : translate("重新检查")}
          </button>
          {s.conclusion && (
            <button type="button" className={SECONDARY} onClick={() => setDetailsOpen(!detailsOpen)}>
              {detailsOpen ? translate("收起详情") : translate("查看详情")}
            </button>
          )}
        </div>

        {detailsOpen && s.conclusion && (
          <div data-details="" className="orla-well mt-4 p-3 font-mono text-xs text-slate-300">
            {s.steps.map((step, i) => (
              <div key={i} className="truncate">
                {step.title}: {step.detail || "—"}
              </div>
            ))}
            {s.siteLines.length > 0 && (
              <div className="mt-2 border-t border-white/5 pt-2">
                {s.siteLines.map((line) => (
                  <div key={line}>{line}</div>
                ))}
              </div>
            )}
            <button
              type="button"
              className="mt-3 font-sans text-brand-300 hover:text-brand-200"
              onClick={() => void copy()}
            >
              {copied ? translate("已复制 ✓") : translate("复制给客服")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
