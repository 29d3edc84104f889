import type { HTMLAttributes, ReactNode } from "react";

const SCREW_CORNERS = [
  "left-[11px] top-[11px]",
  "right-[11px] top-[11px]",
  "bottom-[11px] left-[11px]",
  "bottom-[11px] right-[11px]",
];

// Four screw heads in the corners of the enclosing (positioned) panel, whatever its size.
export function PanelScrews() {
  return (
    <>
      {SCREW_CORNERS.map((corner) => (
        <span key={corner} aria-hidden="true" className={`orla-screw ${corner}`} />
      ))}
    </>
  );
}

interface PanelProps extends HTMLAttributes<HTMLElement> {
  children: ReactNode;
  // Panels that hold a section of content carry screws; one-line notices and plain dialogs do not.
  screws?: boolean;
}

// A raised metal panel.
export function Panel({ children, screws = true, className = "", ...rest }: PanelProps) {
  return (
    <section className={`orla-panel ${className}`} {...rest}>
      {screws && <PanelScrews />}
      {children}
    </section>
  );
}
