import { Stethoscope } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { PaywallSheet } from "../account/PaywallSheet";
import { paywallStage, paywallStageForConnectResult, type PaywallStage } from "../account/paywall";
import { openInBrowser, openInBrowserChecked } from "../account/sitePages";
import { exitApp, hideToTray, showMainWindow } from "../bridge/appCommands";
import { subscribeEvent } from "../bridge/ipc";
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
  resendVerification,
  sendClientEvent,
  systemProxyStatus,
  telemetryFlush,
  testProxy,
} from "../bridge/wrappers";
import { NetworkCheckup } from "../checkup/NetworkCheckup";
import { copyText } from "../components/clipboard";
import { Note } from "../components/Note";
import { selectProxy, setProxyMode, watchTraffic } from "../core/coreApi";
import { translate } from "../i18n/translate";
import { n3UploadEnabled, n3UploadIntervalMinutes } from "../state/clientConfig";
import { useSession } from "../state/session";
import { pageTimers } from "../state/timers";
import { registerTrayHandler, setTrayStatus } from "../state/tray";
import { useMountedModule, useViewField, useViewStore } from "../state/viewStore";
import { AccountBanners, AccountStatusChip, BuyHint, SpeedPanel, SubscriptionPanel } from "./AccountPanels";
import { AccountPanels } from "./accountPanels";
import { UpdateBanner } from "../update/UpdateBanner";
import { AccountRefresh } from "./accountRefresh";
import { accountFlags } from "./accountStatus";
import { AnnouncementBell } from "./AnnouncementBell";
import { fetchUserWithRenewal } from "./connectFailure";
import { ConnectionMachine, documentVisibility } from "./connection";
import { CloseDialog, CommonQuestionsDialog, CoreLogDialog } from "./dialogs";
import { HomeGrid } from "./HomeGrid";
import { LinePickerPanel } from "./LinePickerPanel";
import { InfoNotice, ModePanels, PowerPanel } from "./PowerPanel";
import { PrivacyReport } from "./PrivacyReport";
import { SideBar, SideEntry } from "./SideBar";
import { SitePageFrame } from "./SitePageFrame";

function newConnectionMachine(panels: AccountPanels): ConnectionMachine {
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
      systemProxyStatus,
      selectProxy,
      setProxyMode,
      showMainWindow,
      exitApp,
      hideToTray,
      writeClipboard: copyText,
    },
    paywall: {
      paywallStage: (user) => paywallStage(user),
      paywallStageForConnectResult: (result, user) => paywallStageForConnectResult(result, user),
      openPaywall: (stage, source) => panels.openPaywall(stage as PaywallStage, source),
      fetchUserWithRenewal,
    },
    tray: { setTrayStatus, registerTrayHandler },
    visibility: documentVisibility,
  });
}

function onWindowFocus(listener: () => void): () => void {
  window.addEventListener("focus", listener);
  return () => window.removeEventListener("focus", listener);
}

