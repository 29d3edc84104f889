// The interface's one application-wide state store: the sign-in session, the notices of an ended session and
// the user's connection preferences. Non-secret fields are written to local storage ("orlanet.auth") as one
// whole record after every change and restored when the script loads; the two tokens live only in the back
// end's encrypted secrets store and are read back by `restoreSavedSession` before the first render.
import { create } from "zustand";
import { createJSONStorage, persist, type StateStorage } from "zustand/middleware";
import { secretGet, secretSet } from "../bridge/appCommands";
import type { UserRecord } from "../bridge/records";
import { setting } from "../settings";

export type CloseAction = "exit" | "minimize";

export interface SessionFields {
  apiBase: string;
  accessToken: string | null;
  refreshToken: string | null;
  user: UserRecord | null;
  sessionExpired: boolean;
  /** The plan's device count when the device limit signed this device out, 0 without one; else null. */
  sessionEvictedLimit: number | null;
  /** The session ended because this device removed itself from the account's devices. */
  sessionRemovedHere: boolean;
  subscriptionUrl: string | null;
  selectedTag: string;
  tunMode: boolean;
  tunModeUserSet: boolean;
  tunGrandfathered: boolean;
  savedEmail: string;
  /** null: ask. */
  closeAction: CloseAction | null;
  /** Milliseconds since 1970. */
  connectedAt: number | null;
  globalMode: boolean;
  userInitiatedDisconnect: boolean;
  rescueTag: string | null;
}

export interface SessionOperations {
  setApiBase(base: string): void;
  setSession(access: string, refresh: string, user: UserRecord | null): void;
  setUser(user: UserRecord | null): void;
  clear(): void;
  expireSession(limit?: number | null, removedHere?: boolean): void;
  dismissSessionExpired(): void;
  setSubscriptionUrl(url: string | null): void;
  setSelectedTag(tag: string): void;
  setTunMode(on: boolean): void;
  applyPlatformTunDefault(platform: string): boolean;
  setSavedEmail(email: string): void;
  clearSavedEmail(): void;
  clearSavedCredentials(): void;
  setCloseAction(action: CloseAction | null): void;
  setConnectedAt(ms: number | null): void;
  setGlobalMode(on: boolean): void;
  setUserInitiatedDisconnect(on: boolean): void;
  setRescueTag(tag: string | null): void;
}

export type SessionState = SessionFields & SessionOperations;

export const SESSION_KEY = "orlanet.auth";
export const REFRESH_TOKEN_SECRET = "refresh_token";
export const ACCESS_TOKEN_SECRET = "access_token";

// Earlier versions kept these in local storage; they never enter the store from there.
const LEGACY_FIELDS = ["savedPassword", "refreshToken", "accessToken"] as const;

type StoredField =
  | "apiBase"
  | "user"
  | "subscriptionUrl"
  | "selectedTag"
  | "tunMode"
  | "tunModeUserSet"
  | "tunGrandfathered"
  | "savedEmail"
  | "closeAction"
  | "connectedAt"
  | "globalMode";

type Stored = Pick<SessionFields, StoredField>;

const isText = (v: unknown) => typeof v === "string";
// Stryker disable next-line ConditionalExpression: refusing a stored null keeps the default null
const isTextOrNone = (v: unknown) => v === null || typeof v === "string";
const isFlag = (v: unknown) => typeof v === "boolean";

// The stored fields, in the store's order, each with the values it accepts from a stored record (a value of
// another type would break every page that reads it, so the default stays instead).
const STORED: Record<StoredField, (v: unknown) => boolean> = {
  apiBase: isText,
  // Stryker disable next-line ConditionalExpression: null is an object here too
  user: (v) => v === null || (typeof v === "object" && !Array.isArray(v)),
  subscriptionUrl: isTextOrNone,
  selectedTag: isText,
  tunMode: isFlag,
  tunModeUserSet: isFlag,
  tunGrandfathered: isFlag,
  savedEmail: isText,
  // Stryker disable next-line ConditionalExpression: refusing a stored null keeps the default null
  closeAction: (v) => v === null || v === "exit" || v === "minimize",
  // Stryker disable next-line ConditionalExpression,LogicalOperator: JSON holds no NaN or infinity, and a refused null keeps the default null
  connectedAt: (v) => v === null || (typeof v === "number" && Number.isFinite(v)),
  globalMode: isFlag,
};

