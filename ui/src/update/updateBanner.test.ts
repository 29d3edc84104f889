import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClientIdent, DownloadEvent, PluginUpdate } from "../bridge/records";
import type { Cell } from "../state/cell";
import type * as Banner from "./updateBanner";

// The banner with the real client-configuration readers, loaded afresh for every case.
let banner: typeof Banner;
let cfg: Banner.UpdateConfig;
let merge: (value: unknown) => void;
let setLanguage: (lang: "zh" | "en") => void;

beforeEach(async () => {
  vi.resetModules();
  banner = await import("./updateBanner");
  const config = await import("../state/clientConfig");
  ({ setCurrentLanguage: setLanguage } = await import("../i18n/translate"));
  merge = config.mergeClientConfig;
  cfg = {
    latestVersionFor: config.latestVersionFor,
    isNewerVersion: config.isNewerVersion,
    updateMirrorBases: config.updateMirrorBases,
    downloadBase: () => config.configText("download_base"),
  };
});

afterEach(() => setLanguage("zh"));

const IDENT: ClientIdent = {
  ident: "linux/0.5.26",
  platform: "linux",
  version: "0.5.26",
  header: "X-Orla-Client",
  update_check_timeout_ms: 7000,
};
const UPDATE: PluginUpdate = { rid: 3, currentVersion: "0.5.26", version: "0.5.28", date: null, body: "fixes" };

// A cell that records every state it was given.
function recordingCell() {
  let model = banner.initialBanner();
  const states: Banner.BannerState[] = [];
  const cell: Cell<Banner.BannerModel> = {
    get: () => model,
    set: (patch) => {
      model = { ...model, ...patch };
      if (patch.state) states.push(patch.state);
    },
  };
  return { cell, states };
}

function commands(overrides: Partial<Banner.UpdateCommands> = {}) {
  const c: Banner.UpdateCommands = {
    clientIdent: vi.fn().mockResolvedValue(IDENT),
    check: vi.fn().mockResolvedValue(null),
    downloadAndInstall: vi.fn().mockResolvedValue(null),
    restart: vi.fn().mockResolvedValue(null),
    updateVia: vi.fn().mockResolvedValue("0.5.28"),
    open: vi.fn().mockResolvedValue(null),
    warn: vi.fn(),
    ...overrides,
  };
  return c;
}

