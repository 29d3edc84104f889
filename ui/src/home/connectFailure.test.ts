import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, type FakeHost } from "../test/fakes";

let host: FakeHost;
let failure: typeof import("./connectFailure");
let translate: typeof import("../i18n/translate");
let session: typeof import("../state/session");

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_secret_get", () => null);
  host.answers.set("cmd_secret_set", () => null);
  vi.resetModules();
  failure = await import("./connectFailure");
  translate = await import("../i18n/translate");
  session = await import("../state/session");
  (await import("../state/clientConfig")).mergeClientConfig({ support_email: "help@orlanet.test" });
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

const CHECK_ACCOUNT = "\n请检查账号是否过期或被禁用，问题持续请联系客服";

describe("connectFailureText", () => {
  it.each([
    ["ControlPlaneRejected", "http 403: 账号已封禁", "http 403: 账号已封禁" + CHECK_ACCOUNT],
    [
      "NoLkgc",
      "no last-known-good configuration",
      "无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服",
    ],
    [
      "LkgcUnusable",
      "integrity mismatch",
      "无法连接到服务器；本机保存的上次配置不可用（integrity mismatch）。联网后会自动更新",
    ],
    ["EntitlementDenied", "revoked", "服务器已撤销本账号的权益，需要联网确认账号状态"],
    ["EntitlementDenied", "expired_beyond_grace", "会员已到期且超过离线宽限期，请联网续费"],
    ["EntitlementDenied", "verification_too_old", "超过 14 天未联网确认账号状态，请联网后重试"],
    ["EntitlementDenied", "traffic_exhausted", "上次联网时流量已用完，请联网后重试"],
    ["EntitlementDenied", "not_active", "账号已停用"],
    [
      "NoNodeReachable",
      "no LKGC node passed egress check",
      "所有线路都连不上（已尝试上次可用节点和自动选线）。节点可能暂时不可用，请稍后重试",
    ],
    ["CoreStart", "端口 2080 已被占用", "端口 2080 已被占用"],
    ["CoreStart", null, ""],
  ] as const)("%s/%s reads %j", (stage, reason, text) => {
    expect(failure.connectFailureText({ stage, reason })).toBe(text);
  });

  it("is translated, with the reason inserted as it came", () => {
    translate.setCurrentLanguage("en");
    expect(failure.connectFailureText({ stage: "LkgcUnusable", reason: "integrity mismatch" })).toBe(
      "Could not reach the server, and the saved configuration cannot be used (integrity mismatch). It will refresh once you are online",
    );
  });

  it("shows a core that another window owns in the page's language", () => {
    translate.setCurrentLanguage("en");
    expect(failure.connectFailureText({ stage: "CoreStart", reason: "已在另一个窗口连接，请先在那里断开" })).toBe(
      "Connected in another window; disconnect there first",
    );
  });

  it("carries the result in its error, with the reason as message", () => {
    const result = { connected: false, reason: null } as never;
    expect(new failure.ConnectFailedError(result).message).toBe("connect failed");
    expect(new failure.ConnectFailedError(result).result).toBe(result);
  });
});

