import { beforeEach, describe, expect, it, vi } from 'vitest';
import { getElements } from '../dom';
import type { NoteRecord } from '../notes';
import { createPrintExportController, printFileTitle } from './printExportController';
import { createInitialState } from '../state';

function mount() {
  document.body.innerHTML = `
    <button id="print-export-button">Print</button>
    <section id="print-export-dialog" hidden>
      <p id="print-export-summary"></p>
      <button id="print-export-select-all">All</button><button id="print-export-clear">None</button>
      <div id="print-export-tags"></div><p id="print-export-error" hidden></p>
      <button id="print-export-cancel">x</button><button data-print-export-close>Cancel</button>
      <button id="print-export-submit">Print / Save PDF</button>
    </section>
    <section id="print-export-surface" hidden></section>`;
}

const note = (id: string, tagIds: string[]) =>
  ({ id, rawText: id, body: id, createdAt: '2026-03-02T18:00:00.000Z', tagIds, sceneRefs: [], pageRefs: [], completedAt: null, completedBy: '' }) as unknown as NoteRecord;

function setup(print: () => unknown) {
  mount();
  const state = Object.assign(createInitialState(), { notes: [note('a', ['sound']), note('b', ['lighting'])] });
  const timers: Array<() => void> = [];
  const els = getElements(document);
  const controller = createPrintExportController({ state, els, print, setTimer: (callback) => timers.push(callback) });
  controller.bindEvents();
  return { state, els, timers, controller };
}

describe('print dialog', () => {
  beforeEach(() => mount());

  it('opens with every option chosen, remembers the choice and drops options that disappeared', () => {
    const t = setup(() => undefined);
    t.els.printExportButton!.click();
    expect(t.els.printExportDialog!.hidden).toBe(false);
    expect(t.els.printExportSummary!.textContent).toBe('2 to-do notes selected');
    t.els.printExportClear!.click();
    expect(t.els.printExportSummary!.textContent).toBe('0 to-do notes selected');
    expect((t.els.printExportSubmit as HTMLButtonElement).disabled).toBe(true);
    const sound = t.els.printExportTags!.querySelector<HTMLInputElement>('[data-print-export-tag="sound"]')!;
    sound.checked = true;
    sound.dispatchEvent(new Event('change', { bubbles: true }));
    expect(t.els.printExportSummary!.textContent).toBe('1 to-do note selected');
    t.els.printExportCancel!.click();
    expect(t.els.printExportDialog!.hidden).toBe(true);

    t.els.printExportButton!.click();
    expect(t.els.printExportSummary!.textContent).toBe('1 to-do note selected');
    t.els.printExportCancel!.click();
    // Sound's only note is finished: the remembered choice is gone, so all are chosen again.
    t.state.notes[0]!.completedAt = '2026-03-02T19:00:00.000Z';
    t.state.notes[0]!.departmentCompletion = { sound: { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Bo' } };
    t.els.printExportButton!.click();
    expect(t.els.printExportSummary!.textContent).toBe('1 to-do note selected');
    expect(t.els.printExportTags!.querySelectorAll('input')).toHaveLength(1);
  });

  it('closes on Escape without the key reaching the window', () => {
    const t = setup(() => undefined);
    let reachedWindow = false;
    const onWindow = () => (reachedWindow = true);
    window.addEventListener('keydown', onWindow);
    t.els.printExportButton!.click();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    window.removeEventListener('keydown', onWindow);
    expect(t.els.printExportDialog!.hidden).toBe(true);
    expect(reachedWindow).toBe(false);
  });

  it('names the printed file after the project and the day while printing', () => {
    expect(printFileTitle('Spring Musical', new Date(2026, 2, 7))).toBe('Spring Musical 2026-03-07');
    expect(printFileTitle('  ', new Date(2026, 11, 17))).toBe('Vellumark 2026-12-17');
    document.title = 'Vellumark';
    let titleWhilePrinting = '';
    const t = setup(() => {
      titleWhilePrinting = document.title;
    });
    t.state.eventName = 'Spring Musical';
    t.els.printExportButton!.click();
    t.els.printExportSubmit!.click();
    expect(titleWhilePrinting).toBe(printFileTitle('Spring Musical', new Date()));
    t.timers.at(-1)!();
    expect(document.title).toBe('Vellumark');
  });

  it('keeps the packet until the print call is over, then clears it', () => {
    const print = vi.fn(() => undefined);
    const t = setup(print);
    t.els.printExportButton!.click();
    t.els.printExportSubmit!.click();
    expect(print).toHaveBeenCalledTimes(1);
    expect(t.els.printExportSurface!.hidden).toBe(false);
    expect(t.els.printExportSurface!.querySelectorAll('.print-packet-note')).toHaveLength(2);
    expect(document.body.classList.contains('printing-export')).toBe(true);
    expect(t.els.printExportDialog!.hidden).toBe(true);
    t.timers.at(-1)!();
    expect(t.els.printExportSurface!.hidden).toBe(true);
    expect(t.els.printExportSurface!.innerHTML).toBe('');
    expect(document.body.classList.contains('printing-export')).toBe(false);
  });

  it.each([
    ['throws', () => { throw new Error('No printer'); }, 'The print dialog did not open. No printer'],
    ['rejects', () => Promise.reject(new Error('')), 'The print dialog did not open.'],
  ])('reopens with the reason when the print call %s', async (_name, print, message) => {
    const t = setup(print);
    t.els.printExportButton!.click();
    t.els.printExportSubmit!.click();
    await Promise.resolve();
    await Promise.resolve();
    expect(t.els.printExportDialog!.hidden).toBe(false);
    expect(t.els.printExportError!.hidden).toBe(false);
    expect(t.els.printExportError!.textContent).toBe(message);
    expect(t.els.printExportSurface!.innerHTML).toBe('');
  });
});
