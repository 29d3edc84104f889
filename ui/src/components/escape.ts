// Escape closes the topmost open dialog, sheet or popover, and only that one: every open layer registers its
// close action here while it is open, the one opened last first.
import { useEffect, useRef } from "react";
import { subscribeEvent } from "../bridge/ipc";

type Closer = () => void;

const open: Closer[] = [];

// Registers a close action; answers the function that removes it again.
export function pushEscape(close: Closer): () => void {
  open.push(close);
  followFocus();
  return () => {
    const at = open.lastIndexOf(close);
    if (at >= 0) open.splice(at, 1);
    followFocus();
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

// Keys pressed while the keyboard is inside a frame of another site (a site page's sheet) go to that frame and
// never reach this document. While a layer is open and the keyboard is in such a frame, the shell takes Escape
// before the frame sees it and hands it over as the event "escape-pressed"; otherwise the frame keeps its own.
export const FRAME_ESCAPE_EVENT = "escape-pressed";

let stopFrameEscape: (() => void) | null = null;

// Whether this document's window has lost the focus. While a frame has the keyboard, this document keeps its own
// focused element and document.hasFocus() stays true: only the window's blur and focus tell.
let blurred = false;

// The keyboard is inside a frame when this document shows one and its window has lost the focus.
function keyboardInFrame(): boolean {
  return blurred && typeof document !== "undefined" && document.querySelector("iframe") !== null;
}

// Follows this document's window losing (to a frame, say) and regaining the focus.
export function windowFocusChanged(focused: boolean): void {
  blurred = !focused;
  followFocus();
}

// Asks the shell for Escape, or gives it back, after each change of the open layers or of the focus.
function followFocus(): void {
  const wanted = open.length > 0 && keyboardInFrame();
  if (wanted && !stopFrameEscape) {
    stopFrameEscape = subscribeEvent(FRAME_ESCAPE_EVENT, () => {
      // Pressed before the focus came back to this document (a repeat, say): this document has its own keys.
      if (keyboardInFrame()) handleEscapeKey({ key: "Escape", defaultPrevented: false, isComposing: false });
    });
  } else if (!wanted && stopFrameEscape) {
    stopFrameEscape();
    stopFrameEscape = null;
  }
}

let listening = false;

function listen(): void {
  if (listening || typeof document === "undefined") return;
  listening = true;
  document.addEventListener("keydown", (e) => {
    if (handleEscapeKey(e)) e.preventDefault();
  });
  // The focus entering a frame blurs this window; leaving it focuses the window again.
  blurred = !document.hasFocus();
  window.addEventListener("blur", () => windowFocusChanged(false));
  window.addEventListener("focus", () => windowFocusChanged(true));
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
