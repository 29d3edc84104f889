import { ChevronLeft } from "lucide-react";
import { useNavigate } from "react-router";
import { Panel } from "../components/Panel";
import { useLanguage } from "../i18n/LanguageProvider";
import { translate } from "../i18n/translate";
import type { Language } from "../i18n/translate";
import { useSession } from "../state/session";
import { DevicesSection } from "./DevicesSection";
import { LocalDataSection } from "./LocalDataSection";
import { PasswordSection } from "./PasswordSection";
import { TwoFactorSection } from "./TwoFactorSection";

function AccountSection() {
  const email = useSession((s) => s.user?.email);
  return (
    <Panel className="p-6" data-section="account">
      <h2 className="orla-label mb-3">{translate("账户")}</h2>
      <p className="text-sm text-slate-300">
        {translate("邮箱")}{" "}
        <span className="text-slate-100">{typeof email === "string" && email !== "" ? email : "—"}</span>
      </p>
    </Panel>
  );
}

// The two buttons keep their labels in either language.
const LANGUAGES: ReadonlyArray<[Language, string]> = [
  ["zh", "中文"],
  ["en", "English"],
];

function LanguageSection() {
  const { lang, setLang } = useLanguage();
  return (
    <Panel className="p-6" data-section="language">
      <h2 className="orla-label">{translate("语言")}</h2>
      <p className="mb-3 mt-1 text-xs text-slate-500">Language</p>
      <div className="flex gap-3">
        {LANGUAGES.map(([code, label]) => (
          <button
            key={code}
            type="button"
            lang={code === "zh" ? "zh-CN" : "en"}
            aria-pressed={lang === code}
            className={`flex-1 rounded-xl py-2.5 text-sm transition-colors ${
              lang === code
                ? "bg-brand-500/15 text-slate-100 ring-1 ring-brand-400"
                : "orla-well text-slate-500 hover:text-slate-300"
            }`}
            onClick={() => setLang(code)}
          >
            {label}
          </button>
        ))}
      </div>
    </Panel>
  );
}

// The account settings: one centred column of panels over the ambient light; its state lives only as long
// as the page is shown.
export default function SettingsPage() {
  const navigate = useNavigate();
  return (
    <main data-page="settings" className="relative mx-auto max-w-[640px] px-6 py-8">
      <div className="orla-ambient" />
      <div className="relative z-10 flex flex-col gap-5">
        <header className="flex items-center gap-3">
          <button
            type="button"
            aria-label={translate("返回")}
            className="orla-well flex h-10 w-10 items-center justify-center text-slate-300 transition-colors hover:text-slate-100"
            onClick={() => navigate("/")}
          >
            <ChevronLeft size={20} aria-hidden="true" />
          </button>
          <h1 className="text-xl font-semibold text-slate-100">{translate("账户设置")}</h1>
        </header>
        <AccountSection />
        <LanguageSection />
        <PasswordSection />
        <TwoFactorSection />
        <DevicesSection />
        <LocalDataSection />
      </div>
    </main>
  );
}
