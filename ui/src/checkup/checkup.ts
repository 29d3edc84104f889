// The network check-up: five checks in a fixed order that stop at the first one that explains the trouble,
// a conclusion with an action where one helps, and a plain-text report for the support staff. Every failure
// of a command is caught where it happens and becomes a step's state: nothing escapes the dialog.
import type { ExitIp, ProbeSiteResult, UserRecord } from "../bridge/records";
import { entitlementFlags, formatResetTime } from "../account/entitlement";
import { translate } from "../i18n/translate";
import { setting } from "../settings";
import type { Cell } from "../state/cell";

export type StepState = "waiting" | "running" | "ok" | "warn" | "fail";

export interface CheckupStep {
  title: string;
  state: StepState;
  detail: string;
}

export interface CheckupAction {
  label: string;
  run: () => void;
}

export interface CheckupState {
  steps: CheckupStep[];
  conclusion: string; // empty while none
  ok: boolean;
  action: CheckupAction | null;
  siteLines: string[];
  running: boolean;
}

export interface CheckupCommands {
  pingApi(): Promise<ProbeSiteResult>;
  fetchUser(): Promise<UserRecord>;
  setUser(user: UserRecord): void;
  isConnected(): Promise<boolean>;
  exitIp(): Promise<ExitIp>;
  probeSite(url: string): Promise<ProbeSiteResult>;
  now(): number;
}

export interface CheckupActions {
  onClose(): void;
  onGoBuy(): void;
}

export interface CheckupSite {
  label: string;
  url: string;
}

// The five outside sites, in order; their addresses are build settings.
export function checkupSites(): CheckupSite[] {
  return [
    { label: "Google", url: setting("ORLA_CHECKUP_GOOGLE_URL") },
    { label: "YouTube", url: setting("ORLA_CHECKUP_YOUTUBE_URL") },
    { label: "ChatGPT", url: setting("ORLA_CHECKUP_CHATGPT_URL") },
    { label: "Claude", url: setting("ORLA_CHECKUP_CLAUDE_URL") },
    { label: "Gemini", url: setting("ORLA_CHECKUP_GEMINI_URL") },
  ];
}

const STEP_TITLES = ["本机网络", "账号与套餐", "VPN 连接", "线路出口", "网站访问"] as const;

function freshSteps(): CheckupStep[] {
  return STEP_TITLES.map((title) => ({ title: translate(title), state: "waiting", detail: "" }));
}

export const initialCheckupState = (): CheckupState => ({
  steps: freshSteps(),
  conclusion: "",
  ok: true,
  action: null,
  siteLines: [],
  running: false,
});

const SHORT_ERROR_LENGTH = 70;

// An error in at most 70 characters (and "…"): the text, else its message, else its text form.
export function shortError(e: unknown): string {
  let text: string;
  if (typeof e === "string") text = e;
  else if (typeof e === "object" && e !== null && typeof (e as { message?: unknown }).message === "string") {
    text = (e as { message: string }).message;
  } else text = String(e);
  const chars = [...text];
  return chars.length > SHORT_ERROR_LENGTH ? chars.slice(0, SHORT_ERROR_LENGTH).join("") + "…" : text;
}

// Marks step `index`; an empty detail keeps the step's old one.
function mark(cell: Cell<CheckupState>, index: number, state: StepState, detail = ""): void {
  const steps = cell
    .get()
    .steps.map((step, i) => (i === index ? { ...step, state, detail: detail === "" ? step.detail : detail } : step));
  cell.set({ steps });
}

function conclude(
  cell: Cell<CheckupState>,
  conclusion: string,
  ok: boolean,
  action: CheckupAction | null = null,
): void {
  cell.set({ conclusion, ok, action, running: false });
}

function concludeDeadLine(cell: Cell<CheckupState>, actions: CheckupActions): void {
  conclude(cell, translate("线路当前不通。请在「选择节点」换一条线路，或稍后重试。"), false, {
    label: translate("知道了"),
    run: actions.onClose,
  });
}

// The local date of a plan's end, in the system's format.
function localDate(text: string): string {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : new Date(ms).toLocaleDateString();
}

// Step 2's verdict on the account record, or null when the plan is in order (the step is then marked ok).
function accountTrouble(
  user: UserRecord,
  now: number,
  actions: CheckupActions,
): [string, string, CheckupAction] | null {
  const expireAt = typeof user.expire_at === "string" && user.expire_at !== "" ? Date.parse(user.expire_at) : NaN;
  if (!Number.isNaN(expireAt) && expireAt < now) {
    return [
      translate("套餐已过期"),
      translate("套餐已过期，续费后即可继续使用。"),
      { label: translate("去续费"), run: actions.onGoBuy },
    ];
  }
  if (!entitlementFlags(user, now).exhausted) return null;
  const upgrade = { label: translate("去升级"), run: actions.onGoBuy };
  if (user.traffic_daily_reset === true) {
    const resetAt = formatResetTime(user.traffic_reset_at, now);
    const conclusion = resetAt
      ? translate("{0} 恢复 · 开通会员不限流量", resetAt)
      : translate("明天恢复 · 开通会员不限流量");
    return [translate("今日试用流量已用完"), conclusion, upgrade];
  }
  return [translate("流量已用完"), translate("本期流量已用完，升级套餐后立即恢复。"), upgrade];
}