describe("connectErrorText", () => {
  const SUPPORT = "help@orlanet.test";
  it.each([
    ["请先验证邮箱后再连接", "请先到邮箱完成验证再连接（点上方「重发验证邮件」重新接收）"],
    ["Error: 端口 2080 已被占用 (by nginx)", "端口 2080 已被占用 (by nginx)"],
    ["端口 9090 已被占用，sing-box 无法启动", "端口 9090 已被占用，sing-box 无法启动"],
    ["sing-box: 端口 2080 无效", `sing-box: 端口 2080 无效\n点击"查看日志"按钮把内容发给客服（${SUPPORT}）以便排查`],
    ["sing-box error: exit 1", `sing-box error: exit 1\n点击"查看日志"按钮把内容发给客服（${SUPPORT}）以便排查`],
    ["用户信息缺失 \n", "用户信息缺失"],
    ["ECONNREFUSED 127.0.0.1", `无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 ${SUPPORT}`],
    ["无法连接登录服务器（orlanet.test）", `无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 ${SUPPORT}`],
    ["Connect timeout", `无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 ${SUPPORT}`],
    ["Request TimeOut", "请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服"],
    ["请求超时", "请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服"],
    ["拉取订阅失败: 500", "拉取订阅失败: 500" + CHECK_ACCOUNT],
    ["HTTP 403", "HTTP 403" + CHECK_ACCOUNT],
    ["sing-box exited: code 1", `sing-box exited: code 1\n点击"查看日志"按钮把内容发给客服（${SUPPORT}）以便排查`],
    ["用户信息缺失", "用户信息缺失"],
    ["Error:   ", "操作失败 — 错误信息为空，请截图当前窗口发给客服"],
  ])("%j reads %j", (message, text) => {
    expect(failure.connectErrorText(message)).toBe(text);
    expect(failure.connectErrorText(new Error(message))).toBe(text);
  });

  // The back end's messages arrive in Chinese whatever the page's language.
  it.each([
    ["请先验证邮箱", "Please finish verifying your email before connecting"],
    ["端口 2080 已被占用", "端口 2080 已被占用"],
    ["无法连接登录服务器", "Cannot reach our servers."],
    ["超时了", "The request timed out"],
    ["拉取订阅失败", "拉取订阅失败\nCheck whether your plan has expired"],
    ["套餐已过期", "套餐已过期\nCheck whether your plan has expired"],
  ])("in English still recognises the back end's %j", (message, start) => {
    translate.setCurrentLanguage("en");
    expect(failure.connectErrorText(message).startsWith(start)).toBe(true);
  });

  it("in English recognises the interface's own translated texts", () => {
    translate.setCurrentLanguage("en");
    expect(failure.connectErrorText(translate.translate("套餐已过期"))).toBe(
      "Plan expired\nCheck whether your plan has expired or your account is suspended. Contact support if it continues.",
    );
  });
});

describe("withTimeout", () => {
  it("fails with timeout when the time passes first and ignores the late answer", async () => {
    vi.useFakeTimers();
    let answer!: (v: string) => void;
    const late = new Promise<string>((resolve) => (answer = resolve));
    const limited = failure.withTimeout(late, 3_000);
    const outcome = limited.then(
      (v) => ["ok", v],
      (e: Error) => ["failed", e.message],
    );
    await vi.advanceTimersByTimeAsync(3_000);
    answer("late");
    expect(await outcome).toEqual(["failed", "timeout"]);
  });

  it("settles as the promise does within the time, leaving no timer behind", async () => {
    vi.useFakeTimers();
    expect(await failure.withTimeout(Promise.resolve(7), 3_000)).toBe(7);
    await expect(failure.withTimeout(Promise.reject(new Error("no")), 3_000)).rejects.toThrow("no");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("fetchUserWithRenewal", () => {
  beforeEach(() => {
    session.useSession.getState().setSession("a-0", "r-0", null);
  });

  it("renews once after a refused fetch and fetches again", async () => {
    let fetches = 0;
    host.answers.set("cmd_fetch_user", () => {
      if (fetches++ === 0) throw { message: "expired", code: null, status: 401, device_limit: null };
      return { uuid: "u-2" };
    });
    host.answers.set("cmd_refresh", () => ({ access_token: "a-1", refresh_token: "r-1", expires_in: 900 }));
    expect(await failure.fetchUserWithRenewal()).toEqual({ uuid: "u-2" });
    expect(host.callsOf("cmd_fetch_user").map((a) => a.accessToken)).toEqual(["a-0", "a-1"]);
  });

  it.each([
    ["the control plane out of reach", { message: "无法连接登录服务器（x）" }, 0],
    ["a renewal that does not succeed", { message: "expired", status: 401 }, 1],
  ])("passes the first error on for %s", async (_, error, renewals) => {
    host.answers.set("cmd_fetch_user", () => {
      throw error;
    });
    host.answers.set("cmd_refresh", () => {
      throw "无法连接登录服务器";
    });
    await expect(failure.fetchUserWithRenewal()).rejects.toBe(error);
    expect(host.callsOf("cmd_refresh")).toHaveLength(renewals);
  });
});
