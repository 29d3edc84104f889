import { afterEach, describe, expect, it } from "vitest";
import { setCurrentLanguage } from "../i18n/translate";
import { checkRegistration, checkResetRequest, checkSignIn } from "./formChecks";

afterEach(() => setCurrentLanguage("zh"));

const OK = { email: "someone@example.test", password: "secret", totp: "" };

describe("the sign-in form's checks", () => {
  it.each([
    ["an empty address", { email: "  " }, { field: "email", text: "请输入邮箱" }],
    ["an address without @", { email: "someone.example.test" }, { field: "email", text: "邮箱格式不对" }],
    ["an address with a blank inside", { email: "some one@example.test" }, { field: "email", text: "邮箱格式不对" }],
    ["an address ending in a dot", { email: "someone@example." }, { field: "email", text: "邮箱格式不对" }],
    ["an empty password", { password: "" }, { field: "password", text: "请输入密码" }],
    ["a five-digit code", { totp: "12345" }, { field: "totp", text: "两步验证码是 6 位数字" }],
    ["the first problem of several", { email: "", password: "" }, { field: "email", text: "请输入邮箱" }],
  ])("stop at %s", (_, change, problem) => {
    expect(checkSignIn({ ...OK, ...change })).toEqual(problem);
  });

  it.each([
    ["an address with blanks around it", { email: "  someone@example.test " }],
    ["a one-character password", { password: "x" }],
    ["six digits", { totp: "123456" }],
    ["an address on a host without dots", { email: "a@localhost" }],
  ])("let %s through", (_, change) => {
    expect(checkSignIn({ ...OK, ...change })).toBeNull();
  });

  it("speak English in the English interface", () => {
    setCurrentLanguage("en");
    expect(checkSignIn({ ...OK, email: "" })?.text).toBe("Enter your email");
    expect(checkSignIn({ ...OK, email: "x" })?.text).toBe("That email address doesn't look right");
    expect(checkRegistration({ email: OK.email, password: "1234567" })?.text).toBe(
      "Password must be at least 8 characters",
    );
  });
});

describe("the registration and reset forms' checks", () => {
  it.each([
    ["seven characters", "1234567", { field: "password", text: "密码至少 8 位" }],
    ["nothing", "", { field: "password", text: "请输入密码" }],
    ["eight characters", "12345678", null],
    // Counted as the web view counts: one emoji outside the basic plane is two units.
    ["four emoji", "😀😀😀😀", null],
  ])("take a password of %s: %j", (_, password, problem) => {
    expect(checkRegistration({ email: OK.email, password })).toEqual(problem);
  });

  it("check the address first", () => {
    expect(checkRegistration({ email: "nobody", password: "" })).toEqual({ field: "email", text: "邮箱格式不对" });
    expect(checkResetRequest({ email: "" })).toEqual({ field: "email", text: "请输入邮箱" });
    expect(checkResetRequest({ email: OK.email })).toBeNull();
  });
});
