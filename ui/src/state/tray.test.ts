import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TrayState } from "../bridge/records";
import { installPageGlobals, removePageGlobals, settle, type FakeHost } from "../test/fakes";

let host: FakeHost;
let tray: typeof import("./tray");
let session: typeof import("./session");
let translate: typeof import("../i18n/translate");
let stopWatching: () => void;

const store = () => session.useSession.getState();
const sent = (): TrayState[] => host.callsOf("cmd_update_tray").map((a) => a.state as TrayState);
const last = () => sent().at(-1)!;

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  host.answers.set("cmd_update_tray", () => null);
  vi.resetModules();
  session = await import("./session");
  tray = await import("./tray");
  translate = await import("../i18n/translate");
  stopWatching = tray.watchSessionForTray();
});

afterEach(() => {
  stopWatching();
  vi.useRealTimers();
  removePageGlobals();
});

async function signedIn() {
  store().setSession("a", "r", null);
  tray.setTraySignedIn(true);
  tray.setTrayLines({
    scenes: [{ tag: "auto", label: "智能优选" }],
    nodes: [{ tag: "🇯🇵 东京 02", label: "东京 02" }],
  });
  await settle();
  host.calls = [];
}

describe("the record", () => {
  it("carries its fields in order, the lines only while signed in, and all 19 labels", async () => {
    tray.setTraySignedIn(false);
    await settle();
    const out = last();
    expect(Object.keys(out)).toEqual([
      "logged_in",
      "connected",
      "busy",
      "global_mode",
      "tun_mode",
      "tun_supported",
      "close_action",
      "selected_tag",
      "scenes",
      "nodes",
      "tooltip",
      "labels",
    ]);
    expect(out).toMatchObject({
      logged_in: false,
      close_action: "",
      selected_tag: "auto",
      scenes: [],
      nodes: [],
      tooltip: "OrlaNet",
    });
    expect(Object.keys(out.labels)).toHaveLength(19);
    expect(out.labels).toMatchObject({
      show: "显示 OrlaNet",
      busy: "处理中…",
      method_tun: "增强模式 (TUN)",
      quit: "退出",
    });
  });

  it("gives one send for changes in one turn and none for a change that alters nothing", async () => {
    await signedIn();
    tray.setTrayStatus({ connected: true });
    tray.setTrayStatus({ busy: false, tunSupported: true });
    await settle();
    expect(sent()).toHaveLength(1);
    expect(last()).toMatchObject({ connected: true, tun_supported: true });
    tray.setTrayStatus({ connected: true, busy: false });
    await settle();
    expect(sent()).toHaveLength(1);
  });

  it("follows the store's line, mode, method and close behaviour", async () => {
    await signedIn();
    store().setGlobalMode(true);
    store().setTunMode(true);
    store().setCloseAction("minimize");
    store().setSelectedTag("🇯🇵 东京 02");
    await settle();
    expect(sent()).toHaveLength(1);
    expect(last()).toMatchObject({
      global_mode: true,
      tun_mode: true,
      close_action: "minimize",
      selected_tag: "🇯🇵 东京 02",
    });
    store().setSavedEmail("x@y.test"); // nothing the record carries
    await settle();
    expect(sent()).toHaveLength(1);
  });

  it("sends the labels and the tooltip in the new language", async () => {
    await signedIn();
    translate.setCurrentLanguage("en");
    tray.setTraySignedIn(true); // as the app root does on a language change
    await settle();
    expect(sent()).toHaveLength(1);
    expect(last().labels).toEqual({
      show: "Show OrlaNet",
      connect: "Connect",
      disconnect: "Disconnect",
      busy: "Processing…",
      line: "Server",
      more_nodes: "More servers in the main window…",
      refresh_nodes: "Refresh server list",
      mode: "Routing",
      mode_rule: "Smart routing",
      mode_global: "Global mode",
      method: "Connection mode",
      method_sysproxy: "System proxy",
      method_tun: "Enhanced mode (TUN)",
      method_locked: "Connected — disconnect first to change this",
      close_behavior: "When closing the window",
      close_ask: "Ask every time",
      close_minimize: "Minimize to tray",
      close_exit: "Quit",
      quit: "Quit",
    });
    expect(last().tooltip).toBe("OrlaNet · Not connected");
  });

  it.each<[string, () => void]>([
    ["line", () => store().setSelectedTag("auto")],
    ["rescue line", () => store().setRescueTag("auto")],
    ["mode", () => store().setGlobalMode(true)],
    ["method", () => store().setTunMode(true)],
    ["close behaviour", () => store().setCloseAction("exit")],
  ])("sends a record when only the store's %s changes", async (_, change) => {
    await signedIn();
    store().setSelectedTag("🇯🇵 东京 02");
    tray.setTrayStatus({ connected: true }); // the tooltip names the line in use
    await settle();
    host.calls = [];
    change();
    await settle();
    expect(sent()).toHaveLength(1);
  });

  it("keeps the lines when the sign-in is reported again", async () => {
    await signedIn();
    tray.setTraySignedIn(true);
    await settle();
    expect(tray.trayLineLabel("auto")).toBe("智能优选");
  });

  it("empties the lines and the connection at sign-out", async () => {
    await signedIn();
    tray.setTrayStatus({ connected: true, busy: true, tunSupported: true });
    tray.setTraySignedIn(false);
    await settle();
    expect(last()).toMatchObject({
      logged_in: false,
      connected: false,
      busy: false,
      tun_supported: true,
      scenes: [],
      nodes: [],
      tooltip: "OrlaNet",
    });
  });

  it("sends again after a failed send, even a record equal to the one that failed", async () => {
    await signedIn();
    host.answers.set("cmd_update_tray", () => {
      throw "unreadable state";
    });
    tray.setTrayStatus({ connected: true });
    await settle();
    host.answers.set("cmd_update_tray", () => null);
    tray.setTrayStatus({ connected: false });
    tray.setTrayStatus({ connected: true });
    await settle();
    expect(sent()).toHaveLength(2);
    expect(tray.lastAcceptedTrayState()).toMatchObject({ connected: true });
  });
});

