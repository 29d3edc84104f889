// The home page's connection control as a plain module: connect and disconnect, what follows a standing
// connection, the watchdog that notices a lost core and reconnects on its own, the line health check with
// its rescue to the automatic line, the proxy mode and connection method, the tray's connection actions,
// the answer to the window's close button and the sign-out. The back end keeps no timer: every check of a
// running connection is one of this module's timers, which live from `start` to `stop` (the page's mount
// and unmount). Timers and commands are passed in, so the rules can be driven with a fake clock.
import { errorMessage, errorText } from "../bridge/errors";
import type { SmartConnectResult, SystemProxyStatus, TestProxyResult, TrayAction, UserRecord } from "../bridge/records";
import { translate } from "../i18n/translate";
import { durationSetting } from "../settings";
import { sessionStore, type CloseAction } from "../state/session";
import type { TrayHandler, TrayStatus } from "../state/tray";
import type { Timers } from "../state/timers";
import { ViewStore } from "../state/viewStore";
import { documentVisibility, type PageVisibility } from "../state/visibility";
import { ConnectFailedError, connectErrorText, connectFailureText, withTimeout } from "./connectFailure";
import { AUTO, swapRoleSuffix } from "./lines";

export const WATCHDOG_MS = 6_000;
// The line health check's period is a build setting (ORLA_HEALTH_CHECK_MS): 30 s in the product.
export const CLOCK_MS = 1_000;
export const RESUME_GAP_MS = 60_000;
export const RESCUE_COOLDOWN_MS = 600_000;
export const NOTICE_CLEAR_MS = 8_000;
export const MODE_AFTER_CONNECT_MS = 1_500;
export const TEST_AFTER_CONNECT_MS = 2_500;
export const PAYWALL_CHECK_MS = 3_000;
export const DEFAULT_LOCAL_PORT = 2080;
const MAX_AUTO_ATTEMPTS = 2;

export type TestState =
  | { kind: "idle" }
  | { kind: "running" }
  | { kind: "ok"; latencyMs: number }
  | { kind: "fail"; code: number; reason: string; singboxAlive: boolean };

export interface OfflineInfo {
  /** Unix seconds. */
  until: number | null;
  inGrace: boolean;
  ageSecs: number | null;
}

export interface ConnectionView {
  connected: boolean;
  busy: boolean;
  initialCheckDone: boolean;
  platform: string;
  infoNotice: string | null;
  connectError: string | null;
  offlineInfo: OfflineInfo | null;
  localPort: number;
  testState: TestState;
  browserTipVisible: boolean;
  logsOpen: boolean;
  logLines: string[];
  closeDialogOpen: boolean;
  rememberCloseChoice: boolean;
}

// The clock the connected time is read against: moved every second while connected and shown, and only
// read by what shows the time, so that a tick re-renders nothing else.
export interface ClockView {
  now: number;
}

// A hidden page's clock stands still and catches up when shown again.
export { documentVisibility, type PageVisibility } from "../state/visibility";

export interface ConnectionCommands {
  connectSmart(mode: "connect" | "reconnect", tag: string): Promise<SmartConnectResult>;
  disconnect(): Promise<unknown>;
  isConnected(): Promise<boolean>;
  currentPort(): Promise<number>;
  testProxy(): Promise<TestProxyResult>;
  coreLogs(): Promise<string[]>;
  platformName(): Promise<string>;
  systemProxyStatus(): Promise<SystemProxyStatus>;
  selectProxy(tag: string): Promise<void>;
  setProxyMode(global: boolean): Promise<void>;
  showMainWindow(): Promise<unknown>;
  exitApp(): Promise<unknown>;
  hideToTray(): Promise<unknown>;
  writeClipboard(text: string): Promise<unknown>;
}

// The account's paywall (stages, the sheet) as the connect needs it.
export interface PaywallHooks {
  paywallStage(user: UserRecord | null): string | null;
  paywallStageForConnectResult(result: SmartConnectResult, user: UserRecord | null): string | null;
  openPaywall(stage: string, source: "connect_tap" | "connect_denied"): void;
  fetchUserWithRenewal(): Promise<UserRecord>;
}

export interface TrayHooks {
  setTrayStatus(status: Partial<TrayStatus>): void;
  registerTrayHandler(action: TrayAction, handler: TrayHandler): () => void;
}

