import { CircleCheck, ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Note } from "../components/Note";
import { TextLink } from "../components/TextLink";
import { isEnglish, translate } from "../i18n/translate";
import { AuthCard, AuthHeader, EmailField, ResultIcon } from "./AuthCard";
import { registerAccount, verifyRegistration } from "./authFlows";
import { Address, CodeStep, useCodeStep } from "./CodeStep";
import { checkRegistration, focusField, type FormField } from "./formChecks";

// Registration, then always the e-mail code step, whose success signs the user in. The password is read
// from its field when the form is sent and kept nowhere else.
export default function RegisterPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  // The message and the field it is about, which gets the caret once the message shows.
  const [error, setError] = useState<{ text: string; field: FormField | null } | null>(null);
  const form = useRef<HTMLFormElement>(null);
  const step = useCodeStep();

  useEffect(() => {
    if (error?.field) focusField(form.current, error.field);
  }, [error]);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const password = String(new FormData(e.currentTarget).get("password") ?? "");
    const problem = checkRegistration({ email, password });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    const failure = await registerAccount(email, password);
    setBusy(false);
    if (failure === null) step.enter();
    else setError({ text: failure, field: null });
  };

  if (step.active) {
    return (
      <AuthCard page="register">
        <CodeStep
          email={email}
          step={step}
          onVerify={() =>
            void step.verify(
              (code) => verifyRegistration(email, code),
              () => navigate("/", { replace: true }),
            )
          }
          verifyLabel={translate("验证并开始使用")}
          secondary={{ label: translate("稍后再验证，先去登录"), onClick: () => navigate("/login", { replace: true }) }}
        >
          <ResultIcon icon={CircleCheck} />
          <h1 className="text-xl font-semibold text-slate-100">{translate("注册成功")}</h1>
          <p className="text-sm leading-relaxed text-slate-400">
            {translate("验证码已发到")} <Address email={email} />
            {translate("，\n            填到下面就能直接开始用（记得看垃圾箱）。")}
          </p>
        </CodeStep>
      </AuthCard>
    );
  }

  // The English title already names the whole product; only the Chinese one is completed by "Net".
  const title = isEnglish() ? (
    translate("注册 Orla")
  ) : (
    <>
      {translate("注册 Orla")}
      <span className="text-brand-400">Net</span>
    </>
  );
  return (
    <AuthCard page="register">
      <AuthHeader icon={ShieldCheck} title={title} subtitle={translate("创建账号 · 开始全球高速连接")} />
      <form ref={form} noValidate className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <EmailField value={email} onChange={setEmail} invalid={error?.field === "email"} />
        <Field
          label={translate("密码（至少 8 位）")}
          type="password"
          name="password"
          autoComplete="new-password"
          aria-invalid={error?.field === "password" ? true : undefined}
        />
        {error && (
          <Note kind="error" className="whitespace-pre-line">
            {error.text}
          </Note>
        )}
        <Button type="submit" disabled={busy} className="mt-1 w-full py-3">
          {busy ? translate("提交中...") : translate("注册")}
        </Button>
        <p className="text-center text-sm text-slate-400">
          {translate("已有账号？")}
          {isEnglish() ? " " : ""}
          <TextLink to="/login">{translate("登录")}</TextLink>
        </p>
      </form>
    </AuthCard>
  );
}
