import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, settle, type FakeHost } from "../test/fakes";
import { FRAME_ESCAPE_EVENT, handleEscapeKey, pushEscape, windowFocusChanged } from "./escape";

const key = (k: string, extra: Partial<{ defaultPrevented: boolean; isComposing: boolean }> = {}) => ({
  key: k,
  defaultPrevented: false,
  isComposing: false,
  ...extra,
});

describe("Escape", () => {
  it("closes only the layer opened last, then the one below it", () => {
    const closed: string[] = [];
    const removeDialog = pushEscape(() => closed.push("dialog"));
    const removeSheet = pushEscape(() => {
      closed.push("sheet");
      removeSheet();
    });
    expect(handleEscapeKey(key("Escape"))).toBe(true);
    expect(closed).toEqual(["sheet"]);
    expect(handleEscapeKey(key("Escape"))).toBe(true);
    expect(closed).toEqual(["sheet", "dialog"]);
    removeDialog();
    expect(handleEscapeKey(key("Escape"))).toBe(false);
  });

  it("closes the layer below once the top one is gone by other means", () => {
    const below = vi.fn();
    const top = vi.fn();
    const removeBelow = pushEscape(below);
    pushEscape(top)();
    handleEscapeKey(key("Escape"));
    expect(top).not.toHaveBeenCalled();
    expect(below).toHaveBeenCalledOnce();
    removeBelow();
  });

  it.each([
    ["another key", key("Enter")],
    ["a key already handled", key("Escape", { defaultPrevented: true })],
    ["an Escape that ends a text composition", key("Escape", { isComposing: true })],
  ])("leaves the layers open on %s", (_, event) => {
    const close = vi.fn();
    const remove = pushEscape(close);
    expect(handleEscapeKey(event)).toBe(false);
    expect(close).not.toHaveBeenCalled();
    remove();
  });

  it("does nothing when no layer is open", () => {
    expect(handleEscapeKey(key("Escape"))).toBe(false);
  });
});

describe("Escape while the keyboard is inside a frame of another site", () => {
  let host: FakeHost;
  // This document: whether it shows a frame.
  const page = { frame: true };

  beforeEach(() => {
    ({ host } = installPageGlobals());
    host.answers.set("plugin:event|listen", () => 7);
    host.answers.set("plugin:event|unlisten", () => null);
    page.frame = true;
    windowFocusChanged(true);
    (globalThis as Record<string, unknown>).document = {
      querySelector: (css: string) => (css === "iframe" && page.frame ? {} : null),
    };
  });

  afterEach(() => {
    delete (globalThis as Record<string, unknown>).document;
    removePageGlobals();
  });

  const focusFrame = (inFrame: boolean) => windowFocusChanged(!inFrame);

  it("asks the shell for the key only while a layer is open and the keyboard is in a frame", async () => {
    focusFrame(true);
    await settle();
    expect(host.callsOf("plugin:event|listen")).toEqual([]);

    const close = vi.fn();
    const remove = pushEscape(close);
    await settle();
    expect(host.callsOf("plugin:event|listen")).toMatchObject([{ event: FRAME_ESCAPE_EVENT }]);
    host.emit(null);
    expect(close).toHaveBeenCalledOnce();

    // Back in this document: its own key handler has the key again, and a late event closes nothing.
    focusFrame(false);
    await settle();
    expect(host.callsOf("plugin:event|unlisten")).toEqual([{ event: FRAME_ESCAPE_EVENT, eventId: 7 }]);
    focusFrame(true);
    await settle();
    expect(host.callsOf("plugin:event|listen")).toHaveLength(2);
    remove();
    await settle();
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(2);
    expect(close).toHaveBeenCalledOnce();
  });

  it("closes only the topmost layer, and nothing once the focus has left the frame", async () => {
    const below = vi.fn();
    const top = vi.fn();
    const removeBelow = pushEscape(below);
    const removeTop = pushEscape(top);
    focusFrame(true);
    await settle();
    expect(host.callsOf("plugin:event|listen")).toHaveLength(1);
    host.emit(null);
    expect(top).toHaveBeenCalledOnce();
    expect(below).not.toHaveBeenCalled();
    focusFrame(false);
    host.emit(null);
    expect(top).toHaveBeenCalledOnce();
    removeTop();
    removeBelow();
  });

  it("leaves the key to this document when it shows no frame, even without the focus", async () => {
    page.frame = false;
    const remove = pushEscape(vi.fn());
    focusFrame(true);
    await settle();
    expect(host.callsOf("plugin:event|listen")).toEqual([]);
    remove();
  });
});
