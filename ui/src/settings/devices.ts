// The account's recently active devices: loaded once per visit, a row removed without a reload.
import { errorText } from "../bridge/errors";
import type { Device, DevicesAnswer } from "../bridge/records";
import { translate } from "../i18n/translate";
import type { Cell } from "../state/cell";

export interface DevicesState {
  devices: Device[] | null; // null while loading
  error: string | null;
  removing: string | null; // the id of the device being removed
  loadFailed: boolean; // the list could not be fetched: it is unknown, not empty
  thisDevice: string | null; // the id this installation sends the service, once known
  confirming: string | null; // the id of the device whose removal waits for the user's yes
}

export interface DevicesCommands {
  listDevices(): Promise<DevicesAnswer>;
  kickDevice(deviceId: string): Promise<unknown>;
  deviceId(): Promise<string>;
  /** This machine removed itself from the account: its session ends here. */
  endSessionRemovedHere(): void;
}

export const initialDevicesState = (): DevicesState => ({
  devices: null,
  error: null,
  removing: null,
  loadFailed: false,
  thisDevice: null,
  confirming: null,
});

export function isThisDevice(s: DevicesState, d: Device): boolean {
  return s.thisDevice !== null && d.device_id === s.thisDevice;
}

// What the section shows under its error note: the loading line, the empty-list text, the rows, or nothing
// when the list could not be fetched (its error says so; "no devices" would be untrue).
export function devicesDisplay(s: DevicesState): "loading" | "empty" | "rows" | "none" {
  if (s.devices === null) return "loading";
  if (s.devices.length > 0) return "rows";
  return s.loadFailed ? "none" : "empty";
}

export async function loadDevices(cell: Cell<DevicesState>, c: DevicesCommands): Promise<void> {
  cell.set({ error: null, loadFailed: false });
  // Without it no entry is marked as this machine; the list itself does not wait for it.
  c.deviceId().then(
    (id) => cell.set({ thisDevice: typeof id === "string" && id !== "" ? id : null }),
    () => {},
  );
  try {
    const answer = await c.listDevices();
    cell.set({ devices: Array.isArray(answer?.items) ? answer.items : [] });
  } catch (e) {
    cell.set({ error: errorText(e), devices: [], loadFailed: true });
  }
}

// "踢除" asks first, in the page's own dialog; the removal runs on the user's yes.
export function askRemoval(cell: Cell<DevicesState>, deviceId: string): void {
  if (cell.get().removing === deviceId) return;
  cell.set({ confirming: deviceId });
}

export function cancelRemoval(cell: Cell<DevicesState>): void {
  cell.set({ confirming: null });
}

export async function confirmRemoval(cell: Cell<DevicesState>, c: DevicesCommands): Promise<void> {
  const deviceId = cell.get().confirming;
  cell.set({ confirming: null });
  if (deviceId !== null) await removeDevice(cell, c, deviceId);
}

// Removing this machine's own entry ends its session: the service gives it no traffic any more.
export async function removeDevice(cell: Cell<DevicesState>, c: DevicesCommands, deviceId: string): Promise<void> {
  if (cell.get().removing === deviceId) return;
  const self = cell.get().thisDevice === deviceId;
  cell.set({ removing: deviceId, error: null });
  try {
    await c.kickDevice(deviceId);
    cell.set({ devices: (cell.get().devices ?? []).filter((d) => d.device_id !== deviceId) });
    if (self) c.endSessionRemovedHere();
  } catch (e) {
    cell.set({ error: errorText(e) });
  } finally {
    cell.set({ removing: null });
  }
}

const present = (text: unknown): text is string => typeof text === "string" && text !== "";

export function deviceName(d: Device): string {
  if (present(d.device_name)) return d.device_name;
  if (present(d.platform)) return d.platform;
  return translate("未知设备");
}

// The platform's first character in upper case, "?" without a platform.
export function platformBadge(d: Device): string {
  return present(d.platform) ? [...d.platform][0].toUpperCase() : "?";
}

export function deviceDetail(d: Device, nowMs: number): string {
  const parts = [present(d.platform) ? d.platform : ""];
  if (present(d.last_seen_ip)) parts.push(d.last_seen_ip);
  parts.push(relativeTime(d.last_seen_at, nowMs));
  return parts.join(" · ");
}

const MINUTE = 60;
const HOUR = 3_600;
const DAY = 86_400;

// How long ago `time` (a date-time text the web view parses) was; the empty text without a usable time.
export function relativeTime(time: unknown, nowMs: number): string {
  if (!present(time)) return "";
  const at = Date.parse(time);
  if (Number.isNaN(at)) return "";
  const s = (nowMs - at) / 1000;
  if (s < MINUTE) return translate("刚刚");
  if (s < HOUR) return translate("{0} 分钟前", Math.floor(s / MINUTE));
  if (s < DAY) return translate("{0} 小时前", Math.floor(s / HOUR));
  return translate("{0} 天前", Math.floor(s / DAY));
}
