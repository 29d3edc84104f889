import type { ButtonHTMLAttributes } from "react";

interface PowerButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  connected: boolean;
  // A connect or disconnect runs: the picture dims under the spinning green ring.
  busy: boolean;
}

// The home page's power button: the lit or unlit picture (168 px, with its drop shadow), pressed down to
// 95 %, and while busy drawn at 55 % under the `connect-glow` ring, which lets the pointer through. The engine
// loads the compact copy made for the shown size (1x or 2x) rather than the 512 px master.
export function PowerButton({ connected, busy, className = "", ...rest }: PowerButtonProps) {
  const picture = connected ? "connect-on" : "connect-off";
  return (
    <button
      type="button"
      aria-busy={busy}
      data-power={connected ? "on" : "off"}
      className={`relative h-[168px] w-[168px] rounded-full transition-transform duration-150 active:scale-95 ${className}`}
      {...rest}
    >
      <img
        src={`/${picture}.png`}
        srcSet={`/${picture}-168.webp 1x, /${picture}-336.webp 2x`}
        width={168}
        height={168}
        alt=""
        draggable={false}
        className={`h-full w-full select-none drop-shadow-[0_16px_28px_rgba(0,0,0,0.5)] transition-opacity duration-150 ${busy ? "opacity-55" : ""}`}
      />
      {busy && <span className="connect-glow" />}
    </button>
  );
}
