import { describe, expect, it, vi } from "vitest";
import { handleEscapeKey, pushEscape } from "./escape";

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
