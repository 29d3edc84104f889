import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SmartConnectResult, SystemProxyStatus, TestProxyResult, UserRecord } from "../bridge/records";
import type { TrayHandler } from "../state/tray";
import { deferred, installPageGlobals, removePageGlobals } from "../test/fakes";

type Modules = {
  session: typeof import("../state/session");
  connection: typeof import("./connection");
  timers: typeof import("../state/timers");
  translate: typeof import("../i18n/translate");
};

let m: Modules;
const store = () => m.session.useSession.getState();

const START = Date.parse("2026-03-01T08:00:00Z");
const FUTURE = "2026-12-31T00:00:00Z";
const PAST = "2026-01-31T00:00:00Z";

function result(over: Partial<SmartConnectResult> = {}): SmartConnectResult {
  return {
    connected: true,
    source: "LIVE_CONFIG",
    tag: null,
    rescued_to_auto: false,
    promoted: true,
    in_grace: false,
    offline_until: null,
    lkgc_slot: null,
    stage: null,
    reason: null,
    telemetry: {
      connection_source: "LIVE_CONFIG",
      controlplane_failure_reason: null,
      endpoint_attempt_count: 1,
      lkgc_age_secs: null,
      offline_connection_success: false,
      offline_connection_failure: false,
      candidate_rejected: null,
      pending_rejected: false,
    },
    ...over,
  };
}

const refused = (over: Partial<SmartConnectResult> = {}) =>
  result({ connected: false, source: null, promoted: false, stage: "NoNodeReachable", reason: "x", ...over });
const passing: TestProxyResult = { ok: true, code: 204, latency_ms: 42, singbox_alive: true };
const failing: TestProxyResult = { ok: false, code: 0, latency_ms: 5000, reason: "timeout", singbox_alive: true };

// The page's surroundings: a core that runs while `core.running`, and commands that record their calls.
function surroundings() {
  const core = { running: false };
  const commands = {
    connectSmart: vi.fn(async (_mode: "connect" | "reconnect", _tag: string) => {
      core.running = true;
      return result();
    }),
    disconnect: vi.fn(async () => {
      core.running = false;
      return null;
    }),
    isConnected: vi.fn(async () => core.running),
    currentPort: vi.fn(async () => 2080),
    testProxy: vi.fn(async () => passing),
    coreLogs: vi.fn(async () => [] as string[]),
    platformName: vi.fn(async () => "linux"),
    systemProxyStatus: vi.fn(async (): Promise<SystemProxyStatus> => ({
      switched_on: true,
      applied: true,
      port: 2080,
      stores: ["gsettings"],
      error: null,
    })),
    selectProxy: vi.fn(async (_tag: string) => {}),
    setProxyMode: vi.fn(async (_global: boolean) => {}),
    showMainWindow: vi.fn(async () => null),
    exitApp: vi.fn(async () => null),
    hideToTray: vi.fn(async () => null),
    writeClipboard: vi.fn(async (_text: string) => {}),
  };
  const trayHandlers = new Map<string, TrayHandler>();
  const tray = {
    setTrayStatus: vi.fn(),
    registerTrayHandler: vi.fn((action: string, handler: TrayHandler) => {
      trayHandlers.set(action, handler);
      return () => trayHandlers.delete(action);
    }),
  };
  const paywall = {
    paywallStage: vi.fn((_user: UserRecord | null): string | null => null),
    paywallStageForConnectResult: vi.fn((_r: SmartConnectResult, _u: UserRecord | null): string | null => null),
    openPaywall: vi.fn(),
    fetchUserWithRenewal: vi.fn(async (): Promise<UserRecord> => ({ uuid: "u-1" })),
  };
  // The window's visibility: `show(false)` hides the page; each call reports, as the window may twice.
  const shown = { visible: true, listeners: new Set<() => void>() };
  const visibility = {
    visible: () => shown.visible,
    subscribe: (listener: () => void) => {
      shown.listeners.add(listener);
      return () => shown.listeners.delete(listener);
    },
  };
  const show = (visible: boolean) => {
    shown.visible = visible;
    for (const listener of [...shown.listeners]) listener();
  };
  return { core, commands, tray, trayHandlers, paywall, visibility, show, shown };
}

type Page = ReturnType<typeof surroundings> & { machine: InstanceType<Modules["connection"]["ConnectionMachine"]> };

// Mounts the page's connection control and lets its first look at the core finish.
async function mount(setup: (p: ReturnType<typeof surroundings>) => void = () => {}): Promise<Page> {
  const s = surroundings();
  setup(s);
  const machine = new m.connection.ConnectionMachine({
    timers: m.timers.pageTimers,
    commands: s.commands,
    tray: s.tray,
    paywall: s.paywall,
    visibility: s.visibility,
  });
  machine.start();
  await vi.advanceTimersByTimeAsync(0);
  return { ...s, machine };
}

const view = (p: Page) => p.machine.view.get();
const tick = () => vi.advanceTimersByTimeAsync(6_000);

// Connected through the power button, on `tag`.
async function connected(tag = "🇯🇵 东京 02"): Promise<Page> {
  store().setSelectedTag(tag);
  const p = await mount();
  expect(await p.machine.onToggle()).toBe(true);
  await vi.advanceTimersByTimeAsync(3_000);
  p.commands.connectSmart.mockClear();
  return p;
}