// The title the banner component renders for a model, read from its markup.
async function renderedTitle(model: Banner.BannerModel): Promise<string> {
  vi.doMock("./updateBanner", async (importOriginal) => ({
    ...(await importOriginal<typeof Banner>()),
    initialBanner: () => model,
  }));
  try {
    const { UpdateBanner } = await import("./UpdateBanner");
    const { createElement } = await import("react");
    const { renderToStaticMarkup } = await import("react-dom/server");
    const html = renderToStaticMarkup(createElement(UpdateBanner));
    const title = /<p class="font-medium">(.*?)<\/p>/.exec(html)?.[1] ?? "";
    const entities: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#x27;": "'" };
    return title.replace(/<[^>]*>/g, "").replace(/&(?:amp|lt|gt|quot|#x27);/g, (e) => entities[e]);
  } finally {
    vi.doUnmock("./updateBanner");
  }
}

const announce = (version: string, url = "https://dl.example.test/OrlaNet.deb") =>
  merge({ latest_versions: { linux: { version, url } } });

describe("what the banner learns at mount", () => {
  it.each([
    [
      "one patch level newer, written with a v",
      "v0.5.27",
      "https://dl.example.test/a.deb",
      { kind: "announced", version: "0.5.27", url: "https://dl.example.test/a.deb" },
    ],
    ["the running version", "0.5.26", "https://dl.example.test/a.deb", { kind: "idle" }],
    ["an http address", "0.5.27", "http://dl.example.test/a.deb", { kind: "idle" }],
  ])("an announcement of %s gives %j", async (_, version, url, state) => {
    announce(version, url);
    const { cell } = recordingCell();
    await banner.checkOnMount(cell, commands(), cfg);
    expect(cell.get().state).toEqual(state);
  });

  it("checks with the ident's time limit and its product header, lower-cased", async () => {
    const c = commands();
    await banner.checkOnMount(recordingCell().cell, c, cfg);
    expect(c.check).toHaveBeenCalledWith(7000, [["x-orla-client", "linux/0.5.26"]]);
  });

  it("checks without a header and for 10 s when the ident fails, and announces nothing", async () => {
    announce("0.5.27");
    const c = commands({ clientIdent: () => Promise.reject("nope") });
    const { cell } = recordingCell();
    await banner.checkOnMount(cell, c, cfg);
    expect(c.check).toHaveBeenCalledWith(10_000, []);
    expect(cell.get()).toMatchObject({ state: { kind: "idle" }, ident: null });
  });

  it("switches an announcement to the plug-in's update when the check finds one", async () => {
    announce("0.5.27");
    const { cell, states } = recordingCell();
    await banner.checkOnMount(cell, commands({ check: vi.fn().mockResolvedValue(UPDATE) }), cfg);
    expect(states.map((s) => s.kind)).toEqual(["announced", "available"]);
    expect(cell.get().state).toEqual({ kind: "available", update: UPDATE });
  });

  it.each([
    ["with an announcement, keeps it", true, "announced"],
    ["without one, offers the backup route", false, "checkFailed"],
  ])("when the check fails %s", async (_, announced, kind) => {
    if (announced) announce("0.5.27");
    const c = commands({ check: () => Promise.reject("timed out") });
    const { cell } = recordingCell();
    await banner.checkOnMount(cell, c, cfg);
    expect(cell.get().state.kind).toBe(kind);
    expect(c.warn).toHaveBeenCalledWith("[updater] check failed:", "timed out");
  });

  it("follows a later announcement after a failed check, but not after it was dismissed", async () => {
    const { cell } = recordingCell();
    await banner.checkOnMount(cell, commands({ check: () => Promise.reject("x") }), cfg);
    announce("0.6.0");
    banner.onConfigChanged(cell, cfg);
    expect(cell.get().state).toMatchObject({ kind: "announced", version: "0.6.0" });

    banner.dismiss(cell);
    announce("0.7.0");
    banner.onConfigChanged(cell, cfg);
    expect(cell.get().dismissed).toBe(true);
  });

  it("does not let a late check answer replace an install that has started", async () => {
    announce("0.5.27");
    let answer!: (u: PluginUpdate) => void;
    const c = commands({
      check: () => new Promise((resolve) => (answer = resolve)),
      updateVia: () => new Promise(() => {}),
    });
    const { cell } = recordingCell();
    const mounting = banner.checkOnMount(cell, c, cfg);
    await vi.waitFor(() => expect(cell.get().state.kind).toBe("announced"));
    void banner.updateViaMirrors(cell, c, cfg);
    answer(UPDATE);
    await mounting;
    expect(cell.get().state.kind).toBe("installing");
  });
});

describe("the end of the check at mount", () => {
  // The first model that says the check has ended must already hold what it found: the banner renders both
  // in one go, and the page's sign that its start-up check is over follows that render.
  it.each([
    ["a newer version", false, () => Promise.resolve(UPDATE), { kind: "available", update: UPDATE }],
    ["no newer version", false, () => Promise.resolve(null), { kind: "idle" }],
    ["a failure", false, () => Promise.reject("refused"), { kind: "checkFailed" }],
    [
      "a failure after an announcement",
      true,
      () => Promise.reject("refused"),
      { kind: "announced", version: "0.5.27", url: "https://dl.example.test/OrlaNet.deb" },
    ],
  ])("comes with its outcome for %s", async (_, announced, answer, outcome) => {
    if (announced) announce("0.5.27");
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const c = commands({ check: vi.fn(() => held.then(answer)) });
    let model = banner.initialBanner();
    const ended: Banner.BannerModel[] = [];
    const cell: Cell<Banner.BannerModel> = {
      get: () => model,
      set: (patch) => {
        model = { ...model, ...patch };
        if (model.checked) ended.push(model);
      },
    };
    const mounting = banner.checkOnMount(cell, c, cfg);
    await vi.waitFor(() => expect(c.check).toHaveBeenCalled());
    expect(model.checked).toBe(false);
    release();
    await mounting;
    expect(ended.length).toBeGreaterThan(0);
    expect(ended[0].state).toEqual(outcome);
    expect(model).toMatchObject({ state: outcome, checked: true });
  });

  it("ends also when the client's identity cannot be read", async () => {
    const { cell } = recordingCell();
    await banner.checkOnMount(cell, commands({ clientIdent: () => Promise.reject("nope") }), cfg);
    expect(cell.get()).toMatchObject({ state: { kind: "idle" }, checked: true });
  });
});

describe("a later client configuration", () => {
  const IN_STATE = (state: Banner.BannerState) => {
    const rec = recordingCell();
    rec.cell.set({ ident: IDENT, state });
    return rec.cell;
  };
  const ANNOUNCED = { kind: "announced", version: "0.6.0", url: "https://dl.example.test/a.deb" };

  it.each<[string, Banner.BannerState, string | null, Banner.BannerState]>([
    ["announces over nothing", { kind: "idle" }, "0.6.0", ANNOUNCED as Banner.BannerState],
    ["announces over a failed check", { kind: "checkFailed" }, "0.6.0", ANNOUNCED as Banner.BannerState],
    ["keeps nothing when nothing newer is announced", { kind: "idle" }, "0.5.26", { kind: "idle" }],
    ["keeps a failed check when nothing is announced", { kind: "checkFailed" }, null, { kind: "checkFailed" }],
    [
      "keeps the plug-in's update",
      { kind: "available", update: UPDATE },
      "0.6.0",
      { kind: "available", update: UPDATE },
    ],
    ["keeps a running download", { kind: "downloading", pct: 40 }, "0.6.0", { kind: "downloading", pct: 40 }],
    [
      "keeps an ended install",
      { kind: "installed", version: "0.5.28" },
      "0.6.0",
      { kind: "installed", version: "0.5.28" },
    ],
  ])("%s", (_, state, version, end) => {
    if (version) announce(version, "https://dl.example.test/a.deb");
    const cell = IN_STATE(state);
    banner.onConfigChanged(cell, cfg);
    expect(cell.get().state).toEqual(end);
  });

  it("announces nothing before the client's identity is known", () => {
    announce("0.6.0", "https://dl.example.test/a.deb");
    const { cell } = recordingCell();
    banner.onConfigChanged(cell, cfg);
    expect(cell.get().state).toEqual({ kind: "idle" });
  });
});

describe("a check answer or announcement that comes late", () => {
  it.each<[Banner.BannerState]>([
    [{ kind: "downloading", pct: 10 }],
    [{ kind: "installing" }],
    [{ kind: "installed", version: "0.5.28" }],
    [{ kind: "error", msg: "x", detail: null }],
  ])("leaves %j as it is", async (state) => {
    announce("0.5.27");
    const { cell } = recordingCell();
    cell.set({ state });
    await banner.checkOnMount(cell, commands({ check: vi.fn().mockResolvedValue(UPDATE) }), cfg);
    expect(cell.get().state).toEqual(state);
    await banner.checkOnMount(cell, commands({ check: () => Promise.reject("x") }), cfg);
    expect(cell.get().state).toEqual(state);
  });
});

describe("installing the plug-in's update", () => {
  const available = () => {
    const rec = recordingCell();
    rec.cell.set({ ident: IDENT, state: { kind: "available", update: UPDATE } });
    rec.states.length = 0;
    return rec;
  };

  it("moves the bar with the channel, installs and restarts", async () => {
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 250 } },
      { event: "Progress", data: { chunkLength: 500 } },
      { event: "Progress", data: { chunkLength: 400 } },
      { event: "Finished" },
    ];
    const c = commands({
      downloadAndInstall: vi.fn(async (_rid: number, onEvent: (e: DownloadEvent) => void) => events.forEach(onEvent)),
    });
    const { cell, states } = available();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(c.downloadAndInstall).toHaveBeenCalledWith(3, expect.any(Function));
    expect(states).toEqual([
      { kind: "downloading", pct: 0 },
      { kind: "downloading", pct: 25 },
      { kind: "downloading", pct: 75 },
      { kind: "downloading", pct: 100 },
      { kind: "installing" },
    ]);
    expect(c.restart).toHaveBeenCalledTimes(1);
    expect(c.updateVia).not.toHaveBeenCalled();
  });

  it("keeps the bar at 0 when the total size is not given", async () => {
    const c = commands({
      downloadAndInstall: async (_rid, onEvent) => {
        onEvent({ event: "Started", data: {} });
        onEvent({ event: "Progress", data: { chunkLength: 4096 } });
        onEvent({ event: "Finished" });
      },
    });
    const { cell, states } = available();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(states).toEqual([{ kind: "downloading", pct: 0 }, { kind: "installing" }]);
  });

  it("takes events without data as empty", async () => {
    const c = commands({
      downloadAndInstall: async (_rid, onEvent) => {
        onEvent({ event: "Started" } as DownloadEvent); // the plug-in's channel is outside input
        onEvent({ event: "Progress" } as DownloadEvent);
        onEvent({ event: "Finished" });
      },
    });
    const { cell, states } = available();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(states).toEqual([{ kind: "downloading", pct: 0 }, { kind: "installing" }]);
    expect(c.updateVia).not.toHaveBeenCalled();
  });

  it.each([
    [
      "the download is refused",
      { downloadAndInstall: () => Promise.reject("signature verification failed") },
      "signature verification failed",
    ],
    ["the restart fails", { restart: () => Promise.reject("restart failed") }, "restart failed"],
  ])("takes the mirror route when %s", async (_, overrides, error) => {
    const c = commands(overrides);
    const { cell } = available();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(c.warn).toHaveBeenCalledWith("[updater] download failed, trying mirrors:", error);
    expect(c.updateVia).toHaveBeenCalledWith(cfg.updateMirrorBases());
    expect(cell.get().state).toEqual({ kind: "installed", version: "0.5.28" });
  });

  it("expects the version the check found when the mirrors then offer nothing", async () => {
    const c = commands({
      downloadAndInstall: () => Promise.reject("bad signature"),
      updateVia: vi.fn().mockResolvedValue(null),
    });
    const { cell } = available();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(cell.get().state).toEqual({ kind: "error", msg: "更新镜像上暂时还没有 v0.5.28", detail: null });
  });

  it("does nothing unless an update is available", async () => {
    const c = commands();
    const { cell } = recordingCell();
    await banner.installAvailableUpdate(cell, c, cfg);
    expect(c.downloadAndInstall).not.toHaveBeenCalled();
  });
});

