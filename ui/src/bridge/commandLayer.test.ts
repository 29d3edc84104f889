import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installPageGlobals, removePageGlobals, settle, type FakeHost } from "../test/fakes";

type Modules = {
  session: typeof import("../state/session");
  renewal: typeof import("./renewal");
  wrappers: typeof import("./wrappers");
  clientConfig: typeof import("../state/clientConfig");
  translate: typeof import("../i18n/translate");
};

let host: FakeHost;
let m: Modules;

const store = () => m.session.useSession.getState();

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  host.answers.set("cmd_disconnect", () => null);
  vi.resetModules();
  m = {
    session: await import("../state/session"),
    renewal: await import("./renewal"),
    wrappers: await import("./wrappers"),
    clientConfig: await import("../state/clientConfig"),
    translate: await import("../i18n/translate"),
  };
  await m.session.restoreSavedSession();
});

afterEach(() => {
  removePageGlobals();
});

describe("refreshAccessToken", () => {
  beforeEach(() => {
    store().setSession("a-0", "r-0", { uuid: "u-1" });
  });

  it("makes one cmd_refresh for three callers at once and gives them all its result", async () => {
    const answer = deferred<unknown>();
    host.answers.set("cmd_refresh", () => answer.promise);
    const outcomes = Promise.all([1, 2, 3].map(() => m.renewal.refreshAccessToken()));
    await settle();
    answer.resolve({ access_token: "a-1", refresh_token: "r-1", expires_in: 900 });
    expect(await outcomes).toEqual(["ok", "ok", "ok"]);
    expect(host.callsOf("cmd_refresh")).toEqual([{ apiBase: "https://api.example.test", refreshToken: "r-0" }]);
    expect(store()).toMatchObject({ accessToken: "a-1", refreshToken: "r-1", user: { uuid: "u-1" } });
    // The slot is free again: a later call renews anew.
    await m.renewal.refreshAccessToken();
    expect(host.callsOf("cmd_refresh")).toHaveLength(2);
  });

  it("answers auth_failed without a refresh token and leaves the session alone", async () => {
    store().clearSavedCredentials();
    expect(await m.renewal.refreshAccessToken()).toBe("auth_failed");
    expect(host.callsOf("cmd_refresh")).toEqual([]);
    expect(store().accessToken).toBe("a-0");
  });

  it.each([
    ["403 with any code", { message: "m", code: "token_revoked", status: 403, device_limit: null }, null],
    ["401 device_evicted with a limit", { message: "m", code: "device_evicted", status: 401, device_limit: 2 }, 2],
  ])("ends the session on %s", async (_, error, limit) => {
    host.answers.set("cmd_refresh", () => {
      throw error;
    });
    store().setConnectedAt(5);
    store().setRescueTag("auto");
    expect(await m.renewal.refreshAccessToken()).toBe("auth_failed");
    expect(store()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      sessionExpired: true,
      sessionEvictedLimit: limit,
      userInitiatedDisconnect: true,
      connectedAt: null,
      rescueTag: null,
    });
    expect(host.callsOf("cmd_disconnect")).toHaveLength(1);
  });

  it.each([
    ["401 without a code", { message: "m", code: null, status: 401, device_limit: null }],
    ["the control plane out of reach", { message: "无法连接登录服务器", code: null, status: null, device_limit: null }],
    ["a plain text", "not built yet: cmd_refresh"],
  ])("answers network on %s and changes nothing", async (_, error) => {
    host.answers.set("cmd_refresh", () => {
      throw error;
    });
    expect(await m.renewal.refreshAccessToken()).toBe("network");
    expect(store()).toMatchObject({ accessToken: "a-0", refreshToken: "r-0", sessionExpired: false });
    expect(host.callsOf("cmd_disconnect")).toEqual([]);
  });

  it("drops a late answer when a sign-in happened meanwhile", async () => {
    const answer = deferred<unknown>();
    host.answers.set("cmd_refresh", () => answer.promise);
    const outcome = m.renewal.refreshAccessToken();
    await settle();
    store().setSession("a-new", "r-new", null);
    answer.resolve({ access_token: "a-late", refresh_token: "r-late", expires_in: 900 });
    expect(await outcome).toBe("ok");
    expect(store()).toMatchObject({ accessToken: "a-new", refreshToken: "r-new" });
  });

  it("does not end a session that a sign-out already ended", async () => {
    const answer = deferred<unknown>();
    host.answers.set("cmd_refresh", () => answer.promise);
    const outcome = m.renewal.refreshAccessToken();
    await settle();
    store().clear();
    answer.reject({ message: "m", code: "token_revoked", status: 403, device_limit: null });
    expect(await outcome).toBe("auth_failed");
    expect(store().sessionExpired).toBe(false);
  });

  it("waits for the saved session to be read back first", async () => {
    host.answers.set("cmd_refresh", () => ({ access_token: "a", refresh_token: "r", expires_in: 1 }));
    const reading = deferred<string | null>();
    host.answers.set("cmd_secret_get", () => reading.promise);
    vi.resetModules();
    const session = await import("../state/session");
    const renewal = await import("./renewal");
    session.restoreSavedSession();
    const outcome = renewal.refreshAccessToken();
    await settle();
    expect(host.callsOf("cmd_refresh")).toEqual([]);
    reading.resolve("r-saved");
    expect(await outcome).toBe("ok");
    expect(host.callsOf("cmd_refresh")).toEqual([{ apiBase: "https://api.example.test", refreshToken: "r-saved" }]);
  });
});

