import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { Field } from "../components/Field";
import { Panel } from "../components/Panel";
import { Well } from "../components/Well";
import { translate } from "../i18n/translate";

// The frame of the signed-out pages: one raised card, at most 400 px wide, centred over the ambient light.
export function AuthCard({ page, children }: { page: string; children: ReactNode }) {
  return (
    <main data-page={page} className="relative flex min-h-full flex-1 items-center justify-center px-6 py-10">
      <div className="orla-ambient" />
      <Panel className="relative z-10 w-full max-w-[400px] p-9">{children}</Panel>
    </main>
  );
}

// A form's header: the icon in a round well, the title and a grey subtitle.
export function AuthHeader({ icon: Icon, title, subtitle }: { icon: LucideIcon; title: ReactNode; subtitle: string }) {
  return (
    <header className="mb-7 flex flex-col items-center text-center">
      <Well className="mb-4 flex h-16 w-16 items-center justify-center rounded-2xl">
        <Icon size={28} className="text-sky-400" aria-hidden="true" />
      </Well>
      <h1 className="text-2xl font-semibold tracking-wide text-slate-100">{title}</h1>
      <p className="mt-1.5 text-sm text-slate-400">{subtitle}</p>
    </header>
  );
}

// The icon of a result view (registered, reset mail sent): emerald, in a round well.
export function ResultIcon({ icon: Icon }: { icon: LucideIcon }) {
  return (
    <Well className="mx-auto flex h-16 w-16 items-center justify-center rounded-2xl">
      <Icon size={28} className="text-emerald-400" aria-hidden="true" />
    </Well>
  );
}

// The e-mail field every signed-out form starts with.
// An e-mail input whose form leaves the checking to the page (see formChecks), in the page's own words.
export function EmailField({
  value,
  onChange,
  invalid = false,
}: {
  value: string;
  onChange: (email: string) => void;
  invalid?: boolean;
}) {
  return (
    <Field
      label={translate("邮箱")}
      type="email"
      name="email"
      autoComplete="email"
      aria-invalid={invalid ? true : undefined}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