describe("the backup route", () => {
  const from = (state: Banner.BannerState) => {
    const rec = recordingCell();
    rec.cell.set({ state });
    return rec.cell;
  };

  it.each<[string, Banner.BannerState, Partial<Banner.UpdateCommands>, Banner.BannerState, boolean]>([
    [
      "an announced version that arrives",
      { kind: "announced", version: "0.5.27", url: "https://x.test" },
      {},
      { kind: "installed", version: "0.5.28" },
      true,
    ],
    [
      "an announced version the mirrors lack",
      { kind: "announced", version: "0.5.27", url: "https://x.test" },
      { updateVia: vi.fn().mockResolvedValue(null) },
      { kind: "error", msg: "更新镜像上暂时还没有 v0.5.27", detail: null },
      false,
    ],
    [
      "a failed check and nothing newer",
      { kind: "checkFailed" },
      { updateVia: vi.fn().mockResolvedValue(null) },
      { kind: "installed", version: null },
      true,
    ],
    [
      "no usable mirror",
      { kind: "checkFailed" },
      { updateVia: () => Promise.reject("没有可用的更新镜像") },
      { kind: "error", msg: "没有可用的更新镜像", detail: null },
      false,
    ],
    [
      "a transfer error, which goes to the details only",
      { kind: "checkFailed" },
      { updateVia: () => Promise.reject("GET https://127.0.0.1:1: Couldn't connect to server") },
      { kind: "error", msg: null, detail: "GET https://127.0.0.1:1: Couldn't connect to server" },
      false,
    ],
    [
      "a failure without text",
      { kind: "checkFailed" },
      { updateVia: () => Promise.reject("") },
      { kind: "error", msg: "更新失败", detail: null },
      false,
    ],
  ])("after %s", async (_, state, overrides, end, answer) => {
    const cell = from(state);
    const c = commands(overrides);
    const running = banner.updateViaMirrors(cell, c, cfg);
    expect(cell.get().state).toEqual({ kind: "installing" });
    expect(await running).toBe(answer);
    expect(cell.get().state).toEqual(end);
  });

  it("reads in English as the update notice says", async () => {
    setLanguage("en");
    const cell = from({ kind: "announced", version: "0.5.27", url: "https://x.test" });
    await banner.updateViaMirrors(cell, commands({ updateVia: vi.fn().mockResolvedValue(null) }), cfg);
    expect(await renderedTitle(cell.get())).toBe("Update failed: Version 0.5.27 isn't on the update mirrors yet");
    // The first render loads the component and React's server renderer, slow on a busy machine.
  }, 60_000);
});