describe("expireSessionNow", () => {
  it.each([
    ["both tokens", "a-0", "r-0"],
    ["only the access token", "a-0", ""],
    ["only the refresh token", "", "r-0"],
  ])("with %s held ends the session: the core stops as the app's own stop", (_, access, refresh) => {
    store().setSession(access, refresh, { uuid: "u-1" });
    store().setConnectedAt(5);
    store().setRescueTag("auto");
    m.renewal.expireSessionNow(2);
    expect(store()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      user: null,
      sessionExpired: true,
      sessionEvictedLimit: 2,
      userInitiatedDisconnect: true,
      connectedAt: null,
      rescueTag: null,
    });
    expect(host.callsOf("cmd_disconnect")).toHaveLength(1);
  });

  it("without a token does nothing: no notice of an expiry, no stop of the core", () => {
    store().setSession("", "", null); // empty tokens are no tokens
    store().setConnectedAt(5);
    store().setRescueTag("auto");
    m.renewal.expireSessionNow(2);
    m.renewal.expireSessionNow();
    expect(store()).toMatchObject({
      sessionExpired: false,
      sessionEvictedLimit: null,
      userInitiatedDisconnect: false,
      connectedAt: 5,
      rescueTag: "auto",
    });
    expect(host.callsOf("cmd_disconnect")).toEqual([]);
  });
});

