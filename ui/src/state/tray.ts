// The tray synchronisation: a small model of what the tray menu shows (signed in or not, the connection
// status, the lines), turned with the session store into one TrayState record that is sent whenever its
// JSON text changes, and the dispatch of the menu's choices ("tray-command") to the handlers the mounted
// pages register. A choice no mounted page handles waits up to 15 s while the interface goes home.
import { updateTray } from "../bridge/appCommands";
import type { TrayAction, TrayCommand, TrayLabels, TrayNode, TrayState } from "../bridge/records";
import { translate } from "../i18n/translate";
import { sessionStore, type SessionState } from "./session";

export interface TrayStatus {
  connected: boolean;
  busy: boolean;
  tunSupported: boolean;
}

export interface TrayLines {
  scenes: TrayNode[];
  nodes: TrayNode[];
}

export type TrayHandler = (value: string | null) => unknown;

export const TRAY_PARK_MS = 15_000;
const TOOLTIP_LIMIT = 120;
const SEPARATOR = " · ";

let signedIn = false;
let status: TrayStatus = { connected: false, busy: false, tunSupported: false };
let lines: TrayLines = { scenes: [], nodes: [] };
let lastTrayJson = "";
let lastAccepted: TrayState | null = null;
let syncScheduled = false;
const handlers = new Map<string, TrayHandler>();
let parked: { command: TrayCommand; at: number } | null = null;
let goHome: (() => void) | null = null;

// The menu texts in the current language, in the record's field order.
export function buildTrayLabels(): TrayLabels {
  return {
    show: translate("显示 OrlaNet"),
    connect: translate("立即连接"),
    disconnect: translate("断开连接"),
    busy: translate("处理中…"),
    line: translate("当前线路"),
    more_nodes: translate("更多线路请在主窗口选择…"),
    refresh_nodes: translate("刷新线路列表"),
    mode: translate("代理模式"),
    mode_rule: translate("智能分流"),
    mode_global: translate("全局模式"),
    method: translate("连接方式"),
    method_sysproxy: translate("系统代理"),
    method_tun: translate("增强模式 (TUN)"),
    method_locked: translate("已连接 — 请先断开才能切换"),
    close_behavior: translate("点关闭按钮时"),
    close_ask: translate("每次询问"),
    close_minimize: translate("最小化到托盘"),
    close_exit: translate("直接退出"),
    quit: translate("退出"),
  };
}

// The menu's name for a line: its label among the tray lines, else the automatic line's name, else the tag
// without its first word (a flag or a short code).
export function trayLineLabel(tag: string): string {
  const entry = lines.scenes.find((n) => n.tag === tag) ?? lines.nodes.find((n) => n.tag === tag);
  if (entry) return entry.label;
  if (tag === "auto") return translate("自动选最快");
  const space = tag.indexOf(" ");
  return space > 0 ? tag.slice(space + 1) : tag;
}

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// At most 120 characters, counted as the reader sees them, so that a flag or an emoji is never cut in half.
function shortened(text: string): string {
  const chars = Array.from(graphemes.segment(text), (s) => s.segment);
  return chars.length > TOOLTIP_LIMIT ? chars.slice(0, TOOLTIP_LIMIT - 1).join("") + "…" : text;
}

function tooltip(s: SessionState): string {
  if (!signedIn) return "OrlaNet";
  const state = translate(status.busy ? "处理中…" : status.connected ? "已连接" : "未连接");
  if (!status.connected || status.busy) return shortened(`OrlaNet${SEPARATOR}${state}`);
  return shortened(`OrlaNet${SEPARATOR}${state}${SEPARATOR}${trayLineLabel(s.rescueTag ?? s.selectedTag)}`);
}

