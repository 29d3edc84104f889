import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PlanItem, SmartConnectResult, UserRecord } from "../bridge/records";
import { MemoryStorage } from "../test/fakes";
import {
  formatPrice,
  isTrialAccount,
  paidPlans,
  paywallStage,
  paywallStageForConnectResult,
  planRow,
  pricePerDay,
  sheetSubtitle,
  sheetTitle,
  stageHintFromReason,
  withSourceParam,
  type StageHint,
} from "./paywall";

const NOW = new Date(2026, 2, 2, 14, 30).getTime();
const PAST = new Date(2026, 2, 1).toISOString();
const FUTURE = new Date(2026, 3, 1).toISOString();

const plan = (fields: Partial<PlanItem>): PlanItem => ({
  id: 1,
  name: "月付",
  price_cents: 2990,
  duration_days: 30,
  hard_traffic_cap: false,
  traffic_limit_gb: 0,
  ...fields,
});
const PLANS = [plan({ id: 1, price_cents: 2990 }), plan({ id: 7, name: "免费", price_cents: 0 })];

const user = (fields: Partial<UserRecord>): UserRecord => ({ status: "active", email_verified: true, ...fields });
const EXPIRED = { expire_at: PAST };
const USED_UP = { traffic_limit_bytes: 10, used_traffic_bytes: 10 };
const DAILY = { traffic_daily_reset: true, traffic_reset_at: FUTURE };

describe("isTrialAccount", () => {
  it.each<[string, UserRecord | null, string, PlanItem[] | null, boolean]>([
    ["a text naming a trial, without a record", null, "试用已结束", null, true],
    ["no record", null, "", PLANS, false],
    ["a plan name with 试用", user({ plan_name: "新人试用" }), "", null, true],
    ["a plan name with trial in capitals", user({ plan_name: "Free TRIAL" }), "", null, true],
    ["a free plan in the list", user({ plan_id: 7, plan_name: "基础" }), "", PLANS, true],
    ["a paid plan in the list", user({ plan_id: 1, plan_name: "月付" }), "", PLANS, false],
    ["a plan id of another type", user({ plan_id: "7" as unknown as number }), "", PLANS, false],
    ["a free plan before the list is loaded", user({ plan_id: 7 }), "", null, false],
    ["no plan name at all", user({}), "", [], false],
  ])("%s", (_, record, text, plans, expected) => {
    expect(isTrialAccount(record, text, plans)).toBe(expected);
  });
});

describe("paywallStage", () => {
  it.each<[string, UserRecord | null, StageHint | null, string, string | null]>([
    [
      "an account in order",
      user({ expire_at: FUTURE, traffic_limit_bytes: 10, used_traffic_bytes: 5 }),
      null,
      "",
      null,
    ],
    ["no record and no hint", null, null, "", null],
    ["an expired account", user(EXPIRED), null, "", "expired"],
    ["a used-up allowance", user(USED_UP), null, "", "traffic_exhausted"],
    ["expired and used up: expiry wins", user({ ...EXPIRED, ...USED_UP }), null, "", "expired"],
    ["a trial expired and used up", user({ ...EXPIRED, ...USED_UP, plan_name: "试用" }), null, "", "trial_ended"],
    [
      "today's trial allowance used up",
      user({ ...USED_UP, ...DAILY, plan_name: "试用" }),
      null,
      "",
      "trial_daily_exhausted",
    ],
    [
      "a daily allowance whose reset passed",
      user({ ...USED_UP, traffic_daily_reset: true, traffic_reset_at: PAST }),
      null,
      "",
      null,
    ],
    ["an expired daily account is not a daily case", user({ ...EXPIRED, ...DAILY }), null, "", "expired"],
    ["a disabled account's own data", user({ status: "disabled", ...EXPIRED }), null, "", null],
    ["a disabled account with the hint expired", user({ status: "disabled", ...EXPIRED }), "expired", "", "expired"],
    [
      "a disabled trial with the hint expired",
      user({ status: "banned", plan_name: "trial" }),
      "expired",
      "",
      "trial_ended",
    ],
    [
      "enforced fair use",
      user({ traffic_limit_bytes: 10, used_traffic_bytes: 20, traffic_state: "FUP", fup_enforced: true }),
      null,
      "",
      null,
    ],
    [
      "fair use not enforced",
      user({ traffic_limit_bytes: 10, used_traffic_bytes: 20, traffic_state: "FUP", fup_enforced: false }),
      null,
      "",
      "traffic_exhausted",
    ],
    ["no limit", user({ traffic_limit_bytes: 0, used_traffic_bytes: 1e12 }), null, "", null],
    [
      "a hint names the stage of an account in order",
      user({ expire_at: FUTURE }),
      "traffic_exhausted",
      "",
      "traffic_exhausted",
    ],
    ["a hint over an expired record", user(EXPIRED), "traffic_exhausted", "", "traffic_exhausted"],
    ["the daily hint", null, "trial_daily_exhausted", "", "trial_daily_exhausted"],
    ["a hint without a record", null, "expired", "", "expired"],
    ["a hint and a text naming a trial", null, "traffic_exhausted", "试用流量已用完", "trial_ended"],
    ["a trial by its free plan", user({ ...EXPIRED, plan_id: 7 }), null, "", "trial_ended"],
  ])("%s", (_, record, hint, text, expected) => {
    expect(paywallStage(record, hint, text, NOW, PLANS)).toBe(expected);
  });
});

