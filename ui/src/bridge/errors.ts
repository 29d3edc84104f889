// Readers that make sense of a thrown value: a command's error (a text, or a `CommandError` record), or
// the interface's own Error.
import { translate } from "../i18n/translate";

// The beginning of the back end's message for a control plane out of reach.
const UNREACHABLE = "无法连接登录服务器";

export const EMAIL_NOT_VERIFIED = "email_not_verified";
export const DEVICE_EVICTED = "device_evicted";

function field(e: unknown, name: string): unknown {
  return typeof e === "object" && e !== null ? (e as Record<string, unknown>)[name] : undefined;
}

export function errorMessage(e: unknown): string {
  if (typeof e === "string") return e;
  const message = field(e, "message");
  if (typeof message === "string") return message;
  return e === null || e === undefined ? "" : String(e);
}

export function errorCode(e: unknown): string | null {
  const code = field(e, "code");
  return typeof code === "string" && code !== "" ? code : null;
}

export function errorStatus(e: unknown): number | null {
  const status = field(e, "status");
  return typeof status === "number" ? status : null;
}

export function isUnreachableError(e: unknown): boolean {
  return errorMessage(e).includes(UNREACHABLE);
}

// A refused token: 401 or 403 only together with a code (without one it may be a proxy or portal in between).
export function isAuthFailure(e: unknown): boolean {
  const status = errorStatus(e);
  return (status === 401 || status === 403) && errorCode(e) !== null;
}

// The plan's device limit when this device was signed out by it (0 when the service gave none); else null.
export function evictedDeviceLimit(e: unknown): number | null {
  if (errorStatus(e) !== 401 || errorCode(e)?.toLowerCase() !== DEVICE_EVICTED) return null;
  const limit = field(e, "device_limit");
  return typeof limit === "number" && limit > 0 ? limit : 0;
}

// `errorMessage` without one leading "Error:" (any case) and its blanks, trimmed; `fallback` when empty.
export function stripErrorPrefix(e: unknown, fallback: string): string {
  const text = errorMessage(e)
    .replace(/^error:\s*/i, "")
    .trim();
  return text === "" ? fallback : text;
}

// The display text of any thrown value.
export function errorText(e: unknown): string {
  return stripErrorPrefix(e, translate("操作失败，请稍后重试"));
}
