import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, type FakeHost } from "../test/fakes";

let host: FakeHost;
let cfg: typeof import("./clientConfig");
let session: typeof import("./session");

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_refresh_client_config", () => ({ config_refresh_minutes: 0 }));
  host.answers.set("cmd_client_config", () => null);
  vi.useFakeTimers();
  vi.resetModules();
  cfg = await import("./clientConfig");
  session = await import("./session");
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("readers", () => {
  it("answer their built-in defaults before any configuration arrives", () => {
    expect(cfg.n3UploadIntervalMinutes()).toBe(30);
    expect(cfg.lkgcGraceHours()).toBe(72);
    expect(cfg.configRefreshMinutes()).toBe(360);
    expect(cfg.n3UploadEnabled()).toBe(false);
    expect(cfg.configText("site_base")).toBe("https://site.example.test");
    expect(cfg.configText("download_base")).toBe("https://site.example.test");
    expect(cfg.configText("support_email")).toBe("support@example.test");
    expect(cfg.configText("stable_group_tag")).toBe("🛡 稳定优先");
    expect(cfg.latencyTiers("vless")).toEqual({ fast: 100, smooth: 200, ok: 250 });
  });

  it.each([
    ["site_base", "", "https://site.example.test"],
    ["site_base", "https://www.mine.test", "https://www.mine.test"],
    // Addresses are used only as https with a host.
    ["site_base", "http://www.mine.test", "https://site.example.test"],
    ["download_base", "javascript:alert(1)", "https://site.example.test"],
    ["telegram_url", "https://", "https://t.example.test/support"],
    ["telegram_url", "https://t.me/other", "https://t.me/other"],
    ["support_email", "help@mine.test", "help@mine.test"],
    ["support_email", "", "support@example.test"],
    ["ai_group_tag", 5, "🤖 AI 专线"],
  ] as const)("configText(%j) with %j is %j", (key, value, expected) => {
    cfg.mergeClientConfig({ [key]: value });
    expect(cfg.configText(key)).toBe(expected);
  });

  it.each([
    [{ n3: { upload: { desktop: true }, upload_interval_minutes: 15 } }, true, 15],
    [{ n3: { upload: { desktop: "true" }, upload_interval_minutes: 0 } }, false, 30],
    [{ n3: { upload: true, upload_interval_minutes: -5 } }, false, 30],
    [{ n3: "on" }, false, 30],
  ])("n3 readers of %j", (config, enabled, minutes) => {
    cfg.mergeClientConfig(config);
    expect(cfg.n3UploadEnabled()).toBe(enabled);
    expect(cfg.n3UploadIntervalMinutes()).toBe(minutes);
  });

  it.each([
    [{ vless: [100, 90, 300], default: [50, 60, 70] }, "VLESS", { fast: 50, smooth: 60, ok: 70 }],
    [{ vless: [100, 90, 300] }, "vless", { fast: 100, smooth: 200, ok: 250 }],
    [{ vless: [10, 20, 30] }, "vless", { fast: 10, smooth: 20, ok: 30 }],
    [{ default: [0, 20, 30] }, "unknown", { fast: 250, smooth: 550, ok: 800 }],
    [{ default: [1, 2] }, undefined, { fast: 250, smooth: 550, ok: 800 }],
    [{ hysteria2: [1, 2, "3"] }, "hysteria2", { fast: 100, smooth: 200, ok: 250 }],
    // Three rising bounds, no more: anything else would paint lines in the wrong colour.
    [{ vless: [10, 10, 30] }, "vless", { fast: 100, smooth: 200, ok: 250 }],
    [{ vless: [10, 30, 30] }, "vless", { fast: 100, smooth: 200, ok: 250 }],
    [{ vless: [10, 40, 30] }, "vless", { fast: 100, smooth: 200, ok: 250 }],
    [{ vless: [10, 20, 30, 40] }, "vless", { fast: 100, smooth: 200, ok: 250 }],
  ])("latencyTiers with %j for %j", (tiers, kind, expected) => {
    cfg.mergeClientConfig({ latency_tiers: tiers });
    expect(cfg.latencyTiers(kind)).toEqual(expected);
  });

  it.each([
    [undefined, "cf_backup", "neutral"],
    [undefined, undefined, "tier"],
    [undefined, "game", "tier"],
    [{ cf_backup: "loud" }, "cf_backup", "tier"],
    [{ cf_backup: "hidden" }, "cf_backup", "hidden"],
    [{ game: "neutral" }, "cf_backup", "neutral"],
  ])("latencyDisplayMode with %j for %j is %j", (modes, role, expected) => {
    if (modes) cfg.mergeClientConfig({ latency_display_modes: modes });
    expect(cfg.latencyDisplayMode(role)).toBe(expected);
  });

  it.each([
    [{}, ["https://site.example.test", "https://mirror.example.test"]],
    [
      { download_base: " https://dl.mine.test// " },
      ["https://dl.mine.test", "https://site.example.test", "https://mirror.example.test"],
    ],
    [
      { download_base: "http://dl.mine.test", site_base: "https://mirror.example.test/" },
      ["https://site.example.test", "https://mirror.example.test"],
    ],
  ])("updateMirrorBases with %j", (config, expected) => {
    cfg.mergeClientConfig(config);
    expect(cfg.updateMirrorBases()).toEqual(expected);
  });

  it.each([
    [
      { linux: { version: " v1.2.3 ", url: " https://dl.mine.test/x.deb " } },
      { version: "1.2.3", url: "https://dl.mine.test/x.deb" },
    ],
    [{ linux: { version: "1.2.3", url: "http://dl.mine.test/x.deb" } }, null],
    [{ linux: { version: "v", url: "https://dl.mine.test/x.deb" } }, null],
    [{ windows: { version: "1.2.3", url: "https://dl.mine.test/x.exe" } }, null],
    [{ linux: { version: 27, url: "https://dl.mine.test/x.deb" } }, null],
    [{ linux: { version: "1.2.3", url: 5 } }, null],
  ])("latestVersionFor(linux) with %j", (versions, expected) => {
    cfg.mergeClientConfig({ latest_versions: versions });
    expect(cfg.latestVersionFor("linux")).toEqual(expected);
  });

  it.each([
    ["v1.2.10", "1.2.9", true],
    ["1.2", "1.2.0", false],
    ["1.2.1", "1.2", true],
    ["1.3.0-beta", "1.2.9", true],
    ["1.2.9", "v1.2.10", false],
    ["2", "1.99.99", true],
    ["1.2.3+7", "1.2.3", false],
    ["x.y", "0.0.0", false],
  ])("isNewerVersion(%j, %j) is %j", (a, b, expected) => {
    expect(cfg.isNewerVersion(a, b)).toBe(expected);
  });
});

