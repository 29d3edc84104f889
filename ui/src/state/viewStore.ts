// The state of a plain logic module that a component renders: the module changes it with `set`, the
// component reads it through `useViewStore` and re-renders on every change. While the page is hidden the
// state still changes at once, but its readers hear of it only when the page is shown again, once for all
// the changes meanwhile: a hidden window renders nothing.
import { useEffect, useState, useSyncExternalStore } from "react";
import { documentVisibility, type PageVisibility } from "./visibility";

export class ViewStore<T extends object> {
  private state: T;
  private readonly listeners = new Set<() => void>();
  // Set while a change waits for the page to be shown: ends that wait.
  private stopWaiting: (() => void) | null = null;

  constructor(
    initial: T,
    private readonly visibility: PageVisibility = documentVisibility,
  ) {
    this.state = initial;
  }

  get(): T {
    return this.state;
  }

  // Lays the patch over the state; listeners hear of it only when a field really changed.
  set(patch: Partial<T>): void {
    const next = { ...this.state, ...patch };
    const keys = Object.keys(patch) as Array<keyof T>;
    if (keys.every((k) => Object.is(next[k], this.state[k]))) return;
    this.state = next;
    if (this.visibility.visible()) this.notify();
    else this.notifyWhenShown();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private notifyWhenShown(): void {
    if (this.stopWaiting) return;
    this.stopWaiting = this.visibility.subscribe(() => {
      if (!this.visibility.visible() || !this.stopWaiting) return;
      this.stopWaiting();
      this.stopWaiting = null;
      this.notify();
    });
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export function useViewStore<T extends object>(store: ViewStore<T>): T {
  return useSyncExternalStore(store.subscribe, () => store.get());
}

// A logic module that lives as long as the component: made once, started when the component mounts and
// stopped when it unmounts (its timers and subscriptions end with it).
export function useMountedModule<T extends { start(): void; stop(): void }>(create: () => T): T {
  const [module] = useState(create);
  useEffect(() => {
    module.start();
    return () => module.stop();
  }, [module]);
  return module;
}

// One field of the state: the component re-renders only when that field changes.
export function useViewField<T extends object, K extends keyof T>(store: ViewStore<T>, key: K): T[K] {
  return useSyncExternalStore(store.subscribe, () => store.get()[key]);
}
