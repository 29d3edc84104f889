import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, type FakeHost } from "../test/fakes";

let host: FakeHost;
let flows: typeof import("./authFlows");
let session: typeof import("../state/session");
let timers: typeof import("../state/timers");
let secrets: Map<string, string>;
const store = () => session.useSession.getState();

const ANSWER = {
  access_token: "a-1",
  refresh_token: "r-1",
  expires_in: 900,
  client_config: { support_email: "s@x.test" },
  subscription_url: " https://sub.test/sub/tok ",
};
const notVerified = { message: "邮箱还没验证", code: "email_not_verified", status: 403, device_limit: null };

beforeEach(async () => {
  ({ host } = installPageGlobals());
  secrets = new Map();
  host.answers.set("cmd_secret_get", (a) => secrets.get(a.name as string) ?? null);
  host.answers.set("cmd_secret_set", (a) => {
    if (a.value === "") secrets.delete(a.name as string);
    else secrets.set(a.name as string, a.value as string);
    return null;
  });
  host.answers.set("cmd_login", () => ANSWER);
  host.answers.set("cmd_verify_code", () => ANSWER);
  host.answers.set("cmd_fetch_user", () => ({ uuid: "u-1", email: "a@b.test" }));
  vi.resetModules();
  session = await import("../state/session");
  flows = await import("./authFlows");
  timers = await import("../state/timers");
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("signIn", () => {
  it("keeps the session, the trimmed e-mail and the user; tokens go only to the secrets store", async () => {
    store().expireSession(3);
    const outcome = await flows.signIn(" a@b.test ", "pa ss", "", true);
    expect(outcome).toEqual({ kind: "signed-in" });
    expect(host.callsOf("cmd_login")).toEqual([
      { apiBase: "https://api.example.test", email: " a@b.test ", password: "pa ss" },
    ]);
    expect(store()).toMatchObject({
      accessToken: "a-1",
      refreshToken: "r-1",
      savedEmail: "a@b.test",
      user: { uuid: "u-1" },
      subscriptionUrl: "https://sub.test/sub/tok",
      sessionExpired: false,
    });
    expect(secrets).toEqual(
      new Map([
        ["refresh_token", "r-1"],
        ["access_token", "a-1"],
      ]),
    );
    const stored = localStorage.getItem("orlanet.auth") ?? "";
    expect(stored).not.toContain("a-1");
    expect(stored).not.toContain("pa ss");
  });

  it("sends the second-factor code only when one was typed; a cleared box forgets the e-mail", async () => {
    store().setSavedEmail("old@b.test");
    await flows.signIn("a@b.test", "p", "123456", false);
    expect(host.callsOf("cmd_login")[0]).toMatchObject({ totpCode: "123456" });
    expect(store().savedEmail).toBe("");
  });

  it("switches to the code step for an unverified account, with nothing sent by the page", async () => {
    expect(await flows.signIn("a@b.test", "p", "", true)).toEqual({ kind: "signed-in" });
    host.answers.set("cmd_login", () => {
      throw notVerified;
    });
    expect(await flows.signIn("a@b.test", "p", "", true)).toEqual({ kind: "verify" });
    expect(host.callsOf("cmd_resend_verification")).toEqual([]);
  });

  it.each([
    [{ message: "两步验证码不对", code: "invalid_totp", status: 401, device_limit: null }, "两步验证码不对", "totp"],
    [
      { message: "请输入两步验证码", code: "totp_required", status: 401, device_limit: null },
      "请输入两步验证码",
      "totp",
    ],
    [
      { message: "邮箱或密码不对", code: "invalid_credentials", status: 401, device_limit: null },
      "邮箱或密码不对",
      null,
    ],
    ["Error: 邮箱或密码不对", "邮箱或密码不对", null],
    ["Error:", "登录失败，请稍后重试", null],
  ])(
    "shows the text of a refusal %j; the session stays empty and the expiry notice goes",
    async (error, text, field) => {
      store().expireSession(null);
      host.answers.set("cmd_login", () => {
        throw error;
      });
      expect(await flows.signIn("a@b.test", "p", "000000", true)).toEqual({ kind: "error", text, field });
      expect(store()).toMatchObject({ accessToken: null, sessionExpired: false });
    },
  );

  it("still signs in when the user fetch fails", async () => {
    host.answers.set("cmd_fetch_user", () => {
      throw "无法连接登录服务器";
    });
    expect(await flows.signIn("a@b.test", "p", "", true)).toEqual({ kind: "signed-in" });
    expect(store()).toMatchObject({ accessToken: "a-1", user: null });
  });
});

describe("the code steps", () => {
  it("verifies with the trimmed e-mail and code and signs in", async () => {
    expect(await flows.verifyAndSignIn(" a@b.test ", " 123456 ", true)).toBeNull();
    expect(host.callsOf("cmd_verify_code")[0]).toMatchObject({ email: "a@b.test", code: "123456" });
    expect(store()).toMatchObject({ accessToken: "a-1", savedEmail: "a@b.test", user: { uuid: "u-1" } });
  });

  it.each([
    [{ message: "", code: "invalid_code", status: 400, device_limit: null }, "验证码不对或已过期"],
    ["验证码错误", "验证码错误"],
  ])("shows %j as %j", async (error, text) => {
    host.answers.set("cmd_verify_code", () => {
      throw error;
    });
    expect(await flows.verifyAndSignIn("a@b.test", "123456", true)).toBe(text);
    expect(await flows.verifyRegistration("a@b.test", "123456")).toBe(text);
    expect(store().accessToken).toBeNull();
  });

  it("after a registration keeps only the session", async () => {
    store().setSavedEmail("kept@b.test");
    expect(await flows.verifyRegistration(" a@b.test ", " 123456 ")).toBeNull();
    expect(host.callsOf("cmd_verify_code")[0]).toMatchObject({ email: "a@b.test", code: "123456" });
    expect(store()).toMatchObject({ accessToken: "a-1", user: null, savedEmail: "kept@b.test" });
    expect(host.callsOf("cmd_fetch_user")).toEqual([]);
  });

  it.each([
    ["12a3-45 67", "123456"],
    ["1234567", "123456"],
    ["abc", ""],
  ])("keeps the digits of %j: %j", (typed, kept) => {
    expect(flows.codeDigits(typed)).toBe(kept);
  });

  it.each([
    ["123456", true],
    ["12345", false],
    ["1234567", false],
    ["a123456", false],
    ["123456a", false],
  ])("takes %j as a whole code: %s", (code, whole) => {
    expect(flows.isCompleteCode(code)).toBe(whole);
  });
});

describe("registration and password reset", () => {
  it.each([
    ["registerAccount", "cmd_register", "注册失败，请稍后重试"],
    ["requestReset", "cmd_request_password_reset", "发送失败，请稍后重试"],
  ] as const)("%s answers null on success and the text or its fallback on failure", async (flow, command, fallback) => {
    host.answers.set(command, () => null);
    const call = (f: typeof flows) =>
      flow === "registerAccount" ? f.registerAccount(" a@b.test", "12345678") : f.requestReset(" a@b.test");
    expect(await call(flows)).toBeNull();
    expect(host.callsOf(command)[0]).toMatchObject({ email: " a@b.test" });
    host.answers.set(command, () => {
      throw "Error: 该邮箱已注册";
    });
    expect(await call(flows)).toBe("该邮箱已注册");
    host.answers.set(command, () => {
      throw "";
    });
    expect(await call(flows)).toBe(fallback);
  });
});

describe("ResendCountdown", () => {
  function countdown() {
    vi.useFakeTimers();
    const c = new flows.ResendCountdown(timers.pageTimers);
    c.start();
    return c;
  }

  it("counts down from 60 second by second to the plain label", async () => {
    const c = countdown();
    expect(flows.resendLabel(c.view.get())).toBe("重发验证邮件（60 秒后）");
    expect(c.disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(c.view.get().remaining).toBe(59);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(flows.resendLabel(c.view.get())).toBe("重发验证邮件");
    expect(c.disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(c.view.get().remaining).toBe(0);
    expect(vi.getTimerCount()).toBe(0); // no tick once the count is over
    c.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("after a success shows the note and counts again; the next click hides the note", async () => {
    const c = countdown();
    await vi.advanceTimersByTimeAsync(60_000);
    host.answers.set("cmd_resend_verification", () => null);
    const errors: Array<string | null> = [];
    await c.resend(" a@b.test ", (e) => errors.push(e));
    expect(host.callsOf("cmd_resend_verification")[0]).toMatchObject({ email: "a@b.test" });
    expect(c.view.get()).toMatchObject({ sent: true, sending: false, remaining: 60 });
    expect(errors).toEqual([null]);
    let resolve!: (v: null) => void;
    host.answers.set("cmd_resend_verification", () => new Promise((r) => (resolve = r)));
    const again = c.resend("a@b.test", () => {});
    expect(c.view.get()).toMatchObject({ sent: false, sending: true });
    expect(flows.resendLabel(c.view.get())).toBe("发送中…");
    resolve(null);
    await again;
  });

  it.each([
    [429, 60],
    [500, 0],
  ])("after a refusal with status %i counts from %i", async (status, remaining) => {
    const c = countdown();
    await vi.advanceTimersByTimeAsync(60_000);
    host.answers.set("cmd_resend_verification", () => {
      throw { message: "发送太频繁，请 60 秒后再试", code: "rate_limited", status, device_limit: null };
    });
    const errors: Array<string | null> = [];
    await c.resend("a@b.test", (e) => errors.push(e));
    expect(errors).toEqual([null, "发送太频繁，请 60 秒后再试"]);
    expect(c.view.get()).toMatchObject({ remaining, sent: false, sending: false });
  });

  it("reads a failure without words as the fallback text", async () => {
    const c = countdown();
    host.answers.set("cmd_resend_verification", () => {
      throw "";
    });
    const errors: Array<string | null> = [];
    await c.resend("a@b.test", (e) => errors.push(e));
    expect(errors).toEqual([null, "重发失败，请稍后重试"]);
  });
});
