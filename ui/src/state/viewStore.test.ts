import { describe, expect, it, vi } from "vitest";
import { ViewStore } from "./viewStore";

// A window the test hides and shows; `report` tells the listeners without a change, as the window may.
function fakeWindow() {
  const listeners = new Set<() => void>();
  let shown = true;
  return {
    listeners,
    visibility: {
      visible: () => shown,
      subscribe: (listener: () => void) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    },
    show(visible: boolean) {
      shown = visible;
      for (const listener of [...listeners]) listener();
    },
  };
}

function storeOn(win: ReturnType<typeof fakeWindow>) {
  const store = new ViewStore({ rate: 0, peak: 0, label: "a" }, win.visibility);
  const heard: Array<{ rate: number; peak: number; label: string }> = [];
  store.subscribe(() => heard.push(store.get()));
  return { store, heard };
}

describe("a view store", () => {
  it("tells its readers of each real change while the page is shown, and of none that changes nothing", () => {
    const win = fakeWindow();
    const { store, heard } = storeOn(win);
    store.set({ rate: 2 });
    store.set({ rate: 2, label: "a" });
    store.set({ peak: 5, label: "b" });
    expect(heard).toEqual([
      { rate: 2, peak: 0, label: "a" },
      { rate: 2, peak: 5, label: "b" },
    ]);
    expect(win.listeners.size).toBe(0);
  });

  it("changes at once while hidden but tells its readers only when shown, once for every change meanwhile", () => {
    const win = fakeWindow();
    const { store, heard } = storeOn(win);
    win.show(false);
    for (const rate of [3, 12, 4]) store.set({ rate, peak: Math.max(store.get().peak, rate) });
    expect(store.get()).toEqual({ rate: 4, peak: 12, label: "a" });
    expect(heard).toEqual([]);

    win.show(false); // a second report of the hide flushes nothing
    expect(heard).toEqual([]);
    win.show(true);
    win.show(true); // nor does a second report of the show
    expect(heard).toEqual([{ rate: 4, peak: 12, label: "a" }]);
    expect(win.listeners.size).toBe(0);

    store.set({ rate: 1 });
    expect(heard.at(-1)).toEqual({ rate: 1, peak: 12, label: "a" });
    expect(heard).toHaveLength(2);
  });

  it("waits anew after each show, and a reader that left while hidden hears nothing", () => {
    const win = fakeWindow();
    const { store, heard } = storeOn(win);
    const gone = vi.fn();
    const leave = store.subscribe(gone);
    for (const label of ["b", "c"]) {
      win.show(false);
      store.set({ label });
      if (label === "b") leave();
      win.show(true);
    }
    expect(heard.map((s) => s.label)).toEqual(["b", "c"]);
    expect(gone).not.toHaveBeenCalled();
  });
});
