import { describe, expect, it, vi } from "vitest";
import type { ExitIp, ProbeSiteResult, UserRecord } from "../bridge/records";
import { plainCell } from "../state/cell";
import {
  checkupReport,
  initialCheckupState,
  reportLogLines,
  runCheckup,
  shortError,
  type CheckupCommands,
  type CheckupSite,
  type CheckupState,
} from "./checkup";

const NOW = new Date(2026, 2, 2, 14, 30).getTime();
const SITES: CheckupSite[] = ["Google", "YouTube", "ChatGPT", "Claude", "Gemini"].map((label) => ({
  label,
  url: `http://127.0.0.1:9/${label}`,
}));
// The back end's message for a control plane that no entry answered: longer than 70 characters.
const UNREACHABLE =
  "无法连接登录服务器, 请检查网络. 若家里网络无法访问 orlawarden.example, 试切换 4G / 手机热点 / 关掉杀软或代理";

function commands(overrides: Partial<CheckupCommands> = {}) {
  const stored: UserRecord[] = [];
  const c: CheckupCommands = {
    pingApi: async () => ({ ok: true, status: 200, latency_ms: 42 }),
    fetchUser: async () => ({ plan_name: "月卡", expire_at: new Date(2026, 3, 1).toISOString() }),
    setUser: (u) => stored.push(u),
    isConnected: async () => true,
    exitIp: async (): Promise<ExitIp> => ["203.0.113.7", "JP"],
    probeSite: async (): Promise<ProbeSiteResult> => ({ ok: true, status: 204, latency_ms: 10 }),
    now: () => NOW,
    ...overrides,
  };
  return { c, stored };
}

async function run(overrides: Partial<CheckupCommands> = {}) {
  const { c, stored } = commands(overrides);
  const cell = plainCell(initialCheckupState());
  const actions = { onClose: vi.fn(), onGoBuy: vi.fn() };
  await runCheckup(cell, c, actions, SITES);
  return { s: cell.get(), stored, actions };
}

const states = (s: CheckupState) => s.steps.map((step) => step.state);
const details = (s: CheckupState) => s.steps.map((step) => step.detail);

