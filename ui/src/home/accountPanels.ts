// The home page's account work around the connection: the paywall (when it opens by itself, what its buttons
// do and the events they send), the purchase page in the browser with its hint, the renewal banners, the
// resend-verification button, the site pages in the in-app frame, and the live speed read from the core while
// connected. Timers and commands are passed in, so the rules can be driven with a fake clock.
import { isAutoPaywallDue, markAutoPaywallShown, paywallStage, type PaywallStage } from "../account/paywall";
import { FRAMED_PAGE_TITLES, sitePageUrl, withSignInHandOver, type FramedSitePage } from "../account/sitePages";
import { errorText } from "../bridge/errors";
import type { ClientEventKind, UserRecord } from "../bridge/records";
import { translate } from "../i18n/translate";
import { sessionStore } from "../state/session";
import type { Timers } from "../state/timers";
import { ViewStore } from "../state/viewStore";
import type { PageVisibility } from "../state/visibility";

export const BUY_HINT_MS = 15_000;
export const RESEND_SENT_MS = 60_000;
export const RESEND_ERROR_MS = 5_000;
// A traffic stream that ended under a connected page is opened again after this pause.
export const TRAFFIC_REOPEN_MS = 2_000;
const MB = 1_048_576;

export type PaywallSource = "app_open" | "connect_tap" | "connect_denied";
export type ResendState = "idle" | "sending" | "sent" | "error";

export interface PanelsView {
  paywall: { stage: PaywallStage; source: PaywallSource } | null;
  buyHintVisible: boolean;
  /** Why the purchase page could not be opened in the browser. */
  buyError: string | null;
  /** The page in the frame, its address with the sign-in hand-over computed when it was opened. */
  framedSitePage: { url: string; frameUrl: string; title: string } | null;
  resendState: ResendState;
  /** MB/s. */
  downloadRate: number;
  peakRate: number;
}

export interface AccountPanelsDeps {
  timers: Timers;
  sendClientEvent(kind: ClientEventKind, stage: string | null, source: string | null): void;
  openInBrowser(url: string): void;
  /** Opens the purchase page in the browser; fails with the opener's error. */
  openBuyInBrowser(url: string): Promise<void>;
  resendVerification(email: string): Promise<unknown>;
  /** Reads the core's traffic; answers the function that stops it. `onEnd` hears of a stream that ended or
   * failed by itself (not of one stopped). */
  watchTraffic(onRate: (up: number, down: number) => void, onEnd: () => void): () => void;
  /** Connects without the paywall's pre-check. */
  connectAnyway(): void;
  /** The page's own visibility when left out. */
  visibility?: PageVisibility;
}

const INITIAL: PanelsView = {
  paywall: null,
  buyHintVisible: false,
  buyError: null,
  framedSitePage: null,
  resendState: "idle",
  downloadRate: 0,
  peakRate: 0,
};

// The account key of the automatic paywall: the record's id, else its e-mail.
function accountKey(user: UserRecord): string | number | null {
  if (typeof user.id === "number" || (typeof user.id === "string" && user.id !== "")) return user.id;
  return typeof user.email === "string" && user.email !== "" ? user.email : null;
}

export class AccountPanels {
  readonly view: ViewStore<PanelsView>;
  private readonly onceTimers = new Set<unknown>();
  private stopTraffic: (() => void) | null = null;
  private trafficStream = 0;
  private buyOpens = 0;
  private trafficSince: number | null = null;
  private trafficRetry: unknown = null;
  private running = false;

  constructor(private readonly deps: AccountPanelsDeps) {
    this.view = new ViewStore<PanelsView>({ ...INITIAL }, deps.visibility);
  }

  start(): void {
    this.running = true;
  }

  stop(): void {
    this.running = false;
    for (const timer of this.onceTimers) this.deps.timers.clearTimeout(timer);
    this.onceTimers.clear();
    this.setConnected(false);
  }

  private after(ms: number, fn: () => void): void {
    const timer = this.deps.timers.setTimeout(() => {
      this.onceTimers.delete(timer);
      fn();
    }, ms);
    this.onceTimers.add(timer);
  }

  private user(): UserRecord | null {
    return sessionStore.get().user ?? null;
  }

  // --- Paywall ------------------------------------------------------------------------------------------------

  openPaywall(stage: PaywallStage, source: PaywallSource): void {
    this.view.set({ paywall: { stage, source } });
    this.deps.sendClientEvent("paywall_shown", stage, source);
  }

  // The paywall by itself, after the refresh at mount and on focus: once a day per account and stage.
  maybeShowAutoPaywall(): void {
    const user = this.user();
    if (!this.running || !user || this.view.get().paywall) return;
    const stage = paywallStage(user, null, "", this.deps.timers.now());
    if (!stage) return;
    const key = accountKey(user);
    if (key === null) return;
    const now = this.deps.timers.now();
    if (!isAutoPaywallDue(key, stage, now)) return;
    markAutoPaywallShown(key, stage, now);
    this.openPaywall(stage, "app_open");
  }

