import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Note } from "../components/Note";
import { Panel } from "../components/Panel";
import { changePassword } from "../bridge/wrappers";
import { translate } from "../i18n/translate";
import { useCell } from "../state/cell";
import { canSubmitPassword, initialPasswordState, submitPassword } from "./password";

export function PasswordSection() {
  const [s, cell] = useCell(initialPasswordState);
  return (
    <Panel className="p-6" data-section="password">
      <h2 className="orla-label mb-4">{translate("修改密码")}</h2>
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submitPassword(cell, changePassword);
        }}
      >
        <Field
          label={translate("当前密码")}
          type="password"
          name="current-password"
          autoComplete="current-password"
          value={s.current}
          onChange={(e) => cell.set({ current: e.target.value })}
        />
        <Field
          label={translate("新密码（至少 8 位）")}
          type="password"
          name="new-password"
          autoComplete="new-password"
          value={s.next}
          onChange={(e) => cell.set({ next: e.target.value })}
        />
        <Field
          label={translate("确认新密码")}
          type="password"
          name="confirm-password"
          autoComplete="new-password"
          value={s.confirm}
          onChange={(e) => cell.set({ confirm: e.target.value })}
        />
        {s.error && <Note kind="error">{s.error}</Note>}
        {s.success && <Note kind="success">{translate("密码已修改成功")}</Note>}
        <Button type="submit" className="w-full py-2.5" disabled={!canSubmitPassword(s)}>
          {s.busy ? translate("提交中...") : translate("修改密码")}
        </Button>
      </form>
    </Panel>
  );
}
