// One typed wrapper per back-end command the pages use. A wrapper fills `apiBase` and `accessToken` from the
// session store at the moment of the call and fails with "未登录" without calling anything when a command
// needs a token and none is held (always as a rejected promise, never a synchronous throw); answers and
// errors pass through unchanged unless a wrapper says otherwise.
import { translate } from "../i18n/translate";
import { lkgcGraceHours, mergeClientConfig } from "../state/clientConfig";
import { sessionStore } from "../state/session";
import { evictedDeviceLimit } from "./errors";
import { callCommand, callCommandWithChannel } from "./ipc";
import type {
  AnnouncementsAnswer,
  ClientEventKind,
  ClientIdent,
  DownloadEvent,
  DevicesAnswer,
  ExitIp,
  LkgcStatus,
  LoginResp,
  N3UploadResult,
  PlanItem,
  PlansAnswer,
  PluginUpdate,
  ProbeSiteResult,
  RegisterResp,
  SmartConnectArgs,
  SmartConnectResult,
  SystemProxyStatus,
  TestProxyResult,
  TwoFactorSetup,
  UserRecord,
} from "./records";
import { applySubscriptionLink, expireSessionNow } from "./renewal";

function apiBase(): string {
  return sessionStore.get().apiBase;
}

// The base and token of the session, or null when no access token is held.
function signedIn(): { apiBase: string; accessToken: string } | null {
  const { apiBase, accessToken } = sessionStore.get();
  return accessToken ? { apiBase, accessToken } : null;
}

function requireSignedIn(): { apiBase: string; accessToken: string } {
  const session = signedIn();
  if (!session) throw new Error(translate("未登录"));
  return session;
}

// --- Account --------------------------------------------------------------------------------------------

async function keepSignInAnswer(answer: Promise<LoginResp>): Promise<LoginResp> {
  const resp = await answer;
  mergeClientConfig(resp.client_config);
  applySubscriptionLink(resp);
  return resp;
}

export function login(email: string, password: string, totpCode?: string): Promise<LoginResp> {
  return keepSignInAnswer(callCommand("cmd_login", { apiBase: apiBase(), email, password, totpCode }));
}

export function register(email: string, password: string): Promise<RegisterResp> {
  return callCommand("cmd_register", { apiBase: apiBase(), email, password });
}

export function verifyCode(email: string, code: string): Promise<LoginResp> {
  return keepSignInAnswer(callCommand("cmd_verify_code", { apiBase: apiBase(), email, code }));
}

export function resendVerification(email: string): Promise<null> {
  return callCommand("cmd_resend_verification", { apiBase: apiBase(), email });
}

export function requestPasswordReset(email: string): Promise<null> {
  return callCommand("cmd_request_password_reset", { apiBase: apiBase(), email });
}

// A device signed out by the plan's device limit ends the session (when it still holds the token that was
// sent); the error reaches the caller in every case.
export async function fetchUser(): Promise<UserRecord> {
  const session = requireSignedIn();
  try {
    return await callCommand<UserRecord>("cmd_fetch_user", session);
  } catch (e) {
    const limit = evictedDeviceLimit(e);
    if (limit !== null && sessionStore.get().accessToken === session.accessToken) expireSessionNow(limit);
    throw e;
  }
}

let plans: PlanItem[] | null = null;

// The plan list is fetched once per run; later calls answer the kept list without a command.
export async function fetchPlans(): Promise<PlanItem[]> {
  if (plans) return plans;
  const answer = await callCommand<PlansAnswer>("cmd_fetch_plans", { apiBase: apiBase() });
  plans = Array.isArray(answer?.items) ? (answer.items as PlanItem[]) : [];
  return plans;
}

export function cachedPlans(): PlanItem[] | null {
  return plans;
}

export async function fetchAnnouncements(): Promise<AnnouncementsAnswer> {
  return callCommand("cmd_fetch_announcements", requireSignedIn());
}

export async function changePassword(currentPassword: string, newPassword: string): Promise<null> {
  return callCommand("cmd_change_password", { ...requireSignedIn(), currentPassword, newPassword });
}

export async function setup2fa(): Promise<TwoFactorSetup> {
  return callCommand("cmd_setup_2fa", requireSignedIn());
}

export async function enable2fa(code: string): Promise<null> {
  return callCommand("cmd_enable_2fa", { ...requireSignedIn(), code });
}

export async function disable2fa(code: string): Promise<null> {
  return callCommand("cmd_disable_2fa", { ...requireSignedIn(), code });
}

export async function listDevices(): Promise<DevicesAnswer> {
  return callCommand("cmd_list_devices", requireSignedIn());
}

export async function kickDevice(deviceId: string): Promise<null> {
  return callCommand("cmd_kick_device", { ...requireSignedIn(), deviceId });
}

// --- Telemetry and measurement: work the user did not ask for --------------------------------------------

