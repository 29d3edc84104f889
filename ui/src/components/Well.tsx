import type { HTMLAttributes } from "react";

// A recessed box for inputs and read-outs.
export function Well({ className = "", ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={`orla-well ${className}`} {...rest} />;
}