describe("merging", () => {
  it("replaces only the keys it brings, nested objects whole, and tells every listener", () => {
    const heard = vi.fn();
    const failing = vi.fn(() => {
      throw new Error("listener bug");
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    cfg.onClientConfigChange(failing);
    const stop = cfg.onClientConfigChange(heard);
    cfg.mergeClientConfig({ n3: { upload: { desktop: true } }, lkgc_grace_hours: 5 });
    cfg.mergeClientConfig({ n3: { upload_interval_minutes: 9 } });
    expect(cfg.lkgcGraceHours()).toBe(5);
    expect(cfg.n3UploadEnabled()).toBe(false);
    expect(cfg.n3UploadIntervalMinutes()).toBe(9);
    expect(heard).toHaveBeenCalledTimes(2);
    stop();
    cfg.mergeClientConfig(null);
    cfg.mergeClientConfig([1]);
    cfg.mergeClientConfig({});
    expect(heard).toHaveBeenCalledTimes(2);
    expect(failing).toHaveBeenCalledTimes(3);
  });
});

describe("refreshing", () => {
  const requests = () => host.callsOf("cmd_refresh_client_config");

  it("loads the back end's copy, then refreshes at once with the session's token or null", async () => {
    host.answers.set("cmd_client_config", () => ({ lkgc_grace_hours: 7, config_refresh_minutes: 60 }));
    await cfg.loadClientConfig("https://api.one.test");
    expect(cfg.lkgcGraceHours()).toBe(7);
    expect(requests()).toEqual([{ apiBase: "https://api.one.test", accessToken: null }]);
    session.useSession.getState().setSession("a-1", "r-1", null);
    await cfg.loadClientConfig("https://api.two.test");
    expect(requests().at(-1)).toEqual({ apiBase: "https://api.two.test", accessToken: "a-1" });
  });

  it("sends at most one unforced request per 5 minutes after an attempt, and none within the period after a success", async () => {
    host.answers.set("cmd_refresh_client_config", () => null);
    await cfg.refreshClientConfig("b");
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(1);
    vi.advanceTimersByTime(5 * 60_000);
    host.answers.set("cmd_refresh_client_config", () => ({ config_refresh_minutes: 60 }));
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(2);
    vi.advanceTimersByTime(59 * 60_000);
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(2);
    // Forced, it goes out at once.
    await cfg.refreshClientConfig("b", true);
    expect(requests()).toHaveLength(3);
    vi.advanceTimersByTime(60 * 60_000);
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(4);
  });

  // After an attempt that brought nothing, the next unforced request waits 5 minutes; after a success, the
  // configured period (here 60 minutes, and the 5 minutes are then long over).
  it.each([
    ["an attempt without an answer", 5 * 60_000 - 1, false, null],
    ["an attempt without an answer", 5 * 60_000, true, null],
    ["an attempt without an answer", 5 * 60_000 + 1, true, null],
    ["a success with a 60-minute period", 60 * 60_000 - 1, false, { config_refresh_minutes: 60 }],
    ["a success with a 60-minute period", 60 * 60_000, true, { config_refresh_minutes: 60 }],
    ["a success with a 60-minute period", 60 * 60_000 + 1, true, { config_refresh_minutes: 60 }],
  ])("after %s, %i ms later: a request goes out %s", async (_, later, goes, answer) => {
    host.answers.set("cmd_refresh_client_config", () => answer);
    await cfg.refreshClientConfig("b", true);
    expect(requests()).toHaveLength(1);
    vi.advanceTimersByTime(later);
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(goes ? 2 : 1);
  });

  it("without a configured period waits 360 minutes after a success", async () => {
    host.answers.set("cmd_refresh_client_config", () => ({ lkgc_grace_hours: 5 }));
    await cfg.refreshClientConfig("b", true);
    vi.advanceTimersByTime(360 * 60_000 - 1);
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await cfg.refreshClientConfig("b");
    expect(requests()).toHaveLength(2);
  });

  it("shares one refresh in flight, also with a forced caller, and never fails", async () => {
    let fail!: (e: unknown) => void;
    host.answers.set("cmd_refresh_client_config", () => new Promise((_, reject) => (fail = reject)));
    const first = cfg.refreshClientConfig("b", true);
    const second = cfg.refreshClientConfig("b", true);
    expect(requests()).toHaveLength(1);
    fail("无法连接登录服务器");
    await expect(Promise.all([first, second])).resolves.toEqual([undefined, undefined]);
    expect(cfg.lkgcGraceHours()).toBe(72);
  });
});
