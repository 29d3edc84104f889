import { ShieldCheck } from "lucide-react";
import { Link } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { translate } from "../i18n/translate";
import { useSession } from "../state/session";
import { AuthCard, AuthHeader } from "./AuthCard";

// The sign-in card. The form's behaviour (sign-in, the e-mail code step) comes with the sign-in flow.
export default function LoginPage() {
  const savedEmail = useSession((s) => s.savedEmail);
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
      <form className="flex flex-col gap-4" onSubmit={(e) => e.preventDefault()}>
        <Field label={translate("邮箱")} type="email" name="email" required autoComplete="email" defaultValue={savedEmail} />
        <Field label={translate("密码")} type="password" name="password" required autoComplete="current-password" />
        <Field
          label={translate("2FA 验证码（如已开启）")}
          name="totp"
          inputMode="numeric"
          pattern="\d{6}"
          maxLength={6}
          autoComplete="one-time-code"
          className="tracking-[0.3em]"
        />
        <label className="flex items-center gap-2 text-sm text-slate-400">
          <input type="checkbox" name="remember" defaultChecked className="h-4 w-4 accent-brand-500" />
          {translate("记住邮箱（下次自动填）")}
        </label>
        <Button type="submit" className="mt-1 w-full py-3">
          {translate("登录")}
        </Button>
        <div className="flex justify-between text-sm">
          <Link to="/register" className="text-slate-400 hover:text-brand-300">
            {translate("没有账号？注册")}
          </Link>
          <Link to="/forgot" className="text-slate-400 hover:text-brand-300">
            {translate("忘记密码？")}
          </Link>
        </div>
      </form>
    </AuthCard>
  );
}
