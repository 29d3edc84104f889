// A row of bars, the first `lit` of them green: how long the subscription still runs.
export function SignalBars({ lit, total = 6 }: { lit: number; total?: number }) {
  return (
    <div
      data-bars={Math.min(lit, total)}
      className="flex gap-1.5 rounded-xl p-1.5"
      style={{
        background: "linear-gradient(to bottom, #0c0e12, #15181e)",
        boxShadow: "inset 0 2px 5px rgba(0,0,0,.7), 0 1px 0 rgba(255,255,255,.04)",
      }}
    >
      {Array.from({ length: total }, (_, i) => (
        <span key={i} className={i < lit ? "bat-cell lit" : "bat-cell"} />
      ))}
    </div>
  );
}
