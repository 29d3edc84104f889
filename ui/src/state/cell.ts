// A component's state as a small store that a plain logic module reads and changes. The logic (the settings
// sections, the check-up, the update banner) takes a Cell and its commands, so Vitest drives it with
// `plainCell` while the component renders the same state through `useCell`.
import { useEffect, useMemo, useRef, useState } from "react";

export interface Cell<T> {
  get(): T;
  // Lays the patch over the current state. After the component has gone, nothing changes any more: answers
  // that arrive late are dropped.
  set(patch: Partial<T>): void;
}

export function plainCell<T extends object>(initial: T): Cell<T> {
  let state = initial;
  return {
    get: () => state,
    set: (patch) => {
      state = { ...state, ...patch };
    },
  };
}

export function useCell<T extends object>(initial: () => T): [T, Cell<T>] {
  const [state, setState] = useState(initial);
  const current = useRef(state);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const cell = useMemo<Cell<T>>(
    () => ({
      get: () => current.current,
      set: (patch) => {
        if (!mounted.current) return;
        current.current = { ...current.current, ...patch };
        setState(current.current);
      },
    }),
    [],
  );
  return [state, cell];
}
