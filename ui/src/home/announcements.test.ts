import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Announcement, AnnouncementsAnswer } from "../bridge/records";
import { pageTimers } from "../state/timers";
import { MemoryStorage } from "../test/fakes";
import {
  ANNOUNCE_READ_KEY,
  AnnouncementFeed,
  announcementTime,
  badgeText,
  byLevel,
  hasUnreadNormal,
  loadReadSet,
  unreadCount,
} from "./announcements";

const item = (id: number, level: string): Announcement =>
  ({ id, level, title: `t${id}`, content: "", created_at: "2026-03-02T06:05:00Z" }) as Announcement;

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  (globalThis as Record<string, unknown>).localStorage = storage;
});

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).localStorage;
});

describe("the read set", () => {
  it.each<[string, string | null, number[]]>([
    ["missing", null, []],
    ["a text, a number and null", '["7", 3, null]', [3]],
    ["not an array", '{"3": true}', []],
    ["not JSON", "[3,", []],
  ])("stored %s gives %j", (_, stored, ids) => {
    if (stored !== null) storage.setItem(ANNOUNCE_READ_KEY, stored);
    expect([...loadReadSet()]).toEqual(ids);
  });

  it("is empty when local storage cannot be read", () => {
    storage.broken = true;
    expect(loadReadSet().size).toBe(0);
  });
});

describe("counting and the badge", () => {
  const read = new Set([2]);
  it.each<[string, Announcement[], number, string | null]>([
    ["nothing", [], 0, null],
    ["a read normal one", [item(2, "normal")], 0, null],
    ["an unread normal one", [item(1, "normal"), item(2, "normal")], 1, "1"],
    ["important ones always count", [item(2, "important"), item(3, "important")], 2, "2"],
    ["another level is not counted", [item(5, "urgent"), item(6, "info")], 0, null],
    ["nine", Array.from({ length: 9 }, (_, i) => item(10 + i, "important")), 9, "9"],
    ["ten important ones", Array.from({ length: 10 }, (_, i) => item(10 + i, "important")), 10, "9+"],
  ])("%s", (_, items, count, badge) => {
    expect(unreadCount(items, read)).toBe(count);
    expect(badgeText(unreadCount(items, read))).toBe(badge);
  });

  it("offers marking all read only while a normal one is unread", () => {
    expect(
      hasUnreadNormal(
        Array.from({ length: 10 }, (_, i) => item(i, "important")),
        new Set(),
      ),
    ).toBe(false);
    expect(hasUnreadNormal([item(1, "normal")], new Set())).toBe(true);
    expect(hasUnreadNormal([item(1, "normal")], new Set([1]))).toBe(false);
  });

  it("lists the important ones first, each level in the answer's order, other levels left out", () => {
    const { important, normal } = byLevel([
      item(1, "normal"),
      item(2, "important"),
      item(3, "x"),
      item(4, "normal"),
      item(5, "important"),
    ]);
    expect(important.map((a) => a.id)).toEqual([2, 5]);
    expect(normal.map((a) => a.id)).toEqual([1, 4]);
  });

  it("writes times as MM/DD HH:mm in local time", () => {
    expect(announcementTime(new Date(2026, 2, 5, 9, 7).toISOString())).toBe("03/05 09:07");
    expect(announcementTime("not a time")).toBe("not a time");
  });
});

describe("the feed", () => {
  function mount(answers: Array<AnnouncementsAnswer | Error>) {
    const fetchAnnouncements = vi.fn(async () => {
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      if (next instanceof Error) throw next;
      return next;
    });
    const feed = new AnnouncementFeed({ timers: pageTimers, fetchAnnouncements });
    feed.start();
    return { feed, fetchAnnouncements };
  }

  it("fetches at once and every minute; a failure keeps the list; stops with the page", async () => {
    vi.useFakeTimers();
    const { feed, fetchAnnouncements } = mount([{ items: [item(1, "normal")] }, new Error("down"), {}]);
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.view.get().items.map((a) => a.id)).toEqual([1]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchAnnouncements).toHaveBeenCalledTimes(2);
    expect(feed.view.get().items.map((a) => a.id)).toEqual([1]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(feed.view.get().items).toEqual([]); // an answer without items
    feed.stop();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(fetchAnnouncements).toHaveBeenCalledTimes(3);
  });

  it("starts once however often the page asks", async () => {
    vi.useFakeTimers();
    const { feed, fetchAnnouncements } = mount([{ items: [] }]);
    feed.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchAnnouncements).toHaveBeenCalledTimes(2);
    feed.stop();
  });

  it("drops an answer that arrives after the page went", async () => {
    let answer!: (a: AnnouncementsAnswer) => void;
    const feed = new AnnouncementFeed({
      timers: pageTimers,
      fetchAnnouncements: () => new Promise((r) => (answer = r)),
    });
    feed.start();
    feed.stop();
    answer({ items: [item(1, "normal")] });
    await Promise.resolve();
    expect(feed.view.get().items).toEqual([]);
  });

  it("marks one or all normal announcements read and keeps the set in local storage", async () => {
    storage.setItem(ANNOUNCE_READ_KEY, "[99]");
    const { feed } = mount([{ items: [item(1, "normal"), item(2, "normal"), item(3, "important")] }]);
    await Promise.resolve();
    feed.markRead(1);
    expect(JSON.parse(storage.getItem(ANNOUNCE_READ_KEY)!)).toEqual([99, 1]);
    feed.markAllRead();
    expect(JSON.parse(storage.getItem(ANNOUNCE_READ_KEY)!)).toEqual([99, 1, 2]);
    expect(unreadCount(feed.view.get().items, feed.view.get().read)).toBe(1);
    feed.stop();
  });

  it("still marks read for the run when local storage cannot be written", async () => {
    const { feed } = mount([{ items: [item(1, "normal")] }]);
    await Promise.resolve();
    storage.broken = true;
    feed.markAllRead();
    expect(unreadCount(feed.view.get().items, feed.view.get().read)).toBe(0);
    feed.stop();
  });
});
