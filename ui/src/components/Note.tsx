import type { HTMLAttributes } from "react";

// The message notes: an error, a warning, a success or an information next to the control it concerns.
const LOOKS = {
  error: "border-red-900/50 bg-red-950/40 text-sm text-red-400",
  warning: "border-amber-900/50 bg-amber-950/40 text-amber-300",
  success: "border-emerald-900/40 bg-emerald-950/30 text-sm text-emerald-300",
  info: "border-sky-700/40 bg-sky-950/40 text-sky-100/90",
} as const;

interface NoteProps extends HTMLAttributes<HTMLDivElement> {
  kind: keyof typeof LOOKS;
}

export function Note({ kind, className = "", ...rest }: NoteProps) {
  return (
    <div
      role={kind === "error" ? "alert" : undefined}
      className={`rounded-lg border p-2.5 ${LOOKS[kind]} ${className}`}
      {...rest}
    />
  );
}
