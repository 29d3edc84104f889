// The line list as a plain module: the lines of the subscription (or of the stored configuration while the
// service is out of reach), their latencies (the core's delay test while connected, a TCP handshake per
// server otherwise), the choice of a line, which a running core takes at once, and the tray's line menu.
import { errorMessage } from "../bridge/errors";
import type { TrayAction } from "../bridge/records";
import { translate } from "../i18n/translate";
import { sessionStore } from "../state/session";
import type { TrayHandler, TrayLines } from "../state/tray";
import { ViewStore } from "../state/viewStore";
import type { Timers } from "../state/timers";
import {
  AUTO,
  detectNotice,
  followedSelection,
  handshakeTargets,
  lineDisplay,
  manualLines,
  parseLines,
  scenesOf,
  type LatencyMap,
  type LineEntry,
  type Notice,
  type ProbeKind,
} from "./lines";

export const LINE_POLL_MS = 4_000;
export const SELECT_TIMEOUT_MS = 5_000;

export interface LinePickerView {
  lines: LineEntry[];
  roles: Record<string, string>;
  notice: Notice | null;
  /** The lines came from the stored configuration. */
  offline: boolean;
  refreshing: boolean;
  testing: boolean;
  error: string | null;
  /** The tag a switch is under way to. */
  switchingTo: string | null;
  latencies: LatencyMap;
  probeKind: ProbeKind;
  manualOpen: boolean;
  aiDialogOpen: boolean;
}

export interface LinePickerDeps {
  timers: Timers;
  fetchSubscription(userUuid: string): Promise<string>;
  lkgcConfig(userUuid: string): Promise<string | null>;
  n3LineRoles(configJson: string): Promise<Record<string, string>>;
  isConnected(): Promise<boolean>;
  pingNode(host: string, port: number): Promise<number>;
  testGroupDelay(group: string): Promise<LatencyMap>;
  selectProxy(tag: string): Promise<void>;
  showMainWindow(): Promise<unknown>;
  setTrayLines(lines: TrayLines): void;
  registerTrayHandler(action: TrayAction, handler: TrayHandler): () => void;
}

export class LinePicker {
  readonly view = new ViewStore<LinePickerView>({
    lines: [],
    roles: {},
    notice: null,
    offline: false,
    refreshing: false,
    testing: false,
    error: null,
    switchingTo: null,
    latencies: {},
    probeKind: "urltest",
    manualOpen: false,
    aiDialogOpen: false,
  });
  private autoTestDone = false;
  // The poll starts a test on the first "connected" it sees and on each one that follows a "disconnected".
  private pollArmed = true;
  private pollTimer: unknown = null;
  private cleanups: Array<() => void> = [];
  private running = false;

  constructor(private readonly deps: LinePickerDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.pollTimer = this.deps.timers.setInterval(() => void this.poll(), LINE_POLL_MS);
    this.cleanups.push(
      this.deps.registerTrayHandler("select-node", async (value) => {
        if (!value) return;
        if (!(await this.pickLine(value))) await this.deps.showMainWindow().catch(() => {});
      }),
      this.deps.registerTrayHandler("refresh-nodes", () => this.reloadLines()),
      sessionStore.subscribe((now, before) => {
        if (now.user?.uuid !== before.user?.uuid) void this.reloadLines();
      }),
    );
    void this.reloadLines();
  }

  stop(): void {
    // Stryker disable next-line ConditionalExpression: a second stop finds nothing left to end
    if (!this.running) return;
    this.running = false;
    this.deps.timers.clearInterval(this.pollTimer);
    this.pollTimer = null;
    for (const cleanup of this.cleanups) cleanup();
    this.cleanups = [];
  }

  private async poll(): Promise<void> {
    let connected: boolean;
    try {
      connected = await this.deps.isConnected();
    } catch {
      return;
    }
    if (!connected) {
      this.pollArmed = true;
    } else if (this.pollArmed) {
      this.pollArmed = false;
      void this.runLatencyTest();
    }
  }

