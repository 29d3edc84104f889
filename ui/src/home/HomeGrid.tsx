import type { ReactNode } from "react";

// The home page's main grid: two equal columns on a window 768 px wide or wider, one below (the window may
// be as narrow as 720 px, so both occur).
export function HomeGrid({ children }: { children: ReactNode }) {
  return (
    <div data-grid="home" className="grid grid-cols-1 gap-5 md:grid-cols-2">
      {children}
    </div>
  );
}
