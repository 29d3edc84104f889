import { Settings, Stethoscope } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { NetworkCheckup } from "../checkup/NetworkCheckup";
import { Panel } from "../components/Panel";
import { translate } from "../i18n/translate";
import { useSession } from "../state/session";
import { UpdateBanner } from "../update/UpdateBanner";
import { HomeGrid } from "./HomeGrid";

function SideEntry({ icon, onClick, children }: { icon: ReactNode; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="flex w-full items-center gap-2.5 rounded-lg px-3 py-2 text-sm text-slate-300 transition-colors hover:bg-white/5 hover:text-slate-100"
      onClick={onClick}
    >
      {icon}
      {children}
    </button>
  );
}

// The home page's frame: the side bar with its entries, and the main column with the header, the update
// banner and the main grid. The connection control, the line list and the panels come with their own work.
export default function HomePage() {
  const navigate = useNavigate();
  const email = useSession((s) => s.user?.email);
  const [checkupOpen, setCheckupOpen] = useState(false);

  return (
    <main data-page="home" className="relative mx-auto flex h-full max-w-[1180px] gap-5 p-5">
      <div className="orla-ambient" />
      <Panel className="relative z-10 flex w-56 shrink-0 flex-col gap-5 p-5 pt-8">
        <nav className="flex flex-col gap-4">
          <div>
            <h2 className="orla-label mb-1.5 px-3">{translate("账户")}</h2>
            <SideEntry icon={<Settings size={16} aria-hidden="true" />} onClick={() => navigate("/settings")}>
              {translate("账户设置")}
            </SideEntry>
          </div>
          <div>
            <h2 className="orla-label mb-1.5 px-3">{translate("工具")}</h2>
            <SideEntry icon={<Stethoscope size={16} aria-hidden="true" />} onClick={() => setCheckupOpen(true)}>
              {translate("网络体检")}
            </SideEntry>
          </div>
        </nav>
      </Panel>
      <div className="app-scroll relative z-10 flex min-w-0 flex-1 flex-col gap-5 overflow-y-auto">
        <header>
          <p className="orla-label">{translate("欢迎回来")}</p>
          <p className="max-w-[420px] truncate text-2xl font-semibold text-slate-100">{email ?? ""}</p>
        </header>
        <UpdateBanner />
        <HomeGrid>
          <Panel className="p-6">
            <h2 className="orla-label">{translate("主面板")}</h2>
          </Panel>
        </HomeGrid>
      </div>
      {checkupOpen && (
        <NetworkCheckup
          onClose={() => setCheckupOpen(false)}
          // The buy page comes with the home page's panels; until then going to buy closes the dialog.
          onGoBuy={() => setCheckupOpen(false)}
        />
      )}
    </main>
  );
}
