import { describe, expect, it, vi } from "vitest";
import type { Device, LkgcStatus, UserRecord } from "../bridge/records";
import { plainCell } from "../state/cell";
import {
  askRemoval,
  cancelRemoval,
  confirmRemoval,
  deviceDetail,
  deviceName,
  devicesDisplay,
  initialDevicesState,
  isThisDevice,
  loadDevices,
  platformBadge,
  relativeTime,
  removeDevice,
} from "./devices";
import {
  formatStoreTime,
  initialLocalDataState,
  localDataSummary,
  wipeLocalData,
  type LocalDataCommands,
} from "./localData";
import { canSubmitPassword, initialPasswordState, newPasswordProblemField, submitPassword } from "./password";
import {
  canConfirmCode,
  cancel,
  confirmCode,
  initialTwoFactorState,
  otpDigits,
  startDisabling,
  startSetup,
  type TwoFactorCommands,
} from "./twoFactor";

describe("the password change", () => {
  const typed = (next: string, confirm: string, current = "old-secret") =>
    plainCell({ ...initialPasswordState(), current, next, confirm });

  it.each([
    ["7 characters", "abcdefg", "abcdefg", "新密码至少 8 位", "next"],
    ["8 characters that differ from the confirmation", "abcdefgh", "abcdefgx", "两次输入的新密码不一致", "confirm"],
    ["a confirmation that differs only by a blank", "abcdefgh", "abcdefgh ", "两次输入的新密码不一致", "confirm"],
  ])("refuses %s without sending anything, on the field it is about", async (_, next, confirm, error, field) => {
    expect(newPasswordProblemField(next, confirm)).toBe(field);
    const change = vi.fn();
    const cell = typed(next, confirm);
    await submitPassword(cell, change);
    expect(change).not.toHaveBeenCalled();
    expect(cell.get()).toMatchObject({ error, success: false, busy: false, next, confirm });
  });

  it("counts the length as the web view does (UTF-16 units)", async () => {
    const change = vi.fn().mockResolvedValue(null);
    await submitPassword(typed("😀😀😀😀", "😀😀😀😀"), change);
    expect(change).toHaveBeenCalledWith("old-secret", "😀😀😀😀");
  });

  it("sends the texts as typed and empties the fields on success", async () => {
    const change = vi.fn().mockResolvedValue(null);
    const cell = typed("new-secret", "new-secret", " same as new? ");
    cell.set({ error: "earlier" });
    await submitPassword(cell, change);
    expect(change).toHaveBeenCalledWith(" same as new? ", "new-secret");
    expect(cell.get()).toEqual({ ...initialPasswordState(), success: true });
  });

  it("keeps the fields and shows the service's refusal", async () => {
    const cell = typed("new-secret", "new-secret");
    await submitPassword(cell, () => Promise.reject("Error: 当前密码不正确"));
    expect(cell.get()).toMatchObject({ error: "当前密码不正确", success: false, busy: false, current: "old-secret" });
  });

  it("is disabled while a field is empty or a change runs", async () => {
    expect(canSubmitPassword(typed("", "x").get())).toBe(false);
    expect(canSubmitPassword(typed("x", "x", "").get())).toBe(false);
    const cell = typed("new-secret", "new-secret");
    let finish!: () => void;
    const change = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const running = submitPassword(cell, change);
    expect(cell.get().busy).toBe(true);
    expect(canSubmitPassword(cell.get())).toBe(false);
    await submitPassword(cell, change);
    expect(change).toHaveBeenCalledTimes(1);
    finish();
    await running;
    expect(cell.get().busy).toBe(false);
  });
});

function twoFactorCommands(overrides: Partial<TwoFactorCommands> = {}) {
  const users: UserRecord[] = [];
  const c: TwoFactorCommands = {
    setup2fa: vi.fn().mockResolvedValue({ otpauth_url: "otpauth://totp/x?secret=ABC", secret: "ABC" }),
    enable2fa: vi.fn().mockResolvedValue(null),
    disable2fa: vi.fn().mockResolvedValue(null),
    fetchUser: vi.fn().mockResolvedValue({ email: "a@b.c", twofa_enabled: true }),
    setUser: (u) => users.push(u),
    ...overrides,
  };
  return { c, users };
}