// The record as the back end reads it; the field order fixes the JSON text that is compared.
export function buildTrayState(): TrayState {
  const s = sessionStore.get();
  return {
    logged_in: signedIn,
    connected: status.connected,
    busy: status.busy,
    global_mode: s.globalMode,
    tun_mode: s.tunMode,
    tun_supported: status.tunSupported,
    close_action: s.closeAction ?? "",
    selected_tag: s.selectedTag,
    scenes: signedIn ? lines.scenes : [],
    nodes: signedIn ? lines.nodes : [],
    tooltip: tooltip(s),
    labels: buildTrayLabels(),
  };
}

function sync(): void {
  syncScheduled = false;
  const state = buildTrayState();
  const json = JSON.stringify(state);
  if (json === lastTrayJson) return;
  lastTrayJson = json;
  // A failed send leaves no record behind, so the next change sends the whole record whatever it holds.
  updateTray(state).then(
    () => {
      lastAccepted = state;
    },
    () => {
      lastTrayJson = "";
    },
  );
}

// Any number of changes within one turn of the event loop give one record.
export function scheduleTraySync(): void {
  if (syncScheduled) return;
  syncScheduled = true;
  queueMicrotask(sync);
}

export function setTrayStatus(patch: Partial<TrayStatus>): void {
  status = { ...status, ...patch };
  scheduleTraySync();
}

export function setTrayLines(next: TrayLines): void {
  lines = { scenes: [...next.scenes], nodes: [...next.nodes] };
  scheduleTraySync();
}

// The sign-in state as the app root reports it; a sign-out forgets the lines, the connection and a parked
// choice.
export function setTraySignedIn(on: boolean): void {
  signedIn = on;
  if (!on) {
    lines = { scenes: [], nodes: [] };
    status = { ...status, connected: false, busy: false };
    parked = null;
  }
  scheduleTraySync();
}

export function setTrayGoHome(callback: (() => void) | null): void {
  goHome = callback;
}

function runSwallowing(handler: TrayHandler, value: string | null): void {
  try {
    Promise.resolve(handler(value)).catch(() => {});
  } catch {
    // the page that owns the handler shows its own error
  }
}

// Keeps `handler` for `action` (replacing an earlier one) and runs a parked choice of that action that is
// younger than 15 s. The returned function removes the handler, unless a later one has replaced it.
export function registerTrayHandler(action: TrayAction, handler: TrayHandler): () => void {
  handlers.set(action, handler);
  if (parked && parked.command.action === action) {
    const { command, at } = parked;
    parked = null;
    if (Date.now() - at < TRAY_PARK_MS) {
      setTimeout(() => {
        const current = handlers.get(command.action);
        if (current) runSwallowing(current, command.value);
      }, 0);
    }
  }
  return () => {
    if (handlers.get(action) === handler) handlers.delete(action);
  };
}

// The "tray-command" listener.
export function onTrayCommand(command: TrayCommand): void {
  if (command.action === "set-close") {
    const value = command.value;
    sessionStore.get().setCloseAction(value === "exit" || value === "minimize" ? value : null);
    return;
  }
  if (!signedIn) return;
  const handler = handlers.get(command.action);
  if (handler) {
    runSwallowing(handler, command.value);
    return;
  }
  parked = { command: { action: command.action, value: command.value }, at: Date.now() };
  goHome?.();
}

const WATCHED: ReadonlyArray<keyof SessionState> = ["selectedTag", "rescueTag", "globalMode", "tunMode", "closeAction"];

// A sync after every store change that alters what the record carries from the store.
export function watchSessionForTray(): () => void {
  return sessionStore.subscribe((now, before) => {
    if (WATCHED.some((key) => now[key] !== before[key])) scheduleTraySync();
  });
}

// The last record the back end accepted (for the window tests).
export function lastAcceptedTrayState(): TrayState | null {
  return lastAccepted;
}

// Back to the state of a fresh page (unit tests).
export function resetTrayForTests(): void {
  signedIn = false;
  status = { connected: false, busy: false, tunSupported: false };
  lines = { scenes: [], nodes: [] };
  lastTrayJson = "";
  lastAccepted = null;
  syncScheduled = false;
  handlers.clear();
  parked = null;
  goHome = null;
}
