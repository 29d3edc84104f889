import { useEffect, useMemo } from "react";
import { Panel } from "../components/Panel";
import { useQuestion } from "../components/useQuestion";
import { lkgcStatus, lkgcWipe } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { useSession } from "../state/session";
import {
  initialLocalDataState,
  loadStatus,
  localDataSummary,
  wipeLocalData,
  type LocalDataCommands,
} from "./localData";

export function LocalDataSection() {
  const uuid = useSession((s) => (typeof s.user?.uuid === "string" && s.user.uuid !== "" ? s.user.uuid : null));
  const [s, cell] = useCell(initialLocalDataState);
  const question = useQuestion({
    name: "wipe-local-data",
    action: "wipe",
    title: translate("删除本机账号数据"),
    confirmLabel: translate("删除"),
  });
  const commands: LocalDataCommands = useMemo(
    () => ({
      lkgcStatus,
      lkgcWipe,
      clearSavedCredentials: () => useSession.getState().clearSavedCredentials(),
      confirm: question.ask,
    }),
    [question.ask],
  );
  useEffect(() => {
    void loadStatus(cell, commands, uuid);
  }, [cell, commands, uuid]);
  const summary = localDataSummary(s.status);

  return (
    <Panel className="p-6" data-section="local-data">
      <h2 className="orla-label mb-3">{translate("本机数据")}</h2>
      <p className="mb-4 text-sm leading-relaxed text-slate-400">
        {translate("退出登录不会删除它；换电脑/转手前用这个按钮。")}
      </p>
      <div className="mb-4 flex flex-col gap-1.5 text-sm text-slate-300">
        <p data-summary="config">
          {translate("上次可用配置")}
          {": "}
          {summary.config}
        </p>
        {summary.keyStorage && <p data-summary="key">{summary.keyStorage}</p>}
        {summary.error && (
          <p data-summary="error" className="text-xs text-amber-300">
            {summary.error}
          </p>
        )}
      </div>
      <div className="flex items-center gap-3">
        <button
          type="button"
          className="rounded-xl border border-rose-500/40 bg-rose-500/15 px-4 py-2 text-sm text-rose-200 transition-colors hover:bg-rose-500/25 disabled:cursor-not-allowed disabled:opacity-50"
          disabled={s.busy}
          onClick={() => void wipeLocalData(cell, commands, uuid)}
        >
          {s.busy ? translate("删除中…") : translate("删除本机账号数据")}
        </button>
        {s.message && (
          <span data-message="" className="text-xs text-slate-400">
            {s.message}
          </span>
        )}
      </div>
      {question.dialog}
    </Panel>
  );
}
