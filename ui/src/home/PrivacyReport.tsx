import { Ban, EyeOff, FileText, Lock, Network } from "lucide-react";
import type { ReactNode } from "react";
import { CloseButton } from "../components/CloseButton";
import { Dialog } from "../components/Dialog";
import { Well } from "../components/Well";
import { translate, translateCount } from "../i18n/translate";
import { useSession } from "../state/session";
import { daysServed, formatBytesShort } from "./privacy";

const ICON = { size: 18, "aria-hidden": true } as const;

const STATEMENTS: Array<[ReactNode, string, string]> = [
  [<Lock {...ICON} />, "流量全程加密", "所有数据经加密隧道传输，运营商与公共 Wi-Fi 无法窥探内容"],
  [<EyeOff {...ICON} />, "真实 IP 已隐藏", "网站看到的是节点出口地址，不是你的真实位置"],
  [<Ban {...ICON} />, "广告与追踪拦截", "已知广告、恶意与追踪域名在连接层直接拦下，不进入你的电脑"],
  [<FileText {...ICON} />, "零日志", "不记录访问的网站、DNS 查询与目标地址；仅统计计费所需的总流量"],
  [<Network {...ICON} />, "国内直连不绕行", "国内网站自动直连，不浪费流量也不拖慢速度"],
];

// The privacy report: the traffic carried, the days served and what protects the user, from the stored
// account record (nothing is fetched).
export function PrivacyReport({ onClose }: { onClose: () => void }) {
  const user = useSession((s) => s.user);
  const [figure, unit] = formatBytesShort(user?.used_traffic_bytes);
  const days = daysServed(user?.created_at, Date.now());
  const createdAt = typeof user?.created_at === "string" ? Date.parse(user.created_at) : NaN;
  return (
    <Dialog label={translate("隐私报告")} onDismiss={onClose}>
      <div data-privacy className="flex flex-col gap-4">
        <div className="flex items-center justify-between">
          <h2 className="text-lg font-medium text-brand-300">{translate("隐私报告")}</h2>
          <CloseButton onClick={onClose} />
        </div>
        <div className="grid grid-cols-[1fr_auto] gap-3">
          <Well className="p-4">
            <p className="orla-label">
              {user?.traffic_daily_reset === true ? translate("今日已用") : translate("已为你加密传输")}
            </p>
            <p data-privacy-figure className="mt-2 font-mono text-3xl font-semibold text-emerald-300">
              {figure} <span className="text-base text-slate-400">{unit}</span>
            </p>
          </Well>
          <Well className="flex flex-col items-center justify-center px-5 py-4">
            <p data-privacy-days className="font-mono text-2xl font-semibold text-slate-100">
              {days ?? "—"}
              <span className="ml-1 text-sm text-slate-400">{translateCount("天", days ?? 0)}</span>
            </p>
            <p className="orla-label mt-1">{translate("已守护")}</p>
          </Well>
        </div>
        <p className="orla-label">{translate("正在为你启用")}</p>
        <ul className="flex flex-col gap-3">
          {STATEMENTS.map(([icon, title, line]) => (
            <li key={title} className="flex items-start gap-3">
              <span className="mt-0.5 text-emerald-400">{icon}</span>
              <span>
                <span className="block text-sm font-medium text-slate-100">{translate(title)}</span>
                <span className="block text-xs text-slate-400">{translate(line)}</span>
              </span>
            </li>
          ))}
        </ul>
        {!Number.isNaN(createdAt) && (
          <p className="text-center text-xs text-slate-500">
            {translate("自 {0} 起为你服务", new Date(createdAt).toLocaleDateString())}
          </p>
        )}
      </div>
    </Dialog>
  );
}