beforeEach(async () => {
  vi.useFakeTimers({ now: START });
  const { host } = installPageGlobals();
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  host.answers.set("cmd_disconnect", () => null);
  vi.resetModules();
  m = {
    session: await import("../state/session"),
    connection: await import("./connection"),
    timers: await import("../state/timers"),
    translate: await import("../i18n/translate"),
  };
  store().setSession("a-0", "r-0", { uuid: "u-1", email: "a@b.test", expire_at: FUTURE, status: "active" });
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("at mount", () => {
  it.each([
    [true, null, START],
    [true, START - 50_000, START - 50_000],
    [false, START - 50_000, null],
    [false, null, null],
  ])("a core running %s with connectedAt %s leaves connectedAt %s", async (running, before, after) => {
    store().setConnectedAt(before);
    const p = await mount((s) => (s.core.running = running));
    expect(view(p)).toMatchObject({ connected: running, initialCheckDone: true });
    expect(store().connectedAt).toBe(after);
  });

  it("keeps the stored connection time when the first check fails, and still registers the tray handlers", async () => {
    store().setConnectedAt(START - 5_000);
    const p = await mount((s) => s.commands.isConnected.mockRejectedValueOnce(new Error("bridge")));
    expect(view(p)).toMatchObject({ connected: false, initialCheckDone: true });
    expect(store().connectedAt).toBe(START - 5_000);
    expect([...p.trayHandlers.keys()].sort()).toEqual(["set-method", "set-mode", "toggle"]);
  });

  it("registers the tray handlers only once the first check has answered", async () => {
    const s = surroundings();
    const first = deferred<boolean>();
    s.commands.isConnected.mockReturnValueOnce(first.promise);
    const machine = new m.connection.ConnectionMachine({ timers: m.timers.pageTimers, ...s });
    machine.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.trayHandlers.size).toBe(0);
    first.resolve(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.trayHandlers.size).toBe(3);
    machine.stop();
    expect(s.trayHandlers.size).toBe(0);
    expect(s.tray.setTrayStatus).toHaveBeenLastCalledWith({ busy: false });
  });

  it.each([
    ["windows", true, false],
    ["linux", false, true],
    ["macos", false, false],
  ])("on %s reports tunSupported and turns TUN on for a new installation: %s", async (platform, tunOn, supported) => {
    const p = await mount((s) => s.commands.platformName.mockResolvedValue(platform));
    expect(store().tunMode).toBe(tunOn);
    expect(view(p).infoNotice).toBe(
      tunOn
        ? "已为你打开增强模式：ChatGPT 桌面版、Telegram、游戏这类不读系统代理的程序也会走 VPN。可在下方「连接方式」里关掉。"
        : null,
    );
    expect(p.tray.setTrayStatus).toHaveBeenLastCalledWith({
      connected: false,
      busy: false,
      tunSupported: platform === "windows" || supported,
    });
  });

  it("removes the TUN default's notice when TUN is turned off", async () => {
    const p = await mount((s) => s.commands.platformName.mockResolvedValue("windows"));
    const notice = view(p).infoNotice;
    store().setGlobalMode(true); // another setting changes: the notice stays
    expect(view(p).infoNotice).toBe(notice);
    p.machine.onToggleTun(false);
    expect(view(p).infoNotice).toBeNull();
  });

  it("keeps any other notice when TUN is off", async () => {
    const p = await mount();
    p.machine.applyConnectResult(result({ rescued_to_auto: true }), null);
    store().setTunMode(false);
    store().setGlobalMode(true);
    expect(view(p).infoNotice).toBe("所选线路暂时不可用，已临时切换智能线路");
  });

  it("starts once however often it is asked", async () => {
    const p = await mount();
    p.machine.start();
    p.commands.isConnected.mockClear();
    await tick();
    expect(p.commands.isConnected).toHaveBeenCalledTimes(1);
  });

  it("mounts again after an unmount with one watchdog and its tray handlers", async () => {
    const p = await mount();
    p.machine.stop();
    p.machine.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([...p.trayHandlers.keys()].sort()).toEqual(["set-method", "set-mode", "toggle"]);
    p.commands.isConnected.mockClear();
    await tick();
    expect(p.commands.isConnected).toHaveBeenCalledTimes(1);
    p.machine.stop();
    expect(p.trayHandlers.size).toBe(0);
    await tick();
    expect(p.commands.isConnected).toHaveBeenCalledTimes(1);
  });

  it("leaves alone what answers after an unmount", async () => {
    const s = surroundings();
    const first = deferred<boolean>();
    const platform = deferred<string>();
    s.commands.isConnected.mockReturnValueOnce(first.promise);
    s.commands.platformName.mockReturnValueOnce(platform.promise);
    const machine = new m.connection.ConnectionMachine({ timers: m.timers.pageTimers, ...s });
    machine.start();
    machine.stop();
    first.resolve(false);
    platform.resolve("windows");
    await vi.advanceTimersByTimeAsync(0);
    expect(s.trayHandlers.size).toBe(0);
    expect(machine.view.get()).toMatchObject({ initialCheckDone: false, platform: "", infoNotice: null });
    expect(store().tunMode).toBe(false);
  });

  it("tells the tray nothing more once unmounted, and starts no timer for a connect that stands later", async () => {
    const p = await mount();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(answer.promise);
    const toggled = p.machine.onToggle();
    p.machine.stop();
    p.tray.setTrayStatus.mockClear();
    answer.resolve(result());
    expect(await toggled).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(p.tray.setTrayStatus).not.toHaveBeenCalled();
    expect(p.commands.setProxyMode).not.toHaveBeenCalled();
    expect(p.commands.testProxy).not.toHaveBeenCalled();
  });
});

describe("onToggle", () => {
  it("connects on the chosen line and follows a standing connection", async () => {
    store().setSelectedTag("🇯🇵 东京 02");
    store().setGlobalMode(true);
    const p = await mount();
    p.commands.connectSmart.mockResolvedValueOnce(result({ tag: "🇯🇵 东京 02" }));
    store().setRescueTag("auto");
    p.commands.currentPort.mockResolvedValue(31337);

    expect(await p.machine.onToggle()).toBe(true);
    expect(p.commands.connectSmart).toHaveBeenCalledWith("connect", "🇯🇵 东京 02");
    expect(view(p)).toMatchObject({
      connected: true,
      busy: false,
      browserTipVisible: true,
      localPort: 31337,
      offlineInfo: null,
    });
    expect(store()).toMatchObject({ connectedAt: START, rescueTag: null, userInitiatedDisconnect: false });

    await vi.advanceTimersByTimeAsync(1_499);
    expect(p.commands.setProxyMode).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(p.commands.setProxyMode).toHaveBeenCalledWith(true);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 42 });
  });

  it("shows itself busy while a connect runs and reports it to the tray", async () => {
    const p = await mount();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(answer.promise);
    const toggled = p.machine.onToggle();
    expect(view(p).busy).toBe(true);
    expect(p.tray.setTrayStatus).toHaveBeenLastCalledWith({ connected: false, busy: true, tunSupported: true });
    answer.resolve(result());
    await toggled;
    expect(p.tray.setTrayStatus).toHaveBeenLastCalledWith({ connected: true, busy: false, tunSupported: true });
  });

  // A connect starts cores while it tries lines: a watchdog tick in between finds one running.
  it.each<[string, (answer: ReturnType<typeof deferred<SmartConnectResult>>) => void, string]>([
    ["refused", (a) => a.resolve(refused({ reason: "no node passed egress check" })), "connectError"],
    ["thrown", (a) => a.reject("connect flow panicked: boom"), "connectError"],
  ])("never shows connected beside a connect that is %s", async (_, settle) => {
    const p = await mount();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockImplementationOnce(() => {
      p.core.running = true; // the attempt's own core, on a line that is being probed
      return answer.promise;
    });
    const toggled = p.machine.onToggle();
    await tick();
    await tick();
    expect(view(p).connected).toBe(false);
    p.core.running = false; // the failed connect stopped its core
    settle(answer);
    expect(await toggled).toBe(false);
    expect(view(p)).toMatchObject({ connected: false, busy: false });
    expect(view(p).connectError).not.toBeNull();
    expect(store().connectedAt).toBeNull();
    await tick();
    await tick();
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(1); // no recovery of a connection that never stood
    expect(view(p)).toMatchObject({ connected: false, infoNotice: null });
  });

  it.each([
    ["a rescue to auto", { rescued_to_auto: true, tag: "auto" }, "auto", "所选线路暂时不可用，已临时切换智能线路"],
    ["the role twin of the chosen line", { tag: "🇯🇵 东京 02 · 加速" }, null, null],
    ["another line", { tag: "🇺🇸 洛杉矶 03" }, "auto", null],
  ])("after %s the rescue line is %s", async (_, over, rescue, notice) => {
    store().setSelectedTag("🇯🇵 东京 02 · 游戏");
    store().setRescueTag("auto");
    const p = await mount();
    p.machine.applyConnectResult(result(over), null);
    expect(store().rescueTag).toBe(rescue);
    expect(view(p).infoNotice).toBe(notice);
  });

  it("keeps the offline details of a connection on the stored configuration", async () => {
    const p = await mount();
    const stored = result({ source: "LKGC", in_grace: true, offline_until: 1_800_000_000 });
    stored.telemetry.lkgc_age_secs = 3_600;
    p.machine.applyConnectResult(stored, null);
    expect(view(p).offlineInfo).toEqual({ until: 1_800_000_000, inGrace: true, ageSecs: 3_600 });
    p.machine.applyConnectResult(result({ source: "LKGC", telemetry: undefined as never }), null);
    expect(view(p).offlineInfo).toEqual({ until: null, inGrace: false, ageSecs: null });
  });

  it("shows no local port when the core answers something else than a number", async () => {
    const p = await mount((s) => s.commands.currentPort.mockResolvedValue("2080" as never));
    expect(await p.machine.onToggle()).toBe(true);
    expect(view(p)).toMatchObject({ connected: true, localPort: 0 });
  });

  it("shows itself busy while it checks the paywall, and forgets the last test when it starts", async () => {
    const p = await connected();
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 42 });
    expect(await p.machine.onToggle()).toBe(true);
    expect(view(p).testState).toEqual({ kind: "idle" });

    const fresh = deferred<UserRecord>();
    p.paywall.paywallStage.mockReturnValue("expired");
    p.paywall.fetchUserWithRenewal.mockReturnValueOnce(fresh.promise);
    const toggled = p.machine.onToggle();
    expect(view(p).busy).toBe(true);
    expect(p.tray.setTrayStatus).toHaveBeenLastCalledWith({ connected: false, busy: true, tunSupported: true });
    fresh.resolve({ uuid: "u-1" });
    expect(await toggled).toBe(false);
    expect(view(p).busy).toBe(false);
  });

  it.each([
    ["EntitlementDenied", "not_active", "账号已停用"],
    ["CoreStart", "start failed: bad config", "start failed: bad config"],
    ["CoreStart", null, ""],
    [
      "NoLkgc",
      "no last-known-good configuration",
      "无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服",
    ],
  ] as const)("a refusal %s/%s shows %j", async (stage, reason, text) => {
    const p = await mount();
    p.commands.connectSmart.mockResolvedValueOnce(refused({ stage, reason }));
    expect(await p.machine.onToggle()).toBe(false);
    expect(view(p)).toMatchObject({ connected: false, busy: false, connectError: text });
    expect(p.paywall.openPaywall).not.toHaveBeenCalled();
  });

  it("leaves no connection behind when the first look at the core saw the failed connect's own core", async () => {
    const s = surroundings();
    const first = deferred<boolean>();
    s.commands.isConnected.mockReturnValueOnce(first.promise);
    const machine = new m.connection.ConnectionMachine({ timers: m.timers.pageTimers, ...s });
    machine.start();
    const answer = deferred<SmartConnectResult>();
    s.commands.connectSmart.mockReturnValueOnce(answer.promise);
    const toggled = machine.onToggle(); // clicked before the first look answered
    first.resolve(true); // the connect's core, on a line it probes
    await vi.advanceTimersByTimeAsync(0);
    answer.resolve(refused());
    expect(await toggled).toBe(false);
    expect(machine.view.get().connected).toBe(false);
    expect(store().connectedAt).toBeNull();
    machine.stop();
  });

  it("opens the paywall for a refusal that maps to a stage, without an error box", async () => {
    const p = await mount((s) => s.paywall.paywallStageForConnectResult.mockReturnValue("expired"));
    p.commands.connectSmart.mockResolvedValueOnce(
      refused({ stage: "EntitlementDenied", reason: "expired_beyond_grace" }),
    );
    expect(await p.machine.onToggle()).toBe(false);
    expect(p.paywall.openPaywall).toHaveBeenCalledWith("expired", "connect_denied");
    expect(view(p).connectError).toBeNull();
  });

  it.each([
    ["a stage that the fresh record still has", "expired", "expired", 0],
    ["a fresh record without a stage", "expired", null, 1],
  ])("checks the paywall before a connect: %s", async (_, stored, fresh, connects) => {
    const p = await mount((s) => {
      s.paywall.paywallStage.mockImplementation((u) => (u?.uuid === "fresh" ? fresh : stored));
      s.paywall.fetchUserWithRenewal.mockResolvedValue({ uuid: "fresh" });
    });
    expect(await p.machine.onToggle()).toBe(connects === 1);
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(connects);
    expect(store().user).toEqual({ uuid: "fresh" });
    if (connects === 0) expect(p.paywall.openPaywall).toHaveBeenCalledWith("expired", "connect_tap");
  });

  it("takes the stored record's stage when the fresh one does not come within 3 s", async () => {
    const p = await mount((s) => {
      s.paywall.paywallStage.mockReturnValue("trial_ended");
      s.paywall.fetchUserWithRenewal.mockReturnValue(new Promise(() => {}));
    });
    const toggled = p.machine.onToggle();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await toggled).toBe(false);
    expect(p.paywall.openPaywall).toHaveBeenCalledWith("trial_ended", "connect_tap");
    expect(view(p).busy).toBe(false);
  });

  it("skips the paywall check when asked to (connect anyway)", async () => {
    const p = await mount((s) => s.paywall.paywallStage.mockReturnValue("expired"));
    expect(await p.machine.onToggle({ skipPaywall: true })).toBe(true);
    expect(p.paywall.fetchUserWithRenewal).not.toHaveBeenCalled();
  });

  it.each([
    ["用户信息缺失", null, "用户信息缺失"],
    ["no record", undefined, "用户信息缺失"],
    ["a thrown timeout", "Error: Request TIMEOUT", "请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服"],
    ["an empty error", "", "操作失败 — 错误信息为空，请截图当前窗口发给客服"],
  ])("shows the text of %s", async (_, thrown, text) => {
    const p = await mount();
    if (thrown === null) store().setUser({ email: "a@b.test" });
    else if (thrown === undefined) store().setUser(null);
    else p.commands.connectSmart.mockRejectedValueOnce(thrown);
    expect(await p.machine.onToggle()).toBe(false);
    expect(view(p).connectError).toBe(text);
  });

  it("disconnects as the user's own stop and forgets the connection's details", async () => {
    const p = await connected();
    expect(await p.machine.onToggle()).toBe(true);
    expect(p.commands.disconnect).toHaveBeenCalledTimes(1);
    expect(view(p)).toMatchObject({
      connected: false,
      localPort: 0,
      browserTipVisible: false,
      infoNotice: null,
      offlineInfo: null,
    });
    expect(store()).toMatchObject({ connectedAt: null, userInitiatedDisconnect: true });
    await tick();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });

  it("stays connected with the error after a failed disconnect; the next lost core is no drop", async () => {
    const p = await connected();
    p.commands.disconnect.mockRejectedValueOnce("kill sing-box 失败: busy");
    expect(await p.machine.onToggle()).toBe(false);
    expect(view(p).connected).toBe(true);
    expect(view(p).connectError).toContain("kill sing-box 失败: busy");
    expect(store().userInitiatedDisconnect).toBe(true);
    p.core.running = false;
    await tick();
    expect(view(p).connected).toBe(false);
    expect(store()).toMatchObject({ userInitiatedDisconnect: false, connectedAt: null });
    expect(view(p).infoNotice).toBeNull();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });
});

