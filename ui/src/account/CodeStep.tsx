import type { ReactNode } from "react";
import { Button } from "../components/Button";
import { translate } from "../i18n/translate";
import { codeDigits, isCompleteCode } from "./authFlows";
import { ResendVerificationButton } from "./ResendVerificationButton";

interface CodeStepProps {
  email: string;
  code: string;
  onCode: (code: string) => void;
  verifying: boolean;
  error: string | null;
  onError: (text: string | null) => void;
  onVerify: () => void;
  verifyLabel: string;
  // The small button under the form ("← 换个账号登录", "稍后再验证，先去登录").
  secondary: { label: string; onClick: () => void };
  children: ReactNode;
}

// The e-mail code step of both signed-out flows: the explanation, a six-digit code field, the verify button,
// the resend button and a way out.
export function CodeStep(p: CodeStepProps) {
  const ready = isCompleteCode(p.code) && !p.verifying;
  return (
    <form
      data-step="code"
      className="flex flex-col gap-4 text-center"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) p.onVerify();
      }}
    >
      {p.children}
      <input
        name="code"
        autoFocus
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        placeholder={translate("6 位验证码")}
        value={p.code}
        onChange={(e) => p.onCode(codeDigits(e.target.value))}
        className="orla-input rounded-xl px-4 py-3 text-center font-mono text-2xl tracking-[0.5em]"
      />
      {p.error && <p className="text-sm text-rose-400">{p.error}</p>}
      <Button type="submit" disabled={!ready} className="w-full py-3">
        {p.verifying ? translate("验证中…") : p.verifyLabel}
      </Button>
      <ResendVerificationButton email={p.email} onError={p.onError} />
      <button type="button" onClick={p.secondary.onClick} className="text-xs text-slate-500 hover:text-slate-300">
        {p.secondary.label}
      </button>
    </form>
  );
}

// The e-mail address inside an explanation, in a lighter colour.
export function Address({ email }: { email: string }) {
  return <span className="font-medium text-slate-200">{email}</span>;
}
