import { useEffect, useState, type ReactNode } from "react";
import { useSession } from "../state/session";
import { useViewField, type ViewStore } from "../state/viewStore";
import { connectedSeconds, type ClockView } from "./connection";

// With `on`, the value as it was one frame ago: it follows `value` on the frame after the one that showed
// the change. Without, the value itself.
function useNextFrame<T>(value: T, on: boolean): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    if (!on || Object.is(shown, value)) return;
    // The first callback runs before this frame is drawn; the second one in the next frame.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setShown(value));
    });
    return () => cancelAnimationFrame(frame);
  }, [on, shown, value]);
  return on ? shown : value;
}

// The only reader of the once-a-second clock: its tick re-renders what `children` makes of the seconds and
// nothing around it. A second reader on the page passes `laterFrame`: it shows the tick one frame after the
// first, because the window repaints all of the page between two changes drawn in the same frame, but only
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
  return <>{children(useNextFrame(seconds, laterFrame))}</>;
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
