import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UserRecord } from "../bridge/records";
import { handOver, installPageGlobals, removePageGlobals, type MemoryStorage } from "../test/fakes";

let session: typeof import("../state/session");
let panelsModule: typeof import("./accountPanels");
let timers: typeof import("../state/timers");
let storage: MemoryStorage;
const store = () => session.useSession.getState();

const START = new Date(2026, 2, 2, 14, 30).getTime();
const SITE = "https://site.example.test";
const EXPIRED: UserRecord = {
  id: 42,
  email: "u@orlanet.test",
  status: "active",
  email_verified: true,
  expire_at: "2026-01-01T00:00:00Z",
};
const IN_ORDER: UserRecord = { ...EXPIRED, expire_at: "2027-01-01T00:00:00Z" };

function surroundings() {
  const rates: Array<(up: number, down: number) => void> = [];
  const ends: Array<() => void> = [];
  const deps = {
    sendClientEvent: vi.fn(),
    openInBrowser: vi.fn(),
    openBuyInBrowser: vi.fn(async (_url: string): Promise<void> => {}),
    resendVerification: vi.fn(async (): Promise<unknown> => null),
    stopTraffic: vi.fn(),
    watchTraffic: vi.fn(),
    connectAnyway: vi.fn(),
  };
  deps.watchTraffic.mockImplementation((onRate: (up: number, down: number) => void, onEnd: () => void) => {
    rates.push(onRate);
    ends.push(onEnd);
    return deps.stopTraffic;
  });
  return { deps, rates, ends };
}

function mount(user: UserRecord | null = EXPIRED) {
  store().setUser(user);
  const s = surroundings();
  const panels = new panelsModule.AccountPanels({ ...s.deps, timers: timers.pageTimers });
  panels.start();
  return { ...s, panels, view: () => panels.view.get() };
}