describe("wrappers", () => {
  it.each([
    ["fetchUser", "cmd_fetch_user"],
    ["fetchAnnouncements", "cmd_fetch_announcements"],
    ["setup2fa", "cmd_setup_2fa"],
    ["listDevices", "cmd_list_devices"],
  ] as const)("%s without a token fails with 未登录 and calls nothing", async (wrapper, command) => {
    m.translate.setCurrentLanguage("en");
    await expect(m.wrappers[wrapper]()).rejects.toThrow("Not signed in");
    m.translate.setCurrentLanguage("zh");
    await expect(m.wrappers[wrapper]()).rejects.toThrow("未登录");
    expect(host.callsOf(command)).toEqual([]);
  });

  it("fills apiBase and accessToken from the store at the moment of the call", async () => {
    host.answers.set("cmd_kick_device", () => null);
    store().setSession("a-1", "r-1", null);
    store().setApiBase("https://api.other.test/");
    await m.wrappers.kickDevice("dev 1");
    expect(host.callsOf("cmd_kick_device")).toEqual([
      { apiBase: "https://api.other.test", accessToken: "a-1", deviceId: "dev 1" },
    ]);
  });

  it("login leaves out a second-factor code that was not given, keeps the configuration and the link", async () => {
    host.answers.set("cmd_login", () => ({
      access_token: "a",
      refresh_token: "r",
      client_config: { lkgc_grace_hours: 12 },
      subscription_url: "  https://sub.example.test/sub/t  ",
    }));
    await m.wrappers.login("me@example.test", "pw");
    expect(host.callsOf("cmd_login")).toEqual([
      { apiBase: "https://api.example.test", email: "me@example.test", password: "pw" },
    ]);
    expect(m.clientConfig.lkgcGraceHours()).toBe(12);
    expect(store().subscriptionUrl).toBe("https://sub.example.test/sub/t");
  });

  it.each([[undefined], [""], ["   "], [42]])(
    "a sign-in answer with subscription_url %j clears the link",
    async (link) => {
      store().setSubscriptionUrl("https://old");
      host.answers.set("cmd_verify_code", () => ({ access_token: "a", refresh_token: "r", subscription_url: link }));
      await m.wrappers.verifyCode("me@example.test", "123456");
      expect(store().subscriptionUrl).toBeNull();
    },
  );

  it.each([
    ["DEVICE_EVICTED", 3, 3],
    ["device_evicted", 0, 0],
    ["device_evicted", null, 0],
  ])(
    "fetchUser refused with code %s and limit %j ends the session with %j and still fails",
    async (code, limit, kept) => {
      const error = { message: "m", code, status: 401, device_limit: limit };
      host.answers.set("cmd_fetch_user", () => {
        throw error;
      });
      store().setSession("a", "r", null);
      await expect(m.wrappers.fetchUser()).rejects.toBe(error);
      expect(store()).toMatchObject({ accessToken: null, sessionExpired: true, sessionEvictedLimit: kept });
    },
  );

  it("fetchUser leaves a session that changed during the call", async () => {
    const answer = deferred<unknown>();
    host.answers.set("cmd_fetch_user", () => answer.promise);
    store().setSession("a-old", "r", null);
    const user = m.wrappers.fetchUser();
    await settle();
    store().setSession("a-new", "r", null);
    answer.reject({ message: "m", code: "device_evicted", status: 401, device_limit: 3 });
    await expect(user).rejects.toBeTruthy();
    expect(store().accessToken).toBe("a-new");
  });

  it("fetchPlans keeps the first list for the run; a failure keeps nothing", async () => {
    host.answers.set("cmd_fetch_plans", () => {
      throw "拉取套餐失败";
    });
    await expect(m.wrappers.fetchPlans()).rejects.toBe("拉取套餐失败");
    expect(m.wrappers.cachedPlans()).toBeNull();
    host.answers.set("cmd_fetch_plans", () => ({ items: "not a list" }));
    expect(await m.wrappers.fetchPlans()).toEqual([]);
    host.answers.set("cmd_fetch_plans", () => ({ items: [{ id: 1 }] }));
    expect(await m.wrappers.fetchPlans()).toEqual([]);
    expect(host.callsOf("cmd_fetch_plans")).toHaveLength(2);
    store().clear();
    expect(m.wrappers.cachedPlans()).toEqual([]);
  });

  it.each([
    ["connect", "auto", null],
    ["connect", "", null],
    ["connect", undefined, null],
    ["reconnect", "jp-1 · 游戏", "jp-1 · 游戏"],
  ] as const)("connectSmart(%j, %j) sends preferred_tag %j", async (mode, tag, preferred) => {
    host.answers.set("cmd_connect_smart", () => ({ connected: true }));
    store().setSession("a", "r", { uuid: "u-1" });
    store().setSubscriptionUrl("https://sub");
    store().setTunMode(true);
    m.clientConfig.mergeClientConfig({ lkgc_grace_hours: 24 });
    await m.wrappers.connectSmart(mode, tag);
    expect(host.callsOf("cmd_connect_smart")).toEqual([
      {
        args: {
          api_base: "https://api.example.test",
          user_uuid: "u-1",
          sub_url: "https://sub",
          tun_mode: true,
          preferred_tag: preferred,
          mode,
          grace_hours: 24,
        },
      },
    ]);
  });

  it("connectSmart without the user's id fails with 用户信息缺失 and calls nothing", async () => {
    store().setSession("a", "r", null);
    await expect(m.wrappers.connectSmart("connect", "auto")).rejects.toThrow("用户信息缺失");
    expect(host.calls.some((c) => c.cmd === "cmd_connect_smart")).toBe(false);
  });

  it("fetchSubscription sends the stored link, or null", async () => {
    host.answers.set("cmd_fetch_subscription", () => "{}");
    await m.wrappers.fetchSubscription("u-1");
    store().setSubscriptionUrl("https://sub");
    await m.wrappers.fetchSubscription("u-1");
    expect(host.callsOf("cmd_fetch_subscription").map((a) => a.subUrl)).toEqual([null, "https://sub"]);
  });

  it("sends nothing for telemetry and measurements without a token", async () => {
    m.wrappers.sendClientEvent("paywall_shown", null, null);
    expect(await m.wrappers.n3Upload()).toBeNull();
    expect(await m.wrappers.telemetryFlush()).toBe(0);
    expect(host.calls.filter((c) => c.cmd !== "cmd_secret_get")).toEqual([]);
  });

  it("sends a client event without waiting and ignores its failure", async () => {
    host.answers.set("cmd_client_event", () => {
      throw "unknown event kind: x";
    });
    store().setSession("a", "r", null);
    expect(m.wrappers.sendClientEvent("paywall_buy", "stage_1", null)).toBeUndefined();
    await settle();
    expect(host.callsOf("cmd_client_event")).toEqual([
      {
        apiBase: "https://api.example.test",
        accessToken: "a",
        kind: "paywall_buy",
        stage: "stage_1",
        connectionSource: null,
      },
    ]);
  });
});
