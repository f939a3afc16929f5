import { afterEach, describe, expect, it } from 'vitest';
import type { PaperBlock } from './noteGroups';
import { isUnbuiltRun, patchPaperBlocks } from './paperPatch';
import { estimatedPieceRows, forgetPaperSpans, notePaperWidth, recordSpan, spanBookFor } from './paperSpans';
import {
  attachNextRun,
  createPaperWindow,
  DEFERRED_RUN_CLASS,
  isWindowedBlock,
  notePaperPlaces,
  sizeUnbuiltPaperPieces,
  stampPaperPlaces,
} from './paperWindow';

// A paper of `groups` groups of `runs` runs of `rows` rows each; row g-r-n is note
// "n{g}-{r}-{n}". The first group may be a section heading's neighbour.
function blocksOf(groups: number, runs: number, rows: number, heading = false): PaperBlock[] {
  const blocks: PaperBlock[] = heading ? [{ key: 'h:top', html: '<div class="tag-section-heading" data-paper-row-span="1"></div>', bare: 'h' }] : [];
  for (let g = 0; g < groups; g += 1) {
    blocks.push({
      key: `g:${g}`,
      html: '<div class="paper-run-group"></div>',
      close: '</div>',
      children: Array.from({ length: runs }, (_, r) => ({
        key: `k:${g}-${r}`,
        html: '<div class="paper-chunk"></div>',
        close: '</div>',
        children: Array.from({ length: rows }, (_, n) => {
          const html = `<article class="note-row" data-note-id="n${g}-${r}-${n}" tabindex="0">${g}-${r}-${n}</article>`;
          return { key: `r:n${g}-${r}-${n}`, html, bare: html };
        }),
      })),
    });
  }
  return blocks;
}

function paper(blocks: PaperBlock[]) {
  const list = document.createElement('div');
  list.className = 'notes-list';
  list.innerHTML = '<div class="notes-scroll-content"><div class="notes-flow flow-by-scene"></div></div>';
  document.body.append(list);
  const flow = list.querySelector<HTMLElement>('.notes-flow')!;
  patchPaperBlocks(flow, blocks, { unbuilt: isWindowedBlock });
  return { list, flow };
}

const groupsOf = (flow: Element) => [...flow.querySelectorAll<HTMLElement>('.paper-run-group')];
const ids = (flow: Element) => [...flow.querySelectorAll<HTMLElement>('.note-row')].map((row) => row.dataset.noteId);

afterEach(() => {
  document.body.innerHTML = '';
  forgetPaperSpans();
});

describe('pieces out of the document', () => {
  it('stand in with the rules their rows were measured at, or the least a row takes', () => {
    const blocks = blocksOf(2, 2, 3);
    const { list, flow } = paper(blocks);
    const book = spanBookFor(list, flow);
    // Three rows of the second group were measured before: two, three and four rules.
    const rows = blocks[1]!.children![0]!.children!;
    rows.forEach((row, n) => recordSpan(book, row, n + 2));
    sizeUnbuiltPaperPieces(flow, book);
    const [first, second] = groupsOf(flow);
    expect(first!.classList.contains(DEFERRED_RUN_CLASS)).toBe(true);
    expect(first!.getAttribute('data-paper-chunk-rows')).toBe(String(6 * book.minRows));
    expect(second!.getAttribute('data-paper-chunk-rows')).toBe(String(2 + 3 + 4 + 3 * book.minRows));
    expect(second!.style.getPropertyValue('--paper-chunk-rows')).toBe(second!.getAttribute('data-paper-chunk-rows'));
    expect(flow.querySelector('.note-row')).toBeNull();
  });
});

describe('spans at another width', () => {
  it('guesses a row not measured at this width from the width before, and keeps each width apart', () => {
    const blocks = blocksOf(1, 1, 2);
    const [first, second] = blocks[0]!.children![0]!.children!;
    const { list, flow } = paper(blocks);
    notePaperWidth(list, 900);
    const wide = spanBookFor(list, flow);
    recordSpan(wide, first!, 2);
    notePaperWidth(list, 700);
    const narrow = spanBookFor(list, flow);
    expect(narrow).not.toBe(wide);
    expect(estimatedPieceRows(narrow, first!)).toBe(2);
    expect(estimatedPieceRows(narrow, second!)).toBe(narrow.minRows);
    recordSpan(narrow, first!, 3);
    expect(estimatedPieceRows(narrow, first!)).toBe(3);
    notePaperWidth(list, 900);
    expect(spanBookFor(list, flow)).toBe(wide);
    expect(estimatedPieceRows(wide, first!)).toBe(2);
  });
});

