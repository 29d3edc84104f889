import { Headset, LayoutDashboard, LogOut, Settings, ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";
import { callCommand } from "../bridge/ipc";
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
  children: ReactNode;
}

function Entry({ icon, current, onClick, title, name, children }: EntryProps) {
  return (
    <button
      type="button"
      data-nav={name}
      title={title}
      aria-current={current ? "page" : undefined}
      onClick={onClick}
      className={`flex w-full items-center gap-2.5 rounded-lg px-3 py-2 text-left text-sm transition-colors ${current ? "bg-white/5 text-slate-100" : "text-slate-300 hover:bg-white/5 hover:text-slate-100"}`}
    >
      {icon}
      {children}
    </button>
  );
}

function Group({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <h2 className="orla-label mb-1.5 px-3">{label}</h2>
      {children}
    </div>
  );
}

const ICON = { size: 16, "aria-hidden": true } as const;

// The home page's side bar: the brand, the user's e-mail, the navigation (which scrolls when it does not
// fit) and the sign-out at its foot.
export function SideBar(p: { email: string; onSettings: () => void; onSignOut: () => void; tools?: ReactNode }) {
  return (
    <Panel data-panel="side" className="relative z-10 flex w-56 shrink-0 flex-col gap-4 p-5 pt-8">
      <div className="flex items-center gap-2.5 px-1">
        <Well className="flex h-9 w-9 items-center justify-center rounded-lg">
          <ShieldCheck size={18} className="text-sky-400" aria-hidden="true" />
        </Well>
        <span className="text-lg font-semibold text-slate-100">
          Orla<span className="text-brand-400">Net</span>
        </span>
      </div>
      <p data-email className="truncate px-1 text-xs text-slate-500">
        {p.email}
      </p>
      <nav className="app-scroll -mx-1 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-1">
        <Group label={translate("面板")}>
          <Entry icon={<LayoutDashboard {...ICON} />} name="home" current>
            {translate("主面板")}
          </Entry>
        </Group>
        <Group label={translate("账户")}>
          <Entry icon={<Settings {...ICON} />} name="settings" onClick={p.onSettings}>
            {translate("账户设置")}
          </Entry>
        </Group>
        {p.tools && <Group label={translate("工具")}>{p.tools}</Group>}
        <Group label={translate("资源")}>
          <Entry
            icon={<Headset {...ICON} />}
            name="support"
            title={translate("Telegram 客服 @orlanet_support")}
            onClick={() => void callCommand("plugin:shell|open", { path: configText("telegram_url") }).catch(() => {})}
          >
            {translate("客服")}
          </Entry>
        </Group>
      </nav>
      <div className="border-t border-white/5 pt-3">
        <Entry icon={<LogOut {...ICON} />} name="sign-out" onClick={p.onSignOut}>
          {translate("退出登录")}
        </Entry>
      </div>
    </Panel>
  );
}

export { Entry as SideEntry };
