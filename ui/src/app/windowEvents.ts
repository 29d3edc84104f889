// Window-level behaviour every page shares: the answer to the window's close button outside the home page,
// and the triggers of the client-configuration refresh.
import { exitApp, hideToTray } from "../bridge/appCommands";
import { subscribeEvent } from "../bridge/ipc";
import { refreshClientConfig } from "../state/clientConfig";
import type { CloseAction } from "../state/session";

export type CloseAnswer = "cmd_exit_app" | "cmd_hide_to_tray";

// Signed out, closing ends the program; signed in, it follows the chosen close behaviour without asking
// (hiding unless "exit" was chosen); on the home page ("/") the home page answers itself.
export function closeAnswer(signedIn: boolean, path: string, closeAction: CloseAction | null): CloseAnswer | null {
  if (!signedIn) return "cmd_exit_app";
  if (path === "/") return null;
  return closeAction === "exit" ? "cmd_exit_app" : "cmd_hide_to_tray";
}

// Answers every "close-requested" with `answer` until the returned function is called. The subscription
// resolves later than it was asked for; stopping before then ends it as soon as it stands. Failures of the
// subscription and of the answer are ignored: the window then simply stays open.
export function answerCloseRequests(answer: CloseAnswer): () => void {
  return subscribeEvent("close-requested", () => {
    (answer === "cmd_exit_app" ? exitApp() : hideToTray()).catch(() => {});
  });
}

export const CONFIG_REFRESH_INTERVAL_MS = 30 * 60 * 1000;

// Refreshes the client configuration (under the cache's own throttle) when the window gets the focus, when
// the page becomes visible and every 30 minutes, until the returned function is called.
export function watchClientConfigTriggers(apiBase: string): () => void {
  const refresh = () => void refreshClientConfig(apiBase);
  const onVisibility = () => {
    if (document.visibilityState === "visible") refresh();
  };
  window.addEventListener("focus", refresh);
  document.addEventListener("visibilitychange", onVisibility);
  const timer = setInterval(refresh, CONFIG_REFRESH_INTERVAL_MS);
  return () => {
    window.removeEventListener("focus", refresh);
    document.removeEventListener("visibilitychange", onVisibility);
    clearInterval(timer);
  };
}
