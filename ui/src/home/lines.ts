// The line list's reading of a core configuration: the lines the user can choose, the service's notice when
// there are none, the scene tiles, display names with their flags, and the latency labels.
import { translate } from "../i18n/translate";
import { configText, latencyDisplayMode, latencyTiers } from "../state/clientConfig";

export interface LineEntry {
  tag: string;
  /** The outbound's type; "urltest" for the automatic line and the scene groups. */
  type: string;
  /** "—" for the automatic line and the scene groups. */
  server: string;
  server_port: number;
  /** The display name the service gives the tag, if any. */
  name: string | null;
}

export interface Notice {
  code: string;
  message: string;
}

export interface Scene {
  emoji: string;
  title: string;
  subtitle: string;
  tag: string;
}

/** tag -> latency in ms from the last test; -1 marks a failed probe. */
export type LatencyMap = Record<string, number>;

export type ProbeKind = "urltest" | "tcp";

export const AUTO = "auto";
const NO_SERVER = "—";

export const RESERVED_OUTBOUND_TAGS: ReadonlySet<string> = new Set([
  "dns-out",
  "select",
  "auto",
  "direct",
  "block",
  "proxy",
  "PROXY",
  "AUTO",
]);

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function parseConfig(text: string): Json | null {
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // not JSON: no configuration
  }
  return isObject(parsed) ? parsed : null;
}

function outboundsOf(config: Json): Json[] {
  // Stryker disable next-line ArrayDeclaration: a stand-in element that is not an object is no outbound either
  return Array.isArray(config.outbounds) ? config.outbounds.filter(isObject) : [];
}

function port(outbound: Json): number {
  const raw = outbound.server_port ?? outbound.serverPort;
  const n = Number(raw ?? 0);
  return Number.isFinite(n) ? n : 0;
}

