// Pages of the service's web site: their addresses under the site base, the sign-in hand-over the site reads
// from the address's fragment, and the opening of an address in the system's browser.
import { openPath } from "../bridge/appCommands";
import { translate } from "../i18n/translate";
import { configText } from "../state/clientConfig";
import { sessionStore } from "../state/session";
import { withSourceParam } from "./paywall";

export type SitePage = "buy" | "redeem" | "invite" | "agent" | "nav";

const PATHS: Record<SitePage, string> = {
  buy: "/dashboard/buy",
  redeem: "/dashboard/redeem",
  invite: "/dashboard#invite",
  agent: "/dashboard/agent",
  nav: "/nav",
};

// The titles of the pages shown in the in-app frame (the buy page opens in the browser).
export const FRAMED_PAGE_TITLES = {
  redeem: "兑换卡密",
  invite: "邀请好友",
  agent: "代理推广",
  nav: "网站导航",
} as const satisfies Partial<Record<SitePage, string>>;

export type FramedSitePage = keyof typeof FRAMED_PAGE_TITLES;

// The page's address; the buy page tells the site where the buyer came from when a source is given.
export function sitePageUrl(page: SitePage, source?: string | null): string {
  const url = configText("site_base") + PATHS[page];
  return page === "buy" && source ? withSourceParam(url, source) : url;
}

function httpsUrl(text: string): URL | null {
  try {
    const url = new URL(text);
    return url.protocol === "https:" && url.hostname !== "" ? url : null;
  } catch {
    return null;
  }
}

function base64OfUtf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The hand-over's text before encoding: the access token, an empty refresh token (the refresh token never
// leaves the program), the e-mail address and the time, in this order.
export function signInHandOver(accessToken: string, email: string, now: number): string {
  return base64OfUtf8(JSON.stringify({ a: accessToken, r: "", e: email, t: now }));
}

// The address with the sign-in hand-over in its fragment, so that the site signs the user in. Only the site's
// own https pages get it, and only while a session (both tokens) is held; anything else stays unchanged.
export function withSignInHandOver(address: string, now = Date.now()): string {
  const { accessToken, refreshToken, user } = sessionStore.get();
  if (!accessToken || !refreshToken) return address;
  const url = httpsUrl(address);
  const site = httpsUrl(configText("site_base"));
  if (!url || !site || url.origin !== site.origin) return address;
  const email = typeof user?.email === "string" ? user.email : "";
  return `${address}#sso=${encodeURIComponent(signInHandOver(accessToken, email, now))}`;
}

// Opens an https address with a host in the system's browser; anything else is not opened. Failures are
// ignored.
export function openInBrowser(address: string): void {
  openInBrowserChecked(address).catch(() => {});
}

// The same, for a caller that tells the user what happened: settles once the browser was asked, and fails
// with the opener's error (or when the address is not one to open).
export async function openInBrowserChecked(address: string): Promise<void> {
  if (!httpsUrl(address)) throw new Error(translate("操作失败，请稍后重试"));
  await openPath(address);
}
