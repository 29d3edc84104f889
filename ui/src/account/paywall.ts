// The paywall's rules: which stage an account is in (membership ended, traffic used up, trial ended, today's
// trial allowance used up) from its record, the plan list and a refused connect; the once-a-day limit on
// showing the sheet by itself, kept per account and stage; and the texts of the sheet (title, subtitle, plan
// rows, prices). `now` is milliseconds since 1970 and the plan list the one kept for the run, both passed in
// so that the rules can be tested with fixed values.
import type { PlanItem, SmartConnectResult, UserRecord } from "../bridge/records";
import { cachedPlans } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { entitlementFlags, formatResetTime } from "./entitlement";

export type PaywallStage = "trial_daily_exhausted" | "trial_ended" | "expired" | "traffic_exhausted";
export type StageHint = "expired" | "traffic_exhausted" | "trial_daily_exhausted";

const TRIAL = "试用";

// Whether the account counts as a trial: by the given text, by its plan's name, or by its plan being free in
// the plan list (unknown before the list has been loaded).
export function isTrialAccount(
  user: UserRecord | null | undefined,
  // Stryker disable next-line StringLiteral: any default without "试用" or "trial" reads the same
  text = "",
  plans: readonly PlanItem[] | null = cachedPlans(),
): boolean {
  if (text.includes(TRIAL)) return true;
  if (!user) return false;
  // Stryker disable next-line StringLiteral: any stand-in without "试用" or "trial" reads the same
  const name = typeof user.plan_name === "string" ? user.plan_name : "";
  if (name.includes(TRIAL) || name.toLowerCase().includes("trial")) return true;
  // Stryker disable next-line ConditionalExpression: a missing plan id matches no plan in the list either
  if (plans && user.plan_id !== undefined && user.plan_id !== null) {
    const plan = plans.find((p) => p.id === user.plan_id);
    if (plan && plan.price_cents <= 0) return true;
  }
  return false;
}

// The stage the record shows, or the one a hint names. Without a hint expiry wins over exhaustion; a trial
// wins over both unless today's trial allowance is the cause.
export function paywallStage(
  user: UserRecord | null | undefined,
  hint: StageHint | null = null,
  // Stryker disable next-line StringLiteral: any default without "试用" or "trial" reads the same
  text = "",
  now = Date.now(),
  plans: readonly PlanItem[] | null = cachedPlans(),
): PaywallStage | null {
  // Stryker disable next-line ObjectLiteral: missing flags read as false
  const flags = user ? entitlementFlags(user, now) : { expired: false, exhausted: false };
  const expired = flags.expired || hint === "expired";
  const exhausted = flags.exhausted || hint === "traffic_exhausted" || hint === "trial_daily_exhausted";
  if (!expired && !exhausted) return null;
  if (hint === "trial_daily_exhausted" || (!expired && user?.traffic_daily_reset === true))
    return "trial_daily_exhausted";
  if (isTrialAccount(user, text, plans)) return "trial_ended";
  return hint ?? (expired ? "expired" : "traffic_exhausted");
}

// The stage a refusal's text points at. A refused session ("http 401") is no paywall case.
export function stageHintFromReason(reason: string): StageHint | null {
  if (/^http 401(?![A-Za-z0-9_])/.test(reason)) return null;
  if (reason.includes("今日试用流量已用完")) return "trial_daily_exhausted";
  if (reason.includes("流量")) return "traffic_exhausted";
  if (["到期", "过期", "未购"].some((word) => reason.includes(word))) return "expired";
  return null;
}

// The stage of a refused smart connect, if the refusal is one of entitlement.
export function paywallStageForConnectResult(
  result: Pick<SmartConnectResult, "stage" | "reason">,
  user: UserRecord | null | undefined,
  now = Date.now(),
  plans: readonly PlanItem[] | null = cachedPlans(),
): PaywallStage | null {
  // Stryker disable next-line StringLiteral: any stand-in without a stage word or "试用" reads the same
  const reason = result.reason ?? "";
  if (result.stage === "EntitlementDenied") {
    // Stryker disable next-line StringLiteral: the text only tells a trial, and these refusals carry none
    if (reason === "expired_beyond_grace") return paywallStage(user, "expired", "", now, plans);
    // Stryker disable next-line StringLiteral: the text only tells a trial, and these refusals carry none
    if (reason === "traffic_exhausted") return paywallStage(user, "traffic_exhausted", "", now, plans);
    return null;
  }
  if (result.stage === "ControlPlaneRejected")
    return paywallStage(user, stageHintFromReason(reason), reason, now, plans);
  return null;
}

