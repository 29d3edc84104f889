import { useEffect, useRef, useState } from "react";
import { CloseButton } from "../components/CloseButton";
import { useLayerFocus } from "../components/Dialog";
import { useEscape } from "../components/escape";
import { LinkButton } from "../components/TextLink";
import { translate } from "../i18n/translate";
import { durationSetting } from "../settings";
import { loadedFrameOutcome, type SiteFrameLoad } from "./siteFrame";

// A page of the service's site in a large in-app frame, signed in through the hand-over in its address. The
// darker backdrop does not close it: only "关闭 ✕" and Escape do. While the page loads a progress line shows over the
// frame; a page that does not come shows a clear error with a retry.
export function SitePageFrame(p: {
  title: string;
  frameUrl: string;
  onOpenInBrowser: () => void;
  onClose: () => void;
}) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [attempt, setAttempt] = useState(0);
  const [load, setLoad] = useState<SiteFrameLoad>("loading");
  const panel = useRef<HTMLDivElement>(null);
  useEscape(p.onClose);
  useLayerFocus(panel);

  useEffect(() => {
    setLoad("loading");
    const timer = setTimeout(
      () => setLoad((now) => (now === "loading" ? "failed" : now)),
      durationSetting("ORLA_SITE_FRAME_TIMEOUT_MS"),
    );
    return () => clearTimeout(timer);
  }, [attempt, p.frameUrl]);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-3">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={p.title}
        data-site-frame={load}
        tabIndex={-1}
        className="orla-panel flex focus:outline-none h-[94vh] w-[96vw] max-w-[1280px] flex-col overflow-hidden"
      >
        <div className="flex items-center gap-4 border-b border-white/5 px-5 py-3">
          <h2 className="min-w-0 flex-1 truncate text-sm font-medium text-slate-100">{p.title}</h2>
          <LinkButton
            data-action="site-open-browser"
            title={translate("若页面空白, 改用系统浏览器打开")}
            className="text-sm"
            onClick={p.onOpenInBrowser}
          >
            {translate("用浏览器打开")}
          </LinkButton>
          <CloseButton data-action="site-close" onClick={p.onClose} />
        </div>
        <div className="relative min-h-0 flex-1">
          <iframe
            key={attempt}
            ref={frame}
            title={p.title}
            src={p.frameUrl}
            className={`h-full w-full border-0 ${load === "loaded" ? "bg-white" : "invisible"}`}
            onLoad={() => setLoad(frame.current ? loadedFrameOutcome(frame.current) : "failed")}
          />
          {load === "loading" && (
            <div
              data-site-frame-progress
              className="absolute inset-0 flex flex-col items-center justify-center gap-3 text-sm text-slate-300"
            >
              <span
                className="h-6 w-6 animate-spin rounded-full border-2 border-slate-600 border-t-brand-400"
                aria-hidden="true"
              />
              {translate("加载中...")}
            </div>
          )}
          {load === "failed" && (
            <div
              data-site-frame-error
              role="alert"
              className="absolute inset-0 flex flex-col items-center justify-center gap-3 p-6 text-center text-sm"
            >
              <p className="text-red-400">
                {translate("页面没能打开：网站暂时连不上。请检查网络后重试，或改用浏览器打开。")}
              </p>
              <button
                type="button"
                data-action="site-retry"
                className="orla-btn rounded-xl px-4 py-1.5 text-sm font-medium text-white"
                onClick={() => setAttempt((n) => n + 1)}
              >
                {translate("重试")}
              </button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