  // The scene tiles and the other lines, as the tray menu lists them (in the current language).
  publishTrayLines(): void {
    const { lines } = this.view.get();
    const scenes = scenesOf(lines);
    this.deps.setTrayLines({
      scenes: scenes.map((s) => ({ tag: s.tag, label: translate(s.title) })),
      nodes: manualLines(lines, scenes).map((l) => ({ tag: l.tag, label: lineDisplay(l).primary })),
    });
  }

  private setLines(lines: LineEntry[], notice: Notice | null, offline: boolean, source: string): void {
    this.view.set({ lines, notice, offline });
    this.deps.n3LineRoles(source).then(
      (roles) => this.view.set({ roles: roles && typeof roles === "object" ? roles : {} }),
      () => this.view.set({ roles: {} }),
    );
    const followed = followedSelection(sessionStore.get().selectedTag, lines);
    if (followed !== null) sessionStore.get().setSelectedTag(followed);
    this.publishTrayLines();
    if (!this.autoTestDone && lines.length > 1) {
      this.autoTestDone = true;
      void this.runLatencyTest();
    }
  }

  // The subscription's lines, else the stored configuration's (marked offline); the last answer wins.
  async reloadLines(): Promise<void> {
    const uuid = sessionStore.get().user?.uuid;
    if (!uuid) return;
    this.view.set({ refreshing: true, error: null });
    try {
      const text = await this.deps.fetchSubscription(uuid);
      this.setLines(parseLines(text), detectNotice(text), false, text);
    } catch (e) {
      // Stryker disable next-line ArrowFunction: undefined is no stored configuration either
      const stored = await this.deps.lkgcConfig(uuid).catch(() => null);
      if (typeof stored === "string") this.setLines(parseLines(stored), null, true, stored);
      else this.view.set({ error: errorMessage(e) || translate("拉节点列表失败") });
    } finally {
      this.view.set({ refreshing: false });
    }
  }

  // One latency test at a time: the core's delay test of the automatic group while connected, else one TCP
  // handshake per server, all at once, shared by the lines of that server.
  async runLatencyTest(): Promise<void> {
    if (this.view.get().testing) return;
    this.view.set({ testing: true, error: null });
    try {
      if (await this.deps.isConnected()) {
        const latencies = await this.deps.testGroupDelay(AUTO);
        this.view.set({ latencies, probeKind: "urltest" });
        return;
      }
      const results = await Promise.all(
        handshakeTargets(this.view.get().lines).map(async ({ probe, tags }) => {
          let ms: number;
          try {
            ms = await this.deps.pingNode(probe.server, probe.server_port);
          } catch {
            ms = -1;
          }
          return tags.map((tag) => [tag, ms] as const);
        }),
      );
      this.view.set({ latencies: Object.fromEntries(results.flat()), probeKind: "tcp" });
    } catch (e) {
      this.view.set({ error: errorMessage(e) || translate("测延迟失败") });
    } finally {
      this.view.set({ testing: false });
    }
  }

  // Chooses a line: stored at once, and switched on the running core (within 5 s). False when the core did
  // not take it.
  async pickLine(tag: string): Promise<boolean> {
    if (this.view.get().switchingTo !== null) return true;
    const s = sessionStore.get();
    s.setSelectedTag(tag);
    s.setRescueTag(null);
    this.view.set({ error: null });
    try {
      if (!(await this.deps.isConnected())) return true;
    } catch {
      return true; // the choice waits for the next connect
    }
    this.view.set({ switchingTo: tag });
    let timer: unknown = null;
    try {
      await Promise.race([
        this.deps.selectProxy(tag),
        new Promise<never>((_, reject) => {
          timer = this.deps.timers.setTimeout(
            () => reject(new Error(translate("切换超时 — 代理内核无响应（可能未启动）"))),
            SELECT_TIMEOUT_MS,
          );
        }),
      ]);
      return true;
    } catch (e) {
      this.view.set({ error: errorMessage(e) || translate("切换失败") });
      return false;
    } finally {
      this.deps.timers.clearTimeout(timer);
      this.view.set({ switchingTo: null });
    }
  }

  toggleManualList(): void {
    this.view.set({ manualOpen: !this.view.get().manualOpen });
  }

  setAiDialogOpen(open: boolean): void {
    this.view.set({ aiDialogOpen: open });
  }
}