describe("the connection watchdog", () => {
  it("ends a tick whose check fails", async () => {
    const p = await connected();
    p.core.running = false;
    p.commands.isConnected.mockRejectedValueOnce(new Error("bridge"));
    await tick();
    expect(view(p).connected).toBe(true);
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });

  it("shows a core that runs as connected and keeps its connection time", async () => {
    const p = await mount();
    p.core.running = true; // started from the tray before this page knew of it
    await tick();
    expect(view(p).connected).toBe(true);
    expect(store().connectedAt).toBeNull();
  });

  it("does nothing while the page shows disconnected and no recovery runs", async () => {
    const p = await mount();
    await tick();
    await tick();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
    expect(view(p).infoNotice).toBeNull();
  });

  it("reconnects on the line in use, then on the automatic line, then gives up", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.connectSmart.mockImplementation(async () => refused());
    p.core.running = false;

    await tick();
    expect(view(p).connected).toBe(false);
    expect(store().connectedAt).toBeNull();
    expect(p.commands.connectSmart.mock.calls).toEqual([
      ["reconnect", "🇯🇵 东京 02"],
      ["connect", "🇯🇵 东京 02"],
    ]);
    // The failed attempt clears its notice; no error box, no paywall.
    expect(view(p)).toMatchObject({ infoNotice: null, connectError: null });

    p.commands.connectSmart.mockClear();
    const seen: Array<string | null> = [];
    p.machine.view.subscribe(() => seen.push(view(p).infoNotice));
    await tick();
    expect(seen).toContain("重连失败，正在换线…");
    expect(p.commands.connectSmart.mock.calls).toEqual([
      ["reconnect", "auto"],
      ["connect", "auto"],
    ]);

    p.commands.connectSmart.mockClear();
    await tick();
    expect(view(p).infoNotice).toBe("自动重连没成功，请手动点一下连接按钮");
    await tick();
    await tick();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
    expect(view(p).infoNotice).toBe("自动重连没成功，请手动点一下连接按钮");
  });

  it("shows the first attempt's notice and, when it stands, the reconnected notice for 8 s", async () => {
    const p = await connected("🇯🇵 东京 02");
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(answer.promise);
    p.core.running = false;
    await tick();
    expect(view(p).infoNotice).toBe("连接中断，正在自动重连…");
    answer.resolve(result({ tag: "🇯🇵 东京 02" }));
    p.core.running = true;
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p)).toMatchObject({ connected: true, infoNotice: "连接中断，已自动重连" });
    expect(store().connectedAt).not.toBeNull();
    // The reconnect stood: no second connect, and the line in use is no rescue.
    expect(p.commands.connectSmart.mock.calls).toEqual([["reconnect", "🇯🇵 东京 02"]]);
    expect(store().rescueTag).toBeNull();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(view(p).infoNotice).toBe("连接中断，已自动重连");
    await vi.advanceTimersByTimeAsync(1);
    expect(view(p).infoNotice).toBeNull();
  });

  it("reconnects on the rescue line when one stands in for the chosen one", async () => {
    const p = await connected("🇯🇵 东京 02");
    store().setRescueTag("auto");
    p.core.running = false;
    await tick();
    expect(p.commands.connectSmart).toHaveBeenCalledWith("reconnect", "auto");
  });

  it("switches to auto on the second attempt and marks the rescue with its cooldown", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.connectSmart.mockResolvedValueOnce(refused()).mockResolvedValueOnce(refused());
    p.core.running = false;
    await tick();
    p.commands.connectSmart.mockImplementationOnce(async () => {
      p.core.running = true;
      return result({ tag: "auto" });
    });
    await tick();
    expect(view(p)).toMatchObject({ connected: true, infoNotice: "线路异常，已换到自动选线并重新连上" });
    expect(store().rescueTag).toBe("auto");
    expect(store().selectedTag).toBe("🇯🇵 东京 02");

    // The rescue's cooldown holds the health check back for ten minutes: the twentieth failing test after
    // it falls on its end, the twenty-first switches.
    store().setRescueTag(null);
    p.commands.testProxy.mockResolvedValue(failing);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(p.commands.selectProxy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(p.commands.selectProxy).toHaveBeenCalledExactlyOnceWith("auto");
  });

  it("ends a recovery when a tick finds the core running, and a later loss starts a new one", async () => {
    const p = await connected();
    p.commands.connectSmart.mockResolvedValue(refused());
    p.core.running = false;
    await tick(); // attempt 1 fails
    p.core.running = true;
    await tick();
    expect(view(p).connected).toBe(true);
    p.commands.connectSmart.mockClear();
    p.core.running = false;
    await tick();
    expect(p.commands.connectSmart.mock.calls[0]).toEqual(["reconnect", "🇯🇵 东京 02"]);
  });

  it("starts no second attempt while the first is still under way", async () => {
    const p = await connected();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(answer.promise);
    p.core.running = false;
    await tick();
    await tick();
    await tick();
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(1);
    answer.resolve(refused());
    await vi.advanceTimersByTimeAsync(0);
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(2); // its own "connect" after the "reconnect"
  });

  it("leaves a lost core to a connect the user started meanwhile", async () => {
    const p = await connected();
    p.commands.connectSmart.mockResolvedValue(refused());
    p.core.running = false;
    await tick(); // attempt 1 fails: a recovery is under way
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockClear().mockReturnValueOnce(answer.promise);
    const toggled = p.machine.onToggle();
    await tick();
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(1);
    expect(p.commands.connectSmart).toHaveBeenCalledWith("connect", "🇯🇵 东京 02");
    answer.resolve(result());
    expect(await toggled).toBe(true);
  });

  it("does not take an automatic attempt's own core for a standing connection", async () => {
    const p = await connected();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockResolvedValue(refused()).mockImplementationOnce(() => {
      p.core.running = true;
      return answer.promise;
    });
    p.core.running = false;
    await tick(); // attempt 1 starts
    await tick(); // finds the attempt's core while it probes lines
    expect(view(p).connected).toBe(false);
    p.core.running = false;
    answer.resolve(refused());
    await vi.advanceTimersByTimeAsync(0);
    await tick(); // attempt 2, on auto
    expect(p.commands.connectSmart.mock.calls.at(-1)).toEqual(["connect", "auto"]);
    await tick();
    expect(view(p)).toMatchObject({ connected: false, infoNotice: "自动重连没成功，请手动点一下连接按钮" });
  });

  it("with an expired account makes no attempt and gives up on the next tick", async () => {
    const p = await connected();
    store().setUser({ uuid: "u-1", expire_at: PAST });
    p.core.running = false;
    await tick();
    expect(view(p).infoNotice).toBe("会员已到期，续费后即可继续连接");
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
    await tick();
    expect(view(p).infoNotice).toBe("自动重连没成功，请手动点一下连接按钮");
  });

  it.each([
    ["a record without an id", { email: "a@b.test" }],
    ["no record", null],
  ])("makes no attempt with %s", async (_, user) => {
    const p = await connected();
    store().setUser(user);
    p.core.running = false;
    await tick();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
    expect(view(p).infoNotice).toBe("连接中断，正在自动重连…");
  });

  it("runs one automatic reconnection at a time, whoever asks", async () => {
    const p = await connected();
    const answer = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(answer.promise);
    const first = p.machine.autoReconnect(false);
    await p.machine.autoReconnect(true);
    expect(p.commands.connectSmart.mock.calls).toEqual([["reconnect", "🇯🇵 东京 02"]]);
    answer.resolve(result());
    await first;
    await p.machine.autoReconnect(true);
    expect(p.commands.connectSmart.mock.calls.at(-1)).toEqual(["reconnect", "auto"]);
  });

  it("clears its notice when the attempt throws", async () => {
    const p = await connected();
    p.commands.connectSmart.mockRejectedValue("connect flow panicked: boom");
    p.core.running = false;
    await tick();
    expect(view(p)).toMatchObject({ infoNotice: null, connectError: null });
  });

  // The machine sleeps between two ticks: the page's clock jumps, and the next tick, due one interval after
  // the last, sees the interval plus the jump as its gap.
  const sleepThenTick = (gap: number) => {
    vi.setSystemTime(Date.now() + gap - 6_000);
    return tick();
  };

  const failedState = { kind: "fail", code: 0, reason: "timeout", singboxAlive: true };
  it.each([
    [60_000, "a failing", failing, 0, null, 0, { kind: "ok", latencyMs: 42 }],
    [60_001, "a failing", failing, 1, "网络已恢复，正在重新连接…", 1, failedState],
    [61_000, "a passing", { ...passing, latency_ms: 77 }, 1, null, 0, { kind: "ok", latencyMs: 77 }],
  ])(
    "after a gap of %i ms with a running core and %s proxy test",
    async (gap, _, test, tests, notice, attempts, state) => {
      const p = await connected();
      await tick(); // one ordinary tick: the gap is counted from it
      p.commands.testProxy.mockClear();
      p.commands.testProxy.mockResolvedValue(test);
      const answer = deferred<SmartConnectResult>();
      p.commands.connectSmart.mockReturnValueOnce(answer.promise);
      await sleepThenTick(gap);
      expect(p.commands.testProxy).toHaveBeenCalledTimes(tests);
      expect(view(p).infoNotice).toBe(notice);
      expect(view(p).testState).toEqual(state); // the check's answer shows on the connectivity line
      expect(p.commands.connectSmart).toHaveBeenCalledTimes(attempts);
      if (attempts) expect(p.commands.connectSmart).toHaveBeenCalledWith("reconnect", "🇯🇵 东京 02");
      expect(view(p).connected).toBe(true);
      answer.resolve(result());
    },
  );

  it("tests nothing after a gap when the page did not show the connection before the tick", async () => {
    const p = await mount();
    p.core.running = true;
    p.commands.testProxy.mockResolvedValue(failing);
    vi.setSystemTime(Date.now() + 61_000);
    await tick();
    expect(view(p).connected).toBe(true);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });

  it("counts a failed proxy test after a gap as no answer", async () => {
    const p = await connected();
    p.commands.testProxy.mockRejectedValue(new Error("bridge"));
    vi.setSystemTime(Date.now() + 120_000);
    await tick();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });

  it("stops with the page", async () => {
    const p = await connected();
    p.machine.stop();
    p.core.running = false;
    p.commands.isConnected.mockClear();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(p.commands.isConnected).not.toHaveBeenCalled();
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
  });
});

