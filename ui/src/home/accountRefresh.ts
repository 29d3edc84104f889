// The home page's account work: the user record refreshed at mount, on window focus and every 30 s (with a
// telemetry flush after each success), the sign-in renewed every 20 minutes, and the path measurements
// uploaded 90 s after mount and then on the client configuration's period. The back end keeps no timer, so
// these are the page's, from `start` to `stop`.
import { isUnreachableError } from "../bridge/errors";
import type { RenewalOutcome } from "../bridge/renewal";
import type { UserRecord } from "../bridge/records";
import { sessionStore } from "../state/session";
import { ViewStore } from "../state/viewStore";
import type { Timers } from "../state/timers";
import { isExpired } from "./connection";

export const USER_REFRESH_MS = 30_000;
export const RENEWAL_MS = 20 * 60_000;
export const FIRST_UPLOAD_MS = 90_000;

export interface AccountView {
  /** A refresh the user sees runs (the one at mount and those of the refresh buttons). */
  refreshing: boolean;
  /** The last refresh failed: the record on screen may be stale. */
  userRefreshFailed: boolean;
}

export interface AccountRefreshDeps {
  timers: Timers;
  fetchUser(): Promise<UserRecord>;
  refreshAccessToken(): Promise<RenewalOutcome>;
  expireSessionNow(): void;
  telemetryFlush(): Promise<unknown>;
  n3Upload(): Promise<unknown>;
  n3UploadEnabled(): boolean;
  n3UploadIntervalMinutes(): number;
  fetchPlans(): Promise<unknown>;
  // Subscribes to the window's focus; answers the function that ends it.
  onWindowFocus(listener: () => void): () => void;
  // The record says the account can connect (active, verified, not expired).
  onAccountUsable(): void;
  maybeShowAutoPaywall(): void;
}

export class AccountRefresh {
  readonly view = new ViewStore<AccountView>({ refreshing: false, userRefreshFailed: false });
  private timers: unknown[] = [];
  private intervals: unknown[] = [];
  private stopFocus: (() => void) | null = null;
  private running = false;

  constructor(private readonly deps: AccountRefreshDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    const { timers: t } = this.deps;
    this.deps.fetchPlans().catch(() => {});
    void this.refreshUser().then(() => this.deps.maybeShowAutoPaywall());
    this.stopFocus = this.deps.onWindowFocus(() => {
      void this.refreshUser({ silent: true }).then(() => this.deps.maybeShowAutoPaywall());
    });
    this.intervals.push(
      t.setInterval(() => void this.refreshUser({ silent: true }), USER_REFRESH_MS),
      t.setInterval(() => void this.deps.refreshAccessToken(), RENEWAL_MS),
      t.setInterval(() => this.upload(), this.deps.n3UploadIntervalMinutes() * 60_000),
    );
    this.timers.push(t.setTimeout(() => this.upload(), FIRST_UPLOAD_MS));
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    for (const timer of this.timers) this.deps.timers.clearTimeout(timer);
    for (const timer of this.intervals) this.deps.timers.clearInterval(timer);
    this.timers = [];
    this.intervals = [];
    this.stopFocus?.();
    this.stopFocus = null;
  }

  private upload(): void {
    if (this.deps.n3UploadEnabled()) this.deps.n3Upload().catch(() => {});
  }

  // The user record, with one renewal when the fetch failed for another reason than the control plane being
  // out of reach. Never throws.
  async refreshUser(options: { silent?: boolean } = {}): Promise<void> {
    if (!options.silent) this.view.set({ refreshing: true });
    try {
      const user = await this.fetchWithRenewal();
      if (user === null) return;
      sessionStore.get().setUser(user);
      this.view.set({ userRefreshFailed: false });
      if (user.status === "active" && user.email_verified === true && !isExpired(user, this.deps.timers.now())) {
        this.deps.onAccountUsable();
      }
      this.deps.telemetryFlush().catch(() => {});
    } finally {
      if (!options.silent) this.view.set({ refreshing: false });
    }
  }

  // The fresh record; null when the refresh failed (marked) or the session ended (not marked).
  private async fetchWithRenewal(): Promise<UserRecord | null> {
    const failed = () => {
      this.view.set({ userRefreshFailed: true });
      return null;
    };
    try {
      return await this.deps.fetchUser();
    } catch (e) {
      if (isUnreachableError(e)) return failed();
    }
    const outcome = await this.deps.refreshAccessToken();
    if (outcome === "auth_failed") {
      this.deps.expireSessionNow();
      return null;
    }
    if (outcome === "network") return failed();
    try {
      return await this.deps.fetchUser();
    } catch {
      return failed();
    }
  }
}