// The connect screen at "/": the side bar, and the main column with the header and its status chip, the
// notices and account banners, the power button panel beside the live-speed and subscription panels, the line
// list and the mode panels; the paywall, the site pages and the dialogs over it. Its timers (the connection
// watchdog, the line health check, the account refresh, the announcement poll) live while it is mounted.
export default function HomePage() {
  const navigate = useNavigate();
  const user = useSession((s) => s.user);
  const email = user?.email ?? "";
  const closeAction = useSession((s) => s.closeAction);
  const connectedAt = useSession((s) => s.connectedAt);
  const panels = useMountedModule(
    () =>
      new AccountPanels({
        timers: pageTimers,
        sendClientEvent,
        openInBrowser,
        openBuyInBrowser: openInBrowserChecked,
        resendVerification,
        watchTraffic,
        // Called on a click, long after `machine` below exists.
        connectAnyway: () => void machine.onToggle({ skipPaywall: true }),
      }),
  );
  const machine = useMountedModule(() => newConnectionMachine(panels));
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
        maybeShowAutoPaywall: () => panels.maybeShowAutoPaywall(),
      }),
  );
  const v = useViewStore(machine.view);
  // Field by field: the live speed in the same store changes every second and is read by its panel alone.
  const buyHintVisible = useViewField(panels.view, "buyHintVisible");
  const buyError = useViewField(panels.view, "buyError");
  const resendState = useViewField(panels.view, "resendState");
  const framedSitePage = useViewField(panels.view, "framedSitePage");
  const paywall = useViewField(panels.view, "paywall");
  const { userRefreshFailed, refreshing } = useViewStore(account.view);
  const [questionsOpen, setQuestionsOpen] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const openQuestions = useCallback(() => setQuestionsOpen(true), []);
  const [checkupOpen, setCheckupOpen] = useState(false);
  const openCheckup = useCallback(() => setCheckupOpen(true), []);
  const openBuyPage = useCallback(() => panels.openBuyPage(), [panels]);
  const flags = accountFlags(user, Date.now());

  // The live speed follows the connection the page shows, and each new connection's core.
  useEffect(() => panels.setConnected(v.connected, connectedAt), [panels, v.connected, connectedAt]);

  // This page answers the window's close button while it is shown.
  useEffect(() => subscribeEvent("close-requested", () => machine.onCloseRequested()), [machine, closeAction]);

  return (
    <main data-page="home" className="relative mx-auto flex h-full max-w-[1180px] gap-5 p-5">
      <div className="orla-ambient" />
      <SideBar
        email={email}
        onBuy={() => panels.openBuyPage()}
        onSitePage={(page) => panels.openSitePage(page)}
        onSettings={() => navigate("/settings")}
        onPrivacy={() => setPrivacyOpen(true)}
        onSignOut={() => machine.signOut(() => navigate("/login", { replace: true }))}
        tools={
          <SideEntry icon={<Stethoscope size={16} aria-hidden="true" />} name="checkup" onClick={openCheckup}>
            {translate("网络体检")}
          </SideEntry>
        }
        footer={<AnnouncementBell />}
      />
      <div className="app-scroll relative z-10 flex min-w-0 flex-1 flex-col gap-5 overflow-y-auto">
        <header className="flex flex-wrap items-start justify-between gap-x-4 gap-y-2">
          <div className="min-w-0 max-w-full">
            <p className="orla-label">{translate("欢迎回来")}</p>
            <p data-email className="max-w-[420px] truncate text-2xl font-semibold text-slate-100">
              {email}
            </p>
          </div>
          <AccountStatusChip user={user} flags={flags} />
        </header>
        <UpdateBanner />
        {buyHintVisible && <BuyHint />}
        {buyError && (
          <Note kind="error" data-error="buy">
            {buyError}
          </Note>
        )}
        <InfoNotice machine={machine} />
        {v.connected && v.offlineInfo && (
          <Note kind="warning" data-notice="offline" className="text-sm">
            <p>🛟 {translate("正在使用上次可用配置（服务器暂时无法访问）。联网恢复后会自动更新。")}</p>
            {v.offlineInfo.inGrace && v.offlineInfo.until !== null && (
              <p className="mt-1">
                {translate(
                  "会员已到期，正处于离线宽限期，最晚可用到 {0}",
                  new Date(v.offlineInfo.until * 1000).toLocaleString(),
                )}
              </p>
            )}
          </Note>
        )}
        {userRefreshFailed && !v.offlineInfo && (
          <Note kind="warning" data-notice="stale" className="text-sm">
            {translate("账号状态暂时无法刷新（服务器不可达），显示的是上次的数据")}
          </Note>
        )}
        <AccountBanners
          user={user}
          flags={flags}
          panels={panels}
          resendState={resendState}
          refreshing={refreshing}
          onRefresh={() => void account.refreshUser()}
        />
        <HomeGrid>
          <PowerPanel machine={machine} onQuestions={openQuestions} />
          <div data-column="readings" className="flex flex-col gap-5">
            <SpeedPanel
              connected={v.connected}
              panels={panels}
              clock={machine.clock}
              user={user}
              isDailyReset={flags.isDailyReset}
            />
            <SubscriptionPanel user={user} flags={flags} />
          </div>
        </HomeGrid>
        <LinePickerPanel onGoBuy={openBuyPage} />
        <ModePanels machine={machine} onCheckup={openCheckup} onQuestions={openQuestions} />
      </div>
      {v.closeDialogOpen && (
        <CloseDialog
          remember={v.rememberCloseChoice}
          onRemember={(on) => machine.setRememberCloseChoice(on)}
          onChoose={(choice) => machine.chooseCloseAction(choice)}
          onDismiss={() => machine.dismissCloseDialog()}
        />
      )}
      {v.logsOpen && (
        <CoreLogDialog
          lines={v.logLines}
          onCopy={() => machine.copyCoreLogs()}
          onClose={() => machine.closeCoreLogs()}
        />
      )}
      {questionsOpen && <CommonQuestionsDialog onClose={() => setQuestionsOpen(false)} />}
      {privacyOpen && <PrivacyReport onClose={() => setPrivacyOpen(false)} />}
      {framedSitePage && (
        <SitePageFrame
          title={framedSitePage.title}
          frameUrl={framedSitePage.frameUrl}
          onOpenInBrowser={() => panels.openFramedPageInBrowser()}
          onClose={() => panels.closeSitePage()}
        />
      )}
      {paywall && (
        <PaywallSheet
          stage={paywall.stage}
          resetAt={user?.traffic_reset_at}
          showConnectAnyway={paywall.source !== "app_open"}
          onBuy={() => panels.buyFromPaywall()}
          onDismiss={() => panels.dismissPaywall()}
          onConnectAnyway={() => panels.connectAnyway()}
        />
      )}
      {checkupOpen && (
        <NetworkCheckup
          onClose={() => setCheckupOpen(false)}
          onGoBuy={() => {
            setCheckupOpen(false);
            panels.openBuyPage();
          }}
        />
      )}
    </main>
  );
}
