import { describe, expect, it } from "vitest";
import type { UserRecord } from "../bridge/records";
import { dailyResetPassed, entitlementFlags, formatResetTime } from "./entitlement";

// Local times, so that the cases hold in any time zone.
const local = (month: number, day: number, hour = 0, minute = 0) => new Date(2026, month - 1, day, hour, minute);
const NOW = local(3, 2, 14, 30).getTime();
const iso = (d: Date) => d.toISOString();

describe("formatResetTime", () => {
  it.each([
    ["later today", iso(local(3, 2, 21, 5)), "21:05"],
    ["tomorrow", iso(local(3, 3, 9, 5)), "明天 09:05"],
    ["three days ahead", iso(local(3, 5, 9, 5)), "3/5 09:05"],
    ["in another month", iso(local(11, 12, 0, 0)), "11/12 00:00"],
    ["already past", iso(local(3, 1, 8, 0)), "08:00"],
    ["empty", "", null],
    ["unparsable", "soon", null],
    ["missing", null, null],
  ])("%s: %j reads %j", (_, text, expected) => {
    expect(formatResetTime(text, NOW)).toBe(expected);
  });
});

describe("entitlementFlags", () => {
  const user = (fields: Partial<UserRecord>): UserRecord => ({ status: "active", ...fields });
  const past = iso(local(3, 1));
  const future = iso(local(4, 1));

  it.each<[string, Partial<UserRecord>, { expired: boolean; exhausted: boolean }]>([
    [
      "a plan in order",
      { expire_at: future, traffic_limit_bytes: 10, used_traffic_bytes: 9 },
      { expired: false, exhausted: false },
    ],
    ["an ended plan", { expire_at: past }, { expired: true, exhausted: false }],
    ["a plan ending this very moment", { expire_at: iso(new Date(NOW)) }, { expired: false, exhausted: false }],
    ["an ended plan with an empty status", { status: "", expire_at: past }, { expired: true, exhausted: false }],
    ["a used-up allowance", { traffic_limit_bytes: 10, used_traffic_bytes: 10 }, { expired: false, exhausted: true }],
    [
      "no limit, whatever was used",
      { traffic_limit_bytes: 0, used_traffic_bytes: 1e12 },
      { expired: false, exhausted: false },
    ],
    [
      "enforced fair use",
      { traffic_limit_bytes: 10, used_traffic_bytes: 20, traffic_state: "FUP", fup_enforced: true },
      { expired: false, exhausted: false },
    ],
    [
      "an enforcement flag outside fair use",
      { traffic_limit_bytes: 10, used_traffic_bytes: 20, traffic_state: "WARNING", fup_enforced: true },
      { expired: false, exhausted: true },
    ],
    [
      "fair use not enforced",
      { traffic_limit_bytes: 10, used_traffic_bytes: 20, traffic_state: "FUP", fup_enforced: false },
      { expired: false, exhausted: true },
    ],
    [
      "a daily allowance whose reset passed",
      { traffic_limit_bytes: 10, used_traffic_bytes: 10, traffic_daily_reset: true, traffic_reset_at: past },
      { expired: false, exhausted: false },
    ],
    [
      "a daily allowance before its reset",
      { traffic_limit_bytes: 10, used_traffic_bytes: 10, traffic_daily_reset: true, traffic_reset_at: future },
      { expired: false, exhausted: true },
    ],
    [
      "an account that is not active",
      { status: "disabled", expire_at: past, traffic_limit_bytes: 1, used_traffic_bytes: 1 },
      { expired: false, exhausted: false },
    ],
  ])("%s", (_, fields, flags) => {
    expect(entitlementFlags(user(fields), NOW)).toEqual(flags);
  });

  it("takes a daily reset as passed only when it is a daily allowance with a time that parses", () => {
    expect(dailyResetPassed({ traffic_daily_reset: true, traffic_reset_at: past }, NOW)).toBe(true);
    expect(dailyResetPassed({ traffic_daily_reset: true, traffic_reset_at: iso(new Date(NOW)) }, NOW)).toBe(true);
    expect(dailyResetPassed({ traffic_daily_reset: false, traffic_reset_at: past }, NOW)).toBe(false);
    expect(dailyResetPassed({ traffic_daily_reset: true, traffic_reset_at: "x" }, NOW)).toBe(false);
    expect(dailyResetPassed(null, NOW)).toBe(false);
  });
});
