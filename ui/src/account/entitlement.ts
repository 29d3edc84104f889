// What the account record says about the plan: expired, out of traffic, and when today's allowance comes
// back. `now` is milliseconds since 1970, passed in so that the day arithmetic can be tested.
import type { UserRecord } from "../bridge/records";
import { translate } from "../i18n/translate";

function parsedTime(text: unknown): number | null {
  if (typeof text !== "string" || text === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// A daily allowance whose reset time has passed: the record's used-traffic figure is stale.
export function dailyResetPassed(user: UserRecord | null | undefined, now: number): boolean {
  if (user?.traffic_daily_reset !== true) return false;
  const reset = parsedTime(user.traffic_reset_at);
  return reset !== null && now >= reset;
}

export interface EntitlementFlags {
  expired: boolean;
  exhausted: boolean;
}

export function entitlementFlags(user: UserRecord, now: number): EntitlementFlags {
  if (typeof user.status === "string" && user.status !== "" && user.status !== "active") {
    return { expired: false, exhausted: false };
  }
  const expireAt = parsedTime(user.expire_at);
  const fairUse = user.traffic_state === "FUP" && user.fup_enforced === true;
  const limit = typeof user.traffic_limit_bytes === "number" ? user.traffic_limit_bytes : 0;
  const used = typeof user.used_traffic_bytes === "number" ? user.used_traffic_bytes : 0;
  return {
    expired: expireAt !== null && expireAt < now,
    exhausted: limit > 0 && used >= limit && !fairUse && !dailyResetPassed(user, now),
  };
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// A reset time as the user reads it: "09:05" today (or already past), "明天 09:05", else "3/5 09:05".
export function formatResetTime(text: string | null | undefined, now: number): string | null {
  const at = parsedTime(text);
  if (at === null) return null;
  const d = new Date(at);
  const clock = `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
  const daysAhead = Math.round((localMidnight(at) - localMidnight(now)) / 86_400_000);
  if (daysAhead <= 0) return clock;
  if (daysAhead === 1) return translate("明天 {0}", clock);
  return `${d.getMonth() + 1}/${d.getDate()} ${clock}`;
}