describe("two-factor sign-in", () => {
  it.each([
    ["12a3 456", "123456"],
    ["1234567", "123456"],
    ["١٢٣", ""],
    ["", ""],
  ])("the code input keeps the digits of %j: %j", (typed, kept) => {
    expect(otpDigits(typed)).toBe(kept);
  });

  it("sets up, confirms with six digits and refreshes the user", async () => {
    const { c, users } = twoFactorCommands();
    const cell = plainCell(initialTwoFactorState());
    await startSetup(cell, c);
    expect(cell.get()).toMatchObject({ mode: "setting", setup: { secret: "ABC" }, busy: false, error: null });

    cell.set({ code: otpDigits("12345") });
    expect(canConfirmCode(cell.get())).toBe(false);
    await confirmCode(cell, c);
    expect(c.enable2fa).not.toHaveBeenCalled();

    cell.set({ code: "123456" });
    await confirmCode(cell, c);
    expect(c.enable2fa).toHaveBeenCalledWith("123456");
    expect(users).toEqual([{ email: "a@b.c", twofa_enabled: true }]);
    expect(cell.get()).toEqual(initialTwoFactorState());
  });

  it("stays idle with the error when the set-up fails", async () => {
    const { c } = twoFactorCommands({ setup2fa: () => Promise.reject("2FA 初始化失败") });
    const cell = plainCell(initialTwoFactorState());
    await startSetup(cell, c);
    expect(cell.get()).toMatchObject({ mode: "idle", error: "2FA 初始化失败", busy: false, setup: null });
  });

  it("cancels a set-up without any command", async () => {
    const { c } = twoFactorCommands();
    const cell = plainCell(initialTwoFactorState());
    await startSetup(cell, c);
    cell.set({ code: "123", error: "x" });
    cancel(cell);
    expect(cell.get()).toEqual(initialTwoFactorState());
    expect(c.enable2fa).not.toHaveBeenCalled();
  });

  it("keeps the set-up and the code when the code is refused", async () => {
    const { c, users } = twoFactorCommands({ enable2fa: () => Promise.reject("验证码错误，开启失败") });
    const cell = plainCell(initialTwoFactorState());
    await startSetup(cell, c);
    cell.set({ code: "654321" });
    await confirmCode(cell, c);
    expect(cell.get()).toMatchObject({ mode: "setting", code: "654321", error: "验证码错误，开启失败", busy: false });
    expect(users).toEqual([]);
  });

  it("returns to idle after a change whose user refresh failed, with the stored user unchanged", async () => {
    const { c, users } = twoFactorCommands({ fetchUser: () => Promise.reject("登录已过期") });
    const cell = plainCell(initialTwoFactorState());
    await startSetup(cell, c);
    cell.set({ code: "123456" });
    await confirmCode(cell, c);
    expect(cell.get()).toMatchObject({ mode: "idle", error: null });
    expect(users).toEqual([]);
  });

  it("turns off with a current code", async () => {
    const { c, users } = twoFactorCommands({ fetchUser: vi.fn().mockResolvedValue({ twofa_enabled: false }) });
    const cell = plainCell(initialTwoFactorState());
    startDisabling(cell);
    expect(cell.get()).toMatchObject({ mode: "disabling", code: "" });
    cell.set({ code: "000111" });
    await confirmCode(cell, c);
    expect(c.disable2fa).toHaveBeenCalledWith("000111");
    expect(c.enable2fa).not.toHaveBeenCalled();
    expect(users).toEqual([{ twofa_enabled: false }]);
    expect(cell.get().mode).toBe("idle");
  });

  it("stays on the code step when turning off is refused", async () => {
    const { c } = twoFactorCommands({ disable2fa: () => Promise.reject(new Error("验证码错误，关闭失败")) });
    const cell = plainCell(initialTwoFactorState());
    startDisabling(cell);
    cell.set({ code: "000111" });
    await confirmCode(cell, c);
    expect(cell.get()).toMatchObject({ mode: "disabling", error: "验证码错误，关闭失败", code: "000111" });
  });
});

