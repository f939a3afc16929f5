import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PaperBlock } from './noteGroups';
import { isUnbuiltRun, patchPaperBlocks } from './paperPatch';
import {
  attachPaperRunOf,
  attachPaperRunsOfNote,
  createPaperRunAttacher,
  DEFERRED_RUN_CLASS,
  deferFarPaperRuns,
  farRunBlocks,
  RUN_ATTACHED_EVENT,
  runsOutside,
  type PaperViewport,
} from './paperRunDeferral';

describe('runsOutside', () => {
  const pieces = [
    { rows: 10, run: true },
    { rows: 1, run: false },
    { rows: 10, run: true },
    { rows: 10, run: true },
  ];
  it.each([
    ['all in the window', 0, 100, []],
    ['window over the second run only', 12, 20, [0, 3]],
    ['a run touching the window edge is outside', 21, 31, [0, 2]],
    ['a window over a heading alone: every run is outside', 10, 11, [0, 2, 3]],
    ['window past the end', 40, 60, [0, 2, 3]],
  ])('%s', (_name, from, to, outside) => {
    expect(runsOutside(pieces, from, to)).toEqual(outside);
  });
});

// A flow of `runs` runs of `rows` two-rule rows each (32 px rules, 24 px content top),
// optionally with its runs inside a tag section.
function flowOf(runs: number, rows: number, { section = false, collapsed = false, measured = 0 } = {}) {
  const flow = document.createElement('div');
  flow.className = 'notes-flow';
  let container: HTMLElement = flow;
  if (section) {
    flow.insertAdjacentHTML('beforeend', '<div class="tag-section-heading" data-paper-row-span="1"></div>');
    const content = document.createElement('div');
    content.className = `tag-section-content${collapsed ? ' collapsed' : ''}`;
    container = document.createElement('div');
    container.className = 'tag-section-content-inner';
    content.append(container);
    flow.append(content);
  }
  for (let r = 0; r < runs; r += 1) {
    const run = document.createElement('div');
    run.className = 'paper-chunk';
    for (let n = 0; n < rows; n += 1) {
      const row = document.createElement('article');
      row.className = 'note-row';
      // Measured rows say their span; the others count as the least a row takes.
      if (measured) row.setAttribute('data-paper-row-span', String(measured));
      run.append(row);
    }
    container.append(run);
  }
  document.body.append(flow);
  return flow;
}

const deferred = (flow: Element) =>
  [...flow.querySelectorAll('.paper-chunk')].map((run, index) => (run.classList.contains(DEFERRED_RUN_CLASS) ? index : -1)).filter((i) => i >= 0);

const viewport = (scrollTop: number, height = 640): PaperViewport => ({ scrollTop, height, rowHeight: 32, contentTop: 24, minRows: 2 });

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('deferFarPaperRuns', () => {
  // Ten runs of ten two-rule rows: each run is 20 rules (640 px), one screen.
  it.each([
    ['at the top: the first screen and the one below stay', 0, [2, 3, 4, 5, 6, 7, 8, 9]],
    ['in the middle: a screen above and below stay', 24 + 5 * 640, [0, 1, 2, 3, 7, 8, 9]],
    ['scrolled past the end of a shorter view: the end stays', 50_000, [0, 1, 2, 3, 4, 5, 6, 7]],
  ])('%s', (_name, scrollTop, expected) => {
    const flow = flowOf(10, 10);
    expect(deferFarPaperRuns(flow, viewport(scrollTop))).toBe(expected.length);
    expect(deferred(flow)).toEqual(expected);
  });

  it('places runs by their rows measured spans when they have them', () => {
    // Three-rule rows: each run is 30 rules, so fewer runs cover the same screens.
    const flow = flowOf(10, 10, { measured: 3 });
    deferFarPaperRuns(flow, viewport(0));
    expect(deferred(flow)).toEqual([2, 3, 4, 5, 6, 7, 8, 9]);
    const shortRows = flowOf(10, 10, { measured: 1 });
    deferFarPaperRuns(shortRows, viewport(0));
    expect(deferred(shortRows)).toEqual([4, 5, 6, 7, 8, 9]);
  });

  it('defers runs inside sections, and a collapsed section takes no room', () => {
    const open = flowOf(10, 10, { section: true });
    deferFarPaperRuns(open, viewport(0));
    expect(deferred(open)).toEqual([2, 3, 4, 5, 6, 7, 8, 9]);
    const collapsed = flowOf(10, 10, { section: true, collapsed: true });
    // Nothing of a collapsed section is on screen, but none of it is far either.
    expect(deferFarPaperRuns(collapsed, viewport(0))).toBe(0);
  });

  it('defers nothing when the paper has no height yet', () => {
    const flow = flowOf(10, 10);
    expect(deferFarPaperRuns(flow, viewport(0, 0))).toBe(0);
  });
});