beforeEach(async () => {
  vi.useFakeTimers({ now: START });
  const globals = installPageGlobals();
  storage = globals.storage;
  globals.host.answers.set("cmd_secret_get", () => null);
  globals.host.answers.set("cmd_secret_set", () => null);
  vi.resetModules();
  session = await import("../state/session");
  panelsModule = await import("./accountPanels");
  timers = await import("../state/timers");
  store().setSession("access-1", "refresh-1", null);
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("the automatic paywall", () => {
  it("opens once for an expired account and sends paywall_shown from app_open", () => {
    const p = mount();
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toEqual({ stage: "expired", source: "app_open" });
    expect(p.deps.sendClientEvent).toHaveBeenCalledWith("paywall_shown", "expired", "app_open");
    expect(storage.getItem("orlanet.paywall.auto.42.expired")).toBe(String(START));
  });

  it("does not open again within 24 hours, also after a restart, and again after them", async () => {
    let p = mount();
    p.panels.maybeShowAutoPaywall();
    p.panels.dismissPaywall();
    vi.setSystemTime(START + 10 * 60_000);
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toBeNull();

    // A new run reads the time the last one stored.
    vi.resetModules();
    panelsModule = await import("./accountPanels");
    p = mount();
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toBeNull();
    vi.setSystemTime(START + 86_400_000);
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toEqual({ stage: "expired", source: "app_open" });
  });

  it.each<[string, UserRecord | null]>([
    ["no record", null],
    ["an account in order", IN_ORDER],
    ["a record with neither id nor e-mail", { status: "active", expire_at: "2026-01-01T00:00:00Z" }],
  ])("opens nothing for %s", (_, user) => {
    const p = mount(user);
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toBeNull();
    expect(p.deps.sendClientEvent).not.toHaveBeenCalled();
  });

  it("keys an account without an id by its e-mail", () => {
    const p = mount({ ...EXPIRED, id: undefined });
    p.panels.maybeShowAutoPaywall();
    expect(storage.getItem("orlanet.paywall.auto.u@orlanet.test.expired")).toBe(String(START));
  });

  it.each<[string, string, string]>([
    ["a text id", "a-7", "orlanet.paywall.auto.a-7.expired"],
    ["an empty id", "", "orlanet.paywall.auto.u@orlanet.test.expired"],
  ])("keys an account with %s", (_, id, key) => {
    const p = mount({ ...EXPIRED, id } as unknown as UserRecord);
    p.panels.maybeShowAutoPaywall();
    expect(storage.getItem(key)).toBe(String(START));
  });

  it("never replaces an open paywall", () => {
    const p = mount();
    p.panels.openPaywall("traffic_exhausted", "connect_tap");
    p.panels.maybeShowAutoPaywall();
    expect(p.view().paywall).toEqual({ stage: "traffic_exhausted", source: "connect_tap" });
    expect(storage.getItem("orlanet.paywall.auto.42.expired")).toBeNull();
  });
});

describe("the paywall's buttons", () => {
  it("buy: paywall_buy, the sheet closes, the buy page opens from the paywall with the hand-over", async () => {
    const p = mount();
    p.panels.openPaywall("expired", "connect_denied");
    p.panels.buyFromPaywall();
    expect(p.deps.sendClientEvent).toHaveBeenLastCalledWith("paywall_buy", "expired", "connect_denied");
    expect(p.view().paywall).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    const [url] = p.deps.openBuyInBrowser.mock.calls[0];
    expect(url.split("#")[0]).toBe(`${SITE}/dashboard/buy?src=paywall`);
    expect(handOver(url)).toEqual({ a: "access-1", r: "", e: "u@orlanet.test", t: START });
    expect(p.view().buyHintVisible).toBe(true);
  });

  it("dismiss: paywall_dismiss and the sheet closes", () => {
    const p = mount();
    p.panels.openPaywall("trial_ended", "app_open");
    p.panels.dismissPaywall();
    expect(p.deps.sendClientEvent).toHaveBeenLastCalledWith("paywall_dismiss", "trial_ended", "app_open");
    expect(p.view().paywall).toBeNull();
    expect(p.deps.openBuyInBrowser).not.toHaveBeenCalled();
  });

  it("connect anyway: paywall_connect_anyway, the sheet closes and the connect runs without the check", () => {
    const p = mount();
    p.panels.openPaywall("traffic_exhausted", "connect_tap");
    p.panels.connectAnyway();
    expect(p.deps.sendClientEvent).toHaveBeenLastCalledWith(
      "paywall_connect_anyway",
      "traffic_exhausted",
      "connect_tap",
    );
    expect(p.view().paywall).toBeNull();
    expect(p.deps.connectAnyway).toHaveBeenCalledTimes(1);
  });

  it("do nothing without an open paywall", () => {
    const p = mount();
    p.panels.buyFromPaywall();
    p.panels.dismissPaywall();
    p.panels.connectAnyway();
    expect(p.deps.sendClientEvent).not.toHaveBeenCalled();
    expect(p.deps.connectAnyway).not.toHaveBeenCalled();
  });
});

describe("the purchase page", () => {
  it("opens without a source from the side bar, and each call hides the hint at its own 15 s", async () => {
    const p = mount();
    p.panels.openBuyPage();
    expect(p.deps.openBuyInBrowser.mock.calls[0][0].split("#")[0]).toBe(`${SITE}/dashboard/buy`);
    await vi.advanceTimersByTimeAsync(10_000);
    p.panels.openBuyPage();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(p.view().buyHintVisible).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.view().buyHintVisible).toBe(false);
  });

  it("opens without the hand-over when the refresh token is missing", () => {
    const p = mount();
    store().setSession("access-1", "", EXPIRED);
    p.panels.openBuyPage();
    expect(p.deps.openBuyInBrowser).toHaveBeenCalledWith(`${SITE}/dashboard/buy`);
  });

  it("says the page is open only when the open worked, else shows the open's error", async () => {
    const p = mount();
    let fail!: (e: unknown) => void;
    p.deps.openBuyInBrowser.mockReturnValueOnce(new Promise<void>((_resolve, reject) => (fail = reject)));
    p.panels.openBuyPage();
    expect(p.view()).toMatchObject({ buyHintVisible: false, buyError: null });
    fail("Error: no handler for https addresses");
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view()).toMatchObject({ buyHintVisible: false, buyError: "no handler for https addresses" });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(p.view().buyError).toBeNull();

    p.panels.openBuyPage();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view()).toMatchObject({ buyHintVisible: true, buyError: null });
  });

  it("shows only the outcome of the latest open", async () => {
    const p = mount();
    let fail!: (e: unknown) => void;
    p.deps.openBuyInBrowser.mockReturnValueOnce(new Promise<void>((_resolve, reject) => (fail = reject)));
    p.panels.openBuyPage();
    p.panels.openBuyPage();
    await vi.advanceTimersByTimeAsync(0);
    fail("Error: the first open failed late");
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view()).toMatchObject({ buyHintVisible: true, buyError: null });
  });

  it.each<[string, UserRecord, string, string]>([
    ["an expired trial sends the record's own stage", { ...EXPIRED, plan_name: "试用" }, "expired", "trial_ended"],
    ["an account in order sends the banner's stage", IN_ORDER, "traffic_exhausted", "traffic_exhausted"],
  ])("renewal banner: %s", (_, user, fallback, stage) => {
    const p = mount(user);
    p.panels.onRenewalBannerClick(fallback as "expired");
    expect(p.deps.sendClientEvent).toHaveBeenCalledWith("renewal_banner_click", stage, "banner");
    expect(p.deps.openBuyInBrowser.mock.calls[0][0].split("#")[0]).toBe(`${SITE}/dashboard/buy?src=banner`);
  });
});

