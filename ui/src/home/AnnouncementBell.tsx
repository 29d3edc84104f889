import { Bell } from "lucide-react";
import { useEffect, useRef } from "react";
import type { Announcement } from "../bridge/records";
import { fetchAnnouncements } from "../bridge/wrappers";
import { useEscape } from "../components/escape";
import { LinkButton } from "../components/TextLink";
import { translate } from "../i18n/translate";
import { pageTimers } from "../state/timers";
import { useMountedModule, useViewStore } from "../state/viewStore";
import { AnnouncementFeed, announcementTime, badgeText, byLevel, hasUnreadNormal, unreadCount } from "./announcements";

// Content arrives as data: it is shown as text with its line breaks, never as markup.
function Body({ a }: { a: Announcement }) {
  return (
    <>
      <p data-announcement-title className="text-sm font-medium text-slate-100">
        {a.title}
      </p>
      <p data-announcement-content className="mt-1 whitespace-pre-wrap break-words text-xs text-slate-300">
        {a.content}
      </p>
      <p className="mt-1 font-mono text-[10px] text-slate-500">{announcementTime(a.created_at)}</p>
    </>
  );
}

// The bell at the foot of the side bar: the unread count on its badge, and the announcements in a panel
// that opens upwards.
export function AnnouncementBell() {
  const feed = useMountedModule(() => new AnnouncementFeed({ timers: pageTimers, fetchAnnouncements }));
  const { items, read, open } = useViewStore(feed.view);
  const box = useRef<HTMLDivElement>(null);
  const bell = useRef<HTMLButtonElement>(null);
  const unread = unreadCount(items, read);
  const badge = badgeText(unread);
  const { important, normal } = byLevel(items);

  // Escape closes the panel and gives the focus back to the bell.
  useEscape(() => {
    feed.close();
    bell.current?.focus();
  }, open);

  // While open, a press anywhere outside the bell and its panel closes it.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) feed.close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, feed]);

  return (
    <div ref={box} className="relative">
      <button
        ref={bell}
        type="button"
        data-action="announcements"
        aria-expanded={open}
        aria-label={translate("公告")}
        title={unread > 0 ? translate("{0} 条未读公告", unread) : translate("公告")}
        className="relative rounded-lg p-2 text-slate-400 transition-colors hover:bg-white/5 hover:text-slate-100"
        onClick={() => feed.toggle()}
      >
        <Bell size={20} aria-hidden="true" />
        {badge && (
          <span
            data-badge={important.length > 0 ? "rose" : "accent"}
            className={`absolute -right-1 -top-1 min-w-[18px] rounded-full px-1 text-center text-[10px] font-semibold leading-[18px] text-white ${important.length > 0 ? "bg-rose-500" : "bg-brand-500"}`}
          >
            {badge}
          </span>
        )}
      </button>
      {open && (
        <div
          role="dialog"
          aria-label={translate("公告列表")}
          className="orla-panel app-scroll absolute bottom-full left-0 z-30 mb-2 max-h-[70vh] w-[340px] overflow-y-auto"
        >
          <div className="sticky top-0 z-10 flex items-center justify-between border-b border-white/5 bg-[#16191f] px-4 py-3">
            <h2 className="text-sm font-medium text-slate-100">{translate("公告")}</h2>
            {hasUnreadNormal(items, read) && (
              <LinkButton data-action="mark-all-read" className="text-xs" onClick={() => feed.markAllRead()}>
                {translate("全部标为已读")}
              </LinkButton>
            )}
          </div>
          {items.length === 0 && (
            <p className="px-4 py-6 text-center text-sm text-slate-500">{translate("暂无公告")}</p>
          )}
          <ul className="flex flex-col gap-2 p-3">
            {important.map((a) => (
              <li
                key={`i${a.id}`}
                data-announcement={a.id}
                data-level="important"
                className="rounded-lg border border-rose-800/40 bg-rose-950/40 p-3"
              >
                <span className="mb-1 inline-block rounded bg-rose-500/20 px-1.5 py-0.5 text-[10px] font-semibold text-rose-300">
                  {translate("重要")}
                </span>
                <Body a={a} />
              </li>
            ))}
            {normal.map((a) => {
              const isRead = read.has(a.id);
              return (
                <li
                  key={`n${a.id}`}
                  data-announcement={a.id}
                  data-level="normal"
                  data-read={isRead}
                  className={`flex gap-2 rounded-lg p-3 ${isRead ? "opacity-50" : "bg-white/[0.03]"}`}
                >
                  <span className="mt-1.5 h-1.5 w-1.5 shrink-0 rounded-full bg-brand-400" />
                  <div className="min-w-0 flex-1">
                    <Body a={a} />
                    {!isRead && (
                      <LinkButton data-action="mark-read" className="mt-2 text-xs" onClick={() => feed.markRead(a.id)}>
                        {translate("知道了")}
                      </LinkButton>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}
