// What the home page shows when a connect does not stand: the text of a refused smart-connect result, the
// text of a thrown error, and the small helpers of its account checks (a user fetch with one renewal, a
// time limit on a promise).
import { errorMessage, isUnreachableError } from "../bridge/errors";
import { refreshAccessToken } from "../bridge/renewal";
import type { SmartConnectResult, UserRecord } from "../bridge/records";
import { fetchUser } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { configText } from "../state/clientConfig";

// A refused smart connect, carrying its result; its message is the reason.
export class ConnectFailedError extends Error {
  readonly result: SmartConnectResult;
  constructor(result: SmartConnectResult) {
    super(result.reason || "connect failed");
    this.name = "ConnectFailedError";
    this.result = result;
  }
}

const ENTITLEMENT_TEXTS: Record<string, string> = {
  revoked: "服务器已撤销本账号的权益，需要联网确认账号状态",
  expired_beyond_grace: "会员已到期且超过离线宽限期，请联网续费",
  verification_too_old: "超过 14 天未联网确认账号状态，请联网后重试",
  traffic_exhausted: "上次联网时流量已用完，请联网后重试",
};

// The text of a refused result, by its stage and reason; the reason is inserted as it came.
export function connectFailureText(result: Pick<SmartConnectResult, "stage" | "reason">): string {
  const reason = result.reason ?? "";
  switch (result.stage) {
    case "ControlPlaneRejected":
      return translate("{0}\n请检查账号是否过期或被禁用，问题持续请联系客服", reason);
    case "NoLkgc":
      return translate("无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服");
    case "LkgcUnusable":
      return translate("无法连接到服务器；本机保存的上次配置不可用（{0}）。联网后会自动更新", reason);
    case "EntitlementDenied":
      return translate(ENTITLEMENT_TEXTS[reason] ?? "账号已停用");
    case "NoNodeReachable":
      return translate("所有线路都连不上（已尝试上次可用节点和自动选线）。节点可能暂时不可用，请稍后重试");
    case "CoreStart":
      return translate(reason);
    default:
      return reason;
  }
}

// Whether `text` holds the fragment as written (Chinese, as the back end and the service send it) or in
// the current language. Messages from the back end arrive untranslated, so an English page must still
// recognise the Chinese fragment; the interface's own errors arrive in the current language.
function holds(text: string, fragment: string, lowerCase = false): boolean {
  const forms = [fragment, translate(fragment)];
  return forms.some((form) => text.includes(lowerCase ? form.toLowerCase() : form));
}

// The text of an error thrown by a connect or disconnect: the first rule that matches the message decides.
export function connectErrorText(e: unknown): string {
  const M = errorMessage(e)
    .replace(/^error:\s*/i, "")
    .trim();
  const m = M.toLowerCase();
  const support = configText("support_email");
  if (holds(M, "请先验证邮箱")) return translate("请先到邮箱完成验证再连接（点上方「重发验证邮件」重新接收）");
  if (holds(M, "端口") && holds(M, "已被占用")) return M;
  if (["connect", "econnrefused", "无法连接"].some((f) => holds(m, f, true))) {
    return translate("无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 {0}", support);
  }
  if (holds(m, "timeout", true) || holds(M, "超时")) {
    return translate("请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服");
  }
  if (["拉取订阅失败", "403", "套餐已过期"].some((f) => holds(M, f))) {
    return translate("{0}\n请检查账号是否过期或被禁用，问题持续请联系客服", M);
  }
  if (["singbox", "sing-box"].some((f) => holds(m, f, true))) {
    return translate('{0}\n点击"查看日志"按钮把内容发给客服（{1}）以便排查', M, support);
  }
  return M !== "" ? M : translate("操作失败 — 错误信息为空，请截图当前窗口发给客服");
}

// Settles as `promise` does, or fails with "timeout" when `ms` pass first; the timer goes with the promise.
export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timeout")), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// The user record, with one token renewal after a failure that is not the control plane being out of
// reach; the first error is passed on when the renewal does not succeed.
export async function fetchUserWithRenewal(): Promise<UserRecord> {
  try {
    return await fetchUser();
  } catch (e) {
    if (isUnreachableError(e)) throw e;
    if ((await refreshAccessToken()) !== "ok") throw e;
    return fetchUser();
  }
}
