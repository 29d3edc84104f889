import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ConfirmDialog } from "./ConfirmDialog";

interface Question {
  text: string;
  answer: (yes: boolean) => void;
}

// Asks a yes-or-no question in the page's own dialog: `ask` answers true for the action, false for "取消",
// Escape or the backdrop. A question still open when the component goes away is answered no.
export function useQuestion(look: { name: string; action: string; title: string; confirmLabel: string }): {
  ask: (text: string) => Promise<boolean>;
  dialog: ReactNode;
} {
  const [open, setOpen] = useState<Question | null>(null);
  const pending = useRef<Question | null>(null);
  const ask = useCallback(
    (text: string) =>
      new Promise<boolean>((resolve) => {
        pending.current?.answer(false);
        const q: Question = {
          text,
          answer: (yes) => {
            if (pending.current !== q) return;
            pending.current = null;
            setOpen(null);
            resolve(yes);
          },
        };
        pending.current = q;
        setOpen(q);
      }),
    [],
  );
  useEffect(() => () => pending.current?.answer(false), []);
  const dialog = open && (
    <ConfirmDialog
      {...look}
      question={open.text}
      onCancel={() => open.answer(false)}
      onConfirm={() => open.answer(true)}
    />
  );
  return { ask, dialog };
}
