import { useCallback, useEffect, useLayoutEffect, type ReactNode } from "react";
import { Navigate, Route, Routes, useLocation, useNavigate } from "react-router";
import ForgotPasswordPage from "../account/ForgotPasswordPage";
import LoginPage from "../account/LoginPage";
import RegisterPage from "../account/RegisterPage";
import HomePage from "../home/HomePage";
import { useLanguage } from "../i18n/LanguageProvider";
import SettingsPage from "../settings/SettingsPage";
import { loadClientConfig } from "../state/clientConfig";
import { useSession } from "../state/session";
import { updateCheckSign } from "../update/checkSign";
import { UpdateBanner } from "../update/UpdateBanner";
import { useTraySync } from "./useTraySync";
import { answerCloseRequests, closeAnswer, watchClientConfigTriggers } from "./windowEvents";

function useSignedIn(): boolean {
  const accessToken = useSession((s) => s.accessToken);
  return typeof accessToken === "string" && accessToken !== "";
}

// Goes to `to`, replacing the current entry. Until the page there has rendered, the page is not settled: the
// update-check sign stays pending (the page there may mount a banner whose check has yet to run).
function Redirect({ to }: { to: string }) {
  useLayoutEffect(() => updateCheckSign.hold(), []);
  return <Navigate to={to} replace />;
}

// Renders its page only with a session; otherwise goes to "/login".
export function RequireSession({ children }: { children: ReactNode }) {
  return useSignedIn() ? children : <Redirect to="/login" />;
}

// The root of every page: owns the window-level behaviour and renders the route table. It consumes the
// language, so a language change re-renders every page below it in the new language.
export function AppRoot() {
  const { lang } = useLanguage();
  const signedIn = useSignedIn();
  const navigate = useNavigate();
  const goHome = useCallback(() => navigate("/", { replace: true }), [navigate]);
  useTraySync(signedIn, lang, goHome);
  const accessToken = useSession((s) => s.accessToken);
  const apiBase = useSession((s) => s.apiBase);
  const closeAction = useSession((s) => s.closeAction);
  const { pathname } = useLocation();

  // Runs after the layout effects of the pages below it: their banners' checks are held by now.
  useLayoutEffect(() => updateCheckSign.pageRendered(), []);

  useEffect(() => {
    loadClientConfig(apiBase).catch(() => {});
    return watchClientConfigTriggers(apiBase);
  }, [apiBase]);

  // Registered again on every change of the token (a renewal too), the path or the close behaviour.
  useEffect(() => {
    const answer = closeAnswer(signedIn, pathname, closeAction);
    return answer ? answerCloseRequests(answer) : undefined;
  }, [signedIn, accessToken, pathname, closeAction]);

  const routes = (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="/register" element={<RegisterPage />} />
      <Route path="/forgot" element={<ForgotPasswordPage />} />
      <Route
        path="/"
        element={
          <RequireSession>
            <HomePage />
          </RequireSession>
        }
      />
      <Route
        path="/settings"
        element={
          <RequireSession>
            <SettingsPage />
          </RequireSession>
        }
      />
      <Route path="*" element={<Redirect to="/" />} />
    </Routes>
  );
  // Signed out, the banner at the top centre takes its own place and pushes the page down. The wrapper stays
  // the same element either way, so that signing in or out does not build the page anew.
  return (
    <div data-signed-out={signedIn ? undefined : ""} className={signedIn ? "h-full" : "flex min-h-full flex-col"}>
      {!signedIn && <UpdateBanner className="mx-auto mt-3 w-[min(560px,calc(100%-32px))] shrink-0" />}
      {routes}
    </div>
  );
}
