import { Panel } from "../components/Panel";
import { translate } from "../i18n/translate";

// The settings page's frame; its sections come with the account settings work.
export default function SettingsPage() {
  return (
    <main data-page="settings" className="relative mx-auto max-w-[640px] px-6 py-8">
      <div className="orla-ambient" />
      <Panel className="relative z-10 p-6">
        <h2 className="orla-label">{translate("账户设置")}</h2>
      </Panel>
    </main>
  );
}