describe("the site pages in the frame", () => {
  it.each([
    ["redeem", "/dashboard/redeem", "兑换卡密"],
    ["invite", "/dashboard#invite", "邀请好友"],
    ["agent", "/dashboard/agent", "代理推广"],
    ["nav", "/nav", "网站导航"],
  ] as const)("%s shows %s signed in", (page, path, title) => {
    const p = mount();
    p.panels.openSitePage(page);
    const framed = p.view().framedSitePage!;
    expect(framed.title).toBe(title);
    expect(framed.url).toBe(SITE + path);
    expect(framed.frameUrl.startsWith(`${SITE}${path}#sso=`)).toBe(true);
    expect(handOver(framed.frameUrl).a).toBe("access-1");
  });

  it("opens the framed page in the browser with a fresh hand-over, and keeps the frame", async () => {
    const p = mount();
    p.panels.openSitePage("redeem");
    await vi.advanceTimersByTimeAsync(5_000);
    p.panels.openFramedPageInBrowser();
    const [url] = p.deps.openInBrowser.mock.calls[0];
    expect(handOver(url).t).toBe(START + 5_000);
    expect(p.view().framedSitePage).not.toBeNull();
    p.panels.closeSitePage();
    expect(p.view().framedSitePage).toBeNull();
  });
});

describe("the resend button", () => {
  it("goes sending, sent, and idle again 60 s later", async () => {
    const p = mount({ ...EXPIRED, email_verified: false });
    p.panels.resend();
    expect(p.view().resendState).toBe("sending");
    p.panels.resend(); // disabled while sending
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view().resendState).toBe("sent");
    expect(p.deps.resendVerification).toHaveBeenCalledTimes(1);
    expect(p.deps.resendVerification).toHaveBeenCalledWith("u@orlanet.test");
    p.panels.resend(); // and while the note shows
    await vi.advanceTimersByTimeAsync(59_999);
    expect(p.view().resendState).toBe("sent");
    expect(p.deps.resendVerification).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.view().resendState).toBe("idle");
  });

  it("sends nothing for an account without an e-mail", async () => {
    const p = mount({ ...EXPIRED, email_verified: false, email: "" });
    p.panels.resend();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view().resendState).toBe("idle");
    expect(p.deps.resendVerification).not.toHaveBeenCalled();
  });

  it("shows the error for 5 s after a failure", async () => {
    const p = mount();
    p.deps.resendVerification.mockRejectedValue("down");
    p.panels.resend();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.view().resendState).toBe("error");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(p.view().resendState).toBe("idle");
  });
});

