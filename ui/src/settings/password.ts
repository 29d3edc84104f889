// The password change: the two checks the page makes itself, then the command.
import { errorText } from "../bridge/errors";
import { translate } from "../i18n/translate";
import type { Cell } from "../state/cell";

export interface PasswordState {
  current: string;
  next: string;
  confirm: string;
  busy: boolean;
  error: string | null;
  success: boolean;
}

export const initialPasswordState = (): PasswordState => ({
  current: "",
  next: "",
  confirm: "",
  busy: false,
  error: null,
  success: false,
});

export const MIN_PASSWORD_LENGTH = 8;

// The button stays disabled while busy or while any field is empty.
export function canSubmitPassword(s: PasswordState): boolean {
  return !s.busy && s.current !== "" && s.next !== "" && s.confirm !== "";
}

// Why the new password cannot be sent, or null. The length is the web view's (UTF-16 units) and the
// comparison exact: nothing is trimmed.
export function newPasswordProblem(next: string, confirm: string): string | null {
  if (next.length < MIN_PASSWORD_LENGTH) return translate("新密码至少 8 位");
  if (next !== confirm) return translate("两次输入的新密码不一致");
  return null;
}

// The field a problem of the new password is about: the new password when it is too short, else the
// confirmation that differs from it.
export function newPasswordProblemField(next: string, confirm: string): "next" | "confirm" | null {
  if (next.length < MIN_PASSWORD_LENGTH) return "next";
  return next !== confirm ? "confirm" : null;
}

export async function submitPassword(
  cell: Cell<PasswordState>,
  changePassword: (current: string, next: string) => Promise<unknown>,
): Promise<void> {
  const s = cell.get();
  if (!canSubmitPassword(s)) return;
  cell.set({ error: null, success: false });
  const problem = newPasswordProblem(s.next, s.confirm);
  if (problem) {
    cell.set({ error: problem });
    return;
  }
  cell.set({ busy: true });
  try {
    await changePassword(s.current, s.next);
    cell.set({ success: true, current: "", next: "", confirm: "" });
  } catch (e) {
    cell.set({ error: errorText(e) });
  } finally {
    cell.set({ busy: false });
  }
}
