import { ShieldCheck } from "lucide-react";
import { Link } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { isEnglish, translate } from "../i18n/translate";
import { AuthCard, AuthHeader } from "./AuthCard";

// The registration card. The form's behaviour (registration, the e-mail code step) comes with the sign-in flow.
export default function RegisterPage() {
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
      <form className="flex flex-col gap-4" onSubmit={(e) => e.preventDefault()}>
        <Field label={translate("邮箱")} type="email" name="email" required autoComplete="email" />
        <Field label={translate("密码（至少 8 位）")} type="password" name="password" required minLength={8} autoComplete="new-password" />
        <Button type="submit" className="mt-1 w-full py-3">
          {translate("注册")}
        </Button>
        <p className="text-center text-sm text-slate-400">
          {translate("已有账号？")}
          <Link to="/login" className="text-brand-400 hover:text-brand-300">
            {translate("登录")}
          </Link>
        </p>
      </form>
    </AuthCard>
  );
}
