// The interface's copy of the client configuration: one JSON object of tuning keys from the control plane.
// It starts empty and is filled from the back end's copy at start, from every sign-in answer and from a
// throttled refresh; each key the interface uses has one reader with a built-in default, so every page
// works before any configuration has arrived and with configurations that lack a key.
import { cachedClientConfig, fetchClientConfig } from "../bridge/appCommands";
import type { ClientConfig } from "../bridge/records";
import { setting } from "../settings";
import { sessionStore } from "./session";

export type ConfigTextKey =
  | "site_base"
  | "download_base"
  | "support_email"
  | "telegram_url"
  | "ai_group_tag"
  | "stable_group_tag"
  | "game_group_tag";

export interface LatencyTiers {
  fast: number;
  smooth: number;
  ok: number;
}

export type LatencyDisplayMode = "tier" | "neutral" | "hidden";

const BUILT_IN_TIERS: Record<string, [number, number, number]> = {
  anytls: [250, 550, 800],
  hysteria2: [100, 200, 250],
  vless: [100, 200, 250],
  tcp_connect: [100, 200, 250],
  default: [250, 550, 800],
};

const BUILT_IN_DISPLAY_MODES: Record<string, LatencyDisplayMode> = { cf_backup: "neutral" };

function builtInText(key: ConfigTextKey): string {
  switch (key) {
    case "site_base":
    case "download_base":
      return setting("ORLA_SITE_BASE");
    case "support_email":
      return setting("ORLA_SUPPORT_EMAIL");
    case "telegram_url":
      return setting("ORLA_TELEGRAM_URL");
    case "ai_group_tag":
      return "🤖 AI 专线";
    case "stable_group_tag":
      return "🛡 稳定优先";
    case "game_group_tag":
      return "⚡ 影音游戏";
  }
}

// Keys whose values the interface opens or hands to the updater: only an https address with a host is used.
const ADDRESS_KEYS: ReadonlySet<ConfigTextKey> = new Set(["site_base", "download_base", "telegram_url"]);

export function isHttpsAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === "https:" && url.hostname !== "";
  } catch {
    return false;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// --- The cache --------------------------------------------------------------------------------------------

let cache: ClientConfig = {};
let lastSuccess = 0;
let lastAttempt = 0;
let inFlight: Promise<void> | null = null;
const listeners = new Set<() => void>();

// Replaces the top-level keys the object holds (nested objects whole) and keeps the others; anything but
// an object is ignored.
export function mergeClientConfig(value: unknown): void {
  if (!isObject(value)) return;
  cache = { ...cache, ...value };
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (e) {
      console.warn("client configuration listener failed:", e);
    }
  }
}

export function onClientConfigChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// --- Readers ----------------------------------------------------------------------------------------------

export function configText(key: ConfigTextKey): string {
  const value = cache[key];
  if (typeof value !== "string" || value === "") return builtInText(key);
  if (ADDRESS_KEYS.has(key) && !isHttpsAddress(value)) return builtInText(key);
  return value;
}

function positiveNumber(value: unknown, fallback: number): number {
  return typeof value === "number" && value > 0 ? value : fallback;
}

function n3(): Record<string, unknown> {
  return isObject(cache.n3) ? cache.n3 : {};
}

export function n3UploadEnabled(): boolean {
  const upload = n3().upload;
  return isObject(upload) && upload.desktop === true;
}

export function n3UploadIntervalMinutes(): number {
  return positiveNumber(n3().upload_interval_minutes, 30);
}

export function lkgcGraceHours(): number {
  return positiveNumber(cache.lkgc_grace_hours, 72);
}

export function configRefreshMinutes(): number {
  return positiveNumber(cache.config_refresh_minutes, 360);
}

function validTiers(candidate: unknown): candidate is [number, number, number] {
  if (!Array.isArray(candidate) || candidate.length !== 3) return false;
  if (!candidate.every((n) => typeof n === "number")) return false;
  const [a, b, c] = candidate as number[];
  return 0 < a && a < b && b < c;
}

export function latencyTiers(kind?: string | null): LatencyTiers {
  const k = (kind ?? "").toLowerCase();
  const cached = isObject(cache.latency_tiers) ? cache.latency_tiers : {};
  const candidates: unknown[] = [cached[k], cached.default, BUILT_IN_TIERS[k]];
  const [fast, smooth, ok] = (candidates.find(validTiers) as [number, number, number]) ?? BUILT_IN_TIERS.default;
  return { fast, smooth, ok };
}

export function latencyDisplayMode(role?: string | null): LatencyDisplayMode {
  if (!role) return "tier";
  const cached = cache.latency_display_modes;
  const value = isObject(cached) && role in cached ? cached[role] : BUILT_IN_DISPLAY_MODES[role];
  return value === "neutral" || value === "hidden" ? value : "tier";
}

function withoutTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, "");
}

export function updateMirrorBases(): string[] {
  const bases: string[] = [];
  for (const raw of [configText("download_base"), configText("site_base"), setting("ORLA_UI_MIRROR_BASE")]) {
    const base = withoutTrailingSlashes(raw.trim());
    if (base.startsWith("https://") && !bases.includes(base)) bases.push(base);
  }
  return bases;
}

export function latestVersionFor(platform: string): { version: string; url: string } | null {
  const versions = cache.latest_versions;
  const entry = isObject(versions) ? versions[platform] : undefined;
  if (!isObject(entry)) return null;
  const version = (typeof entry.version === "string" ? entry.version.trim() : "").replace(/^[vV]/, "");
  const url = typeof entry.url === "string" ? entry.url.trim() : "";
  if (version === "" || !url.startsWith("https://")) return null;
  return { version, url };
}

function versionParts(text: string): number[] {
  const parts = text.replace(/^[vV]/, "").split(/[.+-]/).slice(0, 3);
  const numbers = parts.map((part) => Number(/^\d*/.exec(part)![0] || "0"));
  while (numbers.length < 3) numbers.push(0);
  return numbers;
}

// Whether version a is newer than b, by their first three numeric parts.
export function isNewerVersion(a: string, b: string): boolean {
  const pa = versionParts(a);
  const pb = versionParts(b);
  for (let i = 0; i < 3; i++) {
    if (pa[i] !== pb[i]) return pa[i] > pb[i];
  }
  return false;
}

// --- Loading and refreshing -------------------------------------------------------------------------------

const MINUTE_MS = 60_000;
const RETRY_AFTER_ATTEMPT_MS = 5 * MINUTE_MS;

// One refresh at a time; unless forced, at most one request per configured period after a success and per
// 5 minutes after any attempt. Never fails.
export function refreshClientConfig(apiBase: string, force = false): Promise<void> {
  const now = Date.now();
  if (
    !force &&
    (now - lastSuccess < configRefreshMinutes() * MINUTE_MS || now - lastAttempt < RETRY_AFTER_ATTEMPT_MS)
  ) {
    return Promise.resolve();
  }
  if (inFlight) return inFlight;
  lastAttempt = now;
  const accessToken = sessionStore.get().accessToken || null;
  inFlight = fetchClientConfig(apiBase, accessToken)
    .then(
      (answer) => {
        if (answer !== null && answer !== undefined) {
          mergeClientConfig(answer);
          lastSuccess = Date.now();
        }
      },
      () => {},
    )
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

// The start-up load: the back end's cached copy, then a forced refresh.
export async function loadClientConfig(apiBase: string): Promise<void> {
  try {
    mergeClientConfig(await cachedClientConfig());
  } catch {
    // the cache keeps what it has
  }
  await refreshClientConfig(apiBase, true);
}