describe('the keyboard walking off the rows in the document', () => {
  it('makes the next run, opening its group, and the one before going back', () => {
    const { flow } = paper(blocksOf(3, 2, 2));
    const middle = groupsOf(flow)[1]!;
    // From the first group (out of the document as a whole): the middle group's first run.
    const first = attachNextRun(flow, groupsOf(flow)[0]!, true);
    expect(first?.parentElement).toBe(middle);
    expect(isUnbuiltRun(groupsOf(flow)[0]!)).toBe(true);
    expect(ids(flow)).toEqual(['n1-0-0', 'n1-0-1']);

    // Forward from its last row: the run after it, in the same group.
    attachNextRun(flow, flow.querySelector('[data-note-id="n1-0-1"]')!, true);
    expect(ids(flow)).toEqual(['n1-0-0', 'n1-0-1', 'n1-1-0', 'n1-1-1']);
    // Forward from the group's last run: the first run of the next group.
    attachNextRun(flow, flow.querySelector('[data-note-id="n1-1-1"]')!, true);
    expect(ids(flow).slice(-2)).toEqual(['n2-0-0', 'n2-0-1']);
    // Back from the first row in the document: the last run of the group before.
    attachNextRun(flow, flow.querySelector('[data-note-id="n1-0-0"]')!, false);
    expect(ids(flow).slice(0, 2)).toEqual(['n0-1-0', 'n0-1-1']);
    // Nothing left to make next to a run already in the document.
    expect(attachNextRun(flow, flow.querySelector('[data-note-id="n1-0-0"]')!, true)).toBeNull();
  });

  it('goes from a heading outside any run to the first run after it', () => {
    const { flow } = paper(blocksOf(1, 2, 1, true));
    attachNextRun(flow, flow.querySelector('.tag-section-heading')!, true);
    expect(ids(flow)).toEqual(['n0-0-0']);
  });
});

describe('places in the list', () => {
  it('tells each row in the document its place among all rows and their number', () => {
    const blocks = blocksOf(2, 2, 3, true);
    const { flow } = paper(blocks);
    notePaperPlaces(flow, blocks);
    attachNextRun(flow, flow.querySelector('.tag-section-heading')!, true);
    const last = groupsOf(flow)[1]!;
    attachNextRun(flow, groupsOf(flow)[0]!, true);
    attachNextRun(flow, last.firstElementChild ?? groupsOf(flow)[0]!.lastElementChild!, true);
    stampPaperPlaces(flow);
    const places = [...flow.querySelectorAll<HTMLElement>('.note-row')].map((row) => [
      row.dataset.noteId,
      row.getAttribute('aria-posinset'),
      row.getAttribute('aria-setsize'),
    ]);
    expect(places).toContainEqual(['n0-0-0', '1', '12']);
    expect(places).toContainEqual(['n0-0-2', '3', '12']);
    for (const [id, place] of places) {
      const [g, r, n] = id!.slice(1).split('-').map(Number);
      expect(Number(place)).toBe(g! * 6 + r! * 3 + n! + 1);
    }
  });
});

describe('revealing a note', () => {
  it.each([
    ['a run of an open group', 'n0-1-1'],
    ['a run of a group out of the document', 'n2-0-2'],
  ])('makes only the run holding a note in %s, and answers its row', (_name, noteId) => {
    // Rows say which note they show, as the paper's own do.
    const withNotes = (blocks: PaperBlock[]): PaperBlock[] =>
      blocks.map((block) => (block.children ? { ...block, children: withNotes(block.children) } : { ...block, noteId: block.key.slice(2) }));
    const { list, flow } = paper(withNotes(blocksOf(3, 2, 3)));
    const pane = createPaperWindow(list);
    pane.watch(flow);
    // The first group open, its runs out of the document, as after a first look.
    attachNextRun(flow, flow, true);
    const before = ids(flow);
    let measured = 0;
    const scrolled: Array<[string | undefined, ScrollIntoViewOptions]> = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      scrolled.push([(this as HTMLElement).dataset.noteId, options as ScrollIntoViewOptions]);
    };
    try {
      const row = pane.reveal(noteId, { smooth: true, measure: () => (measured += 1) });
      expect(row?.dataset.noteId).toBe(noteId);
    } finally {
      Element.prototype.scrollIntoView = original;
    }
    const run = noteId.slice(1, 4);
    expect(ids(flow)).toEqual([...new Set([...before, ...[0, 1, 2].map((n) => `n${run}-${n}`)])]);
    // Sized before it is scrolled to, to the middle of the list.
    expect(measured).toBeGreaterThan(0);
    expect(scrolled).toEqual([[noteId, { block: 'center', behavior: 'smooth' }]]);
    expect(pane.reveal('nowhere', { smooth: true, measure: () => {} })).toBeNull();
    pane.dispose();
  });
});