export interface ConnectionDeps {
  timers: Timers;
  commands: ConnectionCommands;
  paywall: PaywallHooks;
  tray: TrayHooks;
  /** The page's own visibility when left out. */
  visibility?: PageVisibility;
}

// Shown once per run when a connection stands but the desktop has no proxy store that took the setting:
// programs reach the proxy only through TUN mode or the local port.
export const NO_PROXY_STORE_NOTICE =
  "这个桌面没有可用的系统代理设置，浏览器等程序不会自动走代理。请打开下方「连接方式」里的增强模式，或在程序里把代理设为 127.0.0.1:{0}。";
let noProxyStoreNoticeShown = false;

export const TUN_DEFAULT_NOTICE =
  "已为你打开增强模式：ChatGPT 桌面版、Telegram、游戏这类不读系统代理的程序也会走 VPN。可在下方「连接方式」里关掉。";

// The expiry of the account record has passed.
export function isExpired(user: UserRecord | null | undefined, now: number): boolean {
  // An empty or unreadable expiry parses as no date.
  if (typeof user?.expire_at !== "string") return false;
  const at = Date.parse(user.expire_at);
  return !Number.isNaN(at) && at < now;
}

// The chosen line as the power-button panel names it: the automatic line's name, else the tag without its
// first word (its flag).
export function selectedLineLabel(tag: string): string {
  if (tag === AUTO) return translate("自动选最快");
  // Without a blank, indexOf's -1 keeps the tag whole.
  return tag.slice(tag.indexOf(" ") + 1);
}

const two = (n: number) => String(n).padStart(2, "0");

// Hours (not wrapped at 24), minutes and seconds, each with at least two digits.
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

// Whole seconds since the connection came up; 0 while disconnected.
export function connectedSeconds(connected: boolean, connectedAt: number | null, now: number): number {
  if (!connected || connectedAt === null) return 0;
  return Math.max(0, Math.floor((now - connectedAt) / 1000));
}

export function maskCoreName(line: string): string {
  return line.replace(/sing[-_ ]?box/gi, translate("代理内核"));
}

const INITIAL_VIEW: ConnectionView = {
  connected: false,
  busy: false,
  initialCheckDone: false,
  platform: "",
  infoNotice: null,
  connectError: null,
  offlineInfo: null,
  localPort: 0,
  testState: { kind: "idle" },
  browserTipVisible: false,
  logsOpen: false,
  logLines: [],
  closeDialogOpen: false,
  rememberCloseChoice: true,
};

export class ConnectionMachine {
  readonly view: ViewStore<ConnectionView>;
  readonly clock: ViewStore<ClockView>;

  private reconnectAttempts = 0;
  private reconnectInFlight = false;
  private healthFailures = 0;
  private rescueCooldownUntil = 0;
  private lastWatchdogTick = 0;
  private noticeTimer: unknown = null;
  private watchdogTimer: unknown = null;
  private healthTimer: unknown = null;
  private clockTimer: unknown = null;
  private readonly onceTimers = new Set<unknown>();
  private cleanups: Array<() => void> = [];
  private trayHandlers: Array<() => void> = [];
  private running = false;
  // The TUN default's notice as it was shown (it goes again when TUN mode is turned off).
  private tunNotice: string | null = null;

  constructor(private readonly deps: ConnectionDeps) {
    this.view = new ViewStore({ ...INITIAL_VIEW }, this.visibility);
    this.clock = new ViewStore({ now: deps.timers.now() }, this.visibility);
  }

  private get visibility(): PageVisibility {
    return this.deps.visibility ?? documentVisibility;
  }

  private get t(): Timers {
    return this.deps.timers;
  }

  private get c(): ConnectionCommands {
    return this.deps.commands;
  }

  // Changes the view and follows what depends on it: the tray status, the health check and the clock.
  private update(patch: Partial<ConnectionView>): void {
    const before = this.view.get();
    this.view.set(patch);
    const after = this.view.get();
    if (before.connected !== after.connected || before.busy !== after.busy || before.platform !== after.platform) {
      this.reportTrayStatus();
    }
    if (before.connected !== after.connected || before.busy !== after.busy) this.restartHealthCheck();
    this.syncClock(); // changes something only when connected changed
  }

  private reportTrayStatus(): void {
    if (!this.running) return;
    const { connected, busy, platform } = this.view.get();
    this.deps.tray.setTrayStatus({ connected, busy, tunSupported: platform !== "" && platform !== "macos" });
  }

