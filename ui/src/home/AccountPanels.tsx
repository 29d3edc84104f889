import { memo, type ReactNode } from "react";
import type { UserRecord } from "../bridge/records";
import { Panel } from "../components/Panel";
import { SignalBars } from "../components/SignalBars";
import { SpeedGauge } from "../components/SpeedGauge";
import { translate, translateCount } from "../i18n/translate";
import { useViewField, type ViewStore } from "../state/viewStore";
import type { AccountPanels, ResendState } from "./accountPanels";
import {
  accountBanners,
  expiryBarLevel,
  formatBytes,
  gaugeMax,
  rateText,
  statusChip,
  type AccountFlags,
} from "./accountStatus";
import { ConnectedTime, TickingDigits } from "./ConnectedTime";
import { formatDuration, type ClockView } from "./connection";

// The account's state at a glance, at the top right of the main column.
export function AccountStatusChip({ user, flags }: { user: UserRecord | null; flags: AccountFlags }) {
  const chip = statusChip(user, flags);
  return (
    <span
      data-chip
      className="inline-flex shrink-0 items-center gap-2 rounded-full px-3 py-1 text-xs font-medium"
      style={{ color: chip.color, backgroundColor: `${chip.color}1f` }}
    >
      <span
        className="h-2 w-2 rounded-full"
        style={{ backgroundColor: chip.color, boxShadow: `0 0 8px ${chip.color}` }}
      />
      {chip.label}
    </span>
  );
}

// The note that the purchase page went to the browser, with its pulsing dot.
export function BuyHint() {
  return (
    <div
      data-notice="buy-hint"
      className="flex items-center gap-2 rounded-lg border border-sky-700/40 bg-sky-950/40 p-2.5 text-sm text-sky-100/90"
    >
      <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-sky-300" />
      <span className="flex-1">
        {translate("已在浏览器打开购买页（微信/支付宝的收银台不允许嵌在软件里）。付完款切回这里，套餐会自动刷新。")}
      </span>
    </div>
  );
}

const RESEND_LABELS: Record<ResendState, string> = {
  idle: "重发验证邮件",
  sending: "发送中...",
  sent: "✅ 已发送，请查收（含垃圾邮件）",
  error: "❌ 发送失败，稍后重试",
};

const BANNER_LOOKS = {
  verify: "border-amber-900/50 bg-amber-950/40 text-amber-100",
  expired: "border-orange-600/40 bg-orange-600/10 text-orange-100",
  exhausted: "border-rose-800/50 bg-rose-950/40 text-rose-100",
} as const;

function Banner(p: {
  kind: keyof typeof BANNER_LOOKS;
  icon: string;
  title: string;
  children: ReactNode;
  actions: ReactNode;
}) {
  return (
    <div data-banner={p.kind} className={`flex gap-3 rounded-xl border p-4 text-sm ${BANNER_LOOKS[p.kind]}`}>
      <span aria-hidden="true" className="text-lg leading-6">
        {p.icon}
      </span>
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{p.title}</p>
        <p className="mt-1 opacity-90">{p.children}</p>
        <div className="mt-3 flex flex-wrap gap-2">{p.actions}</div>
      </div>
    </div>
  );
}

const ACTION =
  "rounded-lg px-3 py-1.5 text-xs font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50";
const PRIMARY_ACTION = `${ACTION} bg-white/90 text-slate-900 hover:bg-white`;
const QUIET_ACTION = `${ACTION} bg-white/10 hover:bg-white/15`;

// The e-mail, expiry and traffic banners, in their order.
export function AccountBanners(p: {
  user: UserRecord | null;
  flags: AccountFlags;
  panels: AccountPanels;
  resendState: ResendState;
  refreshing: boolean;
  onRefresh: () => void;
}) {
  const { user, flags } = p;
  const refresh = (label: string) => (
    <button
      type="button"
      data-action="refresh-user"
      className={QUIET_ACTION}
      disabled={p.refreshing}
      onClick={p.onRefresh}
    >
      {p.refreshing ? translate("刷新中...") : translate(label)}
    </button>
  );
  return (
    <>
      {accountBanners(user, flags).map((kind) => {
        if (kind === "verify") {
          return (
            <Banner
              key={kind}
              kind={kind}
              icon="⚠️"
              title={translate("请验证邮箱")}
              actions={
                <>
                  {refresh("✓ 我已验证，刷新状态")}
                  <button
                    type="button"
                    data-action="resend-verification"
                    className={QUIET_ACTION}
                    disabled={p.resendState === "sending" || p.resendState === "sent"}
                    onClick={() => p.panels.resend()}
                  >
                    {translate(RESEND_LABELS[p.resendState])}
                  </button>
                </>
              }
            >
              {translate("我们已发邮件到")} <span className="font-mono">{user?.email ?? ""}</span>
              {translate("。免费账号验证后才能连上真实节点(未验证只会连到提示节点)。")}
            </Banner>
          );
        }
        if (kind === "expired") {
          return (
            <Banner
              key={kind}
              kind={kind}
              icon="⏰"
              title={translate("会员已到期，连接已暂停")}
              actions={
                <>
                  <button
                    type="button"
                    data-action="renew"
                    className={PRIMARY_ACTION}
                    onClick={() => p.panels.onRenewalBannerClick("expired")}
                  >
                    {translate("立即续费 →")}
                  </button>
                  {refresh("✓ 我已续费，刷新状态")}
                </>
              }
            >
              {flags.expireAt === null
                ? translate("你的套餐已到期。")
                : translate("你的套餐已于 {0} 到期。", new Date(flags.expireAt).toLocaleDateString())}
              {translate("续费后立即恢复，节点和配置都不用重装。")}
            </Banner>
          );
        }
        return (
          <Banner
            key={kind}
            kind={kind}
            icon="⛔"
            title={flags.isDailyReset ? translate("今日试用流量已用完") : translate("试用流量已用完，连接已暂停")}
            actions={
              <>
                <button
                  type="button"
                  data-action="renew"
                  className={PRIMARY_ACTION}
                  onClick={() => p.panels.onRenewalBannerClick("traffic_exhausted")}
                >
                  {translate("开通会员 →")}
                </button>
                {refresh("✓ 我已开通，刷新状态")}
              </>
            }
          >
            {!flags.isDailyReset
              ? translate("这不是软件故障。开通会员后立即恢复，不限流量，节点和配置都不用重装。")
              : flags.resetText !== null
                ? translate("{0} 恢复 · 开通会员不限流量", flags.resetText)
                : translate("明天恢复 · 开通会员不限流量")}
          </Banner>
        );
      })}
    </>
  );
}

