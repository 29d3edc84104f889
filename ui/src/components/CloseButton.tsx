import { X } from "lucide-react";
import type { ButtonHTMLAttributes } from "react";
import { translate } from "../i18n/translate";

// The close control of every dialog, sheet and popover.
export function CloseButton({ className = "", ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      data-action="close"
      className={`shrink-0 rounded-lg px-2 py-1 text-sm text-slate-400 transition-colors hover:bg-white/5 hover:text-slate-100 ${className}`}
      {...rest}
    >
      {translate("关闭 ✕")}
    </button>
  );
}

// The small mark that hides a note (a notice, a tip, an error box) next to its text.
export function CloseMark({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={translate("关闭")}
      onClick={onClick}
      className="shrink-0 rounded text-slate-500 hover:text-slate-300"
    >
      <X size={14} aria-hidden="true" />
    </button>
  );
}