describe("the line health check", () => {
  const healthTick = () => vi.advanceTimersByTimeAsync(30_000);

  it("comes at the period the build sets, as a test build may move it", async () => {
    localStorage.setItem("orlanet.test.settings", JSON.stringify({ ORLA_HEALTH_CHECK_MS: "7000" }));
    const p = await connected("🇯🇵 东京 02"); // 3 s after the connect
    p.commands.testProxy.mockClear();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(p.commands.testProxy).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(p.commands.testProxy).toHaveBeenCalledTimes(2);
  });

  it("switches a chosen line to auto after two failed tests, once", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.testProxy.mockResolvedValue(failing);
    await healthTick();
    expect(p.commands.selectProxy).not.toHaveBeenCalled();
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledExactlyOnceWith("auto");
    expect(store()).toMatchObject({ rescueTag: "auto", selectedTag: "🇯🇵 东京 02" });
    expect(view(p).infoNotice).toBe("所选线路暂时不可用，已临时切换智能线路");
    await healthTick();
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the chosen line is auto", () => store().setSelectedTag("auto")],
    ["a rescue line stands", () => store().setRescueTag("auto")],
  ])("switches nothing when %s", async (_, arrange) => {
    const p = await connected("🇯🇵 东京 02");
    arrange();
    p.commands.testProxy.mockResolvedValue(failing);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(p.commands.selectProxy).not.toHaveBeenCalled();
  });

  it("shows the latest test's answer on the connectivity line, the periodic one's too", async () => {
    const p = await connected("auto");
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 42 });
    const dead: TestProxyResult = { ok: false, code: 502, latency_ms: 3, reason: "HTTP 502", singbox_alive: true };
    p.commands.testProxy.mockResolvedValue(dead);
    await healthTick();
    expect(view(p).testState).toEqual({ kind: "fail", code: 502, reason: "HTTP 502", singboxAlive: true });
    p.commands.testProxy.mockResolvedValue({ ...passing, latency_ms: 17 });
    await healthTick();
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 17 });
    p.commands.testProxy.mockRejectedValue(new Error("bridge gone"));
    await healthTick();
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 17 }); // a failed call is no answer
  });

  it("switches nothing until ten minutes after the last rescue have passed", async () => {
    // Health ticks come every 30 s from the connect (at the start); the rescue lands on the first tick, so
    // its cooldown ends exactly on the twenty-first tick after it.
    const p = await connected("🇯🇵 东京 02");
    await vi.advanceTimersByTimeAsync(30_000 - 3_000);
    const rescuedAt = Date.now();
    expect(rescuedAt).toBe(START + 30_000);
    p.machine.applyConnectResult(result({ rescued_to_auto: true }), null);
    store().setRescueTag(null); // the user picked a line again
    p.commands.testProxy.mockClear();
    p.commands.testProxy.mockResolvedValue(failing);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(Date.now()).toBe(rescuedAt + 600_000);
    // Twenty failing health tests, the last one at the end of the cooldown, and the test after the connect.
    expect(p.commands.testProxy).toHaveBeenCalledTimes(21);
    expect(p.commands.selectProxy).not.toHaveBeenCalled(); // a tick exactly at the end is still within it
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledExactlyOnceWith("auto");
    expect(store().rescueTag).toBe("auto");
  });

  it("after its own rescue switches nothing for ten minutes, also once the user picked a line again", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.testProxy.mockResolvedValue(failing);
    await healthTick();
    await healthTick(); // the rescue, 60 s after the connect
    expect(p.commands.selectProxy).toHaveBeenCalledTimes(1);
    store().setRescueTag(null);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(p.commands.selectProxy).toHaveBeenCalledTimes(1);
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledTimes(2);
  });

  it("a passing test starts the count again; a failed test call is skipped", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.testProxy
      .mockResolvedValueOnce(failing)
      .mockResolvedValueOnce(passing)
      .mockResolvedValueOnce(failing)
      .mockRejectedValueOnce(new Error("bridge"))
      .mockResolvedValueOnce(failing);
    for (let i = 0; i < 4; i++) await healthTick();
    expect(p.commands.selectProxy).not.toHaveBeenCalled();
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledWith("auto");
  });

  it("tries again on the next failing tick when the switch fails", async () => {
    const p = await connected("🇯🇵 东京 02");
    p.commands.testProxy.mockResolvedValue(failing);
    p.commands.selectProxy.mockRejectedValueOnce(new Error("切换节点失败: HTTP 500"));
    await healthTick();
    await healthTick();
    expect(store().rescueTag).toBeNull();
    await healthTick();
    expect(p.commands.selectProxy).toHaveBeenCalledTimes(2);
    expect(store().rescueTag).toBe("auto");
  });

  it("starts over when a disconnect fails, and not for a change of another setting", async () => {
    const p = await connected();
    p.commands.testProxy.mockClear();
    await vi.advanceTimersByTimeAsync(20_000);
    store().setGlobalMode(true);
    p.commands.disconnect.mockRejectedValueOnce("kill 失败: busy");
    expect(await p.machine.onToggle()).toBe(false); // busy and back: the check starts over
    await vi.advanceTimersByTimeAsync(20_000);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(p.commands.testProxy).toHaveBeenCalledTimes(1);
  });

  it("tests nothing while a disconnect or an automatic reconnection is under way", async () => {
    const p = await connected();
    p.commands.testProxy.mockClear();
    const stop = deferred<null>();
    p.commands.disconnect.mockReturnValueOnce(stop.promise);
    const toggled = p.machine.onToggle();
    await vi.advanceTimersByTimeAsync(65_000);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    stop.reject("kill 失败: busy");
    expect(await toggled).toBe(false);

    const again = deferred<SmartConnectResult>();
    p.commands.connectSmart.mockReturnValueOnce(again.promise);
    const reconnecting = p.machine.autoReconnect(false);
    await vi.advanceTimersByTimeAsync(65_000);
    expect(p.commands.testProxy).not.toHaveBeenCalled();
    again.resolve(result());
    await reconnecting;
  });

  it("follows a connection the watchdog finds or loses", async () => {
    const p = await mount();
    p.core.running = true; // started from the tray
    await tick();
    expect(view(p).connected).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(p.commands.testProxy).toHaveBeenCalledTimes(1);
    store().setUserInitiatedDisconnect(true); // stopped from the tray
    p.core.running = false;
    await tick();
    expect(view(p).connected).toBe(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(p.commands.testProxy).toHaveBeenCalledTimes(1);
  });

  it("drops a test that answers after the connection went", async () => {
    const p = await connected("🇯🇵 东京 02");
    const answer = deferred<TestProxyResult>();
    p.commands.testProxy.mockReturnValueOnce(answer.promise);
    await vi.advanceTimersByTimeAsync(27_000); // the health check's test is under way
    expect(p.commands.testProxy).toHaveBeenCalledTimes(2);
    expect(await p.machine.onToggle()).toBe(true);
    answer.resolve({ ...failing, code: 503 });
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p).testState).toEqual({ kind: "idle" });
  });

  it("runs only while connected and starts over when the chosen line changes", async () => {
    const p = await mount();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(p.commands.testProxy).not.toHaveBeenCalled();

    const q = await connected();
    q.commands.testProxy.mockClear();
    await vi.advanceTimersByTimeAsync(20_000);
    store().setSelectedTag("🇺🇸 洛杉矶 03");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(q.commands.testProxy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(q.commands.testProxy).toHaveBeenCalledTimes(1);
  });
});