function Reading({ name, label, value, unit }: { name: string; label: string; value: ReactNode; unit?: string }) {
  return (
    <div data-reading={name} className="flex flex-wrap items-baseline justify-between gap-x-3 font-mono text-sm">
      <span className="whitespace-nowrap text-slate-400">{label}</span>
      <span className="ml-auto whitespace-nowrap text-slate-100">
        <span data-value>{value}</span>
        {unit && <span className="ml-1 text-xs text-slate-500">{unit}</span>}
      </span>
    </div>
  );
}

// "实时速度": the gauge of the download rate and the readings beside it, or below it in a narrow panel. The
// rates and the connected time tick every second; each is read here from its own store, so a tick re-renders
// this panel (the rates) or only the time, never the page around it.
export const SpeedPanel = memo(function SpeedPanel(p: {
  connected: boolean;
  panels: AccountPanels;
  clock: ViewStore<ClockView>;
  user: UserRecord | null;
  isDailyReset: boolean;
}) {
  const downloadRate = useViewField(p.panels.view, "downloadRate");
  const peakRate = useViewField(p.panels.view, "peakRate");
  const used = typeof p.user?.used_traffic_bytes === "number" ? p.user.used_traffic_bytes : 0;
  return (
    <Panel data-panel="speed" className="flex flex-1 flex-col p-6">
      <h2 className="orla-label">{translate("实时速度")}</h2>
      <div className="mt-4 flex flex-1 flex-wrap items-center justify-center gap-x-5 gap-y-4">
        <SpeedGauge value={p.connected ? downloadRate : 0} max={gaugeMax(p.connected, peakRate)} />
        <div className="flex min-w-0 flex-1 basis-[180px] flex-col gap-2">
          <Reading name="down" label={translate("↓ 下载")} value={rateText(p.connected, downloadRate)} unit="MB/s" />
          <Reading name="peak" label={translate("⚡ 峰值")} value={rateText(p.connected, peakRate)} unit="MB/s" />
          <Reading
            name="used"
            label={p.isDailyReset ? translate("今日已用") : translate("已用")}
            value={formatBytes(used)}
          />
          <Reading
            name="connected"
            label={translate("已连接")}
            value={
              <ConnectedTime clock={p.clock} connected={p.connected} laterFrame>
                {(seconds) => <TickingDigits text={formatDuration(seconds)} />}
              </ConnectedTime>
            }
          />
        </div>
      </div>
    </Panel>
  );
});

// "订阅 · 剩余时长": the days left as bars, the end date and the traffic.
export function SubscriptionPanel({ user, flags }: { user: UserRecord | null; flags: AccountFlags }) {
  const limit = typeof user?.traffic_limit_bytes === "number" ? user.traffic_limit_bytes : 0;
  const used = typeof user?.used_traffic_bytes === "number" ? user.used_traffic_bytes : 0;
  const hasEnd = flags.expireAt !== null;
  let traffic = translate(" · 无限流量");
  if (limit > 0) {
    traffic = flags.isDailyReset
      ? translate(" · 今日已用 {0} / {1}", formatBytes(used), formatBytes(limit))
      : translate(" · 已用 {0} / {1}", formatBytes(used), formatBytes(limit));
  }
  return (
    <Panel data-panel="subscription" className="p-6">
      <div className="flex flex-wrap items-center justify-between gap-x-3 gap-y-1">
        <h2 className="orla-label">{translate("订阅 · 剩余时长")}</h2>
        <span data-days-left className="text-sm text-slate-300">
          {hasEnd ? translateCount("剩 {0} 天", flags.daysLeft, flags.daysLeft) : translate("未购买")}
        </span>
      </div>
      <div className="mt-4">
        <SignalBars lit={hasEnd ? expiryBarLevel(flags.daysLeft) : 0} />
      </div>
      <p data-subscription-line className="mt-3 text-center text-xs text-slate-400">
        {hasEnd
          ? `${translate("到期")} ${new Date(flags.expireAt!).toLocaleDateString()}${traffic}`
          : translate("购买套餐后开始计时")}
      </p>
    </Panel>
  );
}
