// The update notice: what the client configuration announces, what the updater plug-in's check finds, the
// plug-in's download with its progress and the restart, and the backup route over the mirrors.
import { errorMessage } from "../bridge/errors";
import type { ClientIdent, DownloadEvent, PluginUpdate } from "../bridge/records";
import { isInterfaceText, translate } from "../i18n/translate";
import type { Cell } from "../state/cell";
import { isHttpsAddress } from "../state/clientConfig";

export type BannerState =
  | { kind: "idle" }
  | { kind: "announced"; version: string; url: string }
  | { kind: "available"; update: PluginUpdate }
  | { kind: "checkFailed" }
  | { kind: "downloading"; pct: number }
  | { kind: "installing" }
  | { kind: "installed"; version: string | null }
  // msg: the failure in the interface's language, or none for a failure known only by its raw text (detail).
  | { kind: "error"; msg: string | null; detail: string | null };

export interface BannerModel {
  state: BannerState;
  dismissed: boolean;
  ident: ClientIdent | null;
  // The check at mount has ended; set together with whatever it found, so the render that shows the
  // outcome is the first to know.
  checked: boolean;
}

export const initialBanner = (): BannerModel => ({
  state: { kind: "idle" },
  dismissed: false,
  ident: null,
  checked: false,
});

// What a notice says, for telling whether a later check found something new: the version on offer, or the
// kind of trouble. Progress and results of an install the user started are never held back.
export function noticeKey(state: BannerState): string | null {
  switch (state.kind) {
    case "announced":
      return `version ${state.version}`;
    case "available":
      return `version ${state.update.version}`;
    case "checkFailed":
      // Stryker disable next-line StringLiteral: any text no version or failure key takes reads the same
      return "check failed";
    case "error":
      // Stryker disable next-line StringLiteral: a missing part may stand as any text; both parts still tell failures apart
      return `error ${state.msg ?? ""} ${state.detail ?? ""}`;
    default:
      return null;
  }
}

// The notices the user dismissed, for as long as the page lives: a banner mounted again (after a sign-out, on
// a return to the home page) keeps quiet about them and speaks again only when its check finds something new.
export class DismissedNotices {
  private readonly keys = new Set<string>();

  remember(state: BannerState): void {
    const key = noticeKey(state);
    // Stryker disable next-line ConditionalExpression: a held null is never looked up (holds asks for a key first)
    if (key !== null) this.keys.add(key);
  }

  holds(state: BannerState): boolean {
    const key = noticeKey(state);
    // Stryker disable next-line ConditionalExpression: remember never stores a null, so none is found
    return key !== null && this.keys.has(key);
  }
}

export const dismissedNotices = new DismissedNotices();

// Whether the banner shows anything: not while idle, not after a dismissal in this mount, and not for a notice
// dismissed in an earlier mount.
export function bannerVisible(model: BannerModel, dismissed: DismissedNotices = dismissedNotices): boolean {
  if (model.dismissed || model.state.kind === "idle") return false;
  return !dismissed.holds(model.state);
}

// The failure of the backup route as the banner shows it: the back end's own texts read in the interface's
// language; any other text (a transfer or installer error, in whatever words its library chose) becomes
// "更新失败" with the text kept for the log and the details.
export function mirrorFailure(e: unknown): { kind: "error"; msg: string | null; detail: string | null } {
  const raw = errorMessage(e).trim();
  if (raw === "") return { kind: "error", msg: translate("更新失败"), detail: null };
  if (isInterfaceText(raw)) return { kind: "error", msg: translate(raw), detail: null };
  return { kind: "error", msg: null, detail: raw };
}

export interface UpdateCommands {
  clientIdent(): Promise<ClientIdent>;
  check(timeoutMs: number, headers: Array<[string, string]>): Promise<PluginUpdate | null>;
  downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  restart(): Promise<unknown>;
  updateVia(bases: string[]): Promise<string | null>;
  open(url: string): Promise<unknown>;
  warn(...parts: unknown[]): void;
}

// The client configuration's readers the banner uses.
export interface UpdateConfig {
  latestVersionFor(platform: string): { version: string; url: string } | null;
  isNewerVersion(a: string, b: string): boolean;
  updateMirrorBases(): string[];
  downloadBase(): string;
}

export const DEFAULT_CHECK_TIMEOUT_MS = 10_000;

export function announcedUpdate(ident: ClientIdent | null, cfg: UpdateConfig): { version: string; url: string } | null {
  if (!ident) return null;
  const latest = cfg.latestVersionFor(ident.platform);
  return latest && cfg.isNewerVersion(latest.version, ident.version) ? latest : null;
}

// Where the latest release can be downloaded by hand: the announced address (newer or not), else the
// download base's download page.
export function manualDownloadUrl(ident: ClientIdent | null, cfg: UpdateConfig): string {
  const latest = ident ? cfg.latestVersionFor(ident.platform) : null;
  if (latest) return latest.url;
  return cfg.downloadBase().replace(/\/+$/, "") + "/download";
}

