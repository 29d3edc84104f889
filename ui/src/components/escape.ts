// Escape closes the topmost open dialog, sheet or popover, and only that one: every open layer registers its
// close action here while it is open, the one opened last first.
import { useEffect, useRef } from "react";

type Closer = () => void;

const open: Closer[] = [];

// Registers a close action; answers the function that removes it again.
export function pushEscape(close: Closer): () => void {
  open.push(close);
  return () => {
    const at = open.lastIndexOf(close);
    if (at >= 0) open.splice(at, 1);
  };
}

// Runs the close action of the layer opened last for an Escape key press; true when one was closed.
export function handleEscapeKey(e: Pick<KeyboardEvent, "key" | "defaultPrevented" | "isComposing">): boolean {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return false;
  const close = open[open.length - 1];
  if (!close) return false;
  close();
  return true;
}

let listening = false;

function listen(): void {
  if (listening || typeof document === "undefined") return;
  listening = true;
  document.addEventListener("keydown", (e) => {
    if (handleEscapeKey(e)) e.preventDefault();
  });
}

// While `active`, Escape runs `onEscape` unless a layer opened later is still open. The latest `onEscape`
// is the one called, without registering again on every render.
export function useEscape(onEscape: (() => void) | undefined, active = true): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  const enabled = active && onEscape !== undefined;
  useEffect(() => {
    if (!enabled) return;
    listen();
    return pushEscape(() => latest.current?.());
  }, [enabled]);
}