  private closePaywall(kind: ClientEventKind): boolean {
    const open = this.view.get().paywall;
    if (!open) return false;
    this.deps.sendClientEvent(kind, open.stage, open.source);
    this.view.set({ paywall: null });
    return true;
  }

  buyFromPaywall(): void {
    if (this.closePaywall("paywall_buy")) this.openBuyPage("paywall");
  }

  dismissPaywall(): void {
    this.closePaywall("paywall_dismiss");
  }

  connectAnyway(): void {
    if (this.closePaywall("paywall_connect_anyway")) this.deps.connectAnyway();
  }

  // --- Purchase page and renewal banners ------------------------------------------------------------------------

  // The purchase page in the browser (payment pages are never shown inside the program), and the hint that
  // it was opened there for 15 s (each call hides it at its own 15 s).
  // The note that the page is open in the browser shows only once the open worked; a failed open shows its
  // error in the same place, for as long.
  openBuyPage(source: string | null = null): void {
    const opened = ++this.buyOpens;
    this.view.set({ buyHintVisible: false, buyError: null });
    this.deps.openBuyInBrowser(withSignInHandOver(sitePageUrl("buy", source), this.deps.timers.now())).then(
      () => this.showBuyOutcome(opened, { buyHintVisible: true }),
      (e: unknown) => this.showBuyOutcome(opened, { buyError: errorText(e) }),
    );
  }

  private showBuyOutcome(opened: number, outcome: Partial<PanelsView>): void {
    if (!this.running || opened !== this.buyOpens) return;
    this.view.set(outcome);
    this.after(BUY_HINT_MS, () => this.view.set({ buyHintVisible: false, buyError: null }));
  }

  onRenewalBannerClick(fallback: PaywallStage): void {
    const stage = paywallStage(this.user(), null, "", this.deps.timers.now()) ?? fallback;
    this.deps.sendClientEvent("renewal_banner_click", stage, "banner");
    this.openBuyPage("banner");
  }

  // --- Resend verification -----------------------------------------------------------------------------------

  resend(): void {
    const email = this.user()?.email;
    const state = this.view.get().resendState;
    if (typeof email !== "string" || email === "" || state === "sending" || state === "sent") return;
    this.view.set({ resendState: "sending" });
    this.deps.resendVerification(email).then(
      () => {
        this.view.set({ resendState: "sent" });
        this.after(RESEND_SENT_MS, () => this.view.set({ resendState: "idle" }));
      },
      () => {
        this.view.set({ resendState: "error" });
        this.after(RESEND_ERROR_MS, () => this.view.set({ resendState: "idle" }));
      },
    );
  }

  // --- Site pages -----------------------------------------------------------------------------------------------

  openSitePage(page: FramedSitePage): void {
    const url = sitePageUrl(page);
    this.view.set({
      framedSitePage: {
        url,
        frameUrl: withSignInHandOver(url, this.deps.timers.now()),
        title: translate(FRAMED_PAGE_TITLES[page]),
      },
    });
  }

  // "用浏览器打开": the hand-over computed anew; the frame stays open.
  openFramedPageInBrowser(): void {
    const page = this.view.get().framedSitePage;
    if (page) this.deps.openInBrowser(withSignInHandOver(page.url, this.deps.timers.now()));
  }

  closeSitePage(): void {
    this.view.set({ framedSitePage: null });
  }

  // --- Live speed -----------------------------------------------------------------------------------------------

  // Follows the page's connection: the core's traffic is read while connected, from the core that runs now.
  // A new connection (`since`, the time it stood) is a new core and gets a new stream; a stream that ends
  // while the page still shows connected (its core was replaced or restarted underneath) is opened again
  // after a short pause. Disconnected, both rates are 0.
  setConnected(connected: boolean, since: number | null = null): void {
    if (connected && this.running) {
      if (this.stopTraffic && since === this.trafficSince) return;
      this.closeTraffic();
      this.trafficSince = since;
      this.openTraffic();
      return;
    }
    this.closeTraffic();
    this.view.set({ downloadRate: 0, peakRate: 0 });
  }

  private openTraffic(): void {
    const stream = ++this.trafficStream;
    this.stopTraffic = this.deps.watchTraffic(
      (_up, down) => {
        if (stream !== this.trafficStream) return;
        const downloadRate = down / MB;
        this.view.set({ downloadRate, peakRate: Math.max(this.view.get().peakRate, downloadRate) });
      },
      () => {
        if (stream !== this.trafficStream || !this.running) return;
        this.view.set({ downloadRate: 0 });
        this.trafficRetry = this.deps.timers.setTimeout(() => {
          this.trafficRetry = null;
          if (stream === this.trafficStream && this.running) this.openTraffic();
        }, TRAFFIC_REOPEN_MS);
      },
    );
  }

  private closeTraffic(): void {
    this.trafficStream += 1;
    this.deps.timers.clearTimeout(this.trafficRetry);
    this.trafficRetry = null;
    this.stopTraffic?.();
    this.stopTraffic = null;
  }
}
