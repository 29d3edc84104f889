import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { daysServed, formatBytesShort } from "../home/privacy";
import { handOver, installPageGlobals, removePageGlobals, settle, type FakeHost } from "../test/fakes";

let session: typeof import("../state/session");
let config: typeof import("../state/clientConfig");
let site: typeof import("./sitePages");
let host: FakeHost;
const store = () => session.useSession.getState();

const SITE = "https://site.example.test";
const NOW = 1_772_000_000_000;

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  host.answers.set("plugin:shell|open", () => null);
  vi.resetModules();
  session = await import("../state/session");
  config = await import("../state/clientConfig");
  site = await import("./sitePages");
  store().setSession("acc-token", "ref-token", { email: "名字@orlanet.test" });
});

afterEach(() => removePageGlobals());

describe("the sign-in hand-over", () => {
  it("carries the access token, an empty refresh token, the e-mail as UTF-8 and the time", () => {
    const url = site.withSignInHandOver(`${SITE}/dashboard/redeem`, NOW);
    expect(url.startsWith(`${SITE}/dashboard/redeem#sso=`)).toBe(true);
    expect(JSON.stringify(handOver(url))).toBe(
      JSON.stringify({ a: "acc-token", r: "", e: "名字@orlanet.test", t: NOW }),
    );
    expect(url).not.toContain("ref-token");
    expect(atob(decodeURIComponent(url.split("#sso=")[1]))).not.toContain("ref-token");
  });

  it("sends an empty e-mail without a user record", () => {
    store().setUser(null);
    expect(handOver(site.withSignInHandOver(`${SITE}/nav`, NOW))).toMatchObject({ e: "" });
  });

  it.each([
    ["the refresh token is missing", () => store().setSession("acc-token", "", null), `${SITE}/nav`],
    ["no access token is held", () => store().setSession("", "ref-token", null), `${SITE}/nav`],
    ["another origin", () => {}, "https://elsewhere.test/dashboard"],
    ["another port of the site's host", () => {}, "https://site.example.test:8443/dashboard"],
    ["plain http on the site's host", () => {}, "http://site.example.test/dashboard"],
    ["not an address", () => {}, "dashboard/buy"],
  ])("leaves the address unchanged when %s", (_, arrange, address) => {
    arrange();
    expect(site.withSignInHandOver(address, NOW)).toBe(address);
  });

  it("follows the configured https site, and the built-in one when the configured value is not https", () => {
    config.mergeClientConfig({ site_base: "https://shop.orlanet.test" });
    expect(site.sitePageUrl("redeem")).toBe("https://shop.orlanet.test/dashboard/redeem");
    expect(site.withSignInHandOver("https://shop.orlanet.test/nav", NOW)).toContain("#sso=");
    expect(site.withSignInHandOver(`${SITE}/nav`, NOW)).toBe(`${SITE}/nav`);
    config.mergeClientConfig({ site_base: "http://shop.orlanet.test" });
    expect(site.sitePageUrl("nav")).toBe(`${SITE}/nav`);
    expect(site.withSignInHandOver("http://shop.orlanet.test/nav", NOW)).toBe("http://shop.orlanet.test/nav");
  });
});

describe("the site pages", () => {
  it.each([
    ["buy", null, `${SITE}/dashboard/buy`],
    ["buy", "paywall", `${SITE}/dashboard/buy?src=paywall`],
    ["redeem", null, `${SITE}/dashboard/redeem`],
    ["invite", null, `${SITE}/dashboard#invite`],
    ["agent", null, `${SITE}/dashboard/agent`],
    ["nav", "ignored", `${SITE}/nav`],
  ] as const)("%s (source %s) is %s", (page, source, url) => {
    expect(site.sitePageUrl(page, source)).toBe(url);
  });

  it("opens only https addresses with a host in the browser, by path alone", () => {
    for (const address of [
      "http://site.example.test",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "https://",
      "not a url",
    ]) {
      site.openInBrowser(address);
    }
    expect(host.callsOf("plugin:shell|open")).toEqual([]);
    site.openInBrowser("https://t.example.test/support");
    expect(host.callsOf("plugin:shell|open")).toEqual([{ path: "https://t.example.test/support" }]);
  });

  it("tells a caller that waits why an address was not opened", async () => {
    await expect(site.openInBrowserChecked("http://site.example.test")).rejects.toThrow("操作失败，请稍后重试");
    expect(host.callsOf("plugin:shell|open")).toEqual([]);
  });

  it("ignores a failed opening", async () => {
    host.answers.set("plugin:shell|open", () => {
      throw "no browser";
    });
    site.openInBrowser(`${SITE}/nav`);
    expect(host.callsOf("plugin:shell|open")).toEqual([{ path: `${SITE}/nav` }]);
    await settle();
  });
});

describe("the privacy report's figures", () => {
  it.each<[number | null | undefined, [string, string]]>([
    [undefined, ["0", "B"]],
    [null, ["0", "B"]],
    [0, ["0", "B"]],
    [-5, ["0", "B"]],
    [5, ["5.0", "B"]],
    [1023, ["1023", "B"]],
    [1024, ["1.0", "KB"]],
    [1536, ["1.5", "KB"]],
    [102_400, ["100", "KB"]],
    [20 * 1024 ** 3, ["20.0", "GB"]],
    [3 * 1024 ** 5, ["3072", "TB"]],
  ])("%j bytes read %j", (bytes, parts) => {
    expect(formatBytesShort(bytes)).toEqual(parts);
  });

  it.each<[string, unknown, number | null]>([
    ["10 hours ago", new Date(NOW - 10 * 3_600_000).toISOString(), 1],
    ["3.9 days ago", new Date(NOW - 3.9 * 86_400_000).toISOString(), 3],
    ["in the future", new Date(NOW + 86_400_000).toISOString(), 1],
    ["missing", undefined, null],
    ["not a time", "yesterday", null],
    ["as a number", 5, null],
  ])("an account created %s has been served %j days", (_, createdAt, days) => {
    expect(daysServed(createdAt, NOW)).toBe(days);
  });
});
