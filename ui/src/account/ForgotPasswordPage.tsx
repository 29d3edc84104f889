import { LockKeyhole, MailCheck } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button } from "../components/Button";
import { Note } from "../components/Note";
import { TextLink } from "../components/TextLink";
import { isEnglish, translate } from "../i18n/translate";
import { AuthCard, AuthHeader, EmailField, ResultIcon } from "./AuthCard";
import { requestReset } from "./authFlows";
import { Address } from "./CodeStep";
import { checkResetRequest, focusField, type FormField } from "./formChecks";

// Asks the service to mail a password-reset link; the new password is set through that link. The page never
// learns whether the address belongs to an account.
export default function ForgotPasswordPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  // The message and the field it is about, which gets the caret once the message shows.
  const [error, setError] = useState<{ text: string; field: FormField | null } | null>(null);
  const [sent, setSent] = useState(false);
  const form = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (error?.field) focusField(form.current, error.field);
  }, [error]);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const problem = checkResetRequest({ email });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    const failure = await requestReset(email);
    setBusy(false);
    if (failure === null) setSent(true);
    else setError({ text: failure, field: null });
  };

  if (sent) {
    return (
      <AuthCard page="forgot">
        <div data-step="sent" className="flex flex-col gap-4 text-center">
          <ResultIcon icon={MailCheck} />
          <h1 className="text-xl font-semibold text-slate-100">{translate("重置邮件已发送")}</h1>
          <p className="text-sm leading-relaxed text-slate-400">
            {translate("若")} <Address email={email} />{" "}
            {translate(
              "是已注册邮箱，重置链接已发到你的邮箱（记得看垃圾箱）。\n            点邮件里的链接设置新密码，然后回来登录。",
            )}
          </p>
          <Button className="w-full py-3" onClick={() => navigate("/login", { replace: true })}>
            {translate("返回登录")}
          </Button>
        </div>
      </AuthCard>
    );
  }

  return (
    <AuthCard page="forgot">
      <AuthHeader icon={LockKeyhole} title={translate("找回密码")} subtitle={translate("输入注册邮箱，发送重置链接")} />
      <form ref={form} noValidate className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <EmailField value={email} onChange={setEmail} invalid={error?.field === "email"} />
        {error && (
          <Note kind="error" className="whitespace-pre-line">
            {error.text}
          </Note>
        )}
        <Button type="submit" disabled={busy} className="mt-1 w-full py-3">
          {busy ? translate("发送中...") : translate("发送重置邮件")}
        </Button>
        <p className="text-center text-sm text-slate-400">
          {translate("想起来了？")}
          {isEnglish() ? " " : ""}
          <TextLink to="/login">{translate("返回登录")}</TextLink>
        </p>
      </form>
    </AuthCard>
  );
}
