import type { ReactNode } from "react";
import { useSession } from "../state/session";
import { useViewField, type ViewStore } from "../state/viewStore";
import { connectedSeconds, type ClockView } from "./connection";

// The only reader of the once-a-second clock: its tick re-renders what `children` makes of the seconds and
// nothing around it.
export function ConnectedTime({
  clock,
  connected,
  children,
}: {
  clock: ViewStore<ClockView>;
  connected: boolean;
  children: (seconds: number) => ReactNode;
}) {
  const now = useViewField(clock, "now");
  const connectedAt = useSession((s) => s.connectedAt);
  return <>{children(connectedSeconds(connected, connectedAt, now))}</>;
}
