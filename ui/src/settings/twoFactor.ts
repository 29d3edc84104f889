// Two-factor sign-in: set-up with a new key, turning it on with a code of that key, turning it off with a
// current code. Which button the idle section offers follows the stored user record, which changes only
// when the refresh after a change succeeds.
import { errorText } from "../bridge/errors";
import type { TwoFactorSetup, UserRecord } from "../bridge/records";
import type { Cell } from "../state/cell";

export type TwoFactorMode = "idle" | "setting" | "disabling";

export interface TwoFactorState {
  mode: TwoFactorMode;
  setup: TwoFactorSetup | null;
  code: string;
  busy: boolean;
  error: string | null;
}

export interface TwoFactorCommands {
  setup2fa(): Promise<TwoFactorSetup>;
  enable2fa(code: string): Promise<unknown>;
  disable2fa(code: string): Promise<unknown>;
  fetchUser(): Promise<UserRecord>;
  setUser(user: UserRecord): void;
}

export const initialTwoFactorState = (): TwoFactorState => ({
  mode: "idle",
  setup: null,
  code: "",
  busy: false,
  error: null,
});

export const OTP_LENGTH = 6;

// What the code input keeps of a change: its digits 0-9, at most six.
export function otpDigits(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, OTP_LENGTH);
}

export function canConfirmCode(s: TwoFactorState): boolean {
  return !s.busy && s.code.length === OTP_LENGTH;
}

export function cancel(cell: Cell<TwoFactorState>): void {
  cell.set({ mode: "idle", setup: null, code: "", error: null });
}

export function startDisabling(cell: Cell<TwoFactorState>): void {
  cell.set({ mode: "disabling", code: "", error: null });
}

export async function startSetup(cell: Cell<TwoFactorState>, c: TwoFactorCommands): Promise<void> {
  if (cell.get().busy) return;
  cell.set({ error: null, busy: true });
  try {
    const setup = await c.setup2fa();
    cell.set({ setup, mode: "setting", code: "" });
  } catch (e) {
    cell.set({ error: errorText(e) });
  } finally {
    cell.set({ busy: false });
  }
}

// The user record after a change; its failure is not shown (the badge keeps its old state).
async function refreshUser(c: TwoFactorCommands): Promise<void> {
  try {
    c.setUser(await c.fetchUser());
  } catch {
    // the next successful refresh brings the new state
  }
}

export async function confirmCode(cell: Cell<TwoFactorState>, c: TwoFactorCommands): Promise<void> {
  const s = cell.get();
  if (s.mode === "idle" || !canConfirmCode(s)) return;
  const change = s.mode === "setting" ? c.enable2fa : c.disable2fa;
  cell.set({ error: null, busy: true });
  try {
    await change(s.code);
  } catch (e) {
    cell.set({ error: errorText(e), busy: false });
    return;
  }
  await refreshUser(c);
  cell.set({ mode: "idle", setup: null, code: "", busy: false });
}