describe("the check-up", () => {
  it("walks all five steps when everything answers", async () => {
    const { s, stored } = await run();
    expect(s.steps.map((step) => step.title)).toEqual(["本机网络", "账号与套餐", "VPN 连接", "线路出口", "网站访问"]);
    expect(states(s)).toEqual(["ok", "ok", "ok", "ok", "ok"]);
    expect(details(s)).toEqual([
      "42 ms",
      `月卡 · 到期 ${new Date(2026, 3, 1).toLocaleDateString()}`,
      "已连接",
      "JP · 203.0.113.7",
      "5/5 可访问",
    ]);
    expect(s).toMatchObject({ ok: true, action: null, running: false });
    expect(s.conclusion).toMatch(/^一切正常。/);
    expect(s.siteLines).toEqual(SITES.map((site) => `${site.label}: 可访问`));
    expect(stored).toHaveLength(1);
  });

  it.each([
    [
      "answers that it cannot reach",
      { pingApi: async () => ({ ok: false, status: 0, latency_ms: 9000, reason: UNREACHABLE }) },
      `${[...UNREACHABLE].slice(0, 70).join("")}…`,
    ],
    ["answers not ok without a reason", { pingApi: async () => ({ ok: false, status: 0, latency_ms: 1 }) }, "连接失败"],
    ["fails", { pingApi: () => Promise.reject("HTTP 503") }, "HTTP 503"],
  ])("stops at step 1 when the control plane %s", async (_, overrides, detail) => {
    const { s, stored } = await run({ ...overrides, isConnected: async () => false });
    expect(states(s)).toEqual(["fail", "waiting", "waiting", "waiting", "waiting"]);
    expect(s.steps[0].detail).toBe(detail);
    expect(s).toMatchObject({
      conclusion: "设备联不上网络。请检查网线 / Wi-Fi 后重试。",
      ok: false,
      action: null,
      running: false,
    });
    expect(stored).toEqual([]);
  });

  // Our core carries the request: a dead line fails step 1 while the device's own network is fine.
  it.each<[string, Partial<CheckupCommands>, string, string | null]>([
    [
      "our core runs",
      { isConnected: async () => true },
      "线路当前不通。请在「选择节点」换一条线路，或稍后重试。",
      "知道了",
    ],
    [
      "the connection check fails",
      { isConnected: () => Promise.reject("bridge gone") },
      "设备联不上网络。请检查网线 / Wi-Fi 后重试。",
      null,
    ],
  ])("blames the line, not the network, for a failed step 1 only when %s", async (_, overrides, conclusion, label) => {
    const { s, actions } = await run({
      pingApi: async () => ({ ok: false, status: 502, latency_ms: 3, reason: "HTTP 502" }),
      ...overrides,
    });
    expect(states(s)).toEqual(["fail", "waiting", "waiting", "waiting", "waiting"]);
    expect(s.steps[0].detail).toBe("HTTP 502");
    expect(s).toMatchObject({ conclusion, ok: false, running: false });
    expect(s.action?.label ?? null).toBe(label);
    s.action?.run();
    expect(actions.onClose).toHaveBeenCalledTimes(label ? 1 : 0);
  });

  const tomorrowNine = new Date(2026, 2, 3, 9, 5).toISOString();
  it.each<[string, Partial<UserRecord>, string, string, string]>([
    [
      "an expired plan",
      { expire_at: new Date(2026, 2, 1).toISOString() },
      "套餐已过期",
      "套餐已过期，续费后即可继续使用。",
      "去续费",
    ],
    [
      "today's trial allowance used up",
      { traffic_limit_bytes: 5, used_traffic_bytes: 5, traffic_daily_reset: true, traffic_reset_at: tomorrowNine },
      "今日试用流量已用完",
      "明天 09:05 恢复 · 开通会员不限流量",
      "去升级",
    ],
    [
      "a daily allowance without a reset time",
      { traffic_limit_bytes: 5, used_traffic_bytes: 6, traffic_daily_reset: true },
      "今日试用流量已用完",
      "明天恢复 · 开通会员不限流量",
      "去升级",
    ],
    [
      "the period's traffic used up",
      { traffic_limit_bytes: 5, used_traffic_bytes: 5 },
      "流量已用完",
      "本期流量已用完，升级套餐后立即恢复。",
      "去升级",
    ],
  ])("stops at step 2 for %s, with an action that opens the buy page", async (_, user, detail, conclusion, label) => {
    const { s, actions } = await run({ fetchUser: async () => user });
    expect(states(s)).toEqual(["ok", "fail", "waiting", "waiting", "waiting"]);
    expect(s.steps[1].detail).toBe(detail);
    expect(s).toMatchObject({ conclusion, ok: false, action: { label } });
    s.action!.run();
    expect(actions.onGoBuy).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Partial<CheckupCommands>, string]>([
    [
      "a record without plan or end",
      { fetchUser: async () => ({ traffic_limit_bytes: 0, used_traffic_bytes: 1e12 }) },
      "未知套餐 · 到期 未购买",
    ],
    [
      "a failed fetch",
      { fetchUser: () => Promise.reject({ message: "登录已过期", code: null, status: null, device_limit: null }) },
      "登录已过期",
    ],
  ])("goes on past step 2 with %s", async (_, overrides, detail) => {
    const { s } = await run(overrides);
    expect(s.steps[1].detail).toBe(detail);
    expect(states(s).slice(2)).toEqual(["ok", "ok", "ok"]);
    expect(s.conclusion).toMatch(/^一切正常。/);
  });

  it.each([
    ["answers false", async () => false],
    ["fails", () => Promise.reject("bridge gone")],
  ])("stops at step 3 when the connection check %s", async (_, isConnected) => {
    const { s, actions } = await run({ isConnected });
    expect(states(s)).toEqual(["ok", "ok", "fail", "waiting", "waiting"]);
    expect(s.steps[2].detail).toBe("未连接");
    expect(s).toMatchObject({
      conclusion: "VPN 尚未连接。关掉这个窗口，点主页的电源按钮即可连接。",
      ok: false,
      action: { label: "知道了" },
    });
    s.action!.run();
    expect(actions.onClose).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Promise<ExitIp>, string, string]>([
    ["an empty location", async () => ["203.0.113.7", ""], "ok", "203.0.113.7"],
    ["no exit information", async () => null, "warn", "拿不到出口信息"],
    ["a failure", () => Promise.reject(new Error("bridge gone")), "warn", "bridge gone"],
  ])("shows step 4 for %s and goes on", async (_, exitIp, state, detail) => {
    const { s } = await run({ exitIp });
    expect([s.steps[3].state, s.steps[3].detail]).toEqual([state, detail]);
    expect(s.steps[4].state).toBe("ok");
  });

  it("names the one site that did not answer and still concludes in green", async () => {
    const { s } = await run({ probeSite: async (url) => ({ ok: !url.endsWith("Claude"), status: 0, latency_ms: 1 }) });
    expect([s.steps[4].state, s.steps[4].detail]).toEqual(["warn", "Claude 不可访问"]);
    expect(s).toMatchObject({ ok: true, action: null });
    expect(s.conclusion).toBe("大部分网站正常，只有 Claude 访问异常 —— 通常是这些站点当前不稳定。换一条线路再试即可。");
    expect(s.siteLines[3]).toBe("Claude: 不可访问");
  });

  it("joins several failed sites in site order", async () => {
    const failing = new Set(["Gemini", "Google"]);
    const { s } = await run({
      probeSite: (url) =>
        failing.has(url.split("/").pop()!)
          ? Promise.reject("timeout")
          : Promise.resolve({ ok: true, status: 204, latency_ms: 1 }),
    });
    expect(s.steps[4].detail).toBe("Google、Gemini 不可访问");
  });

  it("takes no site as a dead line", async () => {
    const { s, actions } = await run({
      probeSite: async () => ({ ok: false, status: 0, latency_ms: 8000, reason: "超时(8s)" }),
    });
    expect([s.steps[4].state, s.steps[4].detail]).toEqual(["fail", "全部不可访问"]);
    expect(s).toMatchObject({
      conclusion: "线路当前不通。请在「选择节点」换一条线路，或稍后重试。",
      ok: false,
      action: { label: "知道了" },
    });
    s.action!.run();
    expect(actions.onClose).toHaveBeenCalled();
  });

  it("probes the five sites at once and ignores a second run while one is going", async () => {
    const started: string[] = [];
    const release: Array<() => void> = [];
    const probeSite = (url: string) =>
      new Promise<ProbeSiteResult>((resolve) => {
        started.push(url);
        release.push(() => resolve({ ok: true, status: 204, latency_ms: 1 }));
      });
    const { c } = commands({ probeSite });
    const ping = vi.spyOn(c, "pingApi");
    const cell = plainCell(initialCheckupState());
    const actions = { onClose: vi.fn(), onGoBuy: vi.fn() };
    const first = runCheckup(cell, c, actions, SITES);
    await vi.waitFor(() => expect(started).toHaveLength(5));
    expect(cell.get()).toMatchObject({ running: true, conclusion: "" });
    expect(cell.get().steps[4].state).toBe("running");
    await runCheckup(cell, c, actions, SITES);
    expect(ping).toHaveBeenCalledTimes(1);
    release.forEach((r) => r());
    await first;
    expect(cell.get().running).toBe(false);
  });

  it("starts a new run from scratch", async () => {
    const { c } = commands({ isConnected: async () => false });
    const cell = plainCell(initialCheckupState());
    const actions = { onClose: vi.fn(), onGoBuy: vi.fn() };
    await runCheckup(cell, c, actions, SITES);
    c.pingApi = () => new Promise(() => {});
    void runCheckup(cell, c, actions, SITES);
    expect(cell.get()).toMatchObject({ conclusion: "", action: null, siteLines: [], running: true });
    expect(states(cell.get())).toEqual(["running", "waiting", "waiting", "waiting", "waiting"]);
    expect(details(cell.get())).toEqual(["", "", "", "", ""]);
  });
});

describe("the report for support", () => {
  it("lists the steps, the verdict, the sites and the last log lines", async () => {
    const { s } = await run({ exitIp: async () => null });
    expect(checkupReport(s, ["line 1", "line 2"]).split("\n")).toEqual([
      "【OrlaNet 网络体检】",
      "本机网络: 42 ms",
      `账号与套餐: ${s.steps[1].detail}`,
      "VPN 连接: 已连接",
      "线路出口: 拿不到出口信息",
      "网站访问: 5/5 可访问",
      `结论: ${s.conclusion}`,
      "",
      "站点逐项:",
      ...SITES.map((site) => `${site.label}: 可访问`),
      "",
      "最近日志:",
      "line 1",
      "line 2",
    ]);
  });

  it("writes a dash for a step without detail and leaves out the sites when none were probed", async () => {
    const { s } = await run({ pingApi: () => Promise.reject("down"), isConnected: async () => false });
    expect(checkupReport(s, [])).toBe(
      [
        "【OrlaNet 网络体检】",
        "本机网络: down",
        "账号与套餐: —",
        "VPN 连接: —",
        "线路出口: —",
        "网站访问: —",
        "结论: 设备联不上网络。请检查网线 / Wi-Fi 后重试。",
        "",
        "最近日志:",
      ].join("\n"),
    );
  });

  it("fetches the core's last 15 log lines once, and again after a failed fetch", async () => {
    const lines = Array.from({ length: 20 }, (_, i) => `log ${i}`);
    const coreLogs = vi.fn().mockRejectedValueOnce("gone").mockResolvedValueOnce(lines);
    expect(await reportLogLines([], coreLogs)).toBeNull();
    const held = await reportLogLines([], coreLogs);
    expect(held).toEqual(lines.slice(5));
    expect(await reportLogLines(held!, coreLogs)).toBe(held);
    expect(coreLogs).toHaveBeenCalledTimes(2);
  });
});

describe("shortError", () => {
  const seventy = "x".repeat(70);
  it.each<[unknown, string]>([
    ["plain text", "plain text"],
    [new Error("an error"), "an error"],
    [{ message: "a record" }, "a record"],
    [{ code: 1 }, "[object Object]"],
    [404, "404"],
    [seventy, seventy],
    [seventy + "y", seventy + "…"],
    ["汉".repeat(71), "汉".repeat(70) + "…"],
  ])("%j reads %j", (e, text) => {
    expect(shortError(e)).toBe(text);
  });
});