describe("stageHintFromReason", () => {
  it.each<[string, StageHint | null]>([
    ["http 401", null],
    ["http 401: unauthorized", null],
    ["http 401 流量已用完", null],
    ["http 4012 流量已用完", "traffic_exhausted"],
    ["http 401x 套餐已过期", "expired"],
    ["订阅 http 401 流量已用完", "traffic_exhausted"],
    ["今日试用流量已用完", "trial_daily_exhausted"],
    ["试用流量已用完", "traffic_exhausted"],
    ["套餐已到期", "expired"],
    ["会员已过期", "expired"],
    ["尚未购买套餐（未购）", "expired"],
    ["http 403 forbidden", null],
    ["", null],
  ])("%j gives %j", (reason, hint) => {
    expect(stageHintFromReason(reason)).toBe(hint);
  });
});

describe("paywallStageForConnectResult", () => {
  const refused = (stage: SmartConnectResult["stage"], reason: string | null) => ({ stage, reason });
  const inOrder = user({ expire_at: FUTURE });

  it.each<[string, ReturnType<typeof refused>, UserRecord | null, string | null]>([
    ["entitlement: expired beyond grace", refused("EntitlementDenied", "expired_beyond_grace"), inOrder, "expired"],
    ["entitlement: traffic", refused("EntitlementDenied", "traffic_exhausted"), inOrder, "traffic_exhausted"],
    [
      "entitlement: expired, for a trial",
      refused("EntitlementDenied", "expired_beyond_grace"),
      user({ plan_name: "试用" }),
      "trial_ended",
    ],
    ["entitlement: revoked", refused("EntitlementDenied", "revoked"), user(EXPIRED), null],
    ["entitlement: not active", refused("EntitlementDenied", "not_active"), inOrder, null],
    ["entitlement: verification too old", refused("EntitlementDenied", "verification_too_old"), inOrder, null],
    ["rejected: a refused session", refused("ControlPlaneRejected", "http 401 unauthorized"), inOrder, null],
    [
      "rejected: a refused session of an expired account",
      refused("ControlPlaneRejected", "http 401"),
      user(EXPIRED),
      "expired",
    ],
    [
      "rejected: today's trial allowance",
      refused("ControlPlaneRejected", "今日试用流量已用完"),
      inOrder,
      "trial_daily_exhausted",
    ],
    ["rejected: a trial's traffic", refused("ControlPlaneRejected", "试用流量已用完"), inOrder, "trial_ended"],
    ["rejected: an expired plan", refused("ControlPlaneRejected", "拉取订阅失败：套餐已过期"), inOrder, "expired"],
    ["rejected: without a reason", refused("ControlPlaneRejected", null), inOrder, null],
    ["another stage", refused("NoNodeReachable", "流量"), user(EXPIRED), null],
  ])("%s", (_, result, record, expected) => {
    expect(paywallStageForConnectResult(result, record, NOW, PLANS)).toBe(expected);
  });
});

describe("the automatic paywall's daily limit", () => {
  let paywall: typeof import("./paywall");
  let storage: MemoryStorage;
  const DAY = 86_400_000;

  beforeEach(async () => {
    storage = new MemoryStorage();
    (globalThis as Record<string, unknown>).localStorage = storage;
    vi.resetModules();
    paywall = await import("./paywall");
  });
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).localStorage;
  });

  it("is due with nothing stored, then not for 24 hours, for that account and stage only", () => {
    expect(paywall.isAutoPaywallDue(42, "expired", NOW)).toBe(true);
    paywall.markAutoPaywallShown(42, "expired", NOW);
    expect(storage.getItem("orlanet.paywall.auto.42.expired")).toBe(String(NOW));
    expect(paywall.isAutoPaywallDue(42, "expired", NOW + DAY - 1)).toBe(false);
    expect(paywall.isAutoPaywallDue(42, "expired", NOW + DAY)).toBe(true);
    expect(paywall.isAutoPaywallDue(42, "traffic_exhausted", NOW)).toBe(true);
    expect(paywall.isAutoPaywallDue("a@b.c", "expired", NOW)).toBe(true);
  });

  it("reads the time a run before this one stored", () => {
    storage.setItem(paywall.autoPaywallKey("a@b.c", "trial_ended"), String(NOW - 10 * 60_000));
    expect(paywall.isAutoPaywallDue("a@b.c", "trial_ended", NOW)).toBe(false);
  });

  it("ignores a stored value that is no number and keeps the run's own time", () => {
    storage.setItem("orlanet.paywall.auto.42.expired", "yesterday");
    expect(paywall.isAutoPaywallDue(42, "expired", NOW)).toBe(true);
    paywall.markAutoPaywallShown(42, "expired", NOW);
    storage.setItem("orlanet.paywall.auto.42.expired", "garbage");
    expect(paywall.isAutoPaywallDue(42, "expired", NOW + 1000)).toBe(false);
  });

  it("keeps the run's own later time over an older stored one", () => {
    paywall.markAutoPaywallShown(42, "expired", NOW);
    storage.setItem("orlanet.paywall.auto.42.expired", String(NOW - 2 * DAY));
    expect(paywall.isAutoPaywallDue(42, "expired", NOW + 1000)).toBe(false);
  });

  it("still limits the run to once a day when local storage fails", () => {
    storage.broken = true;
    expect(paywall.isAutoPaywallDue(42, "expired", NOW)).toBe(true);
    paywall.markAutoPaywallShown(42, "expired", NOW);
    expect(paywall.isAutoPaywallDue(42, "expired", NOW + 1)).toBe(false);
  });
});

