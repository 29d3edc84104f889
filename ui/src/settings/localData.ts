// What this machine keeps for connecting while the service is out of reach, and its removal.
import { errorMessage } from "../bridge/errors";
import type { LkgcStatus } from "../bridge/records";
import { translate, translateCount } from "../i18n/translate";
import type { Cell } from "../state/cell";

export interface LocalDataState {
  status: LkgcStatus | null;
  busy: boolean;
  message: string | null;
}

export interface LocalDataCommands {
  lkgcStatus(userUuid: string): Promise<LkgcStatus>;
  lkgcWipe(): Promise<unknown>;
  clearSavedCredentials(): void;
  // The page's question before the wipe: true to go ahead.
  confirm(question: string): boolean | Promise<boolean>;
}

export const initialLocalDataState = (): LocalDataState => ({ status: null, busy: false, message: null });

export async function loadStatus(cell: Cell<LocalDataState>, c: LocalDataCommands, uuid: string | null): Promise<void> {
  if (!uuid) return;
  try {
    cell.set({ status: await c.lkgcStatus(uuid) });
  } catch {
    cell.set({ status: null });
  }
}

export async function wipeLocalData(
  cell: Cell<LocalDataState>,
  c: LocalDataCommands,
  uuid: string | null,
): Promise<void> {
  if (!uuid || cell.get().busy) return;
  if (!(await c.confirm(translate("确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。")))) return;
  cell.set({ busy: true, message: null });
  try {
    await c.lkgcWipe();
    c.clearSavedCredentials();
    const status = await c.lkgcStatus(uuid);
    cell.set({ status, message: translate("已删除") });
  } catch (e) {
    // Shown as it comes: its message when it has one, else the value as text.
    cell.set({ message: errorMessage(e) });
  } finally {
    cell.set({ busy: false });
  }
}

// A stored time in the web view's own date and time format; "—" for none.
export function formatStoreTime(seconds: number | null | undefined): string {
  if (!seconds) return "—";
  return new Date(seconds * 1000).toLocaleString();
}

// The panel's summary: the stored configuration, the key's keeper when the status is known, and the
// status's own error (shown as it comes).
export function localDataSummary(status: LkgcStatus | null): {
  config: string;
  keyStorage: string | null;
  error: string | null;
} {
  const config =
    status?.present === true
      ? translateCount(
          "{0} 条线路 · 更新于 {1} · 上次连接成功 {2}",
          status.node_count,
          status.node_count,
          formatStoreTime(status.fetched_at),
          formatStoreTime(status.last_successful_connection_at),
        )
      : translate("本机还没有可离线使用的配置（成功连接一次后自动保存）");
  return {
    config,
    keyStorage: status ? translate("密钥保管：{0}", status.key_backend) : null,
    error: status && typeof status.error === "string" && status.error !== "" ? status.error : null,
  };
}
