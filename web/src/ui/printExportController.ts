// The Print dialog: choose departments, then hand a to-do packet to the system print
// dialog. The packet stays in the print surface until printing has finished with it,
// even when the platform's print call returns before the dialog closes.
import type { Elements } from '../dom';
import {
  defaultExportTagIds,
  exportTagOptions,
  normalizeExportTagIds,
  renderPrintPacket,
  selectedExportNotes,
} from '../render';
import type { AppState } from '../state';
import { html } from '../markup';

const PRINT_CLEANUP_FALLBACK_MS = 1200;
const PRINT_FAILED = 'The print dialog did not open.';

export interface PrintExportOptions {
  state: AppState;
  els: Partial<Elements>;
  win?: Window;
  print?: () => unknown;
  setTimer?: (callback: () => void, ms: number) => unknown;
}

/** "Spring Musical 2026-12-17": the project title and the local date, for a printed file's name. */
export function printFileTitle(projectTitle: string, date: Date): string {
  const day = [date.getFullYear(), date.getMonth() + 1, date.getDate()]
    .map((part, i) => String(part).padStart(i === 0 ? 4 : 2, '0'))
    .join('-');
  const project = projectTitle.trim() || 'Vellumark';
  return `${project} ${day}`;
}

export function createPrintExportController(options: PrintExportOptions) {
  const { state, els } = options;
  const win = options.win ?? window;
  const doc = win.document;
  const print = options.print ?? (() => win.print());
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => win.setTimeout(callback, ms));

  let chosenIds: string[] = [];
  let returnFocus: HTMLElement | null = null;
  let escapeBound = false;

  // Capture phase: Escape closes this dialog and must not also clear the selected note.
  const onEscape = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  };

  function listenForEscape(on: boolean): void {
    if (on === escapeBound) return;
    escapeBound = on;
    if (on) doc.addEventListener('keydown', onEscape, true);
    else doc.removeEventListener('keydown', onEscape, true);
  }

  function renderDialog(): void {
    const options = exportTagOptions(state);
    chosenIds = normalizeExportTagIds(state, chosenIds);
    const count = selectedExportNotes(state, chosenIds).length;
    if (els.printExportSummary) {
      els.printExportSummary.textContent = options.length
        ? `${count} to-do ${count === 1 ? 'note' : 'notes'} selected`
        : 'No to-do notes to print';
    }
    if (els.printExportSubmit) (els.printExportSubmit as HTMLButtonElement).disabled = count === 0;
    if (els.printExportTags) {
      els.printExportTags.innerHTML = (
        options.length
          ? html`${options.map(
              (option) =>
                html`<label class="print-export-option" style="--option-color: ${option.color}"><input type="checkbox" data-print-export-tag="${
                  option.id
                }"${chosenIds.includes(option.id) ? html` checked` : ''} /><span class="print-export-option-label">${
                  option.label
                }</span><span class="print-export-option-count">${option.count}</span></label>`,
            )}`
          : html`<p class="print-export-empty">To-do notes with tags will appear here.</p>`
      ).text;
    }
  }

  function showError(message: string): void {
    if (!els.printExportError) return;
    els.printExportError.textContent = message;
    els.printExportError.hidden = !message;
  }

  function open(): void {
    const remembered = normalizeExportTagIds(state, chosenIds);
    chosenIds = remembered.length ? remembered : defaultExportTagIds(state);
    returnFocus = doc.activeElement as HTMLElement | null;
    if (els.printExportDialog) els.printExportDialog.hidden = false;
    listenForEscape(true);
    renderDialog();
    setTimer(() => els.printExportSubmit?.focus(), 0);
  }

  function close(): void {
    if (els.printExportDialog) els.printExportDialog.hidden = true;
    showError('');
    listenForEscape(false);
    if (returnFocus?.isConnected) returnFocus.focus();
    returnFocus = null;
  }

  function reopenWithError(error: unknown): void {
    if (els.printExportDialog) els.printExportDialog.hidden = false;
    listenForEscape(true);
    renderDialog();
    const reason = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
    showError(reason ? `${PRINT_FAILED} ${reason}` : PRINT_FAILED);
  }

  function startPrint(): void {
    if (selectedExportNotes(state, chosenIds).length === 0) return;
    const surface = els.printExportSurface;
    if (surface) {
      surface.innerHTML = renderPrintPacket(state, chosenIds);
      surface.hidden = false;
    }
    doc.body.classList.add('printing-export');
    close();
    // The desktop names a printed file after the document's title.
    const title = doc.title;
    doc.title = printFileTitle(state.eventName, new Date());

    let cleaned = false;
    const cleanUp = () => {
      if (cleaned) return;
      cleaned = true;
      doc.title = title;
      doc.body.classList.remove('printing-export');
      if (surface) {
        surface.hidden = true;
        surface.innerHTML = '';
      }
      win.removeEventListener('afterprint', cleanUp);
    };
    win.addEventListener('afterprint', cleanUp);

    try {
      const result = print();
      if (result && typeof (result as Promise<unknown>).then === 'function') {
        (result as Promise<unknown>).then(undefined, (error: unknown) => {
          cleanUp();
          reopenWithError(error);
        });
      } else {
        setTimer(cleanUp, PRINT_CLEANUP_FALLBACK_MS);
      }
    } catch (error) {
      cleanUp();
      reopenWithError(error);
    }
  }

  function bindEvents(): void {
    els.printExportButton?.addEventListener('click', () => open());
    els.printExportCancel?.addEventListener('click', () => close());
    els.printExportDialog
      ?.querySelectorAll<HTMLElement>('[data-print-export-close]')
      .forEach((button) => button.addEventListener('click', () => close()));
    els.printExportDialog?.addEventListener('click', (event) => {
      if (event.target === els.printExportDialog) close();
    });
    els.printExportSelectAll?.addEventListener('click', () => {
      chosenIds = defaultExportTagIds(state);
      renderDialog();
    });
    els.printExportClear?.addEventListener('click', () => {
      chosenIds = [];
      renderDialog();
    });
    els.printExportTags?.addEventListener('change', (event) => {
      const input = event.target as HTMLInputElement | null;
      const id = input?.getAttribute?.('data-print-export-tag');
      if (!id) return;
      chosenIds = input!.checked ? [...chosenIds.filter((chosen) => chosen !== id), id] : chosenIds.filter((chosen) => chosen !== id);
      // Keep the choice in option order so the packet's sections follow the catalog.
      chosenIds = normalizeExportTagIds(state, defaultExportTagIds(state).filter((optionId) => chosenIds.includes(optionId)));
      renderDialog();
    });
    els.printExportSubmit?.addEventListener('click', () => startPrint());
  }

  return { bindEvents, open, close, renderDialog, print: startPrint };
}

export type PrintExportController = ReturnType<typeof createPrintExportController>;
