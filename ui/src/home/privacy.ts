// The privacy report's figures, read from the stored account record: the traffic carried and the days the
// account has been served.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// [number, unit]: no decimals from 100 up, else one ("1.5" "KB", "100" "KB", "1023" "B").
export function formatBytesShort(bytes: number | null | undefined): [string, string] {
  if (typeof bytes !== "number" || !(bytes > 0)) return ["0", "B"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return [value >= 100 ? value.toFixed(0) : value.toFixed(1), UNITS[unit]];
}

// Whole days since the account was created, at least 1; null without a creation time that parses.
export function daysServed(createdAt: unknown, now: number): number | null {
  if (typeof createdAt !== "string" || createdAt === "") return null;
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return null;
  return Math.max(1, Math.floor((now - at) / 86_400_000));
}
