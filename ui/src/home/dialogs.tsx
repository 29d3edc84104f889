import { CloseButton } from "../components/CloseButton";
import { Dialog } from "../components/Dialog";
import { LinkButton } from "../components/TextLink";
import { translate, translateCount } from "../i18n/translate";

const HEADING = "text-lg font-medium text-brand-300";

// Asks what the close button should do when no behaviour is chosen yet.
export function CloseDialog(p: {
  remember: boolean;
  onRemember: (on: boolean) => void;
  onChoose: (choice: "minimize" | "exit") => void;
  onDismiss: () => void;
}) {
  const choice = (value: "minimize" | "exit", title: string, text: string) => (
    <button
      type="button"
      data-choice={value}
      onClick={() => p.onChoose(value)}
      className="orla-well w-full rounded-xl p-4 text-left transition-colors hover:border-brand-400/40"
    >
      <span className="block font-medium text-slate-100">{translate(title)}</span>
      <span className="mt-1 block text-xs text-slate-400">{translate(text)}</span>
    </button>
  );
  return (
    <Dialog label={translate("关闭 OrlaNet?")} onDismiss={p.onDismiss} screws>
      <h2 className={HEADING}>{translate("关闭 OrlaNet?")}</h2>
      <p className="mt-2 text-sm text-slate-400">
        {translate("你可以放后台运行(VPN 保持连接,缩到右下角托盘随时呼回),也可以彻底退出。")}
      </p>
      <div className="mt-4 flex flex-col gap-3">
        {choice(
          "minimize",
          "📥 放后台运行(推荐)",
          "隐藏到右下角托盘,VPN 保持连接。左键点托盘图标 / 右键菜单可随时呼回或退出。",
        )}
        {choice("exit", "❌ 退出程序", "完全关闭,VPN 也断开。下次启动要重新连接。")}
      </div>
      <label className="mt-4 flex items-center gap-2 text-sm text-slate-400">
        <input
          type="checkbox"
          checked={p.remember}
          onChange={(e) => p.onRemember(e.target.checked)}
          className="h-4 w-4 accent-brand-500"
        />
        {translate("记住选择,下次直接执行不再询问")}
      </label>
    </Dialog>
  );
}

// The core's last log lines, with the core's name masked.
export function CoreLogDialog(p: { lines: string[]; onCopy: () => void; onClose: () => void }) {
  return (
    <Dialog
      label={translateCount("运行日志（最近 {0} 行）", p.lines.length, p.lines.length)}
      onDismiss={p.onClose}
      width="max-w-3xl"
    >
      <div className="mb-3 flex items-center justify-between gap-4">
        <h2 className="text-sm font-medium text-slate-200">
          {translateCount("运行日志（最近 {0} 行）", p.lines.length, p.lines.length)}
        </h2>
        <div className="flex items-center gap-4">
          <LinkButton className="text-sm" onClick={p.onCopy}>
            {translate("复制")}
          </LinkButton>
          <CloseButton onClick={p.onClose} />
        </div>
      </div>
      <pre
        data-log="core"
        className="orla-well max-h-[60vh] overflow-y-auto whitespace-pre-wrap break-all p-3 font-mono text-xs text-slate-300"
      >
        {p.lines.length > 0 ? p.lines.join("\n") : translate("(暂无日志 — 还没连接过)")}
      </pre>
    </Dialog>
  );
}

const COMMON_QUESTIONS: ReadonlyArray<[string, string]> = [
  [
    "连上了,但浏览器还是打不开外网?",
    "Chrome / Edge 只在启动时读一次系统代理。连接前就开着的话依然走直连 —— 完全关闭浏览器(所有窗口)后再重新打开就好。",
  ],
  [
    "ChatGPT 桌面版 / Telegram / 游戏 / 某个软件连不上?",
    "在下方「连接方式」里打开「增强模式 (TUN)」—— 开启后 ChatGPT 桌面版、Telegram、游戏这类不读系统代理的程序也会走 VPN,不用手动填端口。这是这类软件连不上的首选解法。(需管理员权限)",
  ],
  [
    "本地代理端口怎么用?",
    "连接后会显示「127.0.0.1:端口」。把这个地址手动填进软件的代理设置(类型选 SOCKS5 或 HTTP)就能让该软件走 VPN。嫌麻烦就直接开「增强模式」全自动。",
  ],
  [
    '提示"这条线路连通测试没通过"?',
    "先看网页能不能打开 —— 能打开就不用管(测试用的探测站偶尔慢)。打不开就在「选择节点」换一条线路,推荐「稳定优先」最稳,或点「重测」再试一次。",
  ],
  [
    "几条线路有什么区别?",
    "拿不准就选「智能优选」,自动挑最快的线路。「影音游戏」高带宽、低延迟,看视频 / 打游戏首选;「稳定优先」最稳,长时间挂着不断,线路被干扰时优先用它。手动列表里带「· 加速」「· 稳定」的线路分别属于这两组。",
  ],
  [
    "增强模式是什么?要不要开?",
    "它决定【哪些程序】走 VPN。关着时只有浏览器这类会读系统代理的程序走;开了之后 Telegram、游戏、下载工具也一起走。普通看网页不用开,这些软件连不上时再开。需管理员权限,偶尔与其他 VPN 软件冲突,冲突就关掉。别和「全局模式」搞混 —— 全局模式管的是【国内网站要不要也走代理】,两个开关互不影响。",
  ],
];

export function CommonQuestionsDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog label={translate("常见问题")} onDismiss={onClose} width="max-w-lg" screws>
      <div className="mb-4 flex items-center justify-between">
        <h2 className={HEADING}>{translate("常见问题")}</h2>
        <CloseButton onClick={onClose} />
      </div>
      <dl className="flex flex-col gap-4">
        {COMMON_QUESTIONS.map(([question, answer]) => (
          <div key={question}>
            <dt className="text-sm font-medium text-slate-100">{translate(question)}</dt>
            <dd className="mt-1 whitespace-pre-line text-sm text-slate-400">{translate(answer)}</dd>
          </div>
        ))}
      </dl>
    </Dialog>
  );
}