// The manual download is offered, and opened, only for an https address with a host.
export const offersManualDownload = isHttpsAddress;

// Once an install has started (or ended) a late check answer no longer replaces the state: it would offer a
// second install beside the one that runs.
const INSTALL_KINDS: ReadonlySet<BannerState["kind"]> = new Set(["downloading", "installing", "installed", "error"]);

// The check at mount: the identity, the announcement, then the plug-in's check. Its outcome and the end of
// the check arrive in one change of the cell.
export async function checkOnMount(cell: Cell<BannerModel>, c: UpdateCommands, cfg: UpdateConfig): Promise<void> {
  let ident: ClientIdent | null;
  try {
    ident = await c.clientIdent();
  } catch {
    ident = null;
  }
  cell.set({ ident });
  const announced = announcedUpdate(ident, cfg);
  if (announced && cell.get().state.kind === "idle") cell.set({ state: { kind: "announced", ...announced } });

  const timeout = ident?.update_check_timeout_ms || DEFAULT_CHECK_TIMEOUT_MS;
  const headers: Array<[string, string]> = ident ? [[ident.header.toLowerCase(), ident.ident]] : [];
  try {
    const update = await c.check(timeout, headers);
    if (update && !INSTALL_KINDS.has(cell.get().state.kind)) {
      cell.set({ state: { kind: "available", update }, checked: true });
    } else {
      cell.set({ checked: true });
    }
  } catch (e) {
    c.warn("[updater] check failed:", e);
    const kind = cell.get().state.kind;
    if (kind !== "announced" && !INSTALL_KINDS.has(kind)) cell.set({ state: { kind: "checkFailed" }, checked: true });
    else cell.set({ checked: true });
  }
}

// A change of the client configuration may announce a release.
export function onConfigChanged(cell: Cell<BannerModel>, cfg: UpdateConfig): void {
  const { state, ident } = cell.get();
  const announced = announcedUpdate(ident, cfg);
  if (announced && (state.kind === "idle" || state.kind === "checkFailed")) {
    cell.set({ state: { kind: "announced", ...announced } });
  }
}

// The backup route. The expected version is the announced one, or the version that the plug-in's check
// found when its own install failed: a mirror answering "nothing newer" then reads as "not there yet", never
// as "you are on the latest version".
export async function updateViaMirrors(
  cell: Cell<BannerModel>,
  c: UpdateCommands,
  cfg: UpdateConfig,
  expectedFromCheck: string | null = null,
): Promise<boolean> {
  const state = cell.get().state;
  const expected = state.kind === "announced" ? state.version : expectedFromCheck;
  cell.set({ state: { kind: "installing" } });
  try {
    const version = await c.updateVia(cfg.updateMirrorBases());
    if (typeof version === "string") {
      cell.set({ state: { kind: "installed", version } });
      return true;
    }
    if (expected) {
      cell.set({ state: { kind: "error", msg: translate("更新镜像上暂时还没有 v{0}", expected), detail: null } });
      return false;
    }
    cell.set({ state: { kind: "installed", version: null } });
    return true;
  } catch (e) {
    c.warn("[updater] update over the mirrors failed:", e);
    cell.set({ state: mirrorFailure(e) });
    return false;
  }
}

// The plug-in's download and install with its progress, then the restart; any failure takes the backup route.
export async function installAvailableUpdate(
  cell: Cell<BannerModel>,
  c: UpdateCommands,
  cfg: UpdateConfig,
): Promise<void> {
  const state = cell.get().state;
  if (state.kind !== "available") return;
  const { update } = state;
  let received = 0;
  let total = 0;
  cell.set({ state: { kind: "downloading", pct: 0 } });
  const onEvent = (event: DownloadEvent) => {
    switch (event.event) {
      case "Started":
        total = event.data?.contentLength ?? 0;
        break;
      case "Progress":
        received += event.data?.chunkLength ?? 0;
        if (total > 0)
          cell.set({ state: { kind: "downloading", pct: Math.min(100, Math.round((received / total) * 100)) } });
        break;
      case "Finished":
        cell.set({ state: { kind: "installing" } });
        break;
    }
  };
  try {
    await c.downloadAndInstall(update.rid, onEvent);
    await c.restart();
  } catch (e) {
    c.warn("[updater] download failed, trying mirrors:", e);
    await updateViaMirrors(cell, c, cfg, update.version);
  }
}

// Hides the banner for the rest of this mount, and its notice for later mounts until something new comes.
export function dismiss(cell: Cell<BannerModel>, dismissed: DismissedNotices = dismissedNotices): void {
  dismissed.remember(cell.get().state);
  cell.set({ dismissed: true });
}

// Opens the manual download in the system's browser, only when it is https; a failure is ignored.
export function openManualDownload(c: UpdateCommands, url: string): void {
  if (offersManualDownload(url)) c.open(url).catch(() => {});
}

export function restartNow(c: UpdateCommands): void {
  c.restart().catch(() => {});
}
