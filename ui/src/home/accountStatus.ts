// What the home page reads from the account record at each render: the account's flags, the status chip,
// which account banners show, the subscription bars, and the figures of the live-speed gauge.
import { dailyResetPassed, formatResetTime } from "../account/entitlement";
import type { UserRecord } from "../bridge/records";
import { translate } from "../i18n/translate";

const DAY_MS = 86_400_000;

function parsedTime(text: unknown): number | null {
  if (typeof text !== "string" || text === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export interface AccountFlags {
  isVerified: boolean;
  isDisabled: boolean;
  isExpired: boolean;
  isDailyReset: boolean;
  /** When today's allowance comes back (daily-reset accounts), else null. */
  resetText: string | null;
  isExhausted: boolean;
  /** Milliseconds since 1970 of the membership's end, or null without one. */
  expireAt: number | null;
  /** Whole days to the end, rounded up, at least 0; 0 without an end. */
  daysLeft: number;
}

export function accountFlags(user: UserRecord | null | undefined, now: number): AccountFlags {
  const expireAt = parsedTime(user?.expire_at);
  const isDailyReset = user?.traffic_daily_reset === true;
  const limit = count(user?.traffic_limit_bytes);
  return {
    isVerified: user?.email_verified === true,
    isDisabled: typeof user?.status === "string" && user.status !== "" && user.status !== "active",
    isExpired: expireAt !== null && expireAt < now,
    isDailyReset,
    resetText: isDailyReset ? formatResetTime(user?.traffic_reset_at, now) : null,
    isExhausted: !!user && limit > 0 && count(user.used_traffic_bytes) >= limit && !dailyResetPassed(user, now),
    expireAt,
    daysLeft: expireAt === null ? 0 : Math.max(0, Math.ceil((expireAt - now) / DAY_MS)),
  };
}

export interface Chip {
  label: string;
  color: string;
}

// The account status chip: the first rule that holds.
export function statusChip(user: UserRecord | null | undefined, f: AccountFlags): Chip {
  const fairUse = user?.traffic_state === "FUP" && user.fup_enforced === true;
  if (f.isDisabled) return { label: translate("账号已禁用"), color: "#f87171" };
  if (!f.isVerified) return { label: translate("待验证邮箱"), color: "#fbbf24" };
  if (f.isExpired) return { label: translate("订阅已过期"), color: "#fb923c" };
  if (fairUse) return { label: translate("高速流量已用完·基础线路"), color: "#fb923c" };
  if (f.isExhausted) {
    return { label: f.isDailyReset ? translate("今日试用流量已用完") : translate("流量已用完"), color: "#fb923c" };
  }
  if (user?.traffic_state === "WARNING") {
    return {
      label: f.isDailyReset ? translate("今日试用流量即将用完") : translate("高速流量快用完"),
      color: "#fbbf24",
    };
  }
  return { label: translate("账户正常"), color: "#34d399" };
}

export type AccountBanner = "verify" | "expired" | "exhausted";

// The account's own banners, in their order (the buy hint, the notices and the stale-data note stand above).
export function accountBanners(user: UserRecord | null | undefined, f: AccountFlags): AccountBanner[] {
  if (!user) return [];
  if (!f.isVerified) return ["verify"];
  const banners: AccountBanner[] = [];
  if (f.isExpired) banners.push("expired");
  if (f.isExhausted && !f.isExpired) banners.push("exhausted");
  return banners;
}

// How many of the six subscription bars are lit for the days left.
export function expiryBarLevel(days: number): number {
  if (days <= 0) return 0;
  for (const [upTo, level] of [
    [3, 1],
    [7, 2],
    [14, 3],
    [30, 4],
    [60, 5],
  ] as const) {
    if (days <= upTo) return level;
  }
  return 6;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// Bytes with two decimals and the largest unit that keeps the number at 1,024 or above 1 ("1.50 KB").
export function formatBytes(bytes: number): string {
  if (bytes === 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(2)} ${BYTE_UNITS[unit]}`;
}

// --- The live-speed gauge ------------------------------------------------------------------------------------

export const GAUGE_ARC = 235.6;

// The gauge's scale: 8 while disconnected; connected, the peak with a quarter of headroom, at least 2.
export function gaugeMax(connected: boolean, peakRate: number): number {
  return connected ? Math.max(2, Math.ceil(peakRate * 1.25)) : 8;
}

// The value arc's dash offset, with one decimal: the green arc covers the fraction value / max of the dial.
export function gaugeDashOffset(value: number, max: number): string {
  const f = max > 0 ? Math.min(Math.max(value, 0) / max, 1) : 0;
  return (GAUGE_ARC * (1 - f)).toFixed(1);
}

// A rate in MB/s with one decimal, "0" while disconnected.
export function rateText(connected: boolean, rate: number): string {
  return connected ? rate.toFixed(1) : "0";
}