describe("the tray's actions", () => {
  it("toggles only when the value matches what the page shows and nothing runs", async () => {
    const p = await mount();
    const toggle = p.trayHandlers.get("toggle")!;
    await toggle("disconnect");
    expect(p.commands.connectSmart).not.toHaveBeenCalled();
    await toggle("connect");
    expect(view(p).connected).toBe(true);
    await toggle("connect");
    expect(p.commands.connectSmart).toHaveBeenCalledTimes(1);
    expect(p.commands.disconnect).not.toHaveBeenCalled();
    expect(view(p).connected).toBe(true);

    const answer = deferred<null>();
    p.commands.disconnect.mockReturnValueOnce(answer.promise);
    const first = toggle("disconnect") as Promise<void>;
    await toggle("disconnect"); // busy: ignored
    answer.resolve(null);
    await first;
    expect(p.commands.disconnect).toHaveBeenCalledTimes(1);
    expect(view(p).connected).toBe(false);
  });

  it("brings the window forward when its connect is refused", async () => {
    const p = await mount();
    p.commands.connectSmart.mockResolvedValueOnce(refused());
    await p.trayHandlers.get("toggle")!("connect");
    expect(p.commands.showMainWindow).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["set-mode", "global", { globalMode: true }],
    ["set-mode", "rule", { globalMode: false }],
    ["set-method", "tun", { tunMode: true }],
    ["set-method", "system", { tunMode: false }],
  ])("%s %s sets %j", async (action, value, stored) => {
    store().setGlobalMode(action === "set-mode" && value !== "global");
    store().setTunMode(action === "set-method" && value !== "tun");
    const p = await mount();
    await p.trayHandlers.get(action)!(value);
    expect(store()).toMatchObject(stored);
  });

  it("leaves the method alone on macOS", async () => {
    const p = await mount((s) => s.commands.platformName.mockResolvedValue("macos"));
    await p.trayHandlers.get("set-method")!("tun");
    expect(store().tunMode).toBe(false);
  });

  it("switches the mode while connected, but not the method", async () => {
    const p = await connected();
    await p.trayHandlers.get("set-mode")!("global");
    expect(store().globalMode).toBe(true);
    expect(p.commands.setProxyMode).toHaveBeenLastCalledWith(true);
    await p.trayHandlers.get("set-method")!("tun");
    expect(store().tunMode).toBe(false);
    await p.machine.onToggle();
    await p.trayHandlers.get("set-method")!("tun");
    expect(store()).toMatchObject({ tunMode: true, tunModeUserSet: true });
  });
});

