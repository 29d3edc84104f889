// The records the back end's commands and events carry, as the interface reads and sends them: one type
// each, in one place. Keys are the wire's own (snake case inside records). Fields the interface does not
// read are typed only where they help; a record may carry more than its type names.

// --- Shell, tray and update -------------------------------------------------------------------------------

/** The 19 tray menu texts; a missing one takes its Chinese default on the back end. */
export interface TrayLabels {
  show: string;
  connect: string;
  disconnect: string;
  busy: string;
  line: string;
  more_nodes: string;
  refresh_nodes: string;
  mode: string;
  mode_rule: string;
  mode_global: string;
  method: string;
  method_sysproxy: string;
  method_tun: string;
  method_locked: string;
  close_behavior: string;
  close_ask: string;
  close_minimize: string;
  close_exit: string;
  quit: string;
}

/** One line of the tray menu: `tag` comes back as the value of "select-node". */
export interface TrayNode {
  tag: string;
  label: string;
}

/** What "cmd_update_tray" takes as `state`. */
export interface TrayState {
  logged_in: boolean;
  connected: boolean;
  busy: boolean;
  global_mode: boolean;
  tun_mode: boolean;
  tun_supported: boolean;
  /** "exit", "minimize", or "" for asking. */
  close_action: "exit" | "minimize" | "";
  selected_tag: string;
  scenes: TrayNode[];
  nodes: TrayNode[];
  tooltip: string;
  labels: TrayLabels;
}

export type TrayAction = "toggle" | "refresh-nodes" | "select-node" | "set-close" | "set-method" | "set-mode";

/** The payload of the "tray-command" event. */
export interface TrayCommand {
  action: TrayAction;
  value: string | null;
}

/** The answer of "cmd_client_ident". */
export interface ClientIdent {
  ident: string;
  platform: string;
  version: string;
  header: string;
  update_check_timeout_ms: number;
}

/** An update the updater plug-in's check found; `rid` names it to the download. */
export interface PluginUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

/** One message of the download's progress channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// --- Control-plane client ---------------------------------------------------------------------------------

/** The client configuration: one JSON object of tuning keys (read through the client configuration cache). */
export type ClientConfig = Record<string, unknown>;

// --- Proxy core control -----------------------------------------------------------------------------------

/** The answer of "cmd_test_proxy". */
export interface TestProxyResult {
  ok: boolean;
  code: number;
  latency_ms: number;
  reason?: string;
  singbox_alive: boolean;
}

/** The answer of "cmd_probe_site" and "cmd_ping_api". */
export interface ProbeSiteResult {
  ok: boolean;
  status: number;
  latency_ms: number;
  reason?: string;
}

/** The answer of "cmd_exit_ip": [ip, location], or null. */
// "cmd_system_proxy_status": whether the last switch-on of the desktop proxy reached a store.
export interface SystemProxyStatus {
  switched_on: boolean;
  applied: boolean;
  port: number;
  stores: string[];
  error: string | null;
}

export type ExitIp = [string, string] | null;

// --- Account and subscription -----------------------------------------------------------------------------

/** The error value of the sign-in, verification, resend, renewal and user commands. */
export interface CommandError {
  message: string;
  code: string | null;
  status: number | null;
  device_limit: number | null;
}

/** The answer of "cmd_login" and "cmd_verify_code". */
export interface LoginResp {
  access_token: string;
  refresh_token: string;
  expires_in?: number;
  user_id?: number;
  email?: string;
  client_config?: ClientConfig | null;
  subscription_url?: string | null;
  bootstrap_endpoints?: unknown;
}

/** The answer of "cmd_register" (the interface does not read it). */
export interface RegisterResp {
  user_id: number;
  need_email_verified: boolean;
}

/** The answer of "cmd_refresh". */
export interface RefreshResp {
  access_token: string;
  refresh_token: string;
  expires_in: number;
}

