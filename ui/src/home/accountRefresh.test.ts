import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RenewalOutcome } from "../bridge/renewal";
import type { UserRecord } from "../bridge/records";
import { installPageGlobals, removePageGlobals } from "../test/fakes";

let session: typeof import("../state/session");
let refresh: typeof import("./accountRefresh");
let timers: typeof import("../state/timers");
const store = () => session.useSession.getState();

const START = Date.parse("2026-03-01T08:00:00Z");
const USABLE: UserRecord = { uuid: "u-1", status: "active", email_verified: true, expire_at: "2026-12-01T00:00:00Z" };
const UNREACHABLE = { message: "无法连接登录服务器（orlanet.test）", code: null, status: null, device_limit: null };

function surroundings() {
  const focus = new Set<() => void>();
  const deps = {
    fetchUser: vi.fn(async (): Promise<UserRecord> => USABLE),
    refreshAccessToken: vi.fn(async (): Promise<RenewalOutcome> => "ok"),
    expireSessionNow: vi.fn(),
    telemetryFlush: vi.fn(async () => 0),
    n3Upload: vi.fn(async () => null),
    n3UploadEnabled: vi.fn(() => true),
    n3UploadIntervalMinutes: vi.fn(() => 30),
    fetchPlans: vi.fn(async () => []),
    onWindowFocus: vi.fn((listener: () => void) => {
      focus.add(listener);
      return () => focus.delete(listener);
    }),
    onAccountUsable: vi.fn(),
    maybeShowAutoPaywall: vi.fn(),
  };
  return { deps, focus };
}

async function mount(setup: (s: ReturnType<typeof surroundings>) => void = () => {}) {
  const s = surroundings();
  setup(s);
  const r = new refresh.AccountRefresh({ ...s.deps, timers: timers.pageTimers });
  r.start();
  await vi.advanceTimersByTimeAsync(0);
  return { ...s, r, view: () => r.view.get() };
}