function defaults(): SessionFields {
  return {
    apiBase: withoutTrailingSlash(setting("ORLA_API_BASE")),
    accessToken: null,
    refreshToken: null,
    user: null,
    sessionExpired: false,
    sessionEvictedLimit: null,
    sessionRemovedHere: false,
    subscriptionUrl: null,
    selectedTag: "auto",
    tunMode: false,
    tunModeUserSet: false,
    tunGrandfathered: false,
    savedEmail: "",
    closeAction: null,
    connectedAt: null,
    globalMode: false,
    userInitiatedDisconnect: false,
    rescueTag: null,
  };
}

function withoutTrailingSlash(base: string): string {
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  // Stryker disable next-line ConditionalExpression,LogicalOperator: a text or null then throws where it is read, and the store and the token move give up the same way
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Local storage that may be missing or throw: the store then works in memory for this run.
const localStorageOrNothing: StateStorage = {
  // Stryker disable BlockStatement: a failed read gives no record, and the store reads undefined the same way
  getItem(name) {
    try {
      return localStorage.getItem(name);
    } catch {
      return null;
    }
  },
  // Stryker restore BlockStatement
  setItem(name, value) {
    try {
      localStorage.setItem(name, value);
    } catch {
      // nothing survives a restart
    }
  },
  // Stryker disable BlockStatement: the store never removes its record (the interface asks for the method)
  removeItem(name) {
    try {
      localStorage.removeItem(name);
    } catch {
      // as above
    }
  },
  // Stryker restore BlockStatement
};

// Saves a token in the secrets store without waiting; an absent token removes the name.
function saveSecret(name: string, token: string | null, what: string): void {
  secretSet(name, token ?? "").catch((e) => console.warn(`[secrets] 存 ${what} 失败:`, e));
}

// Two account records with the same content (as the service sent them: the same keys in the same order).
function sameRecord(held: UserRecord | null, next: UserRecord | null): boolean {
  if (held === next) return true;
  return held !== null && next !== null && JSON.stringify(held) === JSON.stringify(next);
}

export const useSession = create<SessionState>()(
  persist(
    (set, get) => ({
      ...defaults(),
      setApiBase: (base) => set({ apiBase: withoutTrailingSlash(base) }),
      setSession: (access, refresh, user) => {
        saveSecret(REFRESH_TOKEN_SECRET, refresh, "refresh token");
        saveSecret(ACCESS_TOKEN_SECRET, access, "access token");
        set({
          accessToken: access,
          refreshToken: refresh,
          user,
          sessionExpired: false,
          sessionEvictedLimit: null,
          sessionRemovedHere: false,
        });
      },
      // The account refresh fetches the record every 30 s, nearly always unchanged: a record equal to the one
      // held keeps the held one, so nothing that reads it renders again and the stored record is not rewritten.
      setUser: (user) => {
        if (sameRecord(get().user, user)) return;
        set({ user });
      },
      clear: () => {
        saveSecret(REFRESH_TOKEN_SECRET, null, "refresh token");
        saveSecret(ACCESS_TOKEN_SECRET, null, "access token");
        set({
          accessToken: null,
          refreshToken: null,
          user: null,
          subscriptionUrl: null,
          selectedTag: "auto",
          sessionExpired: false,
          sessionEvictedLimit: null,
          sessionRemovedHere: false,
        });
      },
      expireSession: (limit = null, removedHere = false) => {
        get().clear();
        set({ sessionExpired: true, sessionEvictedLimit: limit, sessionRemovedHere: removedHere });
      },
      dismissSessionExpired: () => set({ sessionExpired: false, sessionEvictedLimit: null, sessionRemovedHere: false }),
      setSubscriptionUrl: (url) => set({ subscriptionUrl: url }),
      setSelectedTag: (tag) => set({ selectedTag: tag }),
      setTunMode: (on) => set({ tunMode: on, tunModeUserSet: true }),
      applyPlatformTunDefault: (platform) => {
        const s = get();
        if (s.tunGrandfathered || s.tunModeUserSet || platform !== "windows" || s.tunMode) return false;
        set({ tunMode: true });
        return true;
      },
      setSavedEmail: (email) => set({ savedEmail: email }),
      clearSavedEmail: () => set({ savedEmail: "" }),
      clearSavedCredentials: () => {
        saveSecret(REFRESH_TOKEN_SECRET, null, "refresh token");
        set({ savedEmail: "", refreshToken: null });
      },
      setCloseAction: (action) => set({ closeAction: action }),
      setConnectedAt: (ms) => set({ connectedAt: ms }),
      setGlobalMode: (on) => set({ globalMode: on }),
      setUserInitiatedDisconnect: (on) => set({ userInitiatedDisconnect: on }),
      setRescueTag: (tag) => set({ rescueTag: tag }),
    }),
    {
      name: SESSION_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorageOrNothing),
      // A record of any other version is not read: the store starts from its defaults.
      migrate: () => undefined,
      partialize: (s): Stored => {
        const stored = {} as Record<string, unknown>;
        for (const key of Object.keys(STORED)) stored[key] = s[key as StoredField];
        return stored as unknown as Stored;
      },
      // Lays the stored fields over the defaults; a stored state with at least one field (also one of an
      // earlier run) keeps the platform's TUN default away: only a new installation gets it.
      merge: (persisted, current) => {
        if (!isRecord(persisted)) return current;
        const restored: Partial<SessionFields> = {};
        for (const [key, accepts] of Object.entries(STORED)) {
          if (key in persisted && accepts(persisted[key])) {
            (restored as Record<string, unknown>)[key] = persisted[key];
          }
        }
        return { ...current, ...restored, tunGrandfathered: Object.keys(persisted).length > 0 };
      },
    },
  ),
);

