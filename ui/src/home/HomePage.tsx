import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { callCommand, subscribeEvent } from "../bridge/ipc";
import { expireSessionNow, refreshAccessToken } from "../bridge/renewal";
import {
  connectSmart,
  coreLogs,
  currentPort,
  disconnect,
  fetchPlans,
  fetchUser,
  isConnected,
  n3Upload,
  platformName,
  telemetryFlush,
  testProxy,
} from "../bridge/wrappers";
import { copyText } from "../components/clipboard";
import { Note } from "../components/Note";
import { selectProxy, setProxyMode } from "../core/coreApi";
import { translate } from "../i18n/translate";
import { n3UploadEnabled, n3UploadIntervalMinutes } from "../state/clientConfig";
import { useSession } from "../state/session";
import { pageTimers } from "../state/timers";
import { registerTrayHandler, setTrayStatus } from "../state/tray";
import { useMountedModule, useViewStore } from "../state/viewStore";
import { AccountRefresh } from "./accountRefresh";
import { fetchUserWithRenewal } from "./connectFailure";
import { ConnectionMachine } from "./connection";
import { CloseDialog, CommonQuestionsDialog, CoreLogDialog } from "./dialogs";
import { HomeGrid } from "./HomeGrid";
import { LinePickerPanel } from "./LinePickerPanel";
import { InfoNotice, ModePanels, PowerPanel } from "./PowerPanel";
import { SideBar } from "./SideBar";

function newConnectionMachine(): ConnectionMachine {
  return new ConnectionMachine({
    timers: pageTimers,
    commands: {
      connectSmart,
      disconnect,
      isConnected,
      currentPort,
      testProxy,
      coreLogs,
      platformName,
      selectProxy,
      setProxyMode,
      showMainWindow: () => callCommand("cmd_show_main_window"),
      exitApp: () => callCommand("cmd_exit_app"),
      hideToTray: () => callCommand("cmd_hide_to_tray"),
      writeClipboard: copyText,
    },
    // The page does not know the account's plan stages yet: no paywall stage applies to a connect.
    paywall: {
      paywallStage: () => null,
      paywallStageForConnectResult: () => null,
      openPaywall: () => {},
      fetchUserWithRenewal,
    },
    tray: { setTrayStatus, registerTrayHandler },
  });
}

function onWindowFocus(listener: () => void): () => void {
  window.addEventListener("focus", listener);
  return () => window.removeEventListener("focus", listener);
}

// The connect screen at "/": the side bar, and the main column with the header, the notices, the power
// button panel, the line list and the mode panels. Its timers (the connection watchdog, the line health
// check, the account refresh) live while it is mounted.
export default function HomePage() {
  const navigate = useNavigate();
  const email = useSession((s) => s.user?.email ?? "");
  const closeAction = useSession((s) => s.closeAction);
  const machine = useMountedModule(newConnectionMachine);
  const account = useMountedModule(
    () =>
      new AccountRefresh({
        timers: pageTimers,
        fetchUser,
        refreshAccessToken,
        expireSessionNow: () => expireSessionNow(),
        telemetryFlush,
        n3Upload,
        n3UploadEnabled,
        n3UploadIntervalMinutes,
        fetchPlans,
        onWindowFocus,
        onAccountUsable: () => machine.clearConnectError(),
        maybeShowAutoPaywall: () => {},
      }),
  );
  const v = useViewStore(machine.view);
  const { userRefreshFailed } = useViewStore(account.view);
  const [questionsOpen, setQuestionsOpen] = useState(false);
  const openQuestions = () => setQuestionsOpen(true);

  // This page answers the window's close button while it is shown.
  useEffect(() => subscribeEvent("close-requested", () => machine.onCloseRequested()), [machine, closeAction]);

  return (
    <main data-page="home" className="relative mx-auto flex h-full max-w-[1180px] gap-5 p-5">
      <div className="orla-ambient" />
      <SideBar email={email} onSettings={() => navigate("/settings")} onSignOut={() => machine.signOut(() => navigate("/login", { replace: true }))} />
      <div className="app-scroll relative z-10 flex min-w-0 flex-1 flex-col gap-5 overflow-y-auto">
        <header>
          <p className="orla-label">{translate("欢迎回来")}</p>
          <p data-email className="max-w-[420px] truncate text-2xl font-semibold text-slate-100">
            {email}
          </p>
        </header>
        <InfoNotice machine={machine} />
        {v.connected && v.offlineInfo && (
          <Note kind="warning" data-notice="offline" className="text-sm">
            <p>🛟 {translate("正在使用上次可用配置（服务器暂时无法访问）。联网恢复后会自动更新。")}</p>
            {v.offlineInfo.inGrace && v.offlineInfo.until !== null && (
              <p className="mt-1">
                {translate("会员已到期，正处于离线宽限期，最晚可用到 {0}", new Date(v.offlineInfo.until * 1000).toLocaleString())}
              </p>
            )}
          </Note>
        )}
        {userRefreshFailed && !v.offlineInfo && (
          <Note kind="warning" data-notice="stale" className="text-sm">
            {translate("账号状态暂时无法刷新（服务器不可达），显示的是上次的数据")}
          </Note>
        )}
        <HomeGrid>
          <PowerPanel machine={machine} onQuestions={openQuestions} />
          {/* The live-speed and subscription panels stand in this column. */}
          <div data-column="readings" className="flex flex-col gap-5" />
        </HomeGrid>
        <LinePickerPanel />
        <ModePanels machine={machine} onQuestions={openQuestions} />
      </div>
      {v.closeDialogOpen && (
        <CloseDialog
          remember={v.rememberCloseChoice}
          onRemember={(on) => machine.setRememberCloseChoice(on)}
          onChoose={(choice) => machine.chooseCloseAction(choice)}
          onDismiss={() => machine.dismissCloseDialog()}
        />
      )}
      {v.logsOpen && <CoreLogDialog lines={v.logLines} onCopy={() => machine.copyCoreLogs()} onClose={() => machine.closeCoreLogs()} />}
      {questionsOpen && <CommonQuestionsDialog onClose={() => setQuestionsOpen(false)} />}
    </main>
  );
}
