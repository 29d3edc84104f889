import { useId, type InputHTMLAttributes } from "react";
import { Well } from "./Well";

interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
}

// A labelled field: a small capital label above a well that holds a borderless input.
export function Field({ label, className = "", ...input }: FieldProps) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="orla-label mb-1.5 block">
        {label}
      </label>
      <Well className="px-4 py-2.5">
        <input
          id={id}
          className={`w-full border-none bg-transparent text-sm text-slate-100 outline-none placeholder:text-[var(--orla-faint)] ${className}`}
          {...input}
        />
      </Well>
    </div>
  );
}
