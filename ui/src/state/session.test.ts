import { afterEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, settle, type FakeHost, type MemoryStorage } from "../test/fakes";

const KEY = "orlanet.auth";

interface Page {
  host: FakeHost;
  storage: MemoryStorage;
  secrets: Map<string, string>;
  session: typeof import("./session");
}

// Loads the store as a new page does, over what local storage and the secrets store already hold.
async function loadPage(stored?: unknown, secrets: Record<string, string> = {}): Promise<Page> {
  const { host, storage } = installPageGlobals();
  if (stored !== undefined) storage.setItem(KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
  const saved = new Map(Object.entries(secrets));
  host.answers.set("cmd_secret_get", (args) => saved.get(args.name as string) ?? null);
  host.answers.set("cmd_secret_set", (args) => {
    if (args.value === "") saved.delete(args.name as string);
    else saved.set(args.name as string, args.value as string);
    return null;
  });
  vi.resetModules();
  const session = await import("./session");
  return { host, storage, secrets: saved, session };
}

function storedRecord(page: Page): { state: Record<string, unknown>; version: number } {
  return JSON.parse(page.storage.getItem(KEY)!);
}

const state = (page: Page) => page.session.useSession.getState();

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removePageGlobals();
});

describe("restoring the stored record", () => {
  it("starts from the defaults on a new installation", async () => {
    const page = await loadPage();
    expect(state(page)).toMatchObject({
      apiBase: "https://api.example.test",
      accessToken: null,
      refreshToken: null,
      user: null,
      selectedTag: "auto",
      tunMode: false,
      tunGrandfathered: false,
      savedEmail: "",
      closeAction: null,
      connectedAt: null,
      globalMode: false,
    });
  });

  it("lays the stored fields over the defaults", async () => {
    const page = await loadPage({
      state: {
        apiBase: "https://api.mine.test",
        selectedTag: "jp-1",
        closeAction: "exit",
        connectedAt: 1700,
        globalMode: true,
      },
      version: 0,
    });
    expect(state(page)).toMatchObject({
      apiBase: "https://api.mine.test",
      selectedTag: "jp-1",
      closeAction: "exit",
      connectedAt: 1700,
      globalMode: true,
      tunGrandfathered: true,
    });
  });

  it.each([
    ["another version", { state: { selectedTag: "jp-1" }, version: 1 }],
    ["a record that does not parse", "{state:"],
    ["a state that is not an object", { state: ["jp-1"], version: 0 }],
    ["a state that is text", { state: "jp-1", version: 0 }],
    ["a state that is null", { state: null, version: 0 }],
    ["an empty state", { state: {}, version: 0 }],
  ])("ignores %s", async (_, stored) => {
    const page = await loadPage(stored);
    expect(state(page).selectedTag).toBe("auto");
    expect(state(page).tunGrandfathered).toBe(false);
  });

  it("keeps a default where the stored value has the wrong type", async () => {
    const page = await loadPage({
      state: { tunMode: "yes", selectedTag: 7, closeAction: "later", user: "x" },
      version: 0,
    });
    expect(state(page)).toMatchObject({ tunMode: false, selectedTag: "auto", closeAction: null, user: null });
  });

  it.each<[string, unknown, unknown]>([
    ["user", { email: "a@b.c" }, { email: "a@b.c" }],
    ["user", ["a@b.c"], null],
    ["subscriptionUrl", "https://s.test/sub", "https://s.test/sub"],
    ["subscriptionUrl", 7, null],
    ["closeAction", "exit", "exit"],
    ["closeAction", "minimize", "minimize"],
    ["closeAction", "", null],
    ["connectedAt", 1700, 1700],
    ["connectedAt", "1700", null],
    ["connectedAt", true, null],
    ["tunModeUserSet", true, true],
    ["tunModeUserSet", "true", false],
  ])("reads the stored %s %j as %j", async (field, value, read) => {
    const page = await loadPage({ state: { [field]: value }, version: 0 });
    expect(state(page)[field as keyof ReturnType<typeof state>]).toEqual(read);
  });

  it("never takes tokens or a password from local storage into the store", async () => {
    const page = await loadPage({ state: { accessToken: "a", refreshToken: "r", savedPassword: "p" }, version: 0 });
    expect(state(page)).not.toHaveProperty("savedPassword");
    // Only the secrets store's tokens count: these old ones move there (tested below).
    expect(state(page).tunGrandfathered).toBe(true);
  });

  it("works in memory when local storage cannot be used", async () => {
    const page = await loadPage();
    page.storage.broken = true;
    state(page).setSelectedTag("jp-1");
    expect(state(page).selectedTag).toBe("jp-1");
  });
});

