import { Panel } from "../components/Panel";
import { translate } from "../i18n/translate";

// The home page's frame; the connection control, the line list and the panels come with their own work.
export default function HomePage() {
  return (
    <main data-page="home" className="relative mx-auto flex h-full max-w-[1180px] gap-5 p-5">
      <div className="orla-ambient" />
      <Panel className="relative z-10 flex-1 p-6">
        <h2 className="orla-label">{translate("主面板")}</h2>
      </Panel>
    </main>
  );
}