describe("the live speed", () => {
  it("reads the core's downloads while connected, keeps the peak, and drops to 0 when disconnected", () => {
    const p = mount();
    p.panels.setConnected(true);
    p.panels.setConnected(true); // one stream only
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(1);
    p.rates[0](999_999_999, 3 * 1_048_576);
    expect(p.view()).toMatchObject({ downloadRate: 3, peakRate: 3 });
    p.rates[0](0, 1_048_576);
    expect(p.view()).toMatchObject({ downloadRate: 1, peakRate: 3 });
    p.panels.setConnected(false);
    expect(p.deps.stopTraffic).toHaveBeenCalledTimes(1);
    expect(p.view()).toMatchObject({ downloadRate: 0, peakRate: 0 });
  });

  it("opens a new stream for each new connection's core", () => {
    const p = mount();
    p.panels.setConnected(true, START);
    p.panels.setConnected(true, START);
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(1);
    p.panels.setConnected(true, START + 90_000); // reconnected underneath: another core
    expect(p.deps.stopTraffic).toHaveBeenCalledTimes(1);
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(2);
    p.rates[0](0, 5 * 1_048_576); // the old stream's last words count no more
    expect(p.view().downloadRate).toBe(0);
    p.rates[1](0, 2 * 1_048_576);
    expect(p.view().downloadRate).toBe(2);
  });

  it("opens the stream again when it ends under a connected page, not after a disconnect", async () => {
    const p = mount();
    p.panels.setConnected(true, START);
    p.rates[0](0, 4 * 1_048_576);
    p.ends[0](); // the core went away under the stream
    expect(p.view().downloadRate).toBe(0);
    await vi.advanceTimersByTimeAsync(panelsModule.TRAFFIC_REOPEN_MS);
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(2);
    p.rates[1](0, 1_048_576);
    expect(p.view().downloadRate).toBe(1);

    p.ends[1]();
    p.panels.setConnected(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(2);
  });

  it("keeps reading the stream while the window is hidden and shows the true rate and peak once shown", () => {
    const s = surroundings();
    let shown = true;
    const onShowChange = new Set<() => void>();
    const visibility = {
      visible: () => shown,
      subscribe: (listener: () => void) => {
        onShowChange.add(listener);
        return () => onShowChange.delete(listener);
      },
    };
    const show = (visible: boolean) => {
      shown = visible;
      for (const listener of [...onShowChange]) listener();
    };
    const panels = new panelsModule.AccountPanels({ ...s.deps, timers: timers.pageTimers, visibility });
    panels.start();
    const rendered = vi.fn();
    panels.view.subscribe(rendered);
    panels.setConnected(true, START);

    show(false);
    for (const mb of [2, 9, 4]) s.rates[0](0, mb * 1_048_576);
    expect(panels.view.get()).toMatchObject({ downloadRate: 4, peakRate: 9 });
    expect(rendered).not.toHaveBeenCalled();
    expect(s.deps.stopTraffic).not.toHaveBeenCalled();

    show(true);
    expect(rendered).toHaveBeenCalledTimes(1);
    s.rates[0](0, 1_048_576);
    expect(rendered).toHaveBeenCalledTimes(2);
    expect(panels.view.get()).toMatchObject({ downloadRate: 1, peakRate: 9 });
  });

  it("stops the stream and every timer with the page", async () => {
    const p = mount();
    p.panels.setConnected(true);
    p.panels.openBuyPage();
    await vi.advanceTimersByTimeAsync(0);
    p.panels.stop();
    expect(p.deps.stopTraffic).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(p.view().buyHintVisible).toBe(true);
    p.panels.setConnected(true);
    expect(p.deps.watchTraffic).toHaveBeenCalledTimes(1);
  });
});