describe("writing the record", () => {
  it("writes the eleven stored fields as one record after every change, without tokens", async () => {
    const page = await loadPage();
    state(page).setSession("access-1", "refresh-1", { uuid: "u-1" });
    state(page).setSelectedTag("jp-1");
    const record = storedRecord(page);
    expect(record.version).toBe(0);
    expect(Object.keys(record.state)).toEqual([
      "apiBase",
      "user",
      "subscriptionUrl",
      "selectedTag",
      "tunMode",
      "tunModeUserSet",
      "tunGrandfathered",
      "savedEmail",
      "closeAction",
      "connectedAt",
      "globalMode",
    ]);
    expect(record.state).toMatchObject({
      user: { uuid: "u-1" },
      selectedTag: "jp-1",
      subscriptionUrl: null,
      closeAction: null,
    });
    expect(page.storage.getItem(KEY)).not.toContain("access-1");
    expect(page.storage.getItem(KEY)).not.toContain("refresh-1");
  });
});

describe("operations", () => {
  it.each([
    ["https://api.mine.test/", "https://api.mine.test"],
    ["https://api.mine.test//", "https://api.mine.test/"],
    ["https://api.mine.test", "https://api.mine.test"],
  ])("setApiBase(%j) keeps %j", async (base, kept) => {
    const page = await loadPage();
    state(page).setApiBase(base);
    expect(state(page).apiBase).toBe(kept);
  });

  it("setSession saves both tokens in the secrets store and clears the expiry notice", async () => {
    const page = await loadPage();
    state(page).expireSession(3);
    state(page).setSession("a-1", "r-1", null);
    await settle();
    expect(page.secrets).toEqual(
      new Map([
        ["refresh_token", "r-1"],
        ["access_token", "a-1"],
      ]),
    );
    expect(state(page)).toMatchObject({
      accessToken: "a-1",
      refreshToken: "r-1",
      sessionExpired: false,
      sessionEvictedLimit: null,
    });
  });

  it("clear removes the session and the tokens, keeping the preferences", async () => {
    const page = await loadPage();
    const s = state(page);
    s.setSession("a-1", "r-1", { uuid: "u" });
    s.setSubscriptionUrl("https://sub");
    s.setSelectedTag("jp-1");
    s.setSavedEmail("me@example.test");
    s.setCloseAction("minimize");
    s.setTunMode(true);
    s.setGlobalMode(true);
    s.setConnectedAt(42);
    s.setRescueTag("auto");
    state(page).clear();
    await settle();
    expect(page.secrets.size).toBe(0);
    expect(state(page)).toMatchObject({
      accessToken: null,
      refreshToken: null,
      user: null,
      subscriptionUrl: null,
      selectedTag: "auto",
      savedEmail: "me@example.test",
      closeAction: "minimize",
      tunMode: true,
      globalMode: true,
      connectedAt: 42,
      rescueTag: "auto",
    });
  });

  it.each([
    [undefined, null],
    [0, 0],
    [3, 3],
  ])("expireSession(%j) ends the session with the limit %j", async (limit, kept) => {
    const page = await loadPage();
    state(page).setSession("a", "r", null);
    state(page).expireSession(limit);
    expect(state(page)).toMatchObject({
      accessToken: null,
      sessionExpired: true,
      sessionEvictedLimit: kept,
      sessionRemovedHere: false,
    });
    state(page).dismissSessionExpired();
    expect(state(page)).toMatchObject({ sessionExpired: false, sessionEvictedLimit: null });
  });

  it.each<[string, (s: ReturnType<typeof state>) => void]>([
    ["dismissing the notice", (s) => s.dismissSessionExpired()],
    ["clearing the session", (s) => s.clear()],
    ["a new session", (s) => s.setSession("a", "r", null)],
  ])("a removal of this device is forgotten on %s", async (_, act) => {
    const page = await loadPage();
    state(page).expireSession(null, true);
    expect(state(page)).toMatchObject({ sessionExpired: true, sessionRemovedHere: true });
    act(state(page));
    expect(state(page).sessionRemovedHere).toBe(false);
  });

  it("clearSavedCredentials forgets the refresh token and the e-mail but keeps the session for the run", async () => {
    const page = await loadPage();
    state(page).setSession("a", "r", null);
    state(page).setSavedEmail("me@example.test");
    state(page).clearSavedCredentials();
    await settle();
    expect(state(page)).toMatchObject({ accessToken: "a", refreshToken: null, savedEmail: "" });
    expect([...page.secrets.keys()]).toEqual(["access_token"]);
  });

  it.each([
    ["a new installation on windows", undefined, "windows", null, true],
    ["another platform", undefined, "linux", null, false],
    ["a start with a stored state", { state: { savedEmail: "" }, version: 0 }, "windows", null, false],
    ["a user who chose a method", undefined, "windows", false, false],
  ])("applyPlatformTunDefault on %s", async (_, stored, platform, chosen, applied) => {
    const page = await loadPage(stored);
    if (chosen !== null) state(page).setTunMode(chosen);
    expect(state(page).applyPlatformTunDefault(platform)).toBe(applied);
    expect(state(page).tunMode).toBe(applied);
    expect(state(page).tunModeUserSet).toBe(chosen !== null);
    // Once only: a second call changes nothing.
    expect(state(page).applyPlatformTunDefault(platform)).toBe(false);
  });

  it("notifies subscribers with the new and the previous state", async () => {
    const page = await loadPage();
    const seen: Array<[string, string]> = [];
    page.session.sessionStore.subscribe((now, before) => seen.push([before.selectedTag, now.selectedTag]));
    state(page).setSelectedTag("jp-1");
    expect(seen).toEqual([["auto", "jp-1"]]);
  });
});

