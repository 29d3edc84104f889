import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TrayHandler, TrayLines } from "../state/tray";
import { deferred, installPageGlobals, removePageGlobals } from "../test/fakes";

let session: typeof import("../state/session");
let picker: typeof import("./linePicker");
let timers: typeof import("../state/timers");
const store = () => session.useSession.getState();

const node = (tag: string, server: string, port: number, type = "vless") => ({ tag, type, server, server_port: port });
const CONFIG = JSON.stringify({
  outbounds: [
    { tag: "select", type: "selector" },
    { tag: "auto", type: "urltest" },
    { tag: "🛡 稳定优先", type: "urltest" },
    node("🇭🇰 香港 01", "10.0.0.1", 443),
    node("🇭🇰 香港 01 · 游戏", "10.0.0.1", 8443, "hysteria2"),
    node("🇯🇵 东京 02", "10.0.0.2", 443),
  ],
});

function surroundings() {
  const core = { running: false };
  const trayHandlers = new Map<string, TrayHandler>();
  const deps = {
    timers: undefined as never,
    fetchSubscription: vi.fn(async (_uuid: string) => CONFIG),
    lkgcConfig: vi.fn(async (_uuid: string): Promise<string | null> => null),
    n3LineRoles: vi.fn(async (_text: string) => ({ "🇯🇵 东京 02": "stable" })),
    isConnected: vi.fn(async () => core.running),
    pingNode: vi.fn(async (host: string, _port: number) => (host === "10.0.0.1" ? 80 : 300)),
    testGroupDelay: vi.fn(async (_group: string): Promise<Record<string, number>> => ({ "🇭🇰 香港 01": 120 })),
    selectProxy: vi.fn(async (_tag: string) => {}),
    showMainWindow: vi.fn(async () => null),
    setTrayLines: vi.fn((_lines: TrayLines) => {}),
    registerTrayHandler: vi.fn((action: string, handler: TrayHandler) => {
      trayHandlers.set(action, handler);
      return () => trayHandlers.delete(action);
    }),
  };
  return { core, deps, trayHandlers };
}

async function mount(setup: (s: ReturnType<typeof surroundings>) => void = () => {}) {
  const s = surroundings();
  setup(s);
  const p = new picker.LinePicker({ ...s.deps, timers: timers.pageTimers });
  p.start();
  await vi.advanceTimersByTimeAsync(0);
  return { ...s, picker: p, view: () => p.view.get() };
}