function planLine(user: UserRecord): string {
  const plan =
    typeof user.plan_name === "string" && user.plan_name !== "" ? translate(user.plan_name) : translate("未知套餐");
  const until =
    typeof user.expire_at === "string" && user.expire_at !== "" ? localDate(user.expire_at) : translate("未购买");
  return translate("{0} · 到期 {1}", plan, until);
}

// One run of the five steps. A run asked for while one is going is ignored.
export async function runCheckup(
  cell: Cell<CheckupState>,
  c: CheckupCommands,
  actions: CheckupActions,
  sites: CheckupSite[] = checkupSites(),
): Promise<void> {
  if (cell.get().running) return;
  cell.set({ running: true, conclusion: "", action: null, siteLines: [], steps: freshSteps() });

  // 1. This device's network: the control plane answers.
  mark(cell, 0, "running");
  let failure: unknown = null;
  try {
    const ping = await c.pingApi();
    if (ping.ok) mark(cell, 0, "ok", `${ping.latency_ms} ms`);
    else failure = ping.reason || translate("连接失败");
  } catch (e) {
    failure = e;
  }
  if (failure !== null) {
    mark(cell, 0, "fail", shortError(failure));
    // With our core running the request went through the line: a dead line fails it as well as a dead
    // network does, and only the line can be told apart here.
    if ((await c.isConnected().catch(() => false)) === true) concludeDeadLine(cell, actions);
    else conclude(cell, translate("设备联不上网络。请检查网线 / Wi-Fi 后重试。"), false);
    return;
  }

  // 2. The account and its plan.
  mark(cell, 1, "running");
  try {
    const user = await c.fetchUser();
    c.setUser(user);
    const trouble = accountTrouble(user, c.now(), actions);
    if (trouble) {
      const [detail, conclusion, action] = trouble;
      mark(cell, 1, "fail", detail);
      conclude(cell, conclusion, false, action);
      return;
    }
    mark(cell, 1, "ok", planLine(user));
  } catch (e) {
    mark(cell, 1, "warn", shortError(e));
  }

  // 3. The connection.
  mark(cell, 2, "running");
  const connected = await c.isConnected().catch(() => false);
  if (connected !== true) {
    mark(cell, 2, "fail", translate("未连接"));
    conclude(cell, translate("VPN 尚未连接。关掉这个窗口，点主页的电源按钮即可连接。"), false, {
      label: translate("知道了"),
      run: actions.onClose,
    });
    return;
  }
  mark(cell, 2, "ok", translate("已连接"));

  // 4. Where the traffic leaves.
  mark(cell, 3, "running");
  try {
    const exit = await c.exitIp();
    if (exit) mark(cell, 3, "ok", exit[1] ? `${exit[1]} · ${exit[0]}` : exit[0]);
    else mark(cell, 3, "warn", translate("拿不到出口信息"));
  } catch (e) {
    mark(cell, 3, "warn", shortError(e));
  }

  // 5. The outside sites, all at once.
  mark(cell, 4, "running");
  const passed = await Promise.all(
    sites.map((site) =>
      c.probeSite(site.url).then(
        (r) => r?.ok === true,
        () => false,
      ),
    ),
  );
  cell.set({
    siteLines: sites.map((site, i) =>
      translate("{0}: {1}", site.label, passed[i] ? translate("可访问") : translate("不可访问")),
    ),
  });
  const failed = sites.filter((_, i) => !passed[i]).map((site) => site.label);
  if (failed.length === 0) {
    mark(cell, 4, "ok", translate("{0}/{1} 可访问", sites.length, sites.length));
    conclude(
      cell,
      translate(
        "一切正常。如果某个网站仍打不开，多半是那个网站自己的问题，可以在「选择节点」换一条线路再试，或者打开「全局模式」。",
      ),
      true,
    );
  } else if (failed.length === sites.length) {
    mark(cell, 4, "fail", translate("全部不可访问"));
    concludeDeadLine(cell, actions);
  } else {
    const names = failed.join("、");
    mark(cell, 4, "warn", translate("{0} 不可访问", names));
    conclude(
      cell,
      translate("大部分网站正常，只有 {0} 访问异常 —— 通常是这些站点当前不稳定。换一条线路再试即可。", names),
      true,
    );
  }
}

export const REPORT_LOG_LINES = 15;

// The text copied for the support staff, in the current language.
export function checkupReport(s: CheckupState, logLines: string[]): string {
  const lines = [translate("【OrlaNet 网络体检】")];
  for (const step of s.steps) lines.push(`${step.title}: ${step.detail || "—"}`);
  lines.push(translate("结论: {0}", s.conclusion));
  if (s.siteLines.length > 0) lines.push("", translate("站点逐项:"), ...s.siteLines);
  lines.push("", translate("最近日志:"), ...logLines);
  return lines.join("\n");
}

// The log lines for the report: the ones held, else the core's last 15; null when the fetch failed (the
// next copy tries again).
export async function reportLogLines(held: string[], coreLogs: () => Promise<string[]>): Promise<string[] | null> {
  if (held.length > 0) return held;
  try {
    const lines = await coreLogs();
    return Array.isArray(lines) ? lines.slice(-REPORT_LOG_LINES) : [];
  } catch {
    return null;
  }
}