describe("the device list", () => {
  const NOW = Date.parse("2026-12-01T12:00:00Z");
  const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

  it.each([
    [0, "刚刚"],
    [59, "刚刚"],
    [-3600, "刚刚"],
    [60, "1 分钟前"],
    [3_599, "59 分钟前"],
    [3_600, "1 小时前"],
    [86_399, "23 小时前"],
    [86_400, "1 天前"],
    [10 * 86_400 + 5, "10 天前"],
  ])("%i s ago reads %j", (seconds, text) => {
    expect(relativeTime(ago(seconds), NOW)).toBe(text);
  });

  it.each([undefined, null, "", "not a time", 42])("a time of %j reads as nothing", (time) => {
    expect(relativeTime(time, NOW)).toBe("");
  });

  it.each<[Partial<Device>, string, string, string]>([
    [
      { device_name: "Work laptop", platform: "linux", last_seen_ip: "203.0.113.9" },
      "Work laptop",
      "L",
      "linux · 203.0.113.9 · 刚刚",
    ],
    [{ platform: "windows", last_seen_ip: "" }, "windows", "W", "windows · 刚刚"],
    [{ device_name: "", platform: "" }, "未知设备", "?", " · 刚刚"],
    [{}, "未知设备", "?", " · 刚刚"],
  ])("a device %j shows %j, badge %j and %j", (fields, name, badge, detail) => {
    const d: Device = { device_id: "d", is_active: false, last_seen_at: ago(5), ...fields };
    expect(deviceName(d)).toBe(name);
    expect(platformBadge(d)).toBe(badge);
    expect(deviceDetail(d, NOW)).toBe(detail);
  });

  const two: Device[] = [
    { device_id: "a", platform: "linux", is_active: true, last_seen_at: ago(1) },
    { device_id: "b", platform: "windows", is_active: false, last_seen_at: ago(100) },
  ];

  // This machine's id, and the end of its session when it removes itself.
  const others = () => ({ deviceId: vi.fn(async () => "b"), endSessionRemovedHere: vi.fn() });

  it("marks this machine's entry by the id this client sends", async () => {
    const cell = plainCell(initialDevicesState());
    await loadDevices(cell, { ...others(), listDevices: async () => ({ items: two }), kickDevice: vi.fn() });
    expect(two.map((d) => isThisDevice(cell.get(), d))).toEqual([false, true]);
    const unknown = plainCell(initialDevicesState());
    await loadDevices(unknown, {
      ...others(),
      deviceId: () => Promise.reject("gone"),
      listDevices: async () => ({ items: two }),
      kickDevice: vi.fn(),
    });
    expect(two.map((d) => isThisDevice(unknown.get(), d))).toEqual([false, false]);
  });

  it("removes nothing before the user's yes, and nothing after a no", async () => {
    const c = { ...others(), listDevices: async () => ({ items: two }), kickDevice: vi.fn().mockResolvedValue(null) };
    const cell = plainCell(initialDevicesState());
    await loadDevices(cell, c);
    askRemoval(cell, "a");
    expect(cell.get().confirming).toBe("a");
    expect(c.kickDevice).not.toHaveBeenCalled();
    cancelRemoval(cell);
    expect(cell.get().confirming).toBeNull();
    await confirmRemoval(cell, c);
    expect(c.kickDevice).not.toHaveBeenCalled();
    askRemoval(cell, "a");
    await confirmRemoval(cell, c);
    expect(c.kickDevice).toHaveBeenCalledExactlyOnceWith("a");
    expect(c.endSessionRemovedHere).not.toHaveBeenCalled();
    expect(cell.get()).toMatchObject({ devices: [two[1]], confirming: null });
  });

  it("ends this machine's session when it removes itself, and only once the removal worked", async () => {
    const c = {
      ...others(),
      listDevices: async () => ({ items: two }),
      kickDevice: vi.fn().mockRejectedValueOnce("踢除设备失败").mockResolvedValue(null),
    };
    const cell = plainCell(initialDevicesState());
    await loadDevices(cell, c);
    askRemoval(cell, "b");
    await confirmRemoval(cell, c);
    expect(c.endSessionRemovedHere).not.toHaveBeenCalled();
    expect(cell.get().error).toBe("踢除设备失败");
    askRemoval(cell, "b");
    await confirmRemoval(cell, c);
    expect(c.endSessionRemovedHere).toHaveBeenCalledTimes(1);
  });

  it("loads once, and removes a row without loading again", async () => {
    const c = {
      ...others(),
      listDevices: vi.fn().mockResolvedValue({ items: two }),
      kickDevice: vi.fn().mockResolvedValue(null),
    };
    const cell = plainCell(initialDevicesState());
    expect(cell.get().devices).toBeNull();
    await loadDevices(cell, c);
    expect(cell.get().devices).toEqual(two);
    const removal = removeDevice(cell, c, "a");
    expect(cell.get().removing).toBe("a");
    await removal;
    expect(c.kickDevice).toHaveBeenCalledWith("a");
    expect(cell.get()).toMatchObject({ devices: [two[1]], error: null, removing: null, loadFailed: false });
    expect(c.listDevices).toHaveBeenCalledTimes(1);
  });

  it("keeps the row and shows the error when the removal fails", async () => {
    const c = {
      ...others(),
      listDevices: vi.fn().mockResolvedValue({ items: two }),
      kickDevice: () => Promise.reject("踢除设备失败"),
    };
    const cell = plainCell(initialDevicesState());
    await loadDevices(cell, c);
    await removeDevice(cell, c, "b");
    expect(cell.get()).toMatchObject({ devices: two, error: "踢除设备失败", removing: null, loadFailed: false });
    expect(devicesDisplay(cell.get())).toBe("rows");
  });

  // A list that could not be fetched is unknown, not empty: its error shows, and no "no devices" text.
  it.each([
    ["an answer without items", () => Promise.resolve({}), null, "empty"],
    ["a failure", () => Promise.reject("拉取设备失败"), "拉取设备失败", "none"],
    ["a failure without text", () => Promise.reject(""), "操作失败，请稍后重试", "none"],
  ])("after %s shows the error %s and %s", async (_, listDevices, error, display) => {
    const cell = plainCell(initialDevicesState());
    expect(devicesDisplay(cell.get())).toBe("loading");
    await loadDevices(cell, { ...others(), listDevices, kickDevice: vi.fn() });
    expect(cell.get()).toMatchObject({ devices: [], error, removing: null });
    expect(devicesDisplay(cell.get())).toBe(display);
  });

  it("a later load that works shows the list again", async () => {
    const listDevices = vi.fn().mockRejectedValueOnce("拉取设备失败").mockResolvedValueOnce({ items: two });
    const cell = plainCell(initialDevicesState());
    await loadDevices(cell, { ...others(), listDevices, kickDevice: vi.fn() });
    await loadDevices(cell, { ...others(), listDevices, kickDevice: vi.fn() });
    expect(cell.get()).toMatchObject({ error: null, loadFailed: false });
    expect(devicesDisplay(cell.get())).toBe("rows");
  });
});