beforeEach(async () => {
  vi.useFakeTimers({ now: START });
  const { host } = installPageGlobals();
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  vi.resetModules();
  session = await import("../state/session");
  refresh = await import("./accountRefresh");
  timers = await import("../state/timers");
  store().setSession("a", "r", null);
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("at mount", () => {
  it("fetches the plans and the user, then offers the automatic paywall, and flushes telemetry", async () => {
    const p = await mount();
    expect(p.deps.fetchPlans).toHaveBeenCalledTimes(1);
    expect(store().user).toEqual(USABLE);
    expect(p.deps.maybeShowAutoPaywall).toHaveBeenCalledTimes(1);
    expect(p.deps.telemetryFlush).toHaveBeenCalledTimes(1);
    expect(p.deps.onAccountUsable).toHaveBeenCalledTimes(1);
    expect(p.view()).toEqual({ refreshing: false, userRefreshFailed: false });
  });

  it("offers the paywall also after a failed refresh, and ignores a failed plan fetch", async () => {
    const p = await mount((s) => {
      s.deps.fetchUser.mockRejectedValue(UNREACHABLE);
      s.deps.fetchPlans.mockRejectedValue("down");
    });
    expect(p.deps.maybeShowAutoPaywall).toHaveBeenCalledTimes(1);
    expect(p.view().userRefreshFailed).toBe(true);
  });
});

describe("refreshUser", () => {
  it("keeps the last record with the stale note and renews nothing while the control plane is out of reach", async () => {
    store().setUser({ uuid: "kept" });
    const p = await mount((s) => s.deps.fetchUser.mockRejectedValue(UNREACHABLE));
    expect(p.view().userRefreshFailed).toBe(true);
    expect(store().user).toEqual({ uuid: "kept" });
    expect(p.deps.refreshAccessToken).not.toHaveBeenCalled();
  });

  it("renews once after an expired token and fetches again, without a note", async () => {
    const p = await mount((s) =>
      s.deps.fetchUser.mockRejectedValueOnce({ message: "expired", code: null, status: 401 }),
    );
    expect(p.deps.refreshAccessToken).toHaveBeenCalledTimes(1);
    expect(p.deps.fetchUser).toHaveBeenCalledTimes(2);
    expect(p.view().userRefreshFailed).toBe(false);
    expect(store().user).toEqual(USABLE);
  });

  it.each([
    ["auth_failed", false, 1],
    ["network", true, 0],
  ] as const)(
    "on a renewal answering %s marks a failure: %s (session ended %i times)",
    async (outcome, failed, ended) => {
      const p = await mount((s) => {
        s.deps.fetchUser.mockRejectedValue({ message: "expired", code: null, status: 401 });
        s.deps.refreshAccessToken.mockResolvedValue(outcome);
      });
      expect(p.view().userRefreshFailed).toBe(failed);
      expect(p.deps.expireSessionNow).toHaveBeenCalledTimes(ended);
      expect(p.deps.fetchUser).toHaveBeenCalledTimes(1); // no second fetch without a new token
      expect(p.deps.telemetryFlush).not.toHaveBeenCalled();
    },
  );

  it.each([
    [{ ...USABLE, status: "disabled" }],
    [{ ...USABLE, email_verified: false }],
    [{ ...USABLE, expire_at: "2026-02-01T00:00:00Z" }],
  ])("leaves the error box for an account that cannot connect: %j", async (user) => {
    const p = await mount((s) => s.deps.fetchUser.mockResolvedValue(user));
    expect(p.deps.onAccountUsable).not.toHaveBeenCalled();
  });

  it("shows refreshing only for a refresh that is not silent", async () => {
    const p = await mount();
    const seen: boolean[] = [];
    p.r.view.subscribe(() => seen.push(p.view().refreshing));
    await p.r.refreshUser({ silent: true });
    expect(seen).toEqual([]);
    await p.r.refreshUser();
    expect(seen).toEqual([true, false]);
  });
});

describe("the periodic tasks", () => {
  it("refresh quietly: no spinner for the 30 s or focus refreshes, and one start only", async () => {
    const p = await mount();
    p.r.start();
    const seen: boolean[] = [];
    p.r.view.subscribe(() => seen.push(p.view().refreshing));
    await vi.advanceTimersByTimeAsync(30_000);
    for (const listener of p.focus) listener();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchUser).toHaveBeenCalledTimes(3);
    expect(seen).not.toContain(true);
  });

  it("refresh the user every 30 s and on focus, renew every 20 minutes", async () => {
    const p = await mount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(p.deps.fetchUser).toHaveBeenCalledTimes(3);
    expect(p.deps.maybeShowAutoPaywall).toHaveBeenCalledTimes(1); // not after the 30 s refresh
    for (const listener of p.focus) listener();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.deps.fetchUser).toHaveBeenCalledTimes(4);
    expect(p.deps.maybeShowAutoPaywall).toHaveBeenCalledTimes(2);
    expect(p.deps.refreshAccessToken).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20 * 60_000 - 60_000);
    expect(p.deps.refreshAccessToken).toHaveBeenCalledTimes(1);
  });

  it.each([
    [5, [90_000, 300_000, 600_000, 900_000]],
    [30, [90_000, 1_800_000]],
  ])("upload measurements at 90 s and every %i minutes after mount", async (minutes, at) => {
    const p = await mount((s) => s.deps.n3UploadIntervalMinutes.mockReturnValue(minutes));
    const times: number[] = [];
    p.deps.n3Upload.mockImplementation(async () => {
      times.push(Date.now() - START);
      return null;
    });
    await vi.advanceTimersByTimeAsync(at.at(-1)!);
    expect(times).toEqual(at);
  });

  it("upload nothing while the configuration does not enable it, though the timer runs", async () => {
    const p = await mount((s) => s.deps.n3UploadEnabled.mockReturnValue(false));
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(p.deps.n3UploadEnabled).toHaveBeenCalled();
    expect(p.deps.n3Upload).not.toHaveBeenCalled();
  });

  it("end with the page", async () => {
    const p = await mount();
    p.r.stop();
    expect(p.focus.size).toBe(0);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(p.deps.fetchUser).toHaveBeenCalledTimes(1);
    expect(p.deps.n3Upload).not.toHaveBeenCalled();
  });
});