export const sessionStore = {
  get: (): SessionState => useSession.getState(),
  subscribe: (listener: (state: SessionState, previous: SessionState) => void) => useSession.subscribe(listener),
};

// --- Reading the tokens back --------------------------------------------------------------------------------

const SECRET_READ_ATTEMPTS = 3;
const SECRET_READ_RETRY_MS = 200;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Tokens that a record of an earlier version held; each field is removed from the stored record at once.
function takeLegacyTokens(): { refreshToken: string | null; accessToken: string | null } {
  const legacy = { refreshToken: null as string | null, accessToken: null as string | null };
  try {
    const text = localStorage.getItem(SESSION_KEY);
    // Stryker disable next-line ConditionalExpression: JSON.parse(null) gives null, refused below
    if (text === null) return legacy;
    const record: unknown = JSON.parse(text);
    // Stryker disable next-line ConditionalExpression,LogicalOperator: reading into a non-record throws, and the catch gives the same
    if (!isRecord(record) || !isRecord(record.state)) return legacy;
    const state = record.state;
    for (const key of ["refreshToken", "accessToken"] as const) {
      const value = state[key];
      if (typeof value === "string" && value !== "") legacy[key] = value;
    }
    // Stryker disable next-line ConditionalExpression: writing back an unchanged record changes nothing
    if (LEGACY_FIELDS.some((key) => key in state)) {
      for (const key of LEGACY_FIELDS) delete state[key];
      localStorage.setItem(SESSION_KEY, JSON.stringify(record));
    }
  } catch {
    // an unusable record gives nothing to move
  }
  return legacy;
}

async function readSecret(name: string, what: string): Promise<string | null> {
  for (let attempt = 1; attempt <= SECRET_READ_ATTEMPTS; attempt++) {
    try {
      const value = await secretGet(name);
      return typeof value === "string" && value !== "" ? value : null;
    } catch (e) {
      console.warn(`[secrets] 读 ${what} 失败:`, e);
      if (attempt < SECRET_READ_ATTEMPTS) await sleep(SECRET_READ_RETRY_MS);
    }
  }
  return null;
}

async function restoreTokens(): Promise<void> {
  const legacy = takeLegacyTokens();
  const tokens = [
    [REFRESH_TOKEN_SECRET, "refresh token", "refreshToken"],
    [ACCESS_TOKEN_SECRET, "access token", "accessToken"],
  ] as const;
  for (const [name, what, field] of tokens) {
    const saved = await readSecret(name, what);
    const token = saved ?? legacy[field];
    if (token === null) continue;
    useSession.setState({ [field]: token });
    if (saved === null) saveSecret(name, token, what);
  }
}

let restoring: Promise<void> | null = null;

// Reads the saved tokens back into the store, once per page; every caller gets the same promise, which
// settles when both reads are over and never fails.
export function restoreSavedSession(): Promise<void> {
  // Stryker disable next-line ArrowFunction,StringLiteral: restoreTokens catches its own failures; this is a guard
  restoring ??= restoreTokens().catch((e) => console.warn("[secrets] restore failed:", e));
  return restoring;
}
