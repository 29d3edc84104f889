import { LockKeyhole } from "lucide-react";
import { Link } from "react-router";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { translate } from "../i18n/translate";
import { AuthCard, AuthHeader } from "./AuthCard";

// The password-reset card. The form's behaviour (the request and the sent view) comes with the sign-in flow.
export default function ForgotPasswordPage() {
  return (
    <AuthCard page="forgot">
      <AuthHeader icon={LockKeyhole} title={translate("找回密码")} subtitle={translate("输入注册邮箱，发送重置链接")} />
      <form className="flex flex-col gap-4" onSubmit={(e) => e.preventDefault()}>
        <Field label={translate("邮箱")} type="email" name="email" required autoComplete="email" />
        <Button type="submit" className="mt-1 w-full py-3">
          {translate("发送重置邮件")}
        </Button>
        <p className="text-center text-sm text-slate-400">
          {translate("想起来了？")}
          <Link to="/login" className="text-brand-400 hover:text-brand-300">
            {translate("返回登录")}
          </Link>
        </p>
      </form>
    </AuthCard>
  );
}