  // --- Mount and unmount ------------------------------------------------------------------------------------

  // The page mounted: the platform (and the TUN default of a new installation), the first look at the core,
  // the watchdog, and the store fields the connection follows.
  start(): void {
    if (this.running) return;
    this.running = true;
    this.lastWatchdogTick = this.t.now();
    this.reportTrayStatus();
    this.watchdogTimer = this.t.setInterval(() => void this.watchdogTick(), WATCHDOG_MS);
    this.restartHealthCheck();
    this.syncClock();
    this.cleanups.push(
      this.visibility.subscribe(() => this.syncClock()),
      sessionStore.subscribe((now, before) => {
        if (now.selectedTag !== before.selectedTag) this.restartHealthCheck();
        // Without a TUN notice of its own, the notice is null only when there is nothing to clear.
        if (!now.tunMode && this.view.get().infoNotice === this.tunNotice) {
          this.update({ infoNotice: null });
        }
      }),
    );

    this.c.platformName().then(
      (platform) => {
        if (!this.running) return;
        this.update({ platform });
        if (sessionStore.get().applyPlatformTunDefault(platform)) {
          this.tunNotice = translate(TUN_DEFAULT_NOTICE);
          this.update({ infoNotice: this.tunNotice });
        }
      },
      () => {},
    );

    this.c
      .isConnected()
      .then(
        (running) => {
          const s = sessionStore.get();
          this.update({ connected: running });
          // The connection time is set exactly while a core runs; a standing one keeps its own.
          if (running !== (s.connectedAt !== null)) s.setConnectedAt(running ? this.t.now() : null);
        },
        () => {},
      )
      .finally(() => {
        if (!this.running) return;
        this.update({ initialCheckDone: true });
        this.registerTrayHandlers();
      });
  }

  // The page unmounted: every timer and subscription ends; the tray hears that nothing is under way here.
  stop(): void {
    // Stryker disable next-line ConditionalExpression: a second stop would only tell the tray again that nothing runs
    if (!this.running) return;
    this.deps.tray.setTrayStatus({ busy: false });
    this.running = false;
    for (const timer of [this.watchdogTimer, this.healthTimer, this.clockTimer]) this.t.clearInterval(timer);
    this.watchdogTimer = this.healthTimer = this.clockTimer = null;
    this.t.clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    for (const timer of this.onceTimers) this.t.clearTimeout(timer);
    this.onceTimers.clear();
    for (const cleanup of [...this.cleanups, ...this.trayHandlers]) cleanup();
    this.cleanups = [];
    this.trayHandlers = [];
  }

  private once(fn: () => void, ms: number): void {
    if (!this.running) return;
    const timer = this.t.setTimeout(() => {
      this.onceTimers.delete(timer);
      fn();
    }, ms);
    this.onceTimers.add(timer);
  }

  private restartHealthCheck(): void {
    this.t.clearInterval(this.healthTimer);
    this.healthTimer = null;
    if (this.running && this.view.get().connected) {
      this.healthTimer = this.t.setInterval(() => void this.healthTick(), durationSetting("ORLA_HEALTH_CHECK_MS"));
    }
  }

  // Runs the clock while connected and shown, stops it otherwise; a clock that starts again shows the time
  // at once. Safe to call for a change that changed nothing.
  private syncClock(): void {
    const wanted = this.running && this.view.get().connected && this.visibility.visible();
    if (wanted === (this.clockTimer !== null)) return;
    this.t.clearInterval(this.clockTimer);
    this.clockTimer = null;
    if (!wanted) return;
    const tick = () => this.clock.set({ now: this.t.now() });
    tick();
    this.clockTimer = this.t.setInterval(tick, CLOCK_MS);
  }

  // --- Connect and disconnect -------------------------------------------------------------------------------

