import { translate } from "../i18n/translate";

// A page of the service's site in a large in-app frame, signed in through the hand-over in its address. The
// darker backdrop does not close it: only "关闭 ✕" does.
export function SitePageFrame(p: { title: string; frameUrl: string; onOpenInBrowser: () => void; onClose: () => void }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-3">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={p.title}
        data-site-frame
        className="orla-panel flex h-[94vh] w-[96vw] max-w-[1280px] flex-col overflow-hidden"
      >
        <div className="flex items-center gap-4 border-b border-white/5 px-5 py-3">
          <h2 className="min-w-0 flex-1 truncate text-sm font-medium text-slate-100">{p.title}</h2>
          <button
            type="button"
            data-action="site-open-browser"
            title={translate("若页面空白, 改用系统浏览器打开")}
            className="text-sm text-brand-400 hover:text-brand-300"
            onClick={p.onOpenInBrowser}
          >
            {translate("用浏览器打开")}
          </button>
          <button type="button" data-action="site-close" className="text-sm text-slate-400 hover:text-slate-200" onClick={p.onClose}>
            {translate("关闭 ✕")}
          </button>
        </div>
        <iframe title={p.title} src={p.frameUrl} className="min-h-0 w-full flex-1 border-0 bg-white" />
      </div>
    </div>
  );
}
