import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { useEscape } from "./escape";
import { PanelScrews } from "./Panel";

interface DialogProps {
  // Escape and a click on the dark backdrop (not on the dialog) call it; without it both do nothing.
  onDismiss?: () => void;
  // The dialog's width limit, as a utility class.
  width?: string;
  screws?: boolean;
  label: string;
  children: ReactNode;
}

// Moves the keyboard into a layer when it opens (unless a control inside took the focus itself) and back to
// where it was when the layer closes.
export function useLayerFocus(layer: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (layer.current && !layer.current.contains(document.activeElement)) layer.current.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [layer]);
}

// A modal over a dark backdrop: a raised panel whose content scrolls inside it when it is taller than the
// window allows.
export function Dialog({ onDismiss, width = "max-w-md", screws = false, label, children }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  useEscape(onDismiss);
  useLayerFocus(panel);
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss?.();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={`orla-panel app-scroll max-h-[85vh] w-full overflow-y-auto p-6 focus:outline-none ${width}`}
      >
        {screws && <PanelScrews />}
        {children}
      </div>
    </div>
  );
}
