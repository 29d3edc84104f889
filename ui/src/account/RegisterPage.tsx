import { CircleCheck, ShieldCheck } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Note } from "../components/Note";
import { isEnglish, translate } from "../i18n/translate";
import { AuthCard, AuthHeader, EmailField, ResultIcon } from "./AuthCard";
import { registerAccount, verifyRegistration } from "./authFlows";
import { Address, CodeStep } from "./CodeStep";

// Registration, then always the e-mail code step, whose success signs the user in. The password is read
// from its field when the form is sent and kept nowhere else.
export default function RegisterPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [inCodeStep, setInCodeStep] = useState(false);
  const [code, setCode] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [codeError, setCodeError] = useState<string | null>(null);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const password = String(new FormData(e.currentTarget).get("password") ?? "");
    setBusy(true);
    setError(null);
    const failure = await registerAccount(email, password);
    setBusy(false);
    if (failure === null) setInCodeStep(true);
    else setError(failure);
  };

  const verify = async () => {
    setVerifying(true);
    setCodeError(null);
    const failure = await verifyRegistration(email, code);
    if (failure === null) {
      navigate("/", { replace: true });
      return;
    }
    setCodeError(failure);
    setVerifying(false);
  };

  if (inCodeStep) {
    return (
      <AuthCard page="register">
        <CodeStep
          email={email}
          code={code}
          onCode={setCode}
          verifying={verifying}
          error={codeError}
          onError={setCodeError}
          onVerify={() => void verify()}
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
      <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <EmailField value={email} onChange={setEmail} />
        <Field
          label={translate("密码（至少 8 位）")}
          type="password"
          name="password"
          required
          minLength={8}
          autoComplete="new-password"
        />
        {error && (
          <Note kind="error" className="whitespace-pre-line">
            {error}
          </Note>
        )}
        <Button type="submit" disabled={busy} className="mt-1 w-full py-3">
          {busy ? translate("提交中...") : translate("注册")}
        </Button>
        <p className="text-center text-sm text-slate-400">
          {translate("已有账号？")}
          {isEnglish() ? " " : ""}
          <Link to="/login" className="text-brand-400 hover:text-brand-300">
            {translate("登录")}
          </Link>
        </p>
      </form>
    </AuthCard>
  );
}