describe("the rest of the panel", () => {
  it.each([
    [
      { ok: false, code: 502, latency_ms: 10, reason: "节点返回 HTTP 502，预期 2xx", singbox_alive: true },
      { kind: "fail", code: 502, reason: "节点返回 HTTP 502，预期 2xx", singboxAlive: true },
    ],
    [new Error("bridge gone"), { kind: "fail", code: 0, reason: "bridge gone", singboxAlive: false }],
    [new Error(""), { kind: "fail", code: 0, reason: "未知错误", singboxAlive: false }],
    [
      { ok: false, code: 0, latency_ms: 5000, singbox_alive: false },
      { kind: "fail", code: 0, reason: "", singboxAlive: false },
    ],
  ])("a connectivity test answering %j shows %j", async (answer, state) => {
    const p = await mount();
    if (answer instanceof Error) p.commands.testProxy.mockRejectedValueOnce(answer);
    else p.commands.testProxy.mockResolvedValueOnce(answer as TestProxyResult);
    await p.machine.runConnectivityTest();
    expect(view(p).testState).toEqual(state);
  });

  it("shows a connectivity test running until it answers", async () => {
    const p = await mount();
    const answer = deferred<TestProxyResult>();
    p.commands.testProxy.mockReturnValueOnce(answer.promise);
    const testing = p.machine.runConnectivityTest();
    expect(view(p).testState).toEqual({ kind: "running" });
    answer.resolve(passing);
    await testing;
    expect(view(p).testState).toEqual({ kind: "ok", latencyMs: 42 });
  });

  it("masks the core's name in its log and copies the log with a heading", async () => {
    const p = await mount((s) =>
      s.commands.coreLogs.mockResolvedValue(["sing-box started", "SingBox: ok", "sing_box x"]),
    );
    await p.machine.openCoreLogs();
    expect(view(p)).toMatchObject({ logsOpen: true, logLines: ["代理内核 started", "代理内核: ok", "代理内核 x"] });
    p.machine.copyCoreLogs();
    expect(p.commands.writeClipboard).toHaveBeenCalledWith(
      "【OrlaNet 诊断日志】\n代理内核 started\n代理内核: ok\n代理内核 x",
    );
    p.commands.coreLogs.mockRejectedValueOnce("sing-box gone");
    await p.machine.openCoreLogs();
    expect(view(p).logLines).toEqual(["(读取日志失败: 代理内核 gone)"]);
  });

  it.each([
    ["exit", "exitApp"],
    ["minimize", "hideToTray"],
  ] as const)("answers the close button with %s as chosen", async (action, command) => {
    store().setCloseAction(action);
    const p = await mount();
    p.machine.onCloseRequested();
    expect(p.commands[command]).toHaveBeenCalledTimes(1);
    expect(view(p).closeDialogOpen).toBe(false);
  });

  it("asks when no close behaviour is chosen, and stores the choice only when asked to", async () => {
    const p = await mount();
    p.machine.onCloseRequested();
    expect(view(p).closeDialogOpen).toBe(true);
    p.machine.setRememberCloseChoice(false);
    p.machine.chooseCloseAction("minimize");
    expect(view(p).closeDialogOpen).toBe(false);
    expect(p.commands.hideToTray).toHaveBeenCalledTimes(1);
    expect(store().closeAction).toBeNull();
    p.machine.onCloseRequested();
    p.machine.setRememberCloseChoice(true);
    p.machine.chooseCloseAction("exit");
    expect(store().closeAction).toBe("exit");
    expect(p.commands.exitApp).toHaveBeenCalledTimes(1);
  });

  it("signs out: the core stops as the user's own stop and the session goes", async () => {
    const p = await connected();
    p.machine.applyConnectResult(result({ source: "LKGC", offline_until: 1_800_000_000 }), null);
    expect(view(p).offlineInfo).not.toBeNull();
    store().setRescueTag("auto");
    const goToLogin = vi.fn();
    p.machine.signOut(goToLogin);
    expect(p.commands.disconnect).toHaveBeenCalledTimes(1);
    expect(goToLogin).toHaveBeenCalledTimes(1);
    expect(view(p).offlineInfo).toBeNull();
    expect(store()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      user: null,
      selectedTag: "auto",
      rescueTag: null,
      connectedAt: null,
      userInitiatedDisconnect: true,
    });
  });

  it.each([
    [3_725, "01:02:05"],
    [360_000, "100:00:00"],
    [0, "00:00:00"],
  ])("formats %i s as %s", (seconds, text) => {
    expect(m.connection.formatDuration(seconds)).toBe(text);
  });

  it("counts the connected time on a clock that moves every second while connected", async () => {
    const p = await connected();
    await vi.advanceTimersByTimeAsync(2_000);
    const { now } = p.machine.clock.get();
    expect(m.connection.connectedSeconds(view(p).connected, store().connectedAt, now)).toBe(5);
    expect(m.connection.connectedSeconds(false, store().connectedAt, now)).toBe(0);
    expect(m.connection.connectedSeconds(true, null, now)).toBe(0);
    expect(m.connection.connectedSeconds(true, now + 5_000, now)).toBe(0);
  });

  it.each([
    ["auto", "自动选最快"],
    ["🇯🇵 东京 02", "东京 02"],
    ["solo", "solo"],
    [" 东京 02", "东京 02"],
    ["🇯🇵 东京 02 · 游戏", "东京 02 · 游戏"],
  ])("names the chosen line %s as %s", (tag, label) => {
    expect(m.connection.selectedLineLabel(tag)).toBe(label);
  });
});