describe("restarting by hand", () => {
  it("asks for the restart and swallows its failure", async () => {
    const c = commands({ restart: vi.fn().mockRejectedValue("busy") });
    banner.restartNow(c);
    expect(c.restart).toHaveBeenCalledTimes(1);
    await Promise.resolve();
  });
});

describe("the manual download", () => {
  it("is the announced address, newer or not, else the download base's page", () => {
    expect(banner.manualDownloadUrl(IDENT, cfg)).toBe("https://site.example.test/download");
    merge({ download_base: "https://get.example.test///" });
    expect(banner.manualDownloadUrl(null, cfg)).toBe("https://get.example.test/download");
    announce("0.5.26", "https://dl.example.test/now.deb");
    expect(banner.manualDownloadUrl(IDENT, cfg)).toBe("https://dl.example.test/now.deb");
  });

  it.each([
    ["https://dl.example.test/a.deb", true],
    ["http://dl.example.test/a.deb", false],
    ["https://", false],
    ["javascript:alert(1)", false],
    ["", false],
  ])("%j is offered and opened: %s", (url, offered) => {
    expect(banner.offersManualDownload(url)).toBe(offered);
    const c = commands();
    banner.openManualDownload(c, url);
    expect(c.open).toHaveBeenCalledTimes(offered ? 1 : 0);
  });
});

