import { translate } from "../i18n/translate";
import { pageTimers } from "../state/timers";
import { useMountedModule, useViewStore } from "../state/viewStore";
import { ResendCountdown, resendLabel } from "./authFlows";

// Mails a new verification code; counts down 60 s from the moment its code step shows (a code was mailed
// just before) and after each success or "too soon" refusal.
export function ResendVerificationButton({
  email,
  onError,
}: {
  email: string;
  onError: (text: string | null) => void;
}) {
  const countdown = useMountedModule(() => new ResendCountdown(pageTimers));
  const view = useViewStore(countdown.view);
  const disabled = view.sending || view.remaining > 0;
  return (
    <div className="flex flex-col items-center gap-1.5 text-center">
      <p className="text-xs text-slate-500">{translate("没收到？看看垃圾邮件 / 广告邮件文件夹。")}</p>
      <button
        type="button"
        data-action="resend"
        disabled={disabled}
        onClick={() => void countdown.resend(email, onError)}
        className={`text-sm ${disabled ? "cursor-not-allowed text-slate-500" : "text-brand-400 hover:text-brand-300"}`}
      >
        {resendLabel(view)}
      </button>
      {view.sent && (
        <p className="text-xs text-emerald-300">
          {translate("已重新发送，请查收（没收到看看垃圾邮件）")}
          <br />
          {translate("上一封邮件里的验证码 10 分钟内仍然有效。")}
        </p>
      )}
    </div>
  );
}