describe("the account record", () => {
  it("keeps the held record when a refresh brings the same one, and takes one that changed", async () => {
    const page = await loadPage();
    const held = { id: 7, uuid: "u-1", email: "a@orlanet.test", expire_at: "2027-01-01T00:00:00Z" };
    state(page).setUser(held);
    const notices = vi.fn();
    page.session.sessionStore.subscribe(notices);
    const writes = vi.spyOn(page.storage, "setItem");

    state(page).setUser({ ...held });
    expect(state(page).user).toBe(held);
    expect(notices).not.toHaveBeenCalled();
    expect(writes).not.toHaveBeenCalled();

    for (const changed of [
      { ...held, expire_at: "2027-02-01T00:00:00Z" },
      { ...held, plan_name: "Monthly" },
      { id: 7, uuid: "u-1", email: "a@orlanet.test" },
    ]) {
      state(page).setUser(changed);
      expect(state(page).user).toBe(changed);
      expect(storedRecord(page).state.user).toEqual(changed);
    }
    expect(notices).toHaveBeenCalledTimes(3);

    state(page).setUser(null);
    expect(state(page).user).toBeNull();
    state(page).setUser(null);
    expect(notices).toHaveBeenCalledTimes(4);
  });
});

describe("restoreSavedSession", () => {
  it("reads both tokens back from the secrets store before it settles", async () => {
    const page = await loadPage(undefined, { refresh_token: "r-1", access_token: "a-1" });
    await page.session.restoreSavedSession();
    expect(state(page)).toMatchObject({ refreshToken: "r-1", accessToken: "a-1" });
    expect(page.host.callsOf("cmd_secret_get")).toEqual([{ name: "refresh_token" }, { name: "access_token" }]);
    // One read per page: later callers share it.
    await page.session.restoreSavedSession();
    expect(page.host.callsOf("cmd_secret_get")).toHaveLength(2);
  });

  it("moves the tokens of an earlier version's record into the secrets store and off local storage", async () => {
    const page = await loadPage({
      state: { selectedTag: "jp-1", refreshToken: "old-r", accessToken: "old-a", savedPassword: "pw" },
      version: 0,
    });
    await page.session.restoreSavedSession();
    await settle();
    expect(state(page)).toMatchObject({ refreshToken: "old-r", accessToken: "old-a" });
    expect(page.secrets).toEqual(
      new Map([
        ["refresh_token", "old-r"],
        ["access_token", "old-a"],
      ]),
    );
    const record = storedRecord(page);
    expect(record.state.selectedTag).toBe("jp-1");
    for (const legacy of ["refreshToken", "accessToken", "savedPassword"])
      expect(record.state).not.toHaveProperty(legacy);
  });

  it("drops a stored password at once, even when there is no token to move", async () => {
    const page = await loadPage({ state: { selectedTag: "jp-1", savedPassword: "pw" }, version: 0 });
    await page.session.restoreSavedSession();
    expect(storedRecord(page)).toEqual({ state: { selectedTag: "jp-1" }, version: 0 });
    expect(page.host.callsOf("cmd_secret_set")).toEqual([]);
  });

  it.each<[string, unknown]>([
    ["empty", ""],
    ["no text", 5],
  ])("moves no old token that is %s, and reads an empty or odd secret as none", async (_, odd) => {
    const page = await loadPage({ state: { refreshToken: odd, accessToken: "old-a" }, version: 0 });
    page.host.answers.set("cmd_secret_get", () => odd);
    await page.session.restoreSavedSession();
    await settle();
    expect(state(page)).toMatchObject({ refreshToken: null, accessToken: "old-a" });
    expect(page.host.callsOf("cmd_secret_set")).toEqual([{ name: "access_token", value: "old-a" }]);
  });

  it("prefers the secrets store's token over an old one in local storage", async () => {
    const page = await loadPage({ state: { refreshToken: "old-r" }, version: 0 }, { refresh_token: "r-1" });
    await page.session.restoreSavedSession();
    await settle();
    expect(state(page).refreshToken).toBe("r-1");
    expect(page.secrets.get("refresh_token")).toBe("r-1");
    expect(page.host.callsOf("cmd_secret_set")).toEqual([]);
  });

  it("tries a failing read three times, 200 ms apart, logging each failure, then settles without the token", async () => {
    vi.useFakeTimers();
    const page = await loadPage(undefined, { access_token: "a-1" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    page.host.answers.set("cmd_secret_get", (args) => {
      if (args.name === "refresh_token") throw "keyring locked";
      return "a-1";
    });
    let settled = false;
    const restored = page.session.restoreSavedSession().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(399);
    expect(page.host.callsOf("cmd_secret_get")).toHaveLength(2);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await restored;
    expect(page.host.callsOf("cmd_secret_get").map((a) => a.name)).toEqual([
      "refresh_token",
      "refresh_token",
      "refresh_token",
      "access_token",
    ]);
    expect(warn).toHaveBeenCalledTimes(3);
    expect(warn).toHaveBeenCalledWith("[secrets] 读 refresh token 失败:", "keyring locked");
    expect(state(page)).toMatchObject({ refreshToken: null, accessToken: "a-1" });
  });

  it("answers on the first successful read after a failure", async () => {
    vi.useFakeTimers();
    const page = await loadPage();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let failures = 1;
    page.host.answers.set("cmd_secret_get", () => {
      if (failures-- > 0) throw "busy";
      return "t";
    });
    const restored = page.session.restoreSavedSession();
    await vi.advanceTimersByTimeAsync(200);
    await restored;
    expect(page.host.callsOf("cmd_secret_get")).toHaveLength(3);
    expect(state(page)).toMatchObject({ refreshToken: "t", accessToken: "t" });
  });

  it("logs a failed save and keeps the token for the run", async () => {
    const page = await loadPage();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    page.host.answers.set("cmd_secret_set", () => {
      throw "no data dir";
    });
    state(page).setSession("a", "r", null);
    await settle();
    expect(warn).toHaveBeenCalledWith("[secrets] 存 refresh token 失败:", "no data dir");
    expect(warn).toHaveBeenCalledWith("[secrets] 存 access token 失败:", "no data dir");
    expect(state(page).refreshToken).toBe("r");
    warn.mockClear();
    state(page).clear();
    await settle();
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "[secrets] 存 refresh token 失败:",
      "[secrets] 存 access token 失败:",
    ]);
    warn.mockClear();
    state(page).clearSavedCredentials();
    await settle();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["[secrets] 存 refresh token 失败:"]);
  });
});