describe("a failure of the backup route", () => {
  it.each([
    ["zh", "没有可用的更新镜像", { msg: "没有可用的更新镜像", detail: null }],
    ["en", "没有可用的更新镜像", { msg: "No update mirror is available", detail: null }],
    ["en", "没有可用的下载地址", { msg: "No download address is available", detail: null }],
    ["en", "", { msg: "Update failed", detail: null }],
    ["en", " \n", { msg: "Update failed", detail: null }],
    ["en", " 没有可用的更新镜像\n", { msg: "No update mirror is available", detail: null }],
    ["zh", "Error: the installer failed (exit 1)", { msg: null, detail: "Error: the installer failed (exit 1)" }],
    [
      "en",
      "Download request failed with status: 404",
      { msg: null, detail: "Download request failed with status: 404" },
    ],
  ] as const)("in %s, %j reads %j", (lang, raw, shown) => {
    setLanguage(lang);
    expect(banner.mirrorFailure(raw)).toEqual({ kind: "error", ...shown });
  });

  it("logs the raw failure", async () => {
    const c = commands({ updateVia: () => Promise.reject("GET https://127.0.0.1:1: Couldn't connect to server") });
    const { cell } = recordingCell();
    cell.set({ state: { kind: "checkFailed" } });
    await banner.updateViaMirrors(cell, c, cfg);
    expect(c.warn).toHaveBeenCalledWith(
      "[updater] update over the mirrors failed:",
      "GET https://127.0.0.1:1: Couldn't connect to server",
    );
  });
});