describe("the local data", () => {
  const status = (fields: Partial<LkgcStatus>): LkgcStatus => ({
    present: false,
    slot: null,
    fetched_at: null,
    last_successful_connection_at: null,
    verified_at: null,
    node_count: 0,
    last_working_tag: null,
    server_verified_expiry: null,
    revoked: false,
    client_version: null,
    schema_version: null,
    error: null,
    key_backend: "secret-service",
    ...fields,
  });
  const NONE = "本机还没有可离线使用的配置（成功连接一次后自动保存）";

  it.each<[string, LkgcStatus | null, { config: string; keyStorage: string | null; error: string | null }]>([
    ["no status yet", null, { config: NONE, keyStorage: null, error: null }],
    ["nothing stored", status({}), { config: NONE, keyStorage: "密钥保管：secret-service", error: null }],
    [
      "a stored configuration of another account",
      status({ error: "account mismatch" }),
      { config: NONE, keyStorage: "密钥保管：secret-service", error: "account mismatch" },
    ],
    [
      "a stored configuration fetched at 0",
      status({ present: true, node_count: 3, fetched_at: 0, last_successful_connection_at: null }),
      { config: "3 条线路 · 更新于 — · 上次连接成功 —", keyStorage: "密钥保管：secret-service", error: null },
    ],
  ])("summarises %s", (_, s, expected) => {
    expect(localDataSummary(s)).toEqual(expected);
  });

  it("writes a stored time in the web view's own format", () => {
    expect(formatStoreTime(1_765_000_000)).toBe(new Date(1_765_000_000_000).toLocaleString());
    expect(formatStoreTime(null)).toBe("—");
  });

  function wipeCommands(overrides: Partial<LocalDataCommands> = {}) {
    const steps: string[] = [];
    const c: LocalDataCommands = {
      lkgcWipe: vi.fn(async () => void steps.push("wipe")),
      clearSavedCredentials: () => void steps.push("forget credentials"),
      lkgcStatus: vi.fn(async (uuid: string) => {
        steps.push(`status ${uuid}`);
        return status({});
      }),
      confirm: (question) => {
        steps.push(question);
        return true;
      },
      ...overrides,
    };
    return { c, steps };
  }
  const QUESTION = "确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。";
  const before = status({ present: true, node_count: 2 });

  it("asks, wipes, forgets the saved credentials and reads the status again", async () => {
    const { c, steps } = wipeCommands();
    const cell = plainCell({ ...initialLocalDataState(), status: before });
    await wipeLocalData(cell, c, "u-1");
    expect(steps).toEqual([QUESTION, "wipe", "forget credentials", "status u-1"]);
    expect(cell.get()).toEqual({ status: status({}), busy: false, message: "已删除" });
  });

  it.each([
    ["without an account id", null, [] as string[]],
    ["when the question is cancelled", "u-1", [QUESTION]],
  ])("does nothing %s", async (_, uuid, expectedSteps) => {
    const { c, steps } = wipeCommands({ confirm: (q) => (steps.push(q), false) });
    const cell = plainCell({ ...initialLocalDataState(), status: before });
    await wipeLocalData(cell, c, uuid);
    expect(steps).toEqual(expectedSteps);
    expect(cell.get().status).toBe(before);
  });

  it("waits for the page's question and does nothing when it is answered no", async () => {
    let answer: (yes: boolean) => void = () => {};
    const { c, steps } = wipeCommands({ confirm: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    const cell = plainCell({ ...initialLocalDataState(), status: before });
    const wiping = wipeLocalData(cell, c, "u-1");
    await Promise.resolve();
    expect(steps).toEqual([]);
    answer(false);
    await wiping;
    expect(steps).toEqual([]);
    expect(cell.get()).toEqual({ ...initialLocalDataState(), status: before });
  });

  it("shows a failed wipe as it comes and keeps the credentials and the status", async () => {
    const { c, steps } = wipeCommands({ lkgcWipe: () => Promise.reject("remove lkgc-current.bin: Permission denied") });
    const cell = plainCell({ ...initialLocalDataState(), status: before });
    await wipeLocalData(cell, c, "u-1");
    expect(steps).toEqual([QUESTION]);
    expect(cell.get()).toEqual({ status: before, busy: false, message: "remove lkgc-current.bin: Permission denied" });
  });

  it("shows a failed status read after the wipe without a fallback text", async () => {
    const { c, steps } = wipeCommands({ lkgcStatus: () => Promise.reject({ message: "" }) });
    const cell = plainCell({ ...initialLocalDataState(), status: before });
    await wipeLocalData(cell, c, "u-1");
    expect(steps).toEqual([QUESTION, "wipe", "forget credentials"]);
    expect(cell.get()).toEqual({ status: before, busy: false, message: "" });
  });
});
