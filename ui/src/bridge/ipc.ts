// The page's half of the command bridge. The desktop shell injects `window.__orla_ipc` into the top frame of
// its own page (never into frames); every command call and event subscription of the interface goes
// through the two functions below.
import type { CommandName } from "./commands";

export type Payload = Record<string, unknown>;

// The shell's own modules the page calls (they pass the shell's access list).
export type PluginCommand =
  | "plugin:event|listen"
  | "plugin:event|unlisten"
  | "plugin:updater|check"
  | "plugin:updater|download_and_install"
  | "plugin:process|restart"
  | "plugin:shell|open";

export interface IpcHost {
  // Calls a command; resolves with its answer, rejects with its error value (a text or a record).
  invoke(cmd: string, args: Payload): Promise<unknown>;
  // Keeps `fn` under a new id; the shell calls it with the payload of each event it is subscribed to.
  registerCallback(fn: (payload: unknown) => void): number;
  unregisterCallback(id: number): void;
  // The per-launch secret of the core's control API, sent as its bearer token.
  readonly coreSecret?: string;
}

declare global {
  interface Window {
    __orla_ipc?: IpcHost;
  }
}

function host(): IpcHost {
  const ipc = typeof window === "undefined" ? undefined : window.__orla_ipc;
  if (!ipc) throw new Error("command bridge unavailable");
  return ipc;
}

// The arguments as sent: a key whose value is undefined is left out; null is sent as null.
export function commandArgs(args: Payload): Payload {
  const sent: Payload = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

export function callCommand<T = unknown>(name: CommandName | PluginCommand, args: Payload = {}): Promise<T> {
  try {
    return host().invoke(name, commandArgs(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// The core control API's secret for this launch, or null when the shell hands none over.
export function coreSecret(): string | null {
  const secret = typeof window === "undefined" ? undefined : window.__orla_ipc?.coreSecret;
  return typeof secret === "string" && secret !== "" ? secret : null;
}

export type Unlisten = () => Promise<void>;

// Subscribes `handler` to an event of the shell ("close-requested", "tray-command"). The returned function
// ends the subscription; calling it twice is harmless.
export async function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const ipc = host();
  const callbackId = ipc.registerCallback((payload) => handler(payload as T));
  let eventId: number;
  try {
    eventId = (await ipc.invoke("plugin:event|listen", { event, handler: callbackId })) as number;
  } catch (e) {
    ipc.unregisterCallback(callbackId);
    throw e;
  }
  let ended = false;
  return async () => {
    if (ended) return;
    ended = true;
    try {
      await ipc.invoke("plugin:event|unlisten", { event, eventId });
    } finally {
      ipc.unregisterCallback(callbackId);
    }
  };
}

// Subscribes `handler` to an event for as long as a component lives: the returned function ends the
// subscription, also when the subscription still stands only later. Failures of either step are ignored.
export function subscribeEvent<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listenEvent<T>(event, handler).then(
    (stop) => {
      if (stopped) stop().catch(() => {});
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.().catch(() => {});
  };
}
