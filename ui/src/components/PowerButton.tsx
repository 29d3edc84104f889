import type { ButtonHTMLAttributes } from "react";

interface PowerButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  connected: boolean;
  // A connect or disconnect runs: the picture dims under the spinning green ring.
  busy: boolean;
}

// The home page's power button: the lit or unlit picture (168 px, with its drop shadow), pressed down to
// 95 %, and while busy drawn at 55 % under the `connect-glow` ring, which lets the pointer through.
export function PowerButton({ connected, busy, className = "", ...rest }: PowerButtonProps) {
  return (
    <button
      type="button"
      aria-busy={busy}
      data-power={connected ? "on" : "off"}
      className={`relative h-[168px] w-[168px] rounded-full transition-transform duration-150 active:scale-95 ${className}`}
      {...rest}
    >
      <img
        src={connected ? "/connect-on.png" : "/connect-off.png"}
        alt=""
        draggable={false}
        className={`h-full w-full select-none drop-shadow-[0_16px_28px_rgba(0,0,0,0.5)] transition-opacity duration-150 ${busy ? "opacity-55" : ""}`}
      />
      {busy && <span className="connect-glow" />}
    </button>
  );
}