// An outbound that stands for a message of the service: server exactly "127.0.0.1", port 1.
function isPlaceholder(outbound: Json): boolean {
  return outbound.server === "127.0.0.1" && port(outbound) === 1;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export function parseLines(source: string): LineEntry[] {
  const config = parseConfig(source);
  if (!config) return [];
  const outbounds = outboundsOf(config);
  const orlanet = isObject(config._orlanet) ? config._orlanet : {};
  const nodeMeta = isObject(orlanet.node_meta) ? orlanet.node_meta : {};

  const aiGroup = outbounds.find((o) => o.tag === configText("ai_group_tag"));
  // Stryker disable next-line ArrayDeclaration: the stand-in differs only for a line tagged with its own text
  const aiMembers = new Set(Array.isArray(aiGroup?.outbounds) ? aiGroup.outbounds : []);

  const nodes: LineEntry[] = [];
  for (const o of outbounds) {
    const tag = text(o.tag);
    const server = text(o.server);
    if (tag === "" || RESERVED_OUTBOUND_TAGS.has(tag) || server === "" || isPlaceholder(o)) continue;
    if (tag.endsWith("-ws") || aiMembers.has(tag)) continue;
    const meta = nodeMeta[tag];
    const name = isObject(meta) && typeof meta.name === "string" ? meta.name : null;
    nodes.push({ tag, type: text(o.type), server, server_port: port(o), name });
  }

  const groupLine = (tag: string): LineEntry => ({
    tag,
    type: "urltest",
    server: NO_SERVER,
    server_port: 0,
    name: null,
  });
  const scenes = [configText("game_group_tag"), configText("stable_group_tag")]
    .filter((tag) => outbounds.some((o) => o.tag === tag))
    .map(groupLine);
  return [groupLine(AUTO), ...scenes, ...nodes];
}

// The words of a placeholder's tag, matched in Chinese in both languages, in the order they are tried.
const PLACEHOLDER_CODES: ReadonlyArray<[string[], string]> = [
  [["流量"], "traffic_exhausted"],
  [["满载"], "nodes_full"],
  [["未购", "套餐"], "no_plan"],
  [["无限"], "overflow_pool"],
];

export function detectNotice(source: string): Notice | null {
  const config = parseConfig(source);
  if (!config) return null;
  const orlanet = isObject(config._orlanet) ? config._orlanet : {};
  if (typeof orlanet.notice === "string" && orlanet.notice !== "") {
    const message = typeof orlanet.notice_message === "string" ? orlanet.notice_message : orlanet.notice;
    return { code: orlanet.notice, message };
  }
  const placeholder = outboundsOf(config).find(isPlaceholder);
  const tag = placeholder ? text(placeholder.tag) : "";
  if (tag === "") return null;
  const code = PLACEHOLDER_CODES.find(([words]) => words.some((w) => tag.includes(w)))?.[1] ?? "server_notice";
  return { code, message: tag };
}

const ROLE_SUFFIXES = [" · 游戏", " · 加速"] as const;

// The tag with its role suffix swapped for the other one of the pair; null when it ends in neither.
export function swapRoleSuffix(tag: string): string | null {
  const [game, speed] = ROLE_SUFFIXES;
  if (tag.endsWith(game)) return tag.slice(0, -game.length) + speed;
  if (tag.endsWith(speed)) return tag.slice(0, -speed.length) + game;
  return null;
}

const REGIONAL_A = 0x1f1e6;
const REGIONAL_Z = 0x1f1ff;

// A leading pair of regional-indicator symbols as its two-letter country code, and the rest of the text.
export function splitFlag(value: string): { code: string | null; label: string } {
  const points = Array.from(value);
  const letters = points.slice(0, 2).map((p) => p.codePointAt(0)!);
  if (letters.length === 2 && letters.every((c) => c >= REGIONAL_A && c <= REGIONAL_Z)) {
    const code = letters.map((c) => String.fromCharCode(65 + c - REGIONAL_A)).join("");
    return { code, label: points.slice(2).join("").trim() };
  }
  return { code: null, label: value };
}

export function lineDisplay(line: Pick<LineEntry, "tag" | "name">): { flagCode: string | null; primary: string } {
  if (line.tag === AUTO) return { flagCode: null, primary: translate("自动选最快") };
  const { code, label } = splitFlag(line.tag);
  return { flagCode: code, primary: label || line.name || line.tag };
}

// The scene tiles present among the lines: the automatic choice, the game group and the stable group.
export function scenesOf(lines: LineEntry[]): Scene[] {
  const scenes: Scene[] = [];
  const has = (tag: string) => lines.some((l) => l.tag === tag);
  if (has(AUTO)) scenes.push({ emoji: "⚡", title: "智能优选", subtitle: "自动挑最快的线路", tag: AUTO });
  const game = configText("game_group_tag");
  if (has(game)) scenes.push({ emoji: "🎬", title: "影音游戏", subtitle: "高带宽 · 低延迟", tag: game });
  const stable = configText("stable_group_tag");
  if (has(stable)) scenes.push({ emoji: "🛡", title: "稳定优先", subtitle: "长时间连接不掉", tag: stable });
  return scenes;
}

export function manualLines(lines: LineEntry[], scenes: Scene[]): LineEntry[] {
  const sceneTags = new Set(scenes.map((s) => s.tag));
  return lines.filter((l) => !sceneTags.has(l.tag));
}

// After the lines changed: a chosen tag that vanished while its role twin is listed becomes the twin. No
// choice, "auto" and an empty list need no test of their own: none of them has a twin in the list.
export function followedSelection(selectedTag: string, lines: LineEntry[]): string | null {
  if (lines.some((l) => l.tag === selectedTag)) return null;
  const twin = swapRoleSuffix(selectedTag);
  return lines.some((l) => l.tag === twin) ? twin : null;
}

// The handshake test's targets: one line per distinct server (the first that is not hysteria2, which does
// not answer a TCP handshake on its port, else the first), with every line of that server.
export function handshakeTargets(lines: LineEntry[]): Array<{ probe: LineEntry; tags: string[] }> {
  const byServer = new Map<string, LineEntry[]>();
  for (const line of lines) {
    if (line.tag === AUTO || line.server === "" || line.server === NO_SERVER) continue;
    const group = byServer.get(line.server) ?? [];
    group.push(line);
    byServer.set(line.server, group);
  }
  return [...byServer.values()].map((group) => ({
    probe: group.find((l) => l.type !== "hysteria2") ?? group[0],
    tags: group.map((l) => l.tag),
  }));
}

export type BadgeTone = "dim" | "grey" | "light" | "green" | "amber" | "rose";

export interface LatencyBadge {
  text: string;
  tone: BadgeTone;
  title: string | null;
}

// The latency label of a manual line: nothing when its role hides latency, "- ms" before any measurement,
// "—" for a failed probe (-1), "备用" for a neutral role, else the tier of the value for the probe's kind.
// A handshake that took less than a millisecond (a server on the local network) answers 0: that is a
// measurement, not a failure (the core's delay readings never hold 0, only delays above it are kept).
export function latencyBadge(
  ms: number | undefined,
  kind: string,
  role: string | null | undefined,
): LatencyBadge | null {
  const mode = latencyDisplayMode(role);
  if (mode === "hidden") return null;
  if (ms === undefined) return { text: "- ms", tone: "dim", title: null };
  if (ms < 0) return { text: "—", tone: "grey", title: null };
  const title = kind === "tcp_connect" ? translate("直连握手 {0} ms", ms) : translate("测速响应 {0} ms", ms);
  if (mode === "neutral") return { text: translate("备用"), tone: "light", title };
  const { fast, smooth, ok } = latencyTiers(kind);
  if (ms < fast) return { text: translate("⚡ 极速"), tone: "green", title };
  if (ms < smooth) return { text: translate("流畅"), tone: "green", title };
  if (ms < ok) return { text: translate("一般"), tone: "amber", title };
  return { text: translate("较慢"), tone: "rose", title };
}

// The kind a line's latency is judged by: the handshake after a "tcp" test, else the line's own type.
export function latencyKind(line: LineEntry, probe: ProbeKind): string {
  return probe === "tcp" ? "tcp_connect" : line.type;
}

// The heading of a notice's box, by its code; none for the service's own notices and unknown codes.
export function noticeHeading(code: string, dailyReset: boolean): string | null {
  switch (code) {
    case "overflow_pool":
      return translate("🚀 已切换到无限流量节点");
    case "traffic_exhausted":
      return translate(dailyReset ? "⛔ 今日试用流量已用完" : "⛔ 流量已用完");
    case "nodes_full":
      return translate("⏳ 节点暂时满载");
    case "no_plan":
      return translate("💳 还没买套餐");
    case "no_nodes_configured":
      return translate("⚠️ 套餐配置异常");
    default:
      return null;
  }
}