// --- The automatic paywall: at most once a day per account and stage ---------------------------------------

export const AUTO_PAYWALL_INTERVAL_MS = 86_400_000;
const AUTO_PAYWALL_PREFIX = "orlanet.paywall.auto.";

// The times of this run, beside local storage (which may fail).
const autoPaywallShownAt = new Map<string, number>();

export function autoPaywallKey(account: string | number, stage: PaywallStage): string {
  return `${AUTO_PAYWALL_PREFIX}${account}.${stage}`;
}

export function isAutoPaywallDue(account: string | number, stage: PaywallStage, now = Date.now()): boolean {
  const key = autoPaywallKey(account, stage);
  let last = autoPaywallShownAt.get(key) ?? 0;
  try {
    const stored = Number(localStorage.getItem(key) ?? 0);
    // Stryker disable next-line EqualityOperator: an equal time changes nothing
    if (Number.isFinite(stored) && stored > last) last = stored;
  } catch {
    // the time of this run still limits it
  }
  return now - last >= AUTO_PAYWALL_INTERVAL_MS;
}

export function markAutoPaywallShown(account: string | number, stage: PaywallStage, now = Date.now()): void {
  const key = autoPaywallKey(account, stage);
  autoPaywallShownAt.set(key, now);
  try {
    localStorage.setItem(key, String(now));
  } catch {
    // kept for this run only
  }
}

// --- Addresses and prices -----------------------------------------------------------------------------------

// Tells the site where a buyer came from.
export function withSourceParam(url: string, source: string): string {
  return `${url}${url.includes("?") ? "&" : "?"}src=${encodeURIComponent(source)}`;
}

// Yuan: whole amounts without decimals (30), others with two (29.90).
export function formatPrice(cents: number): string {
  const yuan = cents / 100;
  return Number.isInteger(yuan) ? String(yuan) : yuan.toFixed(2);
}

export function pricePerDay(cents: number, days: number): string | null {
  return days > 0 ? (cents / 100 / days).toFixed(1) : null;
}

// --- The sheet's texts ----------------------------------------------------------------------------------------

export function sheetTitle(stage: string): string {
  switch (stage) {
    case "trial_daily_exhausted":
      return translate("今日试用流量已用完");
    case "trial_ended":
      return translate("免费试用已结束");
    case "expired":
      return translate("会员已到期");
    default:
      return translate("流量已用完");
  }
}

export function sheetSubtitle(stage: string, resetAt: string | null | undefined, now = Date.now()): string {
  if (stage !== "trial_daily_exhausted") return translate("开通会员立即恢复 · 全部线路不限流量");
  const at = formatResetTime(resetAt, now);
  return at === null
    ? translate("明天恢复今日额度 · 开通会员立即恢复、不限流量")
    : translate("{0} 恢复今日额度 · 开通会员立即恢复、不限流量", at);
}

// The plans the sheet offers: the paid ones, in the service's order.
export function paidPlans(plans: readonly PlanItem[]): PlanItem[] {
  return plans.filter((p) => typeof p.price_cents === "number" && p.price_cents > 0);
}

export interface PlanRow {
  name: string;
  /** " · {n}GB 封顶", or empty. */
  cap: string;
  /** "¥" and the price. */
  price: string;
  /** "约 ¥{0}/天", or null. */
  perDay: string | null;
}

export function planRow(plan: PlanItem): PlanRow {
  const perDay = pricePerDay(plan.price_cents, plan.duration_days);
  return {
    name: translate(plan.name),
    cap:
      plan.hard_traffic_cap === true && plan.traffic_limit_gb
        ? ` · ${translate("{0}GB 封顶", plan.traffic_limit_gb)}`
        : "",
    price: `¥${formatPrice(plan.price_cents)}`,
    perDay: perDay === null ? null : translate("约 ¥{0}/天", perDay),
  };
}
