import { ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Note } from "../components/Note";
import { TextLink } from "../components/TextLink";
import { translate, translateCount } from "../i18n/translate";
import { useSession } from "../state/session";
import { AuthCard, AuthHeader, EmailField } from "./AuthCard";
import { codeDigits, signIn, verifyAndSignIn } from "./authFlows";
import { Address, CodeStep, useCodeStep } from "./CodeStep";
import { checkSignIn, focusField, type FormField } from "./formChecks";

function expiryNotice(limit: number | null, removedHere: boolean): string {
  if (removedHere) return translate("本机已从账号的设备列表中移除，已退出登录。重新登录即可继续使用。");
  if (limit === null) return translate("登录已过期，请重新登录");
  if (limit > 0) {
    return translateCount(
      "此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 {0} 台）。请重新登录，或到设备页管理已登录的设备。",
      limit,
      limit,
    );
  }
  return translate("此设备已下线：账号在其他设备登录，超出套餐设备数上限。请重新登录，或到设备页管理已登录的设备。");
}

// Sign-in with e-mail, password and an optional second-factor code; an account whose e-mail is not verified
// yet continues with the code step on the same card. The password is read from its field when the form is
// sent and kept nowhere else.
export default function LoginPage() {
  const navigate = useNavigate();
  const savedEmail = useSession((s) => s.savedEmail);
  const sessionExpired = useSession((s) => s.sessionExpired);
  const evictedLimit = useSession((s) => s.sessionEvictedLimit);
  const removedHere = useSession((s) => s.sessionRemovedHere);
  const [email, setEmail] = useState(savedEmail);
  const [totp, setTotp] = useState("");
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  // The message and the field it is about, which gets the caret once the message shows.
  const [error, setError] = useState<{ text: string; field: FormField | null } | null>(null);
  const form = useRef<HTMLFormElement>(null);
  const step = useCodeStep();
  const goHome = () => navigate("/", { replace: true });

  useEffect(() => {
    if (error?.field) focusField(form.current, error.field);
  }, [error]);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const password = String(new FormData(e.currentTarget).get("password") ?? "");
    const problem = checkSignIn({ email, password, totp });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    const outcome = await signIn(email, password, totp, remember);
    setBusy(false);
    if (outcome.kind === "signed-in") goHome();
    else if (outcome.kind === "error") setError({ text: outcome.text, field: outcome.field });
    else step.enter();
  };

  if (step.active) {
    return (
      <AuthCard page="login">
        <CodeStep
          email={email}
          step={step}
          onVerify={() => void step.verify((code) => verifyAndSignIn(email, code, remember), goHome)}
          verifyLabel={translate("验证并登录")}
          secondary={{ label: translate("← 换个账号登录"), onClick: step.leave }}
        >
          <h1 className="text-xl font-semibold text-slate-100">{translate("还差一步")}</h1>
          <p className="text-sm leading-relaxed text-slate-400">
            <Address email={email} />{" "}
            {translate("还没验证。\n            我们刚又发了一封，把信里的 6 位验证码填到下面就能进。")}
          </p>
        </CodeStep>
      </AuthCard>
    );
  }

  return (
    <AuthCard page="login">
      <AuthHeader
        icon={ShieldCheck}
        title={
          <>
            Orla<span className="text-brand-400">Net</span>
          </>
        }
        subtitle={translate("全球高速专线 · 登录开始连接")}
      />
      <form ref={form} noValidate className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <EmailField value={email} onChange={setEmail} invalid={error?.field === "email"} />
        <Field
          label={translate("密码")}
          type="password"
          name="password"
          autoComplete="current-password"
          aria-invalid={error?.field === "password" ? true : undefined}
        />
        <Field
          label={translate("2FA 验证码（如已开启）")}
          name="totp"
          inputMode="numeric"
          maxLength={6}
          aria-invalid={error?.field === "totp" ? true : undefined}
          autoComplete="one-time-code"
          className="tracking-[0.3em]"
          value={totp}
          onChange={(e) => setTotp(codeDigits(e.target.value))}
        />
        <label className="flex items-center gap-2 text-sm text-slate-400">
          <input
            type="checkbox"
            name="remember"
            checked={remember}
            onChange={(e) => setRemember(e.target.checked)}
            className="h-4 w-4 accent-brand-500"
          />
          {translate("记住邮箱（下次自动填）")}
        </label>
        {sessionExpired && !error && (
          <Note kind="warning" data-note="session-expired" className="text-sm">
            {expiryNotice(evictedLimit, removedHere)}
          </Note>
        )}
        {error && (
          <Note kind="error" className="whitespace-pre-line">
            {error.text}
          </Note>
        )}
        <Button type="submit" disabled={busy} className="mt-1 w-full py-3">
          {busy ? translate("登录中...") : translate("登录")}
        </Button>
        <div className="flex justify-between text-sm">
          <TextLink to="/register">{translate("没有账号？注册")}</TextLink>
          <TextLink to="/forgot">{translate("忘记密码？")}</TextLink>
        </div>
      </form>
    </AuthCard>
  );
}