describe("the tooltip", () => {
  it.each([
    [{ connected: false, busy: false }, "OrlaNet · 未连接"],
    [{ connected: false, busy: true }, "OrlaNet · 处理中…"],
    [{ connected: true, busy: true }, "OrlaNet · 处理中…"],
    [{ connected: true, busy: false }, "OrlaNet · 已连接 · 东京 02"],
  ])("reads %j as %j", async (status, tooltip) => {
    await signedIn();
    store().setSelectedTag("🇯🇵 东京 02");
    tray.setTrayStatus(status);
    await settle();
    expect(last().tooltip).toBe(tooltip);
  });

  it("names a rescue line while selected_tag keeps the chosen one", async () => {
    await signedIn();
    store().setSelectedTag("🇯🇵 东京 02");
    store().setRescueTag("auto");
    tray.setTrayStatus({ connected: true });
    await settle();
    expect(last()).toMatchObject({ selected_tag: "🇯🇵 东京 02", tooltip: "OrlaNet · 已连接 · 智能优选" });
  });

  it("names a listed line by its label", () => {
    tray.setTrayLines({
      scenes: [{ tag: "auto", label: "Fastest" }],
      nodes: [{ tag: "🇯🇵 东京 02", label: "Tokyo 2" }],
    });
    expect(tray.trayLineLabel("auto")).toBe("Fastest");
    expect(tray.trayLineLabel("🇯🇵 东京 02")).toBe("Tokyo 2");
  });

  it.each([
    ["🇸🇬 新加坡 05", "新加坡 05"],
    ["auto", "自动选最快"],
    ["solo", "solo"],
    [" lead", " lead"],
  ])("names %j, absent from the lines, %j", (tag, label) => {
    tray.setTrayLines({ scenes: [], nodes: [] });
    expect(tray.trayLineLabel(tag)).toBe(label);
  });

  it.each([
    [120, 120, false],
    [121, 120, true],
  ])("of %i characters is sent as %i", async (length, sentLength, cut) => {
    await signedIn();
    const prefix = "OrlaNet · 已连接 · ";
    const tag = "x " + "线".repeat(length - Array.from(prefix).length);
    store().setSelectedTag(tag);
    tray.setTrayStatus({ connected: true });
    await settle();
    const chars = Array.from(last().tooltip);
    expect(chars).toHaveLength(sentLength);
    expect(chars.at(-1) === "…").toBe(cut);
  });

  it("never cuts a flag in half", async () => {
    await signedIn();
    store().setSelectedTag("x " + "🇯🇵".repeat(130));
    tray.setTrayStatus({ connected: true });
    await settle();
    expect(last().tooltip.endsWith("🇯…")).toBe(false);
    expect(last().tooltip.endsWith("…")).toBe(true);
  });
});