  // Connects when the page shows disconnected, disconnects when it shows connected; true when that worked.
  async onToggle(options: { skipPaywall?: boolean } = {}): Promise<boolean> {
    const s = sessionStore.get();
    if (!this.view.get().connected && !options.skipPaywall && this.deps.paywall.paywallStage(s.user)) {
      this.update({ busy: true });
      let stage: string | null;
      try {
        const fresh = await withTimeout(this.deps.paywall.fetchUserWithRenewal(), PAYWALL_CHECK_MS);
        sessionStore.get().setUser(fresh);
        stage = this.deps.paywall.paywallStage(fresh);
      } catch {
        stage = this.deps.paywall.paywallStage(sessionStore.get().user);
      }
      if (stage) {
        this.update({ busy: false, connectError: null });
        this.deps.paywall.openPaywall(stage, "connect_tap");
        return false;
      }
    }

    const wasConnected = this.view.get().connected;
    this.update({ busy: true, connectError: null, testState: { kind: "idle" } });
    try {
      if (wasConnected) {
        sessionStore.get().setUserInitiatedDisconnect(true);
        await this.c.disconnect();
        sessionStore.get().setConnectedAt(null);
        this.update({ connected: false, browserTipVisible: false, localPort: 0, infoNotice: null, offlineInfo: null });
        return true;
      }
      if (!sessionStore.get().user?.uuid) throw new Error(translate("用户信息缺失"));
      // A manual connect always asks for the chosen line, never for a rescue line.
      const result = await this.c.connectSmart("connect", sessionStore.get().selectedTag);
      if (!result.connected) throw new ConnectFailedError(result);
      this.applyConnectResult(result, null);
      return true;
    } catch (e) {
      // A failed or refused connect leaves no connection behind, whatever a watchdog tick saw meanwhile.
      if (!wasConnected) {
        sessionStore.get().setConnectedAt(null);
        this.update({ connected: false });
      }
      if (e instanceof ConnectFailedError) {
        const stage = this.deps.paywall.paywallStageForConnectResult(e.result, sessionStore.get().user);
        if (stage) this.deps.paywall.openPaywall(stage, "connect_denied");
        else this.update({ connectError: connectFailureText(e.result) });
        return false;
      }
      this.update({ connectError: connectErrorText(e) });
      return false;
    } finally {
      this.update({ busy: false });
    }
  }

  // The continuation after a standing connection.
  applyConnectResult(result: SmartConnectResult, noticeText: string | null): void {
    const now = this.t.now();
    const s = sessionStore.get();
    s.setConnectedAt(now);
    s.setUserInitiatedDisconnect(false);
    this.reconnectAttempts = 0;
    this.healthFailures = 0;
    let infoNotice = noticeText;
    if (result.rescued_to_auto) {
      s.setRescueTag(AUTO);
      infoNotice = translate("所选线路暂时不可用，已临时切换智能线路");
      this.rescueCooldownUntil = now + RESCUE_COOLDOWN_MS;
    } else if (result.tag && (result.tag === s.selectedTag || result.tag === swapRoleSuffix(s.selectedTag))) {
      s.setRescueTag(null);
    }
    const offlineInfo =
      result.source === "LKGC"
        ? { until: result.offline_until, inGrace: result.in_grace, ageSecs: result.telemetry?.lkgc_age_secs ?? null }
        : null;
    this.update({ connected: true, browserTipVisible: true, infoNotice, offlineInfo });

    this.c.currentPort().then(
      (port) => this.update({ localPort: typeof port === "number" ? port : 0 }),
      () => {},
    );
    if (!noProxyStoreNoticeShown) {
      this.c.systemProxyStatus().then(
        (status) => {
          if (!this.running || !status.switched_on || status.applied || noProxyStoreNoticeShown) return;
          if (!this.view.get().connected || this.view.get().infoNotice !== null) return;
          noProxyStoreNoticeShown = true;
          this.update({ infoNotice: translate(NO_PROXY_STORE_NOTICE, status.port) });
        },
        () => {},
      );
    }
    this.once(() => {
      this.c.setProxyMode(sessionStore.get().globalMode).catch(() => {});
    }, MODE_AFTER_CONNECT_MS);
    this.once(() => void this.runConnectivityTest(), TEST_AFTER_CONNECT_MS);
  }

  // --- Watching the connection ------------------------------------------------------------------------------

  // A recovery runs from the first automatic attempt until a connection stands again or it gives up.
  private get recovering(): boolean {
    return this.reconnectAttempts > 0;
  }

