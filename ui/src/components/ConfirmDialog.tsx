import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { translate } from "../i18n/translate";

// A question the page asks before an action that cannot be undone: the question, "取消" and the action.
// Escape and the backdrop cancel.
export function ConfirmDialog(p: {
  // The dialog's name and its action's name, which tests and styles find it by.
  name: string;
  action: string;
  title: string;
  question: string;
  confirmLabel: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog label={p.title} onDismiss={p.onCancel}>
      <div data-dialog={p.name}>
        <h3 className="mb-2 text-base font-semibold text-slate-100">{p.title}</h3>
        <p className="mb-5 text-sm leading-relaxed text-slate-300">{p.question}</p>
        <div className="flex justify-end gap-3">
          <button
            type="button"
            data-action={`cancel-${p.action}`}
            className="rounded-lg px-3 py-1.5 text-sm text-slate-400 hover:text-slate-200"
            onClick={p.onCancel}
          >
            {translate("取消")}
          </button>
          <Button variant="danger" data-action={`confirm-${p.action}`} className="px-4 py-1.5" onClick={p.onConfirm}>
            {p.confirmLabel}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
