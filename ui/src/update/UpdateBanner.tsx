import { useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import {
  checkForUpdate,
  clientIdent,
  downloadAndInstallUpdate,
  openExternally,
  restartProgram,
  updateViaMirrors as updateVia,
} from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import {
  configText,
  isNewerVersion,
  latestVersionFor,
  onClientConfigChange,
  updateMirrorBases,
} from "../state/clientConfig";
import { updateCheckSign } from "./checkSign";
import {
  bannerVisible,
  checkOnMount,
  dismiss,
  initialBanner,
  installAvailableUpdate,
  manualDownloadUrl,
  offersManualDownload,
  onConfigChanged,
  openManualDownload,
  restartNow,
  updateViaMirrors,
  type UpdateCommands,
  type UpdateConfig,
} from "./updateBanner";

const commands: UpdateCommands = {
  clientIdent,
  check: checkForUpdate,
  downloadAndInstall: downloadAndInstallUpdate,
  restart: restartProgram,
  updateVia,
  open: openExternally,
  warn: (...parts) => console.warn(...parts),
};

const config: UpdateConfig = {
  latestVersionFor,
  isNewerVersion,
  updateMirrorBases,
  downloadBase: () => configText("download_base"),
};

function BannerButton({
  primary = false,
  onClick,
  children,
}: {
  primary?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  const look = primary
    ? "orla-btn px-3 py-1 font-medium text-white"
    : "rounded-lg px-3 py-1 text-sky-200 transition-colors hover:bg-white/5 hover:text-sky-100";
  return (
    <button type="button" className={`rounded-lg text-xs ${look}`} onClick={onClick}>
      {children}
    </button>
  );
}

// "Version … is available", and smaller, the running version when it is known.
function newVersionTitle(version: string, current: string | null | undefined): ReactNode {
  return (
    <>
      {translate("新版本 v{0} 可用", version)}
      {current && <span className="ml-1.5 text-xs text-sky-300/80">{translate("(当前 v{0})", current)}</span>}
    </>
  );
}

// The update notice. Each mount checks once; a dismissed notice stays hidden until a check finds something
// new. It renders nothing at all while there is nothing to say, and otherwise takes its own place in the flow
// of the page, above the content it would else cover.
export function UpdateBanner({ className = "" }: { className?: string }) {
  const [model, cell] = useCell(initialBanner);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const { state, ident, checked } = model;

  useEffect(() => {
    void checkOnMount(cell, commands, config);
  }, [cell]);
  // Held from the commit that mounts the banner to the commit that renders its check's outcome.
  useLayoutEffect(() => (checked ? undefined : updateCheckSign.hold()), [checked]);
  useEffect(() => onClientConfigChange(() => onConfigChanged(cell, config)), [cell, ident]);

  if (!bannerVisible(model)) return null;

  const manualUrl = manualDownloadUrl(ident, config);
  const manual = offersManualDownload(manualUrl) && (
    <BannerButton onClick={() => openManualDownload(commands, manualUrl)}>{translate("手动下载")}</BannerButton>
  );
  const later = <BannerButton onClick={() => dismiss(cell)}>{translate("稍后")}</BannerButton>;

  let title: ReactNode;
  let body: ReactNode = null;
  let buttons: ReactNode = null;
  switch (state.kind) {
    case "available": {
      const { update } = state;
      title = newVersionTitle(update.version, update.currentVersion);
      if (update.body) body = <p className="line-clamp-3 whitespace-pre-line text-xs text-sky-100/80">{update.body}</p>;
      buttons = (
        <>
          <BannerButton primary onClick={() => void installAvailableUpdate(cell, commands, config)}>
            {translate("立即更新")}
          </BannerButton>
          {later}
        </>
      );
      break;
    }
    case "announced":
      title = newVersionTitle(state.version, ident?.version);
      buttons = (
        <>
          <BannerButton primary onClick={() => void updateViaMirrors(cell, commands, config)}>
            {translate("立即更新")}
          </BannerButton>
          {manual}
          {later}
        </>
      );
      break;
    case "checkFailed":
      title = translate("连不上更新服务器");
      body = (
        <p className="text-xs text-sky-100/80">{translate("可能是线路被干扰。可以用备用线路检查并安装最新版。")}</p>
      );
      buttons = (
        <>
          <BannerButton primary onClick={() => void updateViaMirrors(cell, commands, config)}>
            {translate("用备用线路更新")}
          </BannerButton>
          {later}
        </>
      );
      break;
    case "downloading":
      title = translate("正在下载更新…");
      body = (
        <div className="flex items-center gap-3">
          <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-white/10">
            <div
              data-progress={state.pct}
              role="progressbar"
              aria-valuenow={state.pct}
              aria-valuemin={0}
              aria-valuemax={100}
              className="h-full rounded-full bg-brand-400 transition-[width] duration-300"
              style={{ width: `${state.pct}%` }}
            />
          </div>
          <span className="w-10 text-right font-mono text-xs text-sky-200">{state.pct}%</span>
        </div>
      );
      break;
    case "installing":
      title = translate("正在安装，应用会自动重启…");
      break;
    case "installed":
      if (state.version) {
        title = translate("新版本 v{0} 已装好，重启后生效", state.version);
        buttons = (
          <BannerButton primary onClick={() => restartNow(commands)}>
            {translate("立即重启")}
          </BannerButton>
        );
      } else {
        title = translate("已经是最新版本");
      }
      break;
    case "error":
      title = state.msg === null ? translate("更新失败") : translate("更新失败：{0}", state.msg);
      body = (
        <>
          {manual && (
            <p className="text-xs text-sky-100/80">{translate("你可以去 {0} 手动下载最新版本。", manualUrl)}</p>
          )}
          {state.detail && detailsOpen && (
            <pre
              data-update-detail=""
              className="whitespace-pre-wrap break-all rounded-md bg-black/30 p-2 font-mono text-[11px] text-sky-100/70"
            >
              {state.detail}
            </pre>
          )}
        </>
      );
      buttons = (
        <>
          {manual}
          {state.detail && (
            <BannerButton onClick={() => setDetailsOpen((open) => !open)}>
              {translate(detailsOpen ? "收起详情" : "查看详情")}
            </BannerButton>
          )}
          <BannerButton onClick={() => dismiss(cell)}>{translate("知道了")}</BannerButton>
        </>
      );
      break;
  }

  return (
    <div
      data-update-banner={state.kind}
      className={`flex items-start gap-3 rounded-xl border border-sky-700/40 bg-sky-950/70 p-3 text-sm text-sky-100 shadow-lg shadow-black/40 backdrop-blur ${className}`}
    >
      <span aria-hidden="true" className="text-base leading-5">
        ⬆️
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-1.5">
        <p className="font-medium">{title}</p>
        {body}
        {buttons && <div className="flex flex-wrap gap-2 pt-0.5">{buttons}</div>}
      </div>
    </div>
  );
}