  async watchdogTick(): Promise<void> {
    const now = this.t.now();
    const gap = now - this.lastWatchdogTick;
    this.lastWatchdogTick = now;
    const showedConnected = this.view.get().connected;

    let running: boolean;
    try {
      running = await this.c.isConnected();
    } catch {
      return;
    }

    if (running) {
      // A connect or an automatic attempt under way starts and stops cores while it tries lines: the core
      // found is not a standing connection until its result says so.
      if (!showedConnected && (this.view.get().busy || this.reconnectInFlight)) return;
      this.reconnectAttempts = 0;
      this.update({ connected: true });
      // Back from a sleep or a long hide: the network may have changed under the core.
      if (gap > RESUME_GAP_MS && showedConnected && !this.view.get().busy && !this.reconnectInFlight) {
        // Stryker disable next-line ArrowFunction: undefined is no answer either
        const test = await this.c.testProxy().catch(() => null);
        if (test) this.showTestResult(test);
        if (test && test.ok === false) {
          this.update({ infoNotice: translate("网络已恢复，正在重新连接…") });
          await this.autoReconnect(false);
        }
      }
      return;
    }

    if (!this.view.get().connected && !this.recovering) return;
    const s = sessionStore.get();
    if (s.userInitiatedDisconnect) {
      s.setUserInitiatedDisconnect(false);
      s.setConnectedAt(null);
      this.update({ connected: false });
      return;
    }
    if (this.view.get().busy || this.reconnectInFlight) return;
    s.setConnectedAt(null);
    this.update({ connected: false });
    if (this.reconnectAttempts >= MAX_AUTO_ATTEMPTS) {
      this.reconnectAttempts = 0;
      this.update({ infoNotice: translate("自动重连没成功，请手动点一下连接按钮") });
      return;
    }
    const n = this.reconnectAttempts;
    this.reconnectAttempts = n + 1;
    this.update({ infoNotice: translate(n === 0 ? "连接中断，正在自动重连…" : "重连失败，正在换线…") });
    await this.autoReconnect(n > 0);
  }

  // One automatic reconnection, at most one at a time: the line in use, or the automatic line.
  async autoReconnect(switchToAuto: boolean): Promise<void> {
    if (this.reconnectInFlight) return;
    this.reconnectInFlight = true;
    try {
      const s = sessionStore.get();
      if (!s.user?.uuid) return;
      if (isExpired(s.user, this.t.now())) {
        this.update({ infoNotice: translate("会员已到期，续费后即可继续连接") });
        this.reconnectAttempts = MAX_AUTO_ATTEMPTS;
        return;
      }
      const tag = switchToAuto ? AUTO : (s.rescueTag ?? s.selectedTag);
      let result = await this.c.connectSmart("reconnect", tag);
      if (!result.connected) result = await this.c.connectSmart("connect", tag);
      if (!result.connected) {
        this.update({ infoNotice: null });
        return;
      }
      this.applyConnectResult(
        result,
        translate(switchToAuto ? "线路异常，已换到自动选线并重新连上" : "连接中断，已自动重连"),
      );
      if (switchToAuto) {
        sessionStore.get().setRescueTag(AUTO);
        this.rescueCooldownUntil = this.t.now() + RESCUE_COOLDOWN_MS;
      }
      this.t.clearTimeout(this.noticeTimer);
      this.noticeTimer = this.running
        ? this.t.setTimeout(() => {
            this.noticeTimer = null;
            this.update({ infoNotice: null });
          }, NOTICE_CLEAR_MS)
        : null;
    } catch {
      this.update({ infoNotice: null });
    } finally {
      this.reconnectInFlight = false;
    }
  }

  // Two failed proxy tests in a row on a chosen line switch the core to the automatic line, at most once
  // per ten minutes.
  async healthTick(): Promise<void> {
    if (this.view.get().busy || this.reconnectInFlight) return;
    let test: TestProxyResult;
    try {
      test = await this.c.testProxy();
    } catch {
      return;
    }
    if (!this.view.get().connected) return;
    this.showTestResult(test);
    if (test.ok) {
      this.healthFailures = 0;
      return;
    }
    this.healthFailures += 1;
    const s = sessionStore.get();
    if (this.healthFailures < 2 || s.selectedTag === AUTO || s.rescueTag || this.t.now() <= this.rescueCooldownUntil) {
      return;
    }
    try {
      await this.c.selectProxy(AUTO);
    } catch {
      return; // the next failing tick tries again
    }
    sessionStore.get().setRescueTag(AUTO);
    this.rescueCooldownUntil = this.t.now() + RESCUE_COOLDOWN_MS;
    this.healthFailures = 0;
    this.update({ infoNotice: translate("所选线路暂时不可用，已临时切换智能线路") });
  }