describe("tray commands", () => {
  it("stores the close behaviour in every state; any other value means asking", async () => {
    tray.onTrayCommand({ action: "set-close", value: "exit" });
    expect(store().closeAction).toBe("exit");
    tray.onTrayCommand({ action: "set-close", value: "minimize" });
    expect(store().closeAction).toBe("minimize");
    tray.onTrayCommand({ action: "set-close", value: "ask" });
    expect(store().closeAction).toBeNull();
    await settle();
    expect(last().close_action).toBe("");
  });

  it("ignores everything else while signed out", () => {
    const handler = vi.fn();
    tray.registerTrayHandler("select-node", handler);
    const goHome = vi.fn();
    tray.setTrayGoHome(goHome);
    tray.onTrayCommand({ action: "select-node", value: "x" });
    expect(handler).not.toHaveBeenCalled();
    expect(goHome).not.toHaveBeenCalled();
  });

  it("runs the registered handler, swallowing its errors", async () => {
    await signedIn();
    const handler = vi.fn(async () => {
      throw new Error("refused");
    });
    tray.registerTrayHandler("select-node", handler);
    tray.onTrayCommand({ action: "select-node", value: "🇯🇵 东京 02" });
    tray.registerTrayHandler("refresh-nodes", () => {
      throw new Error("sync");
    });
    tray.onTrayCommand({ action: "refresh-nodes", value: null });
    await settle();
    expect(handler).toHaveBeenCalledWith("🇯🇵 东京 02");
  });

  it("parks a command no page handles, goes home, and runs it when its handler arrives within 15 s", async () => {
    await signedIn();
    vi.useFakeTimers();
    const goHome = vi.fn();
    tray.setTrayGoHome(goHome);
    tray.onTrayCommand({ action: "toggle", value: "connect" });
    expect(goHome).toHaveBeenCalledTimes(1);

    const other = vi.fn();
    tray.registerTrayHandler("select-node", other); // another action leaves it parked
    await vi.advanceTimersByTimeAsync(14_000);
    const toggle = vi.fn();
    tray.registerTrayHandler("toggle", toggle);
    expect(toggle).not.toHaveBeenCalled(); // on the next timer turn
    await vi.advanceTimersByTimeAsync(0);
    expect(toggle).toHaveBeenCalledExactlyOnceWith("connect");
    expect(other).not.toHaveBeenCalled();
  });

  it("drops a parked command older than 15 s; a second command replaces the first", async () => {
    await signedIn();
    vi.useFakeTimers();
    tray.onTrayCommand({ action: "toggle", value: "connect" });
    await vi.advanceTimersByTimeAsync(15_000);
    const late = vi.fn();
    tray.registerTrayHandler("toggle", late);
    await vi.advanceTimersByTimeAsync(0);
    expect(late).not.toHaveBeenCalled();

    tray.onTrayCommand({ action: "set-mode", value: "global" });
    tray.onTrayCommand({ action: "set-method", value: "tun" });
    const mode = vi.fn();
    const method = vi.fn();
    tray.registerTrayHandler("set-mode", mode);
    tray.registerTrayHandler("set-method", method);
    await vi.advanceTimersByTimeAsync(0);
    expect(mode).not.toHaveBeenCalled();
    expect(method).toHaveBeenCalledWith("tun");
  });

  it("forgets a parked command at sign-out", async () => {
    await signedIn();
    vi.useFakeTimers();
    tray.onTrayCommand({ action: "toggle", value: "connect" });
    tray.setTraySignedIn(false);
    const toggle = vi.fn();
    tray.registerTrayHandler("toggle", toggle);
    await vi.advanceTimersByTimeAsync(0);
    expect(toggle).not.toHaveBeenCalled();
  });

  it("no longer runs a handler its page unregistered, and parks the command instead", async () => {
    await signedIn();
    const goHome = vi.fn();
    tray.setTrayGoHome(goHome);
    const toggle = vi.fn();
    tray.registerTrayHandler("toggle", toggle)();
    tray.onTrayCommand({ action: "toggle", value: "connect" });
    expect(toggle).not.toHaveBeenCalled();
    expect(goHome).toHaveBeenCalledTimes(1);
  });

  it("keeps a later page's handler when an earlier page unregisters", async () => {
    await signedIn();
    const first = vi.fn();
    const second = vi.fn();
    const unregisterFirst = tray.registerTrayHandler("toggle", first);
    tray.registerTrayHandler("toggle", second);
    unregisterFirst();
    tray.onTrayCommand({ action: "toggle", value: "connect" });
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });
});