beforeEach(async () => {
  vi.useFakeTimers();
  const { host } = installPageGlobals();
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  vi.resetModules();
  session = await import("../state/session");
  picker = await import("./linePicker");
  timers = await import("../state/timers");
  store().setSession("a", "r", { uuid: "u-1" });
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("loading the lines", () => {
  it("reads the subscription, its roles, and hands the tray the scenes and the other lines", async () => {
    const p = await mount();
    expect(p.deps.fetchSubscription).toHaveBeenCalledWith("u-1");
    expect(p.view().lines.map((l) => l.tag)).toEqual([
      "auto",
      "🛡 稳定优先",
      "🇭🇰 香港 01",
      "🇭🇰 香港 01 · 游戏",
      "🇯🇵 东京 02",
    ]);
    expect(p.view()).toMatchObject({
      offline: false,
      notice: null,
      roles: { "🇯🇵 东京 02": "stable" },
      refreshing: false,
    });
    expect(p.deps.setTrayLines).toHaveBeenLastCalledWith({
      scenes: [
        { tag: "auto", label: "智能优选" },
        { tag: "🛡 稳定优先", label: "稳定优先" },
      ],
      nodes: [
        { tag: "🇭🇰 香港 01", label: "香港 01" },
        { tag: "🇭🇰 香港 01 · 游戏", label: "香港 01 · 游戏" },
        { tag: "🇯🇵 东京 02", label: "东京 02" },
      ],
    });
  });

  it("shows the stored configuration's lines, marked offline, when the service is out of reach", async () => {
    const p = await mount((s) => {
      s.deps.fetchSubscription.mockRejectedValue("无法连接登录服务器");
      s.deps.lkgcConfig.mockResolvedValue(CONFIG);
    });
    expect(p.view()).toMatchObject({ offline: true, error: null });
    expect(p.view().lines).toHaveLength(5);
  });

  it.each([
    ["the command's text", "订阅拉取失败: 502", "订阅拉取失败: 502"],
    ["a failure without text", "", "拉节点列表失败"],
  ])("without a stored configuration shows %s and keeps the earlier lines", async (_, error, text) => {
    const p = await mount();
    p.deps.fetchSubscription.mockRejectedValue(error);
    p.deps.lkgcConfig.mockRejectedValue("store locked");
    await p.picker.reloadLines();
    expect(p.view().error).toBe(text);
    expect(p.view().lines).toHaveLength(5);
  });

  it("keeps the lines when the roles fail, with every line in tiers", async () => {
    const p = await mount((s) => s.deps.n3LineRoles.mockRejectedValue("bad"));
    expect(p.view()).toMatchObject({ roles: {} });
    expect(p.view().lines).toHaveLength(5);
  });

  it.each([
    ["a record without an id", { email: "x" }],
    ["no record", null],
  ])("loads nothing with %s, and again when the id comes", async (_, user) => {
    store().setUser(user);
    const p = await mount();
    expect(p.deps.fetchSubscription).not.toHaveBeenCalled();
    store().setUser({ uuid: "u-2" });
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchSubscription).toHaveBeenCalledWith("u-2");
  });

  it.each(["auto", "🇯🇵 东京 02", "🇭🇰 香港 01 · 游戏"])("keeps a chosen line %s that is still listed", async (tag) => {
    store().setSelectedTag(tag);
    await mount();
    expect(store().selectedTag).toBe(tag);
  });

  it("forgets the roles of the last load when this load's roles fail", async () => {
    const p = await mount();
    expect(p.view().roles).toEqual({ "🇯🇵 东京 02": "stable" });
    p.deps.n3LineRoles.mockRejectedValueOnce("bad");
    await p.picker.reloadLines();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view().roles).toEqual({});
  });

  it("shows itself refreshing while it loads, and a new load clears the last error", async () => {
    const p = await mount();
    p.deps.fetchSubscription.mockRejectedValueOnce("订阅拉取失败: 502");
    await p.picker.reloadLines();
    expect(p.view().error).toBe("订阅拉取失败: 502");
    const answer = deferred<string>();
    p.deps.fetchSubscription.mockReturnValueOnce(answer.promise);
    const loading = p.picker.reloadLines();
    expect(p.view()).toMatchObject({ refreshing: true, error: null });
    answer.resolve(CONFIG);
    await loading;
    expect(p.view()).toMatchObject({ refreshing: false, error: null });
  });

  it("moves a chosen line whose role twin replaced it", async () => {
    store().setSelectedTag("🇭🇰 香港 01 · 加速");
    await mount();
    expect(store().selectedTag).toBe("🇭🇰 香港 01 · 游戏");
  });

  it("starts from an empty, idle view", () => {
    const p = new picker.LinePicker({ ...surroundings().deps, timers: timers.pageTimers });
    expect(p.view.get()).toEqual({
      lines: [],
      roles: {},
      notice: null,
      offline: false,
      refreshing: false,
      testing: false,
      error: null,
      switchingTo: null,
      latencies: {},
      probeKind: "urltest",
      manualOpen: false,
      aiDialogOpen: false,
    });
  });

  it("starts once, stops once, and hears nothing after it stopped", async () => {
    const p = await mount();
    const polls = () => p.deps.isConnected.mock.calls.length;
    p.picker.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(1);
    expect(p.deps.registerTrayHandler).toHaveBeenCalledTimes(2);
    const before = polls();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(polls()).toBe(before + 1);
    p.picker.stop();
    p.picker.stop();
    expect(p.trayHandlers.size).toBe(0);
    store().setUser({ uuid: "u-9" });
    await vi.advanceTimersByTimeAsync(8_000);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(1);
    expect(polls()).toBe(before + 1);
    // Started again, it runs as new.
    p.picker.start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(2);
    expect(polls()).toBe(before + 2);
    expect(p.trayHandlers.size).toBe(2);
    p.picker.stop();
  });

  it("loads again only when the user's id changes", async () => {
    const p = await mount();
    store().setUser({ uuid: "u-1", email: "changed" });
    store().setSelectedTag("auto");
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(1);
    store().setUser(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(1);
  });

  it("reads roles that are no object as none", async () => {
    const p = await mount((s) => s.deps.n3LineRoles.mockResolvedValue("stable" as never));
    expect(p.view().roles).toEqual({});
  });

  it("answers the tray's refresh", async () => {
    const p = await mount();
    await p.trayHandlers.get("refresh-nodes")!(null);
    expect(p.deps.fetchSubscription).toHaveBeenCalledTimes(2);
  });
});

describe("latency", () => {
  it("probes each server once by handshake while disconnected, once when the lines first arrive", async () => {
    const p = await mount();
    expect(p.deps.pingNode.mock.calls).toEqual([
      ["10.0.0.1", 443],
      ["10.0.0.2", 443],
    ]);
    expect(p.view()).toMatchObject({
      probeKind: "tcp",
      latencies: { "🇭🇰 香港 01": 80, "🇭🇰 香港 01 · 游戏": 80, "🇯🇵 东京 02": 300 },
    });
    await p.picker.reloadLines();
    expect(p.deps.pingNode).toHaveBeenCalledTimes(2);
  });

  it("runs no first test for a list that holds only the automatic line, and runs it once lines come", async () => {
    const bare = JSON.stringify({ outbounds: [{ tag: "auto", type: "urltest" }] });
    const p = await mount((s) => s.deps.fetchSubscription.mockResolvedValueOnce(bare));
    expect(p.view().lines).toHaveLength(1);
    expect(p.deps.isConnected).not.toHaveBeenCalled();
    await p.picker.reloadLines();
    expect(p.deps.pingNode).toHaveBeenCalledTimes(2);
    await p.picker.reloadLines();
    expect(p.deps.pingNode).toHaveBeenCalledTimes(2);
  });

  it("marks a failed handshake -1 for every line of that server", async () => {
    const p = await mount((s) => s.deps.pingNode.mockRejectedValue("无法解析地址"));
    expect(p.view().latencies).toEqual({ "🇭🇰 香港 01": -1, "🇭🇰 香港 01 · 游戏": -1, "🇯🇵 东京 02": -1 });
  });

  it("asks the core's delay test while connected, and runs one test at a time", async () => {
    const p = await mount();
    p.core.running = true;
    const answer = deferred<Record<string, number>>();
    p.deps.testGroupDelay.mockReturnValueOnce(answer.promise);
    const first = p.picker.runLatencyTest();
    await p.picker.runLatencyTest();
    answer.resolve({ "🇯🇵 东京 02": 50 });
    await first;
    expect(p.deps.testGroupDelay).toHaveBeenCalledExactlyOnceWith("auto");
    expect(p.view()).toMatchObject({ probeKind: "urltest", latencies: { "🇯🇵 东京 02": 50 }, testing: false });
  });

  it.each([
    ["读取延迟失败: HTTP 401", "读取延迟失败: HTTP 401"],
    ["", "测延迟失败"],
  ])("keeps the last values when the test fails with %j", async (error, text) => {
    const p = await mount();
    p.core.running = true;
    p.deps.testGroupDelay.mockRejectedValueOnce(new Error(error));
    await p.picker.runLatencyTest();
    expect(p.view().error).toBe(text);
    expect(p.view().latencies["🇭🇰 香港 01"]).toBe(80);
  });

  it("asks whether the core runs every 4 s from mount until unmount", async () => {
    const p = await mount();
    const asked = () => p.deps.isConnected.mock.calls.length;
    const before = asked();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(asked()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(asked()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toBe(before + 2);
    p.picker.stop();
    await vi.advanceTimersByTimeAsync(40_000);
    expect(asked()).toBe(before + 2);
  });

  it("tests on the first connected poll and on each connected poll after a disconnected one", async () => {
    const p = await mount();
    p.core.running = true;
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(p.deps.testGroupDelay).toHaveBeenCalledTimes(1);
    p.core.running = false;
    await vi.advanceTimersByTimeAsync(4_000);
    p.deps.isConnected.mockRejectedValueOnce(new Error("bridge")); // changes nothing
    await vi.advanceTimersByTimeAsync(4_000);
    p.core.running = true;
    await vi.advanceTimersByTimeAsync(4_000);
    expect(p.deps.testGroupDelay).toHaveBeenCalledTimes(2);
    p.deps.isConnected.mockRejectedValueOnce(new Error("bridge")); // does not re-arm it either
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(p.deps.testGroupDelay).toHaveBeenCalledTimes(2);
    p.picker.stop();
    p.core.running = false;
    await vi.advanceTimersByTimeAsync(4_000);
    p.core.running = true;
    await vi.advanceTimersByTimeAsync(8_000);
    expect(p.deps.testGroupDelay).toHaveBeenCalledTimes(2);
  });
});

describe("pickLine", () => {
  it("stores the choice while disconnected, clears the rescue line, and asks the core nothing", async () => {
    const p = await mount();
    store().setRescueTag("auto");
    expect(await p.picker.pickLine("🇯🇵 东京 02")).toBe(true);
    expect(store()).toMatchObject({ selectedTag: "🇯🇵 东京 02", rescueTag: null });
    expect(p.deps.selectProxy).not.toHaveBeenCalled();
  });

  it("stores the choice when it cannot ask whether the core runs", async () => {
    const p = await mount();
    p.deps.isConnected.mockRejectedValueOnce(new Error("bridge"));
    expect(await p.picker.pickLine("🇯🇵 东京 02")).toBe(true);
    expect(store().selectedTag).toBe("🇯🇵 东京 02");
    expect(p.deps.selectProxy).not.toHaveBeenCalled();
  });

  it("shows a refused switch's text, else its own, and the next pick clears it", async () => {
    const p = await mount();
    p.core.running = true;
    p.deps.selectProxy.mockRejectedValueOnce(new Error(""));
    expect(await p.picker.pickLine("🇯🇵 东京 02")).toBe(false);
    expect(p.view().error).toBe("切换失败");
    p.core.running = false;
    expect(await p.picker.pickLine("auto")).toBe(true);
    expect(p.view().error).toBeNull();
  });

  it("folds and unfolds the manual list and opens and closes the AI dialog", async () => {
    const p = await mount();
    p.picker.toggleManualList();
    expect(p.view().manualOpen).toBe(true);
    p.picker.toggleManualList();
    expect(p.view().manualOpen).toBe(false);
    p.picker.setAiDialogOpen(true);
    expect(p.view().aiDialogOpen).toBe(true);
    p.picker.setAiDialogOpen(false);
    expect(p.view().aiDialogOpen).toBe(false);
  });

  it("switches the running core and ignores picks while a switch runs", async () => {
    const p = await mount();
    p.core.running = true;
    const answer = deferred<void>();
    p.deps.selectProxy.mockReturnValueOnce(answer.promise);
    const first = p.picker.pickLine("🇯🇵 东京 02");
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view().switchingTo).toBe("🇯🇵 东京 02");
    expect(await p.picker.pickLine("auto")).toBe(true);
    expect(store().selectedTag).toBe("🇯🇵 东京 02");
    answer.resolve();
    expect(await first).toBe(true);
    expect(p.view().switchingTo).toBeNull();
  });

  it("gives up after 5 s with the time-out text and keeps the new choice", async () => {
    const p = await mount();
    p.core.running = true;
    p.deps.selectProxy.mockReturnValueOnce(new Promise(() => {}));
    const picked = p.picker.pickLine("🇯🇵 东京 02");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await picked).toBe(false);
    expect(p.view().error).toBe("切换超时 — 代理内核无响应（可能未启动）");
    expect(store().selectedTag).toBe("🇯🇵 东京 02");
  });

  it.each([
    [true, 0],
    [false, 1],
  ])("from the tray brings the window forward only when the core refused (switch ok: %s)", async (ok, shows) => {
    const p = await mount();
    p.core.running = true;
    if (!ok) p.deps.selectProxy.mockRejectedValueOnce(new Error("切换节点失败: HTTP 404"));
    await p.trayHandlers.get("select-node")!("🇯🇵 东京 02");
    expect(p.deps.showMainWindow).toHaveBeenCalledTimes(shows);
    await p.trayHandlers.get("select-node")!("");
    expect(p.deps.selectProxy).toHaveBeenCalledTimes(1);
  });
});