  // --- What the panel offers --------------------------------------------------------------------------------

  // The connectivity line shows the latest test's answer, whichever test asked (the button's, the one after a
  // connect, the periodic health check, the check after a long gap).
  private showTestResult(r: TestProxyResult): void {
    this.update({
      testState: r.ok
        ? { kind: "ok", latencyMs: r.latency_ms }
        : { kind: "fail", code: r.code, reason: r.reason ?? "", singboxAlive: r.singbox_alive },
    });
  }

  async runConnectivityTest(): Promise<void> {
    this.update({ testState: { kind: "running" } });
    try {
      this.showTestResult(await this.c.testProxy());
    } catch (e) {
      this.update({ testState: { kind: "fail", code: 0, reason: errorMessage(e) || "未知错误", singboxAlive: false } });
    }
  }

  async openCoreLogs(): Promise<void> {
    let logLines: string[];
    try {
      logLines = (await this.c.coreLogs()).map(maskCoreName);
    } catch (e) {
      logLines = [translate("(读取日志失败: {0})", maskCoreName(errorText(e)))];
    }
    this.update({ logLines, logsOpen: true });
  }

  closeCoreLogs(): void {
    this.update({ logsOpen: false });
  }

  copyCoreLogs(): void {
    const text = translate("【OrlaNet 诊断日志】\n{0}", this.view.get().logLines.join("\n"));
    this.c.writeClipboard(text).catch(() => {});
  }

  dismissConnectError(): void {
    this.update({ connectError: null });
  }

  dismissNotice(): void {
    this.update({ infoNotice: null });
  }

  hideBrowserTip(): void {
    this.update({ browserTipVisible: false });
  }

  // A user refresh found the account usable: an error box left from an earlier refusal goes.
  clearConnectError(): void {
    this.update({ connectError: null });
  }

  onToggleGlobalMode(on: boolean): void {
    sessionStore.get().setGlobalMode(on);
    // Without a core this fails; the stored mode is applied after each connect.
    this.c.setProxyMode(on).catch(() => {});
  }

  // Takes effect at the next connect.
  onToggleTun(on: boolean): void {
    sessionStore.get().setTunMode(on);
  }

  // --- Tray, close button, sign-out -------------------------------------------------------------------------

  private registerTrayHandlers(): void {
    const register = this.deps.tray.registerTrayHandler;
    this.trayHandlers.push(
      register("toggle", async (value) => {
        const { busy, connected } = this.view.get();
        if (busy || (value === "connect" && connected) || (value === "disconnect" && !connected)) return;
        // A refusal, a paywall or an error must be seen: the window comes forward.
        if (!(await this.onToggle())) await this.c.showMainWindow().catch(() => {});
      }),
      register("set-mode", (value) => this.onToggleGlobalMode(value === "global")),
      register("set-method", (value) => {
        const { busy, connected, platform } = this.view.get();
        if (busy || connected || platform === "macos") return;
        this.onToggleTun(value === "tun");
      }),
    );
  }

  onCloseRequested(): void {
    const action = sessionStore.get().closeAction;
    if (action === "exit") this.c.exitApp().catch(() => {});
    else if (action === "minimize") this.c.hideToTray().catch(() => {});
    else this.update({ closeDialogOpen: true });
  }

  setRememberCloseChoice(on: boolean): void {
    this.update({ rememberCloseChoice: on });
  }

  dismissCloseDialog(): void {
    this.update({ closeDialogOpen: false });
  }

  chooseCloseAction(choice: CloseAction): void {
    if (this.view.get().rememberCloseChoice) sessionStore.get().setCloseAction(choice);
    this.update({ closeDialogOpen: false });
    (choice === "exit" ? this.c.exitApp() : this.c.hideToTray()).catch(() => {});
  }

  // Ends the session from the page: the core stops (a stop of our own, not a drop) and the tokens go.
  signOut(goToLogin: () => void): void {
    const s = sessionStore.get();
    s.setUserInitiatedDisconnect(true);
    this.c.disconnect().catch(() => {});
    s.setConnectedAt(null);
    s.setRescueTag(null);
    this.update({ offlineInfo: null });
    s.clear();
    goToLogin();
  }
}