describe("the connected-time clock", () => {
  // Every change of the clock's store, as the time it was set to.
  function clockTicks(p: Page): number[] {
    const ticks: number[] = [];
    p.machine.clock.subscribe(() => ticks.push(p.machine.clock.get().now));
    return ticks;
  }

  it("ticks once a second while connected and changes nothing else in the view", async () => {
    const p = await connected();
    const ticks = clockTicks(p);
    const viewChanges = vi.fn();
    p.machine.view.subscribe(viewChanges);
    const from = Date.now();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ticks).toEqual([1, 2, 3, 4, 5].map((n) => from + n * 1_000));
    expect(viewChanges).not.toHaveBeenCalled();
  });

  it("keeps its beat when the window reports it is shown while it runs", async () => {
    const p = await connected();
    const ticks = clockTicks(p);
    const from = Date.now();
    await vi.advanceTimersByTimeAsync(500);
    p.show(true);
    p.machine.dismissNotice();
    expect(ticks).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(ticks).toEqual([from + 1_000]);
  });

  it("follows a connection the watchdog finds or loses", async () => {
    const p = await mount();
    const ticks = clockTicks(p);
    p.core.running = true;
    await tick();
    const foundAt = Date.now();
    expect(ticks).toEqual([foundAt]);
    store().setUserInitiatedDisconnect(true);
    p.core.running = false;
    await tick();
    const count = ticks.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ticks).toHaveLength(count);
  });

  it("does not tick while disconnected", async () => {
    const p = await mount();
    const ticks = clockTicks(p);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ticks).toEqual([]);
  });

  it("stands still while the page is hidden and shows the time at once when shown again", async () => {
    const p = await connected();
    const ticks = clockTicks(p);
    p.show(false);
    p.show(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ticks).toEqual([]);
    p.show(true);
    p.show(true);
    const shownAt = Date.now();
    expect(ticks).toEqual([shownAt]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(ticks).toEqual([shownAt, shownAt + 1_000, shownAt + 2_000]);
    expect(m.connection.connectedSeconds(true, store().connectedAt, p.machine.clock.get().now)).toBe(3 + 30 + 2);
  });

  it("starts stopped on a hidden page and stops for good when the page unmounts", async () => {
    const p = await mount((s) => (s.shown.visible = false));
    expect(await p.machine.onToggle()).toBe(true);
    const ticks = clockTicks(p);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(ticks).toEqual([]);
    p.machine.stop();
    p.show(true);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(ticks).toEqual([]);
  });
});

