import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { changePassword } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { canSubmitPassword, initialPasswordState, newPasswordProblemField, submitPassword } from "./password";

// The three fields: state key, field name, label and autocomplete hint.
const FIELDS = [
  ["current", "current-password", "当前密码", "current-password"],
  ["next", "new-password", "新密码（至少 8 位）", "new-password"],
  ["confirm", "confirm-password", "确认新密码", "new-password"],
] as const;

export function PasswordSection() {
  const [s, cell] = useCell(initialPasswordState);
  return (
    <Panel className="p-6" data-section="password">
      <h2 className="orla-label mb-4">{translate("修改密码")}</h2>
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          const form = e.currentTarget;
          // A problem of the new password puts the caret into the field it is about.
          const field = canSubmitPassword(s) ? newPasswordProblemField(s.next, s.confirm) : null;
          void submitPassword(cell, changePassword).then(() => {
            const name = FIELDS.find(([key]) => key === field)?.[1];
            const input = name ? form.elements.namedItem(name) : null;
            if (input instanceof HTMLInputElement) input.focus();
          });
        }}
      >
        {FIELDS.map(([key, name, label, autoComplete]) => (
          <Field
            key={key}
            label={translate(label)}
            type="password"
            name={name}
            autoComplete={autoComplete}
            value={s[key]}
            onChange={(e) => cell.set({ [key]: e.target.value })}
          />
        ))}
        {s.error && <Note kind="error">{s.error}</Note>}
        {s.success && <Note kind="success">{translate("密码已修改成功")}</Note>}
        <Button type="submit" className="w-full py-2.5" disabled={!canSubmitPassword(s)}>
          {s.busy ? translate("提交中...") : translate("修改密码")}
        </Button>
      </form>
    </Panel>
  );
}