describe("addresses and prices", () => {
  it.each([
    ["https://s.test/dashboard/buy", "paywall", "https://s.test/dashboard/buy?src=paywall"],
    ["https://s.test/dashboard/buy?plan=2", "banner", "https://s.test/dashboard/buy?plan=2&src=banner"],
    ["https://s.test/buy", "a b&c", "https://s.test/buy?src=a%20b%26c"],
  ])("withSourceParam(%j, %j) is %j", (url, source, expected) => {
    expect(withSourceParam(url, source)).toBe(expected);
  });

  it.each([
    [3000, "30"],
    [2990, "29.90"],
    [1, "0.01"],
    [0, "0"],
  ])("formatPrice(%d) is %j", (cents, text) => {
    expect(formatPrice(cents)).toBe(text);
  });

  it.each<[number, number, string | null]>([
    [2990, 30, "1.0"],
    [24000, 365, "0.7"],
    [2990, 0, null],
    [2990, -1, null],
  ])("pricePerDay(%d, %d) is %j", (cents, days, text) => {
    expect(pricePerDay(cents, days)).toBe(text);
  });
});

describe("the sheet's texts", () => {
  it.each([
    ["trial_daily_exhausted", "今日试用流量已用完"],
    ["trial_ended", "免费试用已结束"],
    ["expired", "会员已到期"],
    ["traffic_exhausted", "流量已用完"],
    ["something_else", "流量已用完"],
  ])("the title of %s", (stage, title) => {
    expect(sheetTitle(stage)).toBe(title);
  });

  it.each<[string, string | null, string]>([
    ["expired", null, "开通会员立即恢复 · 全部线路不限流量"],
    ["trial_ended", FUTURE, "开通会员立即恢复 · 全部线路不限流量"],
    ["trial_daily_exhausted", null, "明天恢复今日额度 · 开通会员立即恢复、不限流量"],
    ["trial_daily_exhausted", "not a time", "明天恢复今日额度 · 开通会员立即恢复、不限流量"],
    [
      "trial_daily_exhausted",
      new Date(2026, 2, 3, 0, 0).toISOString(),
      "明天 00:00 恢复今日额度 · 开通会员立即恢复、不限流量",
    ],
    [
      "trial_daily_exhausted",
      new Date(2026, 2, 2, 21, 5).toISOString(),
      "21:05 恢复今日额度 · 开通会员立即恢复、不限流量",
    ],
  ])("the subtitle of %s with the reset %j", (stage, resetAt, subtitle) => {
    expect(sheetSubtitle(stage, resetAt, NOW)).toBe(subtitle);
  });

  it("offers only the paid plans, in the service's order", () => {
    const list = [
      plan({ id: 3, price_cents: 500 }),
      plan({ id: 4, price_cents: 0 }),
      plan({ id: 5, price_cents: -1 }),
      plan({ id: 6 }),
      plan({ id: 8, price_cents: "2990" as unknown as number }),
    ];
    expect(paidPlans(list).map((p) => p.id)).toEqual([3, 6]);
    expect(paidPlans([plan({ price_cents: 0 })])).toEqual([]);
  });

  it.each<[string, Partial<PlanItem>, ReturnType<typeof planRow>]>([
    [
      "a plain plan",
      { name: "月付", price_cents: 2990, duration_days: 30 },
      { name: "月付", cap: "", price: "¥29.90", perDay: "约 ¥1.0/天" },
    ],
    [
      "a capped plan",
      { price_cents: 3000, hard_traffic_cap: true, traffic_limit_gb: 100 },
      { name: "月付", cap: " · 100GB 封顶", price: "¥30", perDay: "约 ¥1.0/天" },
    ],
    [
      "a cap flag without a limit",
      { hard_traffic_cap: true, traffic_limit_gb: 0 },
      { name: "月付", cap: "", price: "¥29.90", perDay: "约 ¥1.0/天" },
    ],
    [
      "a limit without the cap flag",
      { hard_traffic_cap: false, traffic_limit_gb: 100 },
      { name: "月付", cap: "", price: "¥29.90", perDay: "约 ¥1.0/天" },
    ],
    ["no duration", { duration_days: 0 }, { name: "月付", cap: "", price: "¥29.90", perDay: null }],
  ])("the row of %s", (_, fields, row) => {
    expect(planRow(plan(fields))).toEqual(row);
  });
});