describe("a desktop without a working proxy store", () => {
  const status = { switched_on: true, applied: false, port: 2080, stores: [], error: null };

  it("keeps a notice already shown, and shows its own after a later connect", async () => {
    const p = await mount((s) => s.commands.systemProxyStatus.mockResolvedValue(status));
    p.commands.connectSmart.mockResolvedValueOnce(result({ rescued_to_auto: true }));
    expect(await p.machine.onToggle()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p).infoNotice).toBe("所选线路暂时不可用，已临时切换智能线路");
    expect(await p.machine.onToggle()).toBe(true);
    expect(await p.machine.onToggle()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p).infoNotice).toContain("127.0.0.1:2080");
  });

  it("says nothing when the answer comes after a disconnect", async () => {
    const answer = deferred<SystemProxyStatus>();
    const p = await mount((s) => s.commands.systemProxyStatus.mockReturnValueOnce(answer.promise));
    expect(await p.machine.onToggle()).toBe(true);
    expect(await p.machine.onToggle()).toBe(true);
    answer.resolve(status);
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p)).toMatchObject({ connected: false, infoNotice: null });
  });

  it.each([
    { name: "no store", status: { switched_on: true, applied: false, stores: [] }, shown: true },
    {
      name: "a store that dropped the write",
      status: { switched_on: true, applied: false, stores: ["gsettings"] },
      shown: true,
    },
    { name: "a store that took it", status: { switched_on: true, applied: true, stores: ["kio"] }, shown: false },
    { name: "TUN mode (no switch-on)", status: { switched_on: false, applied: false, stores: [] }, shown: false },
  ])("after a connect through $name, the notice with the local port shows once: $shown", async ({ status, shown }) => {
    const notice =
      "这个桌面没有可用的系统代理设置，浏览器等程序不会自动走代理。请打开下方「连接方式」里的增强模式，或在程序里把代理设为 127.0.0.1:31337。";
    const p = await mount((s) =>
      s.commands.systemProxyStatus.mockResolvedValue({ port: 31337, error: null, ...status }),
    );
    expect(await p.machine.onToggle()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(view(p).infoNotice).toBe(shown ? notice : null);

    // Once per run: the disconnect clears it, the next connection stays quiet and asks no more.
    expect(await p.machine.onToggle()).toBe(true);
    expect(await p.machine.onToggle()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    if (shown) {
      expect(view(p).infoNotice).toBeNull();
      expect(p.commands.systemProxyStatus).toHaveBeenCalledTimes(1);
    }
  });
});

describe("the page's state", () => {
  it("starts as nothing has happened yet, before the first look at the core answers", () => {
    const s = surroundings();
    const machine = new m.connection.ConnectionMachine({ timers: m.timers.pageTimers, ...s });
    expect(machine.view.get()).toEqual({
      connected: false,
      busy: false,
      initialCheckDone: false,
      platform: "",
      infoNotice: null,
      connectError: null,
      offlineInfo: null,
      localPort: 0,
      testState: { kind: "idle" },
      browserTipVisible: false,
      logsOpen: false,
      logLines: [],
      closeDialogOpen: false,
      rememberCloseChoice: true,
    });
    expect(machine.clock.get()).toEqual({ now: START });
  });

  it.each([
    ["no record", null, false],
    ["a record without an expiry", {}, false],
    ["an empty expiry", { expire_at: "" }, false],
    ["an expiry that is no date", { expire_at: "soon" }, false],
    ["an expiry that is no text", { expire_at: 1 }, false],
    ["a future expiry", { expire_at: FUTURE }, false],
    ["an expiry at this very moment", { expire_at: new Date(START).toISOString() }, false],
    ["an expiry a millisecond ago", { expire_at: new Date(START - 1).toISOString() }, true],
    ["a past expiry", { expire_at: PAST }, true],
  ])("with %s the account is expired: %s", (_, user, expired) => {
    expect(m.connection.isExpired(user as UserRecord | null, START)).toBe(expired);
  });

  it.each([
    ["closeCoreLogs", { logsOpen: true }, { logsOpen: false }],
    ["dismissConnectError", { connectError: "x" }, { connectError: null }],
    ["clearConnectError", { connectError: "x" }, { connectError: null }],
    ["dismissNotice", { infoNotice: "x" }, { infoNotice: null }],
    ["hideBrowserTip", { browserTipVisible: true }, { browserTipVisible: false }],
    ["dismissCloseDialog", { closeDialogOpen: true }, { closeDialogOpen: false }],
  ] as const)("%s closes what it names and nothing else", async (action, before, after) => {
    const p = await mount();
    p.machine.view.set(before);
    const rest = { ...view(p) };
    p.machine[action]();
    expect(view(p)).toEqual({ ...rest, ...after });
  });

  it("tells the tray only of a change of connected, busy or platform", async () => {
    const answer = deferred<string>();
    const p = await mount((s) => s.commands.platformName.mockReturnValueOnce(answer.promise));
    const status = p.tray.setTrayStatus;
    expect(status).toHaveBeenLastCalledWith({ connected: false, busy: false, tunSupported: false });
    status.mockClear();
    p.machine.dismissNotice();
    p.machine.setRememberCloseChoice(false);
    await p.machine.openCoreLogs();
    expect(status).not.toHaveBeenCalled();
    answer.resolve("linux");
    await vi.advanceTimersByTimeAsync(0);
    expect(status.mock.calls).toEqual([[{ connected: false, busy: false, tunSupported: true }]]);
    status.mockClear();
    expect(await p.machine.onToggle()).toBe(true);
    expect(status.mock.calls).toEqual([
      [{ connected: false, busy: true, tunSupported: true }],
      [{ connected: true, busy: true, tunSupported: true }],
      [{ connected: true, busy: false, tunSupported: true }],
    ]);
  });
});

describe("the page's own visibility", () => {
  const g = globalThis as Record<string, unknown>;
  afterEach(() => {
    delete g.document;
  });

  it("counts as shown without a document, and follows the document's state and its changes", () => {
    const v = m.connection.documentVisibility;
    expect(v.visible()).toBe(true);
    const off = v.subscribe(() => {});
    off();

    const listeners = new Map<string, () => void>();
    const doc = {
      visibilityState: "visible",
      addEventListener: vi.fn((type: string, fn: () => void) => listeners.set(type, fn)),
      removeEventListener: vi.fn((type: string, fn: () => void) => {
        if (listeners.get(type) === fn) listeners.delete(type);
      }),
    };
    g.document = doc;
    expect(v.visible()).toBe(true);
    doc.visibilityState = "hidden";
    expect(v.visible()).toBe(false);
    const heard = vi.fn();
    const unsubscribe = v.subscribe(heard);
    listeners.get("visibilitychange")!();
    expect(heard).toHaveBeenCalledTimes(1);
    unsubscribe();
    expect(listeners.size).toBe(0);
  });
});
