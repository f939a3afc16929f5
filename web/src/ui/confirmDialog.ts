// The one confirmation the notebook asks for: before destroying something. Built on
// demand, one at a time; a second request while one is open answers "no" and points
// the user back at the open one.
import { html } from '../markup';

export interface ConfirmRequest {
  actionLabel: string;
  body: string;
  title: string;
}

export function createConfirmDialog({ documentRef = document }: { documentRef?: Document } = {}) {
  let open: { overlay: HTMLElement; firstButton: HTMLButtonElement } | null = null;

  function confirmDestructiveAction({ actionLabel, body, title }: ConfirmRequest): Promise<boolean> {
    if (open) {
      open.firstButton.focus();
      return Promise.resolve(false);
    }
    const returnFocus = documentRef.activeElement as HTMLElement | null;
    const overlay = documentRef.createElement('section');
    overlay.className = 'dialog-overlay confirm-overlay';
    overlay.innerHTML = html`<div class="dialog-box confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-dialog-title" aria-describedby="confirm-dialog-body"><h2 id="confirm-dialog-title">${title}</h2><p id="confirm-dialog-body">${body}</p><div class="dialog-actions"><button type="button" class="secondary-button" data-confirm-answer="cancel">Cancel</button><button type="button" class="danger-button" data-confirm-answer="confirm">${actionLabel}</button></div></div>`.text;
    const cancel = overlay.querySelector<HTMLButtonElement>('[data-confirm-answer="cancel"]')!;
    const confirm = overlay.querySelector<HTMLButtonElement>('[data-confirm-answer="confirm"]')!;

    return new Promise<boolean>((resolve) => {
      const onKey = (event: KeyboardEvent) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      };
      function finish(answer: boolean) {
        if (!open || open.overlay !== overlay) return;
        open = null;
        documentRef.removeEventListener('keydown', onKey, true);
        overlay.remove();
        if (returnFocus && typeof returnFocus.focus === 'function' && returnFocus.isConnected) returnFocus.focus();
        resolve(answer);
      }
      cancel.addEventListener('click', () => finish(false));
      confirm.addEventListener('click', () => finish(true));
      overlay.addEventListener('click', (event) => {
        if (event.target === overlay) finish(false);
      });
      // Capture phase: Escape must close this dialog and nothing underneath it.
      documentRef.addEventListener('keydown', onKey, true);
      open = { overlay, firstButton: cancel };
      documentRef.body.append(overlay);
      setTimeout(() => {
        if (open?.overlay === overlay) cancel.focus();
      }, 0);
    });
  }

  return { confirmDestructiveAction };
}

export type ConfirmDialog = ReturnType<typeof createConfirmDialog>;