describe('attaching deferred runs', () => {
  it('attaches the run of an element looked for, and says so', () => {
    const flow = flowOf(4, 3);
    deferFarPaperRuns(flow, viewport(0, 32));
    const far = flow.querySelectorAll('.paper-chunk')[3]!;
    expect(far.classList.contains(DEFERRED_RUN_CLASS)).toBe(true);
    const heard: Element[] = [];
    flow.addEventListener(RUN_ATTACHED_EVENT, (event) => heard.push(event.target as Element));
    attachPaperRunOf(far.lastElementChild);
    expect(far.classList.contains(DEFERRED_RUN_CLASS)).toBe(false);
    expect(heard).toEqual([far]);
    attachPaperRunOf(far.firstElementChild);
    attachPaperRunOf(null);
    expect(heard).toEqual([far]);
  });

  it('attaches the rest one run at a time while idle, and stops while the flow is away', () => {
    vi.useFakeTimers();
    const flow = flowOf(6, 3);
    deferFarPaperRuns(flow, viewport(0, 32));
    expect(deferred(flow)).toEqual([1, 2, 3, 4, 5]);
    // No idle callback and no intersection observer here: the timer fallback alone.
    const win = { setTimeout, clearTimeout } as unknown as Window;
    const attacher = createPaperRunAttacher(document.body, win);
    attacher.watch(flow);
    vi.advanceTimersToNextTimer();
    expect(deferred(flow)).toEqual([2, 3, 4, 5]);
    flow.classList.add('paper-flow-away');
    vi.runAllTimers();
    expect(deferred(flow)).toEqual([2, 3, 4, 5]);
    flow.classList.remove('paper-flow-away');
    attacher.watch(flow);
    vi.runAllTimers();
    expect(deferred(flow)).toEqual([]);
    attacher.dispose();
  });
});

// Runs of `rows` one-line rows as the paper's blocks: run r holds notes r-0, r-1, ...
function runBlocks(runs: number, rows: number, text = ''): PaperBlock[] {
  return Array.from({ length: runs }, (_, r) => ({
    key: `k:${r}`,
    html: '<div class="paper-chunk"></div>',
    close: '</div>',
    children: Array.from({ length: rows }, (_, n) => {
      const html = `<article class="note-row" data-note-id="n${r}-${n}">${text}${r}-${n}</article>`;
      return { key: `r:${r}-${n}`, html, bare: html };
    }),
  }));
}

describe('runs left unbuilt', () => {
  it.each([
    ['at the top', 0, [2, 3, 4, 5, 6, 7, 8, 9]],
    ['in the middle', 24 + 5 * 640, [0, 1, 2, 3, 7, 8, 9]],
  ])('a view built %s leaves the runs a screen away unbuilt', (_name, scrollTop, expected) => {
    const blocks = runBlocks(10, 10);
    const far = farRunBlocks(blocks, viewport(scrollTop));
    expect(blocks.map((block, index) => (far.has(block) ? index : -1)).filter((i) => i >= 0)).toEqual(expected);
  });

  it('makes an unbuilt run only when attached, with the pieces it was last given', () => {
    const flow = document.createElement('div');
    document.body.append(flow);
    const blocks = runBlocks(3, 2);
    patchPaperBlocks(flow, blocks, { unbuilt: new Set([blocks[2]!]) });
    deferFarPaperRuns(flow, viewport(0));
    const [near, , far] = [...flow.children];
    expect(near!.querySelectorAll('.note-row')).toHaveLength(2);
    expect(isUnbuiltRun(far!)).toBe(true);
    expect(far!.childElementCount).toBe(0);
    expect(far!.classList.contains(DEFERRED_RUN_CLASS)).toBe(true);

    // A later render changes a row of the far run: still nothing made there.
    const later = runBlocks(3, 2, 'edited ');
    patchPaperBlocks(flow, [blocks[0]!, blocks[1]!, later[2]!]);
    expect(far!.childElementCount).toBe(0);

    // Looking for a note of it makes the run, as the last render asked.
    attachPaperRunsOfNote(flow, 'n2-1');
    expect(isUnbuiltRun(far!)).toBe(false);
    expect(far!.classList.contains(DEFERRED_RUN_CLASS)).toBe(false);
    expect([...far!.children].map((row) => row.textContent)).toEqual(['edited 2-0', 'edited 2-1']);
    // Patched again with the same pieces, the made rows stay.
    const rows = [...far!.children];
    patchPaperBlocks(flow, [blocks[0]!, blocks[1]!, later[2]!]);
    expect([...far!.children]).toEqual(rows);
  });
});