describe("a dismissal", () => {
  const mountWith = (state: Banner.BannerState) => {
    const { cell } = recordingCell();
    cell.set({ state });
    return cell;
  };
  const ANNOUNCED: Banner.BannerState = { kind: "announced", version: "0.5.27", url: "https://x.test" };

  it("hides the banner for the rest of its mount, also when a configuration change announces a release", () => {
    const dismissed = new banner.DismissedNotices();
    const cell = mountWith({ kind: "checkFailed" });
    banner.dismiss(cell, dismissed);
    expect(banner.bannerVisible(cell.get(), dismissed)).toBe(false);
    cell.set({ state: ANNOUNCED });
    expect(banner.bannerVisible(cell.get(), dismissed)).toBe(false);
  });

  it.each<[string, Banner.BannerState, Banner.BannerState, boolean]>([
    ["the same failed check", { kind: "checkFailed" }, { kind: "checkFailed" }, false],
    ["the same announced version", ANNOUNCED, ANNOUNCED, false],
    [
      "the same version, now from the updater",
      ANNOUNCED,
      { kind: "available", update: { ...UPDATE, version: "0.5.27" } },
      false,
    ],
    ["a newer version", ANNOUNCED, { kind: "available", update: UPDATE }, true],
    ["a version after a failed check", { kind: "checkFailed" }, ANNOUNCED, true],
    ["a failed check after a dismissed version", ANNOUNCED, { kind: "checkFailed" }, true],
  ])("holds in a later mount for %s: shown again %s", (_, first, later, shown) => {
    const dismissed = new banner.DismissedNotices();
    banner.dismiss(mountWith(first), dismissed);
    expect(banner.bannerVisible(mountWith(later).get(), dismissed)).toBe(shown);
  });

  it("shows nothing while idle, dismissed or not", () => {
    expect(banner.bannerVisible(banner.initialBanner(), new banner.DismissedNotices())).toBe(false);
  });

  const failure = (msg: string | null, detail: string | null): Banner.BannerState => ({ kind: "error", msg, detail });

  it.each<[string, Banner.BannerState, Banner.BannerState, boolean]>([
    ["the same failure", failure("更新失败", null), failure("更新失败", null), false],
    ["the same raw failure", failure(null, "exit 1"), failure(null, "exit 1"), false],
    ["another failure", failure("没有可用的更新镜像", null), failure("没有可用的下载地址", null), true],
    ["another raw failure", failure(null, "exit 1"), failure(null, "exit 2"), true],
    ["a failed check after a failure without words", failure(null, null), { kind: "checkFailed" }, true],
  ])("holds an install failure in a later mount for %s: shown again %s", (_, first, later, shown) => {
    const dismissed = new banner.DismissedNotices();
    banner.dismiss(mountWith(first), dismissed);
    expect(banner.bannerVisible(mountWith(later).get(), dismissed)).toBe(shown);
  });

  it("never holds back an install the user started", () => {
    const dismissed = new banner.DismissedNotices();
    banner.dismiss(mountWith({ kind: "installing" }), dismissed);
    for (const state of [
      { kind: "downloading", pct: 10 },
      { kind: "installing" },
      { kind: "installed", version: "0.5.28" },
    ] as Banner.BannerState[]) {
      expect(banner.bannerVisible(mountWith(state).get(), dismissed)).toBe(true);
    }
  });
});
