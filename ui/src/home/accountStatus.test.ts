import { describe, expect, it } from "vitest";
import type { UserRecord } from "../bridge/records";
import {
  accountBanners,
  accountFlags,
  expiryBarLevel,
  formatBytes,
  gaugeDashOffset,
  gaugeMax,
  rateText,
  statusChip,
  type AccountBanner,
} from "./accountStatus";

const NOW = new Date(2026, 2, 2, 14, 30).getTime();
const PAST = new Date(NOW - 3_600_000).toISOString();
const FUTURE = new Date(NOW + 10 * 86_400_000).toISOString();
const user = (fields: Partial<UserRecord>): UserRecord => ({
  status: "active",
  email_verified: true,
  expire_at: FUTURE,
  ...fields,
});
const USED_UP = { traffic_limit_bytes: 10, used_traffic_bytes: 10 };

const ORANGE = "#fb923c";
const AMBER = "#fbbf24";

describe("the account status chip", () => {
  it.each<[string, UserRecord | null, string, string]>([
    ["no record", null, "待验证邮箱", AMBER],
    ["a disabled account, also expired", user({ status: "disabled", expire_at: PAST }), "账号已禁用", "#f87171"],
    ["an unverified account", user({ email_verified: false, expire_at: PAST }), "待验证邮箱", AMBER],
    ["an expired account", user({ expire_at: PAST, ...USED_UP }), "订阅已过期", ORANGE],
    [
      "enforced fair use",
      user({ traffic_state: "FUP", fup_enforced: true, ...USED_UP }),
      "高速流量已用完·基础线路",
      ORANGE,
    ],
    [
      "fair use not enforced, at the limit",
      user({ traffic_state: "FUP", fup_enforced: false, ...USED_UP }),
      "流量已用完",
      ORANGE,
    ],
    ["a used-up allowance", user(USED_UP), "流量已用完", ORANGE],
    [
      "today's allowance used up",
      user({ ...USED_UP, traffic_daily_reset: true, traffic_reset_at: FUTURE }),
      "今日试用流量已用完",
      ORANGE,
    ],
    [
      "a daily allowance whose reset passed",
      user({ ...USED_UP, traffic_daily_reset: true, traffic_reset_at: PAST }),
      "账户正常",
      "#34d399",
    ],
    ["nearly used up", user({ traffic_state: "WARNING" }), "高速流量快用完", AMBER],
    [
      "today's allowance nearly used up",
      user({ traffic_state: "WARNING", traffic_daily_reset: true }),
      "今日试用流量即将用完",
      AMBER,
    ],
    ["no limit, whatever was used", user({ traffic_limit_bytes: 0, used_traffic_bytes: 1e12 }), "账户正常", "#34d399"],
    ["an account in order", user({}), "账户正常", "#34d399"],
    ["an account without an end", user({ expire_at: null }), "账户正常", "#34d399"],
    ["an account ending this very moment", user({ expire_at: new Date(NOW).toISOString() }), "账户正常", "#34d399"],
    ["an account with an empty status", user({ status: "" }), "账户正常", "#34d399"],
  ])("%s: %s", (_, record, label, color) => {
    expect(statusChip(record, accountFlags(record, NOW))).toEqual({ label, color });
  });
});

describe("the account banners", () => {
  it.each<[string, UserRecord | null, AccountBanner[]]>([
    ["no record", null, []],
    ["an unverified, expired account", user({ email_verified: false, expire_at: PAST }), ["verify"]],
    ["an expired account, also used up", user({ expire_at: PAST, ...USED_UP }), ["expired"]],
    ["a used-up allowance", user(USED_UP), ["exhausted"]],
    [
      "enforced fair use below the limit",
      user({ traffic_state: "FUP", fup_enforced: true, traffic_limit_bytes: 10, used_traffic_bytes: 5 }),
      [],
    ],
    ["enforced fair use at the limit", user({ traffic_state: "FUP", fup_enforced: true, ...USED_UP }), ["exhausted"]],
    ["an account in order", user({}), []],
  ])("%s", (_, record, banners) => {
    expect(accountBanners(record, accountFlags(record, NOW))).toEqual(banners);
  });
});

describe("the account flags", () => {
  it.each<[string, string | null | undefined, number]>([
    ["1 ms ahead", new Date(NOW + 1).toISOString(), 1],
    ["a day and a bit ahead", new Date(NOW + 86_400_001).toISOString(), 2],
    ["exactly a day ahead", new Date(NOW + 86_400_000).toISOString(), 1],
    ["in the past", PAST, 0],
    ["no end", null, 0],
    ["an end that does not parse", "soon", 0],
  ])("days left with the end %s", (_, expireAt, days) => {
    expect(accountFlags(user({ expire_at: expireAt }), NOW).daysLeft).toBe(days);
  });

  it("reads the reset time only for a daily allowance", () => {
    const reset = new Date(2026, 2, 3, 9, 5).toISOString();
    expect(accountFlags(user({ traffic_daily_reset: true, traffic_reset_at: reset }), NOW).resetText).toBe(
      "明天 09:05",
    );
    expect(accountFlags(user({ traffic_daily_reset: false, traffic_reset_at: reset }), NOW).resetText).toBeNull();
  });
});

describe("the subscription bars", () => {
  it.each([
    [-3, 0],
    [0, 0],
    [1, 1],
    [3, 1],
    [4, 2],
    [7, 2],
    [8, 3],
    [14, 3],
    [15, 4],
    [30, 4],
    [31, 5],
    [60, 5],
    [61, 6],
    [400, 6],
  ])("%d days light %d bars", (days, level) => {
    expect(expiryBarLevel(days)).toBe(level);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [5, "5.00 B"],
    [1023, "1023.00 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [20 * 1024 ** 3, "20.00 GB"],
    [3 * 1024 ** 5, "3072.00 TB"],
  ])("%d is %j", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("the speed gauge", () => {
  it.each([
    ["disconnected", false, 30, 8],
    ["connected, no traffic yet", true, 0, 2],
    ["connected, a small peak", true, 1.2, 2],
    ["connected, a peak of 10", true, 10, 13],
    ["connected, a peak of 6.5", true, 6.5, 9],
  ])("the scale %s", (_, connected, peak, max) => {
    expect(gaugeMax(connected as boolean, peak as number)).toBe(max);
  });

  it.each([
    [4, 8, "117.8"],
    [0, 8, "235.6"],
    [-1, 8, "235.6"],
    [12.6, 8, "0.0"],
    [8, 8, "0.0"],
    [1, 2, "117.8"],
    [1, 0, "235.6"],
  ])("value %d of %d has the dash offset %s", (value, max, offset) => {
    expect(gaugeDashOffset(value, max)).toBe(offset);
  });

  it("writes rates with one decimal while connected and 0 otherwise", () => {
    expect(rateText(true, 12.345)).toBe("12.3");
    expect(rateText(true, 0)).toBe("0.0");
    expect(rateText(false, 12.3)).toBe("0");
  });
});
