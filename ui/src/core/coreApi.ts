// The running core's local control API, which the interface calls directly: select a line, set the mode,
// test delays and read the live traffic. Every request carries this launch's control secret as its bearer
// token; none sets a time limit of its own.
import { clashPort } from "../bridge/appCommands";
import { coreSecret } from "../bridge/ipc";
import { translate } from "../i18n/translate";
import { setting } from "../settings";

const DELAY_SETTLE_MS = 3500;
const DELAY_TIMEOUT_MS = 5000;

// The control API's base, asked of the back end on every use so that a new port after a core restart is
// followed. The back end names a port only while a core of this program holds it (0 otherwise): the secret
// never goes to a port that another program may hold, and without a core nothing is sent.
export async function coreApiBase(): Promise<string> {
  const port = await clashPort();
  if (typeof port === "number" && port > 0) return `http://127.0.0.1:${port}`;
  throw new Error(translate("未连接"));
}

function headers(json: boolean): Headers {
  const h = new Headers();
  if (json) h.set("Content-Type", "application/json");
  const secret = coreSecret();
  if (secret) h.set("Authorization", `Bearer ${secret}`);
  return h;
}

async function coreFetch(path: string, init: RequestInit & { json?: unknown } = {}): Promise<Response> {
  const { json, ...rest } = init;
  return fetch((await coreApiBase()) + path, {
    ...rest,
    headers: headers(json !== undefined),
    body: json === undefined ? undefined : JSON.stringify(json),
  });
}

// Switches the selector group "select" to its member `name`.
export async function selectProxy(name: string): Promise<void> {
  const r = await coreFetch("/proxies/select", { method: "PUT", json: { name } });
  if (!r.ok) throw new Error(translate("切换节点失败: HTTP {0}", r.status));
}

export async function setProxyMode(global: boolean): Promise<void> {
  // The method must be written in capitals: a lower-case "patch" fails the cross-origin preflight.
  const r = await coreFetch("/configs", { method: "PATCH", json: { mode: global ? "Global" : "Rule" } });
  if (!r.ok) throw new Error(translate("切换模式失败: HTTP {0}", r.status));
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Asks the core to test the group, waits for the results to settle, and answers each proxy's last
// measured delay in milliseconds (proxies without one are left out).
export async function testGroupDelay(group = "auto"): Promise<Record<string, number>> {
  const query = `url=${encodeURIComponent(setting("ORLA_EGRESS_PROBE_URL"))}&timeout=${DELAY_TIMEOUT_MS}`;
  try {
    await coreFetch(`/group/${encodeURIComponent(group)}/delay?${query}`);
  } catch {
    // the reading below tells what the core has
  }
  await sleep(DELAY_SETTLE_MS);
  const r = await coreFetch("/proxies");
  if (!r.ok) throw new Error(translate("读取延迟失败: HTTP {0}", r.status));
  return lastDelays(await r.json());
}

function lastDelays(answer: unknown): Record<string, number> {
  const delays: Record<string, number> = {};
  const proxies = (answer as { proxies?: unknown } | null)?.proxies;
  if (typeof proxies !== "object" || proxies === null) return delays;
  for (const [tag, record] of Object.entries(proxies as Record<string, unknown>)) {
    const history = (record as { history?: unknown } | null)?.history;
    if (!Array.isArray(history) || history.length === 0) continue;
    const delay = (history[history.length - 1] as { delay?: unknown } | null)?.delay;
    if (typeof delay === "number" && delay > 0) delays[tag] = delay;
  }
  return delays;
}

export type RateCallback = (up: number, down: number) => void;

function rate(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : 0;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

// Turns a byte stream into its complete text lines: UTF-8 decoded across chunk borders (a character cut
// between two chunks arrives whole), cut at line feeds, each line trimmed; an unfinished last line waits.
export function utf8LineReader(onLine: (line: string) => void): (chunk: Uint8Array) => void {
  const decoder = new TextDecoder();
  let pending = "";
  return (chunk) => {
    pending += decoder.decode(chunk, { stream: true });
    let end: number;
    while ((end = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, end).trim();
      pending = pending.slice(end + 1);
      onLine(line);
    }
  };
}

// Turns the bytes of the traffic stream into rate reports: each complete, non-empty line is one JSON object
// {up, down}; a line that does not parse is skipped.
export function trafficLineReader(onRate: RateCallback): (chunk: Uint8Array) => void {
  return utf8LineReader((line) => {
    if (line === "") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      return;
    }
    const record = (typeof parsed === "object" && parsed !== null ? parsed : {}) as Record<string, unknown>;
    onRate(rate(record.up), rate(record.down));
  });
}

// Reads the live transfer rate until the returned function stops it. When the stream ends or fails by itself
// (its core stopped, say), `onEnd` hears of it; a stream stopped by the returned function ends silently.
export function watchTraffic(onRate: RateCallback, onEnd: () => void = () => {}): () => void {
  const abort = new AbortController();
  const read = async () => {
    const r = await coreFetch("/traffic", { signal: abort.signal });
    if (!r.ok || !r.body) return;
    const reader = r.body.getReader();
    const feed = trafficLineReader(onRate);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      feed(value);
    }
  };
  read()
    .catch(() => {})
    .finally(() => {
      if (!abort.signal.aborted) onEnd();
    });
  return () => abort.abort();
}

export const CoreApiClient = { coreApiBase, selectProxy, setProxyMode, testGroupDelay, watchTraffic };
