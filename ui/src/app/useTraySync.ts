// The app root's half of the tray synchronisation: the "tray-command" listener and the session store's
// subscription for the whole run, the go-home action for choices no mounted page handles, and a new record
// whenever the sign-in state or the language changes (the labels are translated as the record is built).
import { useEffect } from "react";
import { subscribeEvent } from "../bridge/ipc";
import type { TrayCommand } from "../bridge/records";
import type { Language } from "../i18n/translate";
import { onTrayCommand, setTrayGoHome, setTraySignedIn, watchSessionForTray } from "../state/tray";

export function useTraySync(signedIn: boolean, language: Language, goHome: () => void): void {
  useEffect(() => {
    const stopWatching = watchSessionForTray();
    const stopListening = subscribeEvent<TrayCommand>("tray-command", onTrayCommand);
    return () => {
      stopWatching();
      stopListening();
    };
  }, []);

  useEffect(() => {
    setTrayGoHome(goHome);
    return () => setTrayGoHome(null);
  }, [goHome]);

  useEffect(() => {
    setTraySignedIn(signedIn);
  }, [signedIn, language]);
}