export function sendClientEvent(kind: ClientEventKind, stage: string | null, source: string | null): void {
  const session = signedIn();
  if (!session) return;
  callCommand("cmd_client_event", { ...session, kind, stage, connectionSource: source }).catch(() => {});
}

export async function n3Upload(): Promise<N3UploadResult | null> {
  const session = signedIn();
  return session ? callCommand("cmd_n3_upload", session) : null;
}

export async function telemetryFlush(): Promise<number> {
  const session = signedIn();
  return session ? callCommand("cmd_telemetry_flush", session) : 0;
}

export function n3LineRoles(configJson: string): Promise<Record<string, string>> {
  return callCommand("cmd_n3_line_roles", { configJson });
}

// --- Subscription and connection --------------------------------------------------------------------------

export function fetchSubscription(userUuid: string): Promise<string> {
  return callCommand("cmd_fetch_subscription", {
    apiBase: apiBase(),
    userUuid,
    subUrl: sessionStore.get().subscriptionUrl ?? null,
  });
}

// The smart-connect record, built from the store at the moment of the call.
function smartConnectArgs(mode: SmartConnectArgs["mode"], tag: string | null | undefined): SmartConnectArgs {
  const s = sessionStore.get();
  const uuid = s.user?.uuid;
  if (typeof uuid !== "string" || uuid === "") throw new Error(translate("用户信息缺失"));
  return {
    api_base: s.apiBase,
    user_uuid: uuid,
    sub_url: s.subscriptionUrl ?? null,
    tun_mode: s.tunMode,
    preferred_tag: typeof tag === "string" && tag !== "" && tag !== "auto" ? tag : null,
    mode,
    grace_hours: lkgcGraceHours(),
  };
}

export async function connectSmart(mode: SmartConnectArgs["mode"], tag?: string | null): Promise<SmartConnectResult> {
  return callCommand("cmd_connect_smart", { args: smartConnectArgs(mode, tag) });
}

export function lkgcStatus(userUuid: string): Promise<LkgcStatus> {
  return callCommand("cmd_lkgc_status", { userUuid });
}

export function lkgcConfig(userUuid: string): Promise<string | null> {
  return callCommand("cmd_lkgc_config", { userUuid });
}

export function lkgcWipe(): Promise<null> {
  return callCommand("cmd_lkgc_wipe");
}

export function platformName(): Promise<string> {
  return callCommand("cmd_platform");
}

export function disconnect(): Promise<null> {
  return callCommand("cmd_disconnect");
}

export function isConnected(): Promise<boolean> {
  return callCommand("cmd_is_connected");
}

// --- Diagnostics ------------------------------------------------------------------------------------------

export function testProxy(): Promise<TestProxyResult> {
  return callCommand("cmd_test_proxy");
}

export function probeSite(url: string): Promise<ProbeSiteResult> {
  return callCommand("cmd_probe_site", { url });
}

export function pingApi(): Promise<ProbeSiteResult> {
  return callCommand("cmd_ping_api", { apiBase: apiBase() });
}

export function exitIp(): Promise<ExitIp> {
  return callCommand("cmd_exit_ip");
}

export function coreLogs(): Promise<string[]> {
  return callCommand("cmd_get_singbox_logs");
}

export function currentPort(): Promise<number> {
  return callCommand("cmd_current_port");
}

export function systemProxyStatus(): Promise<SystemProxyStatus> {
  return callCommand("cmd_system_proxy_status");
}

export function pingNode(host: string, port: number): Promise<number> {
  return callCommand("cmd_ping_node", { host, port });
}

// --- The program itself: identity, update, restart, the system's browser ----------------------------------

// The device id this installation sends the service.
export function deviceId(): Promise<string> {
  return callCommand("cmd_device_id");
}

export function clientIdent(): Promise<ClientIdent> {
  return callCommand("cmd_client_ident");
}

// The updater plug-in's check of the configured endpoints; header names travel lower-cased.
export function checkForUpdate(timeoutMs: number, headers: Array<[string, string]>): Promise<PluginUpdate | null> {
  return callCommand("plugin:updater|check", {
    timeout: timeoutMs,
    headers: headers.map(([name, value]) => [name.toLowerCase(), value]),
  });
}

export function downloadAndInstallUpdate(rid: number, onEvent: (event: DownloadEvent) => void): Promise<null> {
  return callCommandWithChannel("plugin:updater|download_and_install", { rid }, "onEvent", (m) =>
    onEvent(m as DownloadEvent),
  );
}

// The backup route: check, download and install over the mirror bases. The installed version, or null when
// the mirrors offer nothing newer.
export function updateViaMirrors(bases: string[]): Promise<string | null> {
  return callCommand("cmd_update_via", { bases });
}

export function restartProgram(): Promise<null> {
  return callCommand("plugin:process|restart");
}

// Opens an address with the system's default handler.
export function openExternally(url: string): Promise<null> {
  return callCommand("plugin:shell|open", { path: url, with: null });
}
