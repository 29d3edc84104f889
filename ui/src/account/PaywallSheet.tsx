import { useEffect, useRef, useState } from "react";
import type { PlanItem } from "../bridge/records";
import { fetchPlans } from "../bridge/wrappers";
import { Button } from "../components/Button";
import { useLayerFocus } from "../components/Dialog";
import { useEscape } from "../components/escape";
import { PanelScrews } from "../components/Panel";
import { translate } from "../i18n/translate";
import { paidPlans, planRow, sheetSubtitle, sheetTitle } from "./paywall";

interface PaywallSheetProps {
  stage: string;
  resetAt: string | null | undefined;
  showConnectAnyway: boolean;
  onBuy: () => void;
  onDismiss: () => void;
  onConnectAnyway: () => void;
}

// The paid plans, fetched when the sheet opens (from memory once the run has the list); none on failure.
function usePaidPlans(): PlanItem[] {
  const [plans, setPlans] = useState<PlanItem[]>([]);
  useEffect(() => {
    let shown = true;
    fetchPlans().then(
      (list) => shown && setPlans(paidPlans(list)),
      () => {},
    );
    return () => {
      shown = false;
    };
  }, []);
  return plans;
}

// The modal sheet that asks for a membership: the stage's title and subtitle, the paid plans, and the buy,
// later and (after a connect) connect-anyway buttons. Escape and a click beside the panel dismiss it.
export function PaywallSheet(p: PaywallSheetProps) {
  const plans = usePaidPlans();
  const { onDismiss } = p;
  const panel = useRef<HTMLDivElement>(null);
  useEscape(onDismiss);
  useLayerFocus(panel);

  return (
    <div
      data-paywall={p.stage}
      className="fixed inset-0 z-[60] flex items-center justify-center bg-black/70 p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={sheetTitle(p.stage)}
        tabIndex={-1}
        className="orla-panel flex w-full max-w-[28rem] flex-col gap-5 p-6 focus:outline-none"
      >
        <PanelScrews />
        <div>
          <h2 className="text-lg font-medium text-brand-300">{sheetTitle(p.stage)}</h2>
          <p data-paywall-subtitle className="mt-1 text-sm text-slate-400">
            {sheetSubtitle(p.stage, p.resetAt)}
          </p>
        </div>
        {plans.length > 0 && (
          <div className="flex flex-col gap-2">
            {plans.map((plan) => {
              const row = planRow(plan);
              return (
                <div
                  key={String(plan.id)}
                  data-plan={String(plan.id)}
                  className="orla-well flex items-center gap-3 px-4 py-2.5 text-sm"
                >
                  <span className="min-w-0 flex-1 truncate text-slate-200">
                    {row.name}
                    {row.cap}
                    {" · "}
                    <span className="font-mono">{row.price}</span>
                  </span>
                  {row.perDay && <span className="shrink-0 font-mono text-xs text-slate-500">{row.perDay}</span>}
                </div>
              );
            })}
          </div>
        )}
        <div className="flex flex-col gap-3">
          <div className="flex gap-3">
            <Button data-action="paywall-buy" className="flex-1 py-2.5" onClick={p.onBuy}>
              {translate("立即开通")}
            </Button>
            <button
              type="button"
              data-action="paywall-later"
              className="rounded-xl px-4 py-2.5 text-sm text-slate-400 transition-colors hover:bg-white/5 hover:text-slate-200"
              onClick={onDismiss}
            >
              {translate("稍后再说")}
            </button>
          </div>
          {p.showConnectAnyway && (
            <button
              type="button"
              data-action="paywall-connect-anyway"
              className="self-center text-xs text-slate-500 underline hover:text-slate-300"
              onClick={p.onConnectAnyway}
            >
              {translate("仍然连接")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
