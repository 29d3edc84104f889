// The announcement bell's work: the service's active announcements polled every minute, the ids of the
// normal ones the user has read (kept in local storage for every account on the machine), the unread count
// and its badge. Important announcements always count and cannot be marked read.
import type { Announcement, AnnouncementsAnswer } from "../bridge/records";
import type { Timers } from "../state/timers";
import { ViewStore } from "../state/viewStore";

export const ANNOUNCE_READ_KEY = "orlanet.announce.read";
export const ANNOUNCE_POLL_MS = 60_000;

export function loadReadSet(): Set<number> {
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(ANNOUNCE_READ_KEY) ?? "[]");
    return new Set(Array.isArray(stored) ? stored.filter((id): id is number => typeof id === "number") : []);
  } catch {
    return new Set();
  }
}

export function saveReadSet(read: ReadonlySet<number>): void {
  try {
    localStorage.setItem(ANNOUNCE_READ_KEY, JSON.stringify([...read]));
  } catch {
    // the set still holds for this run
  }
}

// The announcements shown, by level, each level in the answer's order; other levels are left out.
export function byLevel(items: readonly Announcement[]): { important: Announcement[]; normal: Announcement[] } {
  return {
    important: items.filter((a) => a.level === "important"),
    normal: items.filter((a) => a.level === "normal"),
  };
}

export function unreadCount(items: readonly Announcement[], read: ReadonlySet<number>): number {
  const { important, normal } = byLevel(items);
  return important.length + normal.filter((a) => !read.has(a.id)).length;
}

export function hasUnreadNormal(items: readonly Announcement[], read: ReadonlySet<number>): boolean {
  return byLevel(items).normal.some((a) => !read.has(a.id));
}

// The badge's text: none at 0, the count up to 9, else "9+".
export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 9 ? "9+" : String(unread);
}

const two = (n: number) => String(n).padStart(2, "0");

// "MM/DD HH:mm" in local time, in both languages; a time that does not parse is shown as it came.
export function announcementTime(text: string): string {
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return text;
  const d = new Date(ms);
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export interface AnnouncementView {
  items: Announcement[];
  read: ReadonlySet<number>;
  open: boolean;
}

export interface AnnouncementFeedDeps {
  timers: Timers;
  fetchAnnouncements(): Promise<AnnouncementsAnswer>;
}

// The bell's state from mount to unmount: a fetch at once and then every minute; a failed fetch keeps the
// old list, an answer after `stop` is dropped.
export class AnnouncementFeed {
  readonly view = new ViewStore<AnnouncementView>({ items: [], read: new Set(), open: false });
  private timer: unknown = null;
  private running = false;

  constructor(private readonly deps: AnnouncementFeedDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.view.set({ read: loadReadSet() });
    this.poll();
    this.timer = this.deps.timers.setInterval(() => this.poll(), ANNOUNCE_POLL_MS);
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) this.deps.timers.clearInterval(this.timer);
    this.timer = null;
  }

  private poll(): void {
    this.deps.fetchAnnouncements().then(
      (answer) => {
        if (!this.running) return;
        this.view.set({ items: Array.isArray(answer?.items) ? answer.items : [] });
      },
      () => {},
    );
  }

  toggle(): void {
    this.view.set({ open: !this.view.get().open });
  }

  close(): void {
    this.view.set({ open: false });
  }

  markRead(id: number): void {
    this.addRead([id]);
  }

  markAllRead(): void {
    this.addRead(byLevel(this.view.get().items).normal.map((a) => a.id));
  }

  private addRead(ids: number[]): void {
    const read = new Set(this.view.get().read);
    for (const id of ids) read.add(id);
    this.view.set({ read });
    saveReadSet(read);
  }
}
