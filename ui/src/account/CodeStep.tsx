import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../components/Button";
import { Note } from "../components/Note";
import { translate } from "../i18n/translate";
import { codeDigits, isCompleteCode } from "./authFlows";
import { ResendVerificationButton } from "./ResendVerificationButton";

export interface CodeStepState {
  active: boolean;
  code: string;
  verifying: boolean;
  error: string | null;
  setCode: (code: string) => void;
  setError: (text: string | null) => void;
  // Shows the step with an empty code and no error.
  enter: () => void;
  // Back to the form, forgetting the code and the error.
  leave: () => void;
  // Checks the code with `check` (null on success, else the error's text); `onVerified` runs on success, while
  // the flag stays set as the page leaves.
  verify: (check: (code: string) => Promise<string | null>, onVerified: () => void) => Promise<void>;
}

// The state of the e-mail code step that both signed-out flows end in.
export function useCodeStep(): CodeStepState {
  const [active, setActive] = useState(false);
  const [code, setCode] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reset = useCallback((show: boolean) => {
    setActive(show);
    setCode("");
    setError(null);
  }, []);
  const verify = useCallback(
    async (check: (code: string) => Promise<string | null>, onVerified: () => void) => {
      setVerifying(true);
      setError(null);
      const failure = await check(code);
      if (failure === null) {
        onVerified();
        return;
      }
      setError(failure);
      setVerifying(false);
    },
    [code],
  );
  return {
    active,
    code,
    verifying,
    error,
    setCode,
    setError,
    enter: () => reset(true),
    leave: () => reset(false),
    verify,
  };
}

interface CodeStepProps {
  email: string;
  step: CodeStepState;
  onVerify: () => void;
  verifyLabel: string;
  // The small button under the form ("← 换个账号登录", "稍后再验证，先去登录").
  secondary: { label: string; onClick: () => void };
  children: ReactNode;
}

// The e-mail code step of both signed-out flows: the explanation, a six-digit code field, the verify button,
// the resend button and a way out. An error puts the caret back into the code field.
export function CodeStep({ email, step, onVerify, verifyLabel, secondary, children }: CodeStepProps) {
  const input = useRef<HTMLInputElement>(null);
  const ready = isCompleteCode(step.code) && !step.verifying;
  useEffect(() => {
    if (step.error) input.current?.focus();
  }, [step.error]);
  return (
    <form
      data-step="code"
      noValidate
      className="flex flex-col gap-4 text-center"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) onVerify();
      }}
    >
      {children}
      <input
        ref={input}
        name="code"
        autoFocus
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        aria-invalid={step.error ? true : undefined}
        placeholder={translate("6 位验证码")}
        value={step.code}
        onChange={(e) => step.setCode(codeDigits(e.target.value))}
        className="orla-input rounded-xl px-4 py-3 text-center font-mono text-2xl tracking-[0.5em]"
      />
      {step.error && (
        <Note kind="error" data-error="code" className="whitespace-pre-line text-left">
          {step.error}
        </Note>
      )}
      <Button type="submit" disabled={!ready} className="w-full py-3">
        {step.verifying ? translate("验证中…") : verifyLabel}
      </Button>
      <ResendVerificationButton email={email} onError={step.setError} />
      <button
        type="button"
        onClick={secondary.onClick}
        className="self-center rounded text-xs text-slate-500 hover:text-slate-300"
      >
        {secondary.label}
      </button>
    </form>
  );
}

// The e-mail address inside an explanation, in a lighter colour.
export function Address({ email }: { email: string }) {
  return <span className="font-medium text-slate-200">{email}</span>;
}
