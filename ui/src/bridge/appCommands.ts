// Typed wrappers of the commands the stores and the window code call: the window, the secrets store, the
// tray record, the client configuration and the core's port. They reach nothing but the command bridge, so
// the stores can use them without importing the session-bound wrappers (which import the stores).
import { callCommand } from "./ipc";
import type { ClientConfig, TrayState } from "./records";

export function showMainWindow(): Promise<null> {
  return callCommand("cmd_show_main_window");
}

export function hideToTray(): Promise<null> {
  return callCommand("cmd_hide_to_tray");
}

export function exitApp(): Promise<null> {
  return callCommand("cmd_exit_app");
}

export function secretGet(name: string): Promise<string | null> {
  return callCommand("cmd_secret_get", { name });
}

// An empty value removes the name.
export function secretSet(name: string, value: string): Promise<null> {
  return callCommand("cmd_secret_set", { name, value });
}

export function updateTray(state: TrayState): Promise<null> {
  return callCommand("cmd_update_tray", { state });
}

// The back end's cached client configuration.
export function cachedClientConfig(): Promise<ClientConfig | null> {
  return callCommand("cmd_client_config");
}

// A fresh client configuration from the control plane, or null; never fails on the service's account.
export function fetchClientConfig(apiBase: string, accessToken: string | null): Promise<ClientConfig | null> {
  return callCommand("cmd_refresh_client_config", { apiBase, accessToken });
}

export function clashPort(): Promise<unknown> {
  return callCommand("cmd_clash_port");
}

// Opens an address with the system's default handler (the shell checks it against its open pattern).
export function openPath(path: string): Promise<null> {
  return callCommand("plugin:shell|open", { path });
}
