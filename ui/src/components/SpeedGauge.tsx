import { gaugeDashOffset } from "../home/accountStatus";

// The live-speed dial: a 270-degree arc from the lower left over the top to the lower right, green for the
// share of `value` in `max`, with the rounded value and "MB/s" in its centre.
export function SpeedGauge({ value, max = 100, size = 134 }: { value: number; max?: number; size?: number }) {
  const ring = {
    cx: 60,
    cy: 60,
    r: 50,
    fill: "none",
    strokeWidth: 9,
    strokeLinecap: "round",
    strokeDasharray: "235.6 314.2",
    transform: "rotate(135 60 60)",
  } as const;
  return (
    <div
      data-gauge
      className="relative shrink-0 rounded-full"
      style={{
        width: size,
        height: size,
        background: "radial-gradient(circle at 50% 34%, #21252e, #0b0d11)",
        boxShadow:
          "inset 0 2px 4px rgba(255,255,255,.06), inset 0 -8px 18px rgba(0,0,0,.7), 0 12px 28px -12px rgba(0,0,0,.7)",
      }}
    >
      <svg viewBox="0 0 120 120" className="absolute inset-0 h-full w-full" aria-hidden="true">
        <defs>
          <linearGradient id="orlaGaugeGrad" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stopColor="#10b981" />
            <stop offset="1" stopColor="#5ff0c0" />
          </linearGradient>
        </defs>
        <circle {...ring} stroke="rgba(120,140,160,.09)" />
        <circle
          {...ring}
          data-gauge-arc
          stroke="url(#orlaGaugeGrad)"
          strokeDashoffset={gaugeDashOffset(value, max)}
          style={{
            filter: "drop-shadow(0 0 4px rgba(52,211,153,.5))",
            transition: "stroke-dashoffset .5s cubic-bezier(.4,1,.4,1)",
          }}
        />
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">
        <span data-gauge-value className="font-mono text-[23px] leading-none font-light text-slate-100">
          {Math.round(value)}
        </span>
        <span className="mt-1 text-[9px] text-slate-400">MB/s</span>
      </div>
    </div>
  );
}
