// Start-up: the session store restores its record as this script loads (and the language is read), the
// saved tokens are read back from the secrets store, and only then is the interface rendered, so that the
// sign-in guard and every page see the restored session from their first render.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { AppRoot } from "./app/AppRoot";
import { LanguageProvider } from "./i18n/LanguageProvider";
import "./index.css";
import { restoreSavedSession } from "./state/session";
import { exposeForTests } from "./testHooks";

exposeForTests();

restoreSavedSession().then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <LanguageProvider>
        <BrowserRouter>
          <AppRoot />
        </BrowserRouter>
      </LanguageProvider>
    </StrictMode>,
  );
});
