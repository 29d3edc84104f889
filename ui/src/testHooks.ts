// Test builds only: hands the end-to-end tests the modules they drive in the real window (the core API
// client, the renewal, the store, the flag pictures, the tray's last record and its command listener, and
// the commands the page called).
// Product builds compile this out.
import { commandLogForTests } from "./bridge/ipc";
import { refreshAccessToken } from "./bridge/renewal";
import { connectSmart } from "./bridge/wrappers";
import { flagUrl } from "./components/Flag";
import { CoreApiClient } from "./core/coreApi";
import { sessionStore } from "./state/session";
import { lastAcceptedTrayState, onTrayCommand } from "./state/tray";

declare global {
  interface Window {
    __orla_test?: unknown;
  }
}

export function exposeForTests(): void {
  if (!__ORLA_TEST_BUILD__) return;
  window.__orla_test = {
    core: CoreApiClient,
    refreshAccessToken,
    session: sessionStore,
    flagUrl,
    tray: { lastAccepted: lastAcceptedTrayState, command: onTrayCommand },
    commands: () => commandLogForTests,
    connectSmart,
  };
}