/** The user record of "cmd_fetch_user", held as the service sends it. */
export interface UserRecord {
  id?: number;
  uuid?: string;
  email?: string;
  /** "active" for a usable account. */
  status?: string;
  email_verified?: boolean;
  expire_at?: string | null;
  created_at?: string;
  plan_id?: number | null;
  plan_name?: string | null;
  /** 0 for no limit. */
  traffic_limit_bytes?: number;
  used_traffic_bytes?: number;
  traffic_daily_reset?: boolean;
  traffic_reset_at?: string | null;
  /** "FUP" when the fast allowance is used up, "WARNING" when it nearly is. */
  traffic_state?: string | null;
  fup_enforced?: boolean;
  twofa_enabled?: boolean;
  [field: string]: unknown;
}

/** One plan of "cmd_fetch_plans". */
export interface PlanItem {
  id: number;
  name: string;
  /** Cents of a yuan; 0 or less for a free plan. */
  price_cents: number;
  duration_days: number;
  hard_traffic_cap: boolean;
  traffic_limit_gb: number;
  [field: string]: unknown;
}

export interface PlansAnswer {
  items?: unknown;
  [field: string]: unknown;
}

export interface Announcement {
  id: number;
  level: "important" | "normal";
  title: string;
  content: string;
  created_at: string;
}

export interface AnnouncementsAnswer {
  items?: Announcement[];
  [field: string]: unknown;
}

/** The answer of "cmd_setup_2fa". */
export interface TwoFactorSetup {
  otpauth_url: string;
  secret: string;
  [field: string]: unknown;
}

/** One entry of the device list; the optional fields may be empty or missing. */
export interface Device {
  device_id: string;
  device_name?: string;
  platform?: string;
  is_active: boolean;
  last_seen_ip?: string;
  /** A date-time text. */
  last_seen_at?: string;
}

/** The answer of "cmd_list_devices". */
export interface DevicesAnswer {
  items?: Device[];
  [field: string]: unknown;
}

// --- Smart connect, last-known-good store and secrets -----------------------------------------------------

/** The `args` record of "cmd_connect_smart". */
export interface SmartConnectArgs {
  api_base: string;
  user_uuid: string;
  tun_mode: boolean;
  mode: "connect" | "reconnect";
  preferred_tag: string | null;
  sub_url: string | null;
  grace_hours: number | null;
}

export type SmartConnectStage =
  "ControlPlaneRejected" | "NoLkgc" | "LkgcUnusable" | "EntitlementDenied" | "CoreStart" | "NoNodeReachable";

export interface ConnectTelemetry {
  connection_source: string | null;
  controlplane_failure_reason: string | null;
  endpoint_attempt_count: number;
  lkgc_age_secs: number | null;
  offline_connection_success: boolean;
  offline_connection_failure: boolean;
  candidate_rejected: string | null;
  pending_rejected: boolean;
}

/** The answer of "cmd_connect_smart". */
export interface SmartConnectResult {
  connected: boolean;
  source: "LIVE_CONFIG" | "LKGC" | null;
  tag: string | null;
  rescued_to_auto: boolean;
  promoted: boolean;
  in_grace: boolean;
  offline_until: number | null;
  lkgc_slot: "current" | "previous" | "pending" | null;
  stage: SmartConnectStage | null;
  reason: string | null;
  telemetry: ConnectTelemetry;
}

/** The answer of "cmd_lkgc_status". */
export interface LkgcStatus {
  present: boolean;
  slot: "current" | "previous" | null;
  fetched_at: number | null;
  last_successful_connection_at: number | null;
  verified_at: number | null;
  node_count: number;
  last_working_tag: string | null;
  server_verified_expiry: number | null;
  revoked: boolean;
  client_version: string | null;
  schema_version: number | null;
  error: string | null;
  key_backend: string;
}

// --- Path measurement and telemetry -----------------------------------------------------------------------

/** The answer of "cmd_n3_upload" (the interface reads none of it). */
export interface N3UploadResult {
  disabled: boolean;
  sent: number;
  accepted: number;
  duplicates: number;
  skipped: string;
}

export type ClientEventKind =
  "paywall_shown" | "paywall_buy" | "paywall_dismiss" | "paywall_connect_anyway" | "renewal_banner_click";
