import { useEffect, useState, type ReactNode } from "react";
import { useSession } from "../state/session";
import { useViewField, type ViewStore } from "../state/viewStore";
import { connectedSeconds, type ClockView } from "./connection";

// With `late`, the seconds come one frame late when they move on by one (an ordinary tick): they are shown on
// the frame after the one that showed the change. Any other change (a connect, a disconnect, the catch-up after
// a hidden spell) shows at once.
function useLateTick(seconds: number, late: boolean): number {
  const [shown, setShown] = useState(seconds);
  const tick = late && seconds === shown + 1;
  useEffect(() => {
    if (seconds === shown) return;
    if (!tick) {
      setShown(seconds);
      return;
    }
    // The first callback runs before this frame is drawn; the second one in the next frame.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setShown(seconds));
    });
    return () => cancelAnimationFrame(frame);
  }, [seconds, shown, tick]);
  return tick ? shown : seconds;
}

// The only reader of the once-a-second clock: its tick re-renders what `children` makes of the seconds and
// nothing around it. A second reader on the page passes `laterFrame`: it shows each tick one frame after
// the first, because the window repaints all of the page between two changes drawn in the same frame, but only
// the changed box for a single one.
export function ConnectedTime({
  clock,
  connected,
  laterFrame = false,
  children,
}: {
  clock: ViewStore<ClockView>;
  connected: boolean;
  laterFrame?: boolean;
  children: (seconds: number) => ReactNode;
}) {
  const now = useViewField(clock, "now");
  const connectedAt = useSession((s) => s.connectedAt);
  const seconds = connectedSeconds(connected, connectedAt, now);
  return <>{children(useLateTick(seconds, laterFrame))}</>;
}

// The ticking digits in a box of their own, as wide as the text: a tick lays out and repaints these digits
// only, never the panel or the page around them (whose shadows and filters would all be painted again).
export function TickingDigits({ text }: { text: string }) {
  return (
    <span data-ticking className="orla-ticking font-mono" style={{ width: `${text.length}ch` }}>
      {text}
    </span>
  );
}
