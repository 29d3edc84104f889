// What the signed-out pages do: sign in (with the e-mail code step for an unverified account), register
// and verify, ask for a password reset, and resend a verification code with its countdown. The password
// travels from the form field straight into the command; nothing here keeps, logs or shows it, nor a token.
import { EMAIL_NOT_VERIFIED, errorCode, errorStatus, stripErrorPrefix } from "../bridge/errors";
import type { LoginResp } from "../bridge/records";
import { fetchUser, login, register, requestPasswordReset, resendVerification, verifyCode } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { sessionStore } from "../state/session";
import { ViewStore } from "../state/viewStore";
import type { Timers } from "../state/timers";

export const RESEND_COOLDOWN_SECONDS = 60;

// A failure's text without a leading "Error:", or the page's fallback when nothing is left.
export function authErrorText(e: unknown, fallback: string): string {
  return stripErrorPrefix(e, translate(fallback));
}

export function loginErrorText(e: unknown): string {
  return authErrorText(e, "登录失败，请稍后重试");
}

// Digits only, at most six: what the code fields keep of what is typed.
export function codeDigits(typed: string): string {
  return typed.replace(/\D/g, "").slice(0, 6);
}

export const isCompleteCode = (code: string) => /^\d{6}$/.test(code);

// Keeps the session of a sign-in answer, the remembered e-mail as the box says, and the user record (a
// failed fetch does not stop the sign-in: the home page loads it again).
export async function completeSignIn(answer: LoginResp, email: string, remember: boolean): Promise<void> {
  const s = sessionStore.get();
  s.setSession(answer.access_token, answer.refresh_token, null);
  if (remember) s.setSavedEmail(email.trim());
  else s.clearSavedEmail();
  try {
    sessionStore.get().setUser(await fetchUser());
  } catch {
    // fetchUser has ended the session itself when this device was signed out
  }
}

// The field a refused sign-in is about, from the service's error code: a missing or wrong second-factor code.
export function fieldOfSignInError(code: string | null | undefined): "totp" | null {
  return code === "totp_required" || code === "invalid_totp" ? "totp" : null;
}

export type SignInOutcome =
  { kind: "signed-in" } | { kind: "verify" } | { kind: "error"; text: string; field: "totp" | null };

// The sign-in form: the second-factor code goes only when one was typed.
export async function signIn(
  email: string,
  password: string,
  totpCode: string,
  remember: boolean,
): Promise<SignInOutcome> {
  sessionStore.get().dismissSessionExpired();
  let answer: LoginResp;
  try {
    answer = await login(email, password, totpCode === "" ? undefined : totpCode);
  } catch (e) {
    // The service has already mailed a new code; the page only switches to the code step.
    if (errorCode(e) === EMAIL_NOT_VERIFIED) return { kind: "verify" };
    return { kind: "error", text: loginErrorText(e), field: fieldOfSignInError(errorCode(e)) };
  }
  await completeSignIn(answer, email, remember);
  return { kind: "signed-in" };
}

// The sign-in page's code step: verified, the user is signed in as by the form. Null on success, else the
// text for the code's error line.
export async function verifyAndSignIn(email: string, code: string, remember: boolean): Promise<string | null> {
  let answer: LoginResp;
  try {
    answer = await verifyCode(email.trim(), code.trim());
  } catch (e) {
    return authErrorText(e, "验证码不对或已过期");
  }
  await completeSignIn(answer, email, remember);
  return null;
}

export async function registerAccount(email: string, password: string): Promise<string | null> {
  try {
    await register(email, password);
    return null;
  } catch (e) {
    return authErrorText(e, "注册失败，请稍后重试");
  }
}

// The registration's code step keeps only the session: the remembered e-mail stays, the home page loads
// the user record.
export async function verifyRegistration(email: string, code: string): Promise<string | null> {
  try {
    const answer = await verifyCode(email.trim(), code.trim());
    sessionStore.get().setSession(answer.access_token, answer.refresh_token, null);
    return null;
  } catch (e) {
    return authErrorText(e, "验证码不对或已过期");
  }
}

export async function requestReset(email: string): Promise<string | null> {
  try {
    await requestPasswordReset(email);
    return null;
  } catch (e) {
    return authErrorText(e, "发送失败，请稍后重试");
  }
}

export interface ResendView {
  remaining: number;
  sending: boolean;
  sent: boolean;
}

// The resend button of both code steps: a code was mailed just before the step showed, so it counts down
// from 60 at once; a success or a "too soon" refusal (429) starts the count again.
export class ResendCountdown {
  readonly view = new ViewStore<ResendView>({ remaining: RESEND_COOLDOWN_SECONDS, sending: false, sent: false });
  private timer: unknown = null;
  private running = false;

  constructor(private readonly timers: Pick<Timers, "setTimeout" | "clearTimeout">) {}

  start(): void {
    this.running = true;
    this.restart();
  }

  stop(): void {
    this.running = false;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private restart(): void {
    this.view.set({ remaining: RESEND_COOLDOWN_SECONDS });
    this.arm();
  }

  private arm(): void {
    this.timers.clearTimeout(this.timer);
    this.timer = null;
    if (!this.running || this.view.get().remaining <= 0) return;
    this.timer = this.timers.setTimeout(() => {
      this.view.set({ remaining: Math.max(0, this.view.get().remaining - 1) });
      this.arm();
    }, 1000);
  }

  get disabled(): boolean {
    const { sending, remaining } = this.view.get();
    return sending || remaining > 0;
  }

  async resend(email: string, onError: (text: string | null) => void): Promise<void> {
    this.view.set({ sending: true, sent: false });
    onError(null);
    try {
      await resendVerification(email.trim());
      this.view.set({ sent: true });
      this.restart();
    } catch (e) {
      onError(authErrorText(e, "重发失败，请稍后重试"));
      if (errorStatus(e) === 429) this.restart();
    } finally {
      this.view.set({ sending: false });
    }
  }
}

export function resendLabel({ sending, remaining }: ResendView): string {
  if (sending) return translate("发送中…");
  if (remaining > 0) return translate("重发验证邮件（{0} 秒后）", remaining);
  return translate("重发验证邮件");
}
