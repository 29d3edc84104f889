import {
  Compass,
  Gift,
  Headset,
  LayoutDashboard,
  LogOut,
  Megaphone,
  Settings,
  ShieldCheck,
  ShieldHalf,
  ShoppingCart,
  Ticket,
} from "lucide-react";
import type { ReactNode } from "react";
import { openInBrowser, type FramedSitePage } from "../account/sitePages";
import { Panel } from "../components/Panel";
import { Well } from "../components/Well";
import { translate } from "../i18n/translate";
import { configText } from "../state/clientConfig";

interface EntryProps {
  icon: ReactNode;
  current?: boolean;
  onClick?: () => void;
  title?: string;
  name?: string;
  badge?: string;
  children: ReactNode;
}

function Entry({ icon, current, onClick, title, name, badge, children }: EntryProps) {
  return (
    <button
      type="button"
      data-nav={name}
      title={title}
      aria-current={current ? "page" : undefined}
      onClick={onClick}
      className={`flex w-full items-center gap-2.5 rounded-lg px-3 py-2 text-left text-sm short:py-0.5 transition-colors ${current ? "bg-white/5 text-slate-100" : "text-slate-300 hover:bg-white/5 hover:text-slate-100"}`}
    >
      {icon}
      <span className="min-w-0 flex-1 leading-snug short:leading-tight">{children}</span>
      {badge && (
        <span className="shrink-0 rounded-md bg-brand-400/15 px-1.5 py-0.5 text-[10px] text-brand-300">{badge}</span>
      )}
    </button>
  );
}

function Group({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <h2 className="orla-label mb-1.5 px-3 short:mb-1 short:leading-4 shorter:mb-0.5 shorter:leading-[14px]">
        {label}
      </h2>
      {children}
    </div>
  );
}

const ICON = { size: 16, "aria-hidden": true } as const;

interface SideBarProps {
  email: string;
  onBuy: () => void;
  onSitePage: (page: FramedSitePage) => void;
  onSettings: () => void;
  onPrivacy: () => void;
  onSignOut: () => void;
  // Entries of the tools group placed before the privacy report.
  tools?: ReactNode;
  // Beside the sign-out at the foot (the announcement bell).
  footer?: ReactNode;
}

// The home page's side bar: the brand, the user's e-mail, the navigation and the sign-out at its foot. On short
// windows it packs its rows closer, so that every entry shows down to the smallest window; the navigation
// scrolls only when the text is larger than the design's. It lies above the main column, so that the bell's
// panel can open over it.
export function SideBar(p: SideBarProps) {
  return (
    <Panel
      data-panel="side"
      className="relative z-20 flex w-56 shrink-0 flex-col gap-4 p-5 pt-8 short:gap-2 short:pt-5 short:pb-4 shorter:gap-1.5 shorter:pt-4 shorter:pb-3"
    >
      <div className="flex items-center gap-2.5 px-1">
        <Well className="flex h-9 w-9 items-center justify-center rounded-lg shorter:h-8 shorter:w-8">
          <ShieldCheck size={18} className="text-sky-400" aria-hidden="true" />
        </Well>
        <span className="text-lg font-semibold text-slate-100">
          Orla<span className="text-brand-400">Net</span>
        </span>
      </div>
      <p data-email className="truncate px-1 text-xs text-slate-500">
        {p.email}
      </p>
      <nav className="app-scroll -mx-1 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-1 short:gap-2 shorter:gap-1.5">
        <Group label={translate("面板")}>
          <Entry icon={<LayoutDashboard {...ICON} />} name="home" current>
            {translate("主面板")}
          </Entry>
        </Group>
        <Group label={translate("套餐 · 充值")}>
          <Entry icon={<ShoppingCart {...ICON} />} name="buy" onClick={p.onBuy}>
            {translate("购买套餐")}
          </Entry>
          <Entry icon={<Ticket {...ICON} />} name="redeem" onClick={() => p.onSitePage("redeem")}>
            {translate("兑换卡密")}
          </Entry>
          <Entry
            icon={<Gift {...ICON} />}
            name="invite"
            badge={translate("送天数")}
            onClick={() => p.onSitePage("invite")}
          >
            {translate("邀请好友")}
          </Entry>
          <Entry
            icon={<Megaphone {...ICON} />}
            name="agent"
            badge={translate("赚钱")}
            onClick={() => p.onSitePage("agent")}
          >
            {translate("代理推广")}
          </Entry>
        </Group>
        <Group label={translate("账户")}>
          <Entry icon={<Settings {...ICON} />} name="settings" onClick={p.onSettings}>
            {translate("账户设置")}
          </Entry>
        </Group>
        <Group label={translate("工具")}>
          {p.tools}
          <Entry icon={<ShieldHalf {...ICON} />} name="privacy" onClick={p.onPrivacy}>
            {translate("隐私报告")}
          </Entry>
        </Group>
        <Group label={translate("资源")}>
          <Entry icon={<Compass {...ICON} />} name="nav" onClick={() => p.onSitePage("nav")}>
            {translate("网站导航")}
          </Entry>
          <Entry
            icon={<Headset {...ICON} />}
            name="support"
            title={translate("Telegram 客服 @orlanet_support")}
            onClick={() => openInBrowser(configText("telegram_url"))}
          >
            {translate("客服")}
          </Entry>
        </Group>
      </nav>
      <div className="flex items-center gap-1 border-t border-white/5 pt-3 short:pt-2 shorter:pt-1.5">
        <div className="min-w-0 flex-1">
          <Entry icon={<LogOut {...ICON} />} name="sign-out" onClick={p.onSignOut}>
            {translate("退出登录")}
          </Entry>
        </div>
        {p.footer}
      </div>
    </Panel>
  );
}

export { Entry as SideEntry };
