// Asks which departments a multi-department note is being completed or reopened for.
// A native modal dialog, one at a time: a second request focuses the open one and
// answers null.
import { resolveTagColor } from '../notes';
import { html } from '../markup';

export interface DepartmentChoiceRequest {
  departments: ReadonlyArray<{ id: string; name?: unknown; color?: unknown }>;
  complete: boolean;
}

export type ChooseCompletionDepartments = (request: DepartmentChoiceRequest) => Promise<string[] | null>;

export function createDepartmentCompletionDialog({ documentRef = document }: { documentRef?: Document } = {}) {
  let openDialog: HTMLDialogElement | null = null;

  const chooseCompletionDepartments: ChooseCompletionDepartments = ({ departments, complete }) => {
    if (openDialog) {
      openDialog.focus();
      return Promise.resolve(null);
    }
    const returnFocus = documentRef.activeElement as HTMLElement | null;
    const dialog = documentRef.createElement('dialog');
    dialog.className = 'department-dialog';
    const heading = complete ? 'Complete for which departments?' : 'Reopen for which departments?';
    const text = complete
      ? 'Select the departments that have finished this note.'
      : 'Select the departments that still need to work on this note.';
    const boxes = departments.map(
      (department) =>
        html`<label class="department-option" style="--department-color: ${resolveTagColor(department)}"><input type="checkbox" value="${
          department.id
        }" /> <span>${department.name ?? department.id}</span></label>`,
    );
    dialog.innerHTML = html`<form method="dialog"><h2>${heading}</h2><p>${text}</p><div class="department-options">${boxes}</div><div class="dialog-actions"><button type="button" class="secondary-button" data-department-cancel>Cancel</button><button type="submit" class="primary-button" data-department-submit disabled>${
      complete ? 'Complete selected' : 'Reopen selected'
    }</button></div></form>`.text;
    const form = dialog.querySelector('form')!;
    const submit = dialog.querySelector<HTMLButtonElement>('[data-department-submit]')!;
    const inputs = () => [...dialog.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];

    return new Promise<string[] | null>((resolve) => {
      let answer: string[] | null = null;
      let settled = false;
      const settle = () => {
        if (settled) return;
        settled = true;
        openDialog = null;
        dialog.remove();
        if (returnFocus && typeof returnFocus.focus === 'function' && returnFocus.isConnected) returnFocus.focus();
        resolve(answer);
      };
      form.addEventListener('change', () => {
        submit.disabled = !inputs().some((input) => input.checked);
      });
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        const ticked = inputs()
          .filter((input) => input.checked)
          .map((input) => input.value);
        if (!ticked.length) return;
        answer = ticked;
        close();
      });
      dialog.querySelector('[data-department-cancel]')!.addEventListener('click', () => close());
      // Escape fires "cancel" and then closes the dialog: both end here with null.
      dialog.addEventListener('close', settle);
      function close() {
        if (typeof dialog.close === 'function' && dialog.open) dialog.close();
        settle();
      }

      openDialog = dialog;
      documentRef.body.append(dialog);
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
      inputs()[0]?.focus();
    });
  };

  return { chooseCompletionDepartments };
}
