// Stand-ins for the page's surroundings in unit tests: the shell's injected bridge and local storage.
import type { IpcHost, Payload } from "../bridge/ipc";

type Answer = (args: Payload) => unknown;

// Records calls, answers from a table (an answer may return a promise, or throw to fail the call), and
// delivers events to registered callbacks.
export class FakeHost implements IpcHost {
  calls: Array<{ cmd: string; args: Payload }> = [];
  answers = new Map<string, Answer>();
  callbacks = new Map<number, (payload: unknown) => void>();
  coreSecret?: string;
  private nextId = 1;

  invoke(cmd: string, args: Payload): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(answer(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  registerCallback(fn: (payload: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }
  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }
  emit(payload: unknown) {
    for (const fn of this.callbacks.values()) fn(payload);
  }
  callsOf(cmd: string): Payload[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

// Local storage over a map; `broken` makes every access throw, as a storage the page may not use does.
export class MemoryStorage implements Storage {
  items = new Map<string, string>();
  broken = false;

  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    if (this.broken) throw new Error("storage unavailable");
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.broken) throw new Error("storage unavailable");
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    if (this.broken) throw new Error("storage unavailable");
    this.items.delete(key);
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
}

// Installs a fresh bridge and storage as the page's globals; answers the two.
export function installPageGlobals(): { host: FakeHost; storage: MemoryStorage } {
  const host = new FakeHost();
  const storage = new MemoryStorage();
  const g = globalThis as Record<string, unknown>;
  g.window = { __orla_ipc: host };
  g.localStorage = storage;
  return { host, storage };
}

export function removePageGlobals(): void {
  const g = globalThis as Record<string, unknown>;
  delete g.window;
  delete g.localStorage;
}

// The sign-in hand-over in an address's "#sso=" fragment, decoded.
export function handOver(url: string): Record<string, unknown> {
  const bytes = Uint8Array.from(atob(decodeURIComponent(url.split("#sso=")[1])), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

// Lets every pending promise callback run.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// A promise a test settles by hand, so that it decides when a call completes.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
