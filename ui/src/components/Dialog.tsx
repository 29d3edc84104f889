import type { ReactNode } from "react";
import { PanelScrews } from "./Panel";

interface DialogProps {
  // A click on the dark backdrop (not on the dialog) calls it; without it the backdrop does nothing.
  onDismiss?: () => void;
  // The dialog's width limit, as a utility class.
  width?: string;
  screws?: boolean;
  label: string;
  children: ReactNode;
}

// A modal over a dark backdrop: a raised panel whose content scrolls inside it when it is taller than the
// window allows.
export function Dialog({ onDismiss, width = "max-w-md", screws = false, label, children }: DialogProps) {
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss?.();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`orla-panel app-scroll max-h-[85vh] w-full overflow-y-auto p-6 ${width}`}
      >
        {screws && <PanelScrews />}
        {children}
      </div>
    </div>
  );
}
