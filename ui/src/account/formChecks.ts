// The signed-out forms' own checks, run before anything is sent: each failure names the field it is about
// (which gets the focus) and says what is wrong in the interface's language.
import { translate } from "../i18n/translate";
import { isCompleteCode } from "./authFlows";

export type FormField = "email" | "password" | "totp" | "code";

export interface FieldProblem {
  field: FormField;
  text: string;
}

// An e-mail address as an e-mail input takes it: a local part, "@" and a domain of dot-separated labels of
// letters, digits and inner hyphens (the rule of the HTML standard).
const EMAIL =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export const MIN_PASSWORD_LENGTH = 8;

function checkEmail(email: string): FieldProblem | null {
  const trimmed = email.trim();
  if (trimmed === "") return { field: "email", text: translate("请输入邮箱") };
  if (!EMAIL.test(trimmed)) return { field: "email", text: translate("邮箱格式不对") };
  return null;
}

// The sign-in form: an address, a password of any length, and a second-factor code that is either empty or
// six digits.
export function checkSignIn(f: { email: string; password: string; totp: string }): FieldProblem | null {
  return (
    checkEmail(f.email) ??
    (f.password === "" ? { field: "password", text: translate("请输入密码") } : null) ??
    (f.totp !== "" && !isCompleteCode(f.totp) ? { field: "totp", text: translate("两步验证码是 6 位数字") } : null)
  );
}

// Registration: an address and a password of at least eight characters (UTF-16 units, as the web view counts).
export function checkRegistration(f: { email: string; password: string }): FieldProblem | null {
  return (
    checkEmail(f.email) ??
    (f.password === "" ? { field: "password", text: translate("请输入密码") } : null) ??
    (f.password.length < MIN_PASSWORD_LENGTH ? { field: "password", text: translate("密码至少 8 位") } : null)
  );
}

export function checkResetRequest(f: { email: string }): FieldProblem | null {
  return checkEmail(f.email);
}

// Puts the caret into the named field of a form, after the page has shown the message.
export function focusField(form: HTMLFormElement | null, field: FormField): void {
  const input = form?.elements.namedItem(field);
  if (input instanceof HTMLInputElement) {
    input.focus();
    input.select();
  }
}
