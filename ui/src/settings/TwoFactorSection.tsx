import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { QrCode } from "../components/QrCode";
import { Button } from "../components/Button";
import { disable2fa, enable2fa, fetchUser, setup2fa } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { useSession } from "../state/session";
import {
  canConfirmCode,
  cancel,
  confirmCode,
  initialTwoFactorState,
  OTP_LENGTH,
  otpDigits,
  startDisabling,
  startSetup,
  type TwoFactorCommands,
} from "./twoFactor";

const commands: TwoFactorCommands = {
  setup2fa,
  enable2fa,
  disable2fa,
  fetchUser,
  setUser: (user) => useSession.getState().setUser(user),
};

const WELL_BUTTON =
  "orla-well w-full py-2.5 text-sm transition-colors hover:bg-white/5 disabled:cursor-not-allowed disabled:opacity-50";

function OtpCodeInput({ value, onChange }: { value: string; onChange: (code: string) => void }) {
  return (
    <input
      className="orla-input w-full rounded-xl px-4 py-2.5 text-center font-mono text-lg tracking-[0.3em] placeholder:font-sans placeholder:text-sm placeholder:text-slate-500"
      inputMode="numeric"
      autoComplete="one-time-code"
      maxLength={OTP_LENGTH}
      placeholder={translate("6 位动态码")}
      value={value}
      onChange={(e) => onChange(otpDigits(e.target.value))}
    />
  );
}

export function TwoFactorSection() {
  const enabled = useSession((s) => s.user?.twofa_enabled === true);
  const [s, cell] = useCell(initialTwoFactorState);
  const setCode = (code: string) => cell.set({ code });
  const confirming = s.busy ? translate("验证中...") : null;
  const cancelButton = (
    <button type="button" className={`${WELL_BUTTON} flex-1 text-slate-300`} onClick={() => cancel(cell)}>
      {translate("取消")}
    </button>
  );

  return (
    <Panel className="p-6" data-section="twofa">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="orla-label">{translate("两步验证 (2FA)")}</h2>
        <span
          data-badge=""
          className={`rounded-full px-2 py-0.5 text-xs ${enabled ? "bg-emerald-400/15 text-emerald-300" : "bg-slate-400/15 text-slate-400"}`}
        >
          {enabled ? translate("已开启") : translate("未开启")}
        </span>
      </div>
      <p className="mb-4 text-sm leading-relaxed text-slate-400">
        {translate("开启后每次登录除密码外还要输入身份验证 App（Google Authenticator 等）的 6 位动态码，账号更安全。")}
      </p>

      {s.mode === "idle" && (
        <div className="flex flex-col gap-3">
          {enabled ? (
            <button type="button" className={`${WELL_BUTTON} text-red-400`} onClick={() => startDisabling(cell)}>
              {translate("关闭 2FA")}
            </button>
          ) : (
            <Button className="w-full py-2.5" disabled={s.busy} onClick={() => void startSetup(cell, commands)}>
              {s.busy ? translate("请稍候...") : translate("开启 2FA")}
            </Button>
          )}
          {s.error && <Note kind="error">{s.error}</Note>}
        </div>
      )}

      {s.mode === "setting" && s.setup && (
        <div className="flex flex-col gap-3">
          <div className="flex flex-col items-center gap-3">
            <div className="rounded-xl bg-white p-3">
              <QrCode text={s.setup.otpauth_url} />
            </div>
            <p className="text-center text-xs text-slate-500">
              {translate("用 Google / Microsoft Authenticator 扫码，")}
              <br />
              {translate("或手动输入密钥：")}
            </p>
            <div
              data-secret=""
              className="orla-well w-full select-all break-all p-3 text-center font-mono text-xs text-brand-300"
            >
              {s.setup.secret}
            </div>
          </div>
          <div className="rounded-lg border border-amber-900/40 bg-amber-950/30 p-2.5 text-xs leading-relaxed text-amber-300/90">
            {translate(
              "⚠️ 务必保存好密钥或二维码截图。换手机后丢失 Authenticator 又没密钥将无法登录，需邮件联系客服人工解除（流程慢）。",
            )}
          </div>
          <OtpCodeInput value={s.code} onChange={setCode} />
          {s.error && <Note kind="error">{s.error}</Note>}
          <div className="flex gap-3">
            {cancelButton}
            <Button
              className="flex-1 py-2.5"
              disabled={!canConfirmCode(s)}
              onClick={() => void confirmCode(cell, commands)}
            >
              {confirming ?? translate("确认开启")}
            </Button>
          </div>
        </div>
      )}

      {s.mode === "disabling" && (
        <div className="flex flex-col gap-3">
          <p className="text-sm text-slate-300">{translate("输入 Authenticator 当前的 6 位动态码以确认关闭：")}</p>
          <OtpCodeInput value={s.code} onChange={setCode} />
          {s.error && <Note kind="error">{s.error}</Note>}
          <div className="flex gap-3">
            {cancelButton}
            <button
              type="button"
              className="flex-1 rounded-xl bg-red-600/80 py-2.5 text-sm font-medium text-white transition-colors hover:bg-red-600 disabled:cursor-not-allowed disabled:opacity-50"
              disabled={!canConfirmCode(s)}
              onClick={() => void confirmCode(cell, commands)}
            >
              {confirming ?? translate("确认关闭")}
            </button>
          </div>
        </div>
      )}
    </Panel>
  );
}
