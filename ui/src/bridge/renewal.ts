// The session operations of the command layer: the renewal of the access token, one at a time, and the end
// of a session the service refused.
import { restoreSavedSession, sessionStore } from "../state/session";
import type { LoginResp, RefreshResp } from "./records";
import { evictedDeviceLimit, isAuthFailure } from "./errors";
import { callCommand } from "./ipc";

export type RenewalOutcome = "ok" | "auth_failed" | "network";

let renewal: Promise<RenewalOutcome> | null = null;

// Ends an expired session: the coming core stop is not a drop, the core is stopped without waiting, and the
// store keeps the notice for the sign-in page. Nothing happens when no token is held.
export function expireSessionNow(limit: number | null = null, removedHere = false): void {
  const s = sessionStore.get();
  if (!s.accessToken && !s.refreshToken) return;
  s.setUserInitiatedDisconnect(true);
  callCommand("cmd_disconnect").catch(() => {});
  s.setConnectedAt(null);
  s.setRescueTag(null);
  s.expireSession(limit, removedHere);
}

// This device removed itself from the account's devices: the session ends as after an expiry, and the
// sign-in page says why.
export function endSessionRemovedHere(): void {
  expireSessionNow(null, true);
}

export function applySubscriptionLink(answer: Pick<LoginResp, "subscription_url"> | null | undefined): void {
  const link = answer?.subscription_url;
  const trimmed = typeof link === "string" ? link.trim() : "";
  sessionStore.get().setSubscriptionUrl(trimmed === "" ? null : trimmed);
}

async function renew(): Promise<RenewalOutcome> {
  await restoreSavedSession();
  const { apiBase, refreshToken } = sessionStore.get();
  if (!refreshToken) return "auth_failed";
  try {
    const answer = await callCommand<RefreshResp>("cmd_refresh", { apiBase, refreshToken });
    const now = sessionStore.get();
    // A sign-in or sign-out during the call wins over its late answer.
    if (now.refreshToken !== refreshToken) return now.accessToken ? "ok" : "auth_failed";
    now.setSession(answer.access_token, answer.refresh_token, now.user);
    return "ok";
  } catch (e) {
    if (!isAuthFailure(e)) return "network";
    if (sessionStore.get().refreshToken === refreshToken) expireSessionNow(evictedDeviceLimit(e));
    return "auth_failed";
  }
}

// Renews the access token; callers at the same time share one renewal and its outcome. Never fails.
export function refreshAccessToken(): Promise<RenewalOutcome> {
  renewal ??= renew().finally(() => {
    renewal = null;
  });
  return renewal;
}
