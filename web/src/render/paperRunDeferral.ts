// A view shown for the first time brings every row of the notebook onto the paper,
// and WebKit styles and lays out all of them before the first paint, even the runs
// that skip layout once it knows they are off screen (about 1.5 s for 2,000 notes).
// Runs far from the screen are therefore put on the paper deferred: the run keeps its
// place and a height worked out from its rows' spans, but its rows are not displayed,
// so they cost no style or layout. A deferred run is attached (its rows displayed)
// when it comes near the screen, when something looks for one of its rows, and
// otherwise one at a time while the window is idle, so the keyboard soon reaches
// every row again.

import { html } from '../markup';
import type { PaperBlock } from './noteGroups';
import { buildUnbuiltRun, isUnbuiltRun, unbuiltRunBlocks } from './paperPatch';

export const DEFERRED_RUN_CLASS = 'paper-chunk-deferred';
/** Announced on a run (bubbling) when its rows are displayed and want measuring. */
export const RUN_ATTACHED_EVENT = 'paperrunattached';

const RUN_CLASS = 'paper-chunk';
const SECTION_CONTENT_CLASS = 'tag-section-content';
const SECTION_INNER_CLASS = 'tag-section-content-inner';
const AWAY_CLASS = 'paper-flow-away';

/**
 * The rules a heading or row takes: its measured span, or for a row not measured yet
 * the least any row spans (a run's height is then a guess from below, corrected when
 * its rows are measured).
 */
export function estimatedRowSpan(element: Element, minRows: number): number {
  const span = Number(element.getAttribute('data-paper-row-span'));
  if (Number.isFinite(span) && span > 0) return span;
  return element.classList.contains('note-row') ? Math.max(1, Math.ceil(minRows)) : 1;
}

/** The rules the pieces of a run not built yet will take, guessed from their markup. */
export function estimatedBlockRows(blocks: readonly PaperBlock[], minRows: number): number {
  let rows = 0;
  for (const block of blocks) rows += block.html.startsWith('<article') ? Math.max(1, Math.ceil(minRows)) : 1;
  return rows;
}

export interface PaperPiece {
  rows: number;
  /** A run that may be deferred; other pieces (headings) are always displayed. */
  run: boolean;
}

/**
 * The runs (by their place in `pieces`) lying wholly outside the rows from `from` to
 * `to`, pieces being stacked one after another from row 0.
 */
export function runsOutside(pieces: readonly PaperPiece[], from: number, to: number): number[] {
  const outside: number[] = [];
  let top = 0;
  pieces.forEach((piece, index) => {
    const bottom = top + piece.rows;
    if (piece.run && (bottom <= from || top >= to)) outside.push(index);
    top = bottom;
  });
  return outside;
}

/** The runs and headings of a flow in paper order; the runs of a collapsed section take no rows. */
function flowPieces(flow: Element, minRows: number): Array<{ element: Element } & PaperPiece> {
  const pieces: Array<{ element: Element } & PaperPiece> = [];
  const visit = (container: Element, collapsed: boolean) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (child.classList.contains(RUN_CLASS)) {
        let rows = 0;
        const unbuilt = unbuiltRunBlocks(child);
        if (collapsed) rows = 0;
        else if (unbuilt) rows = estimatedBlockRows(unbuilt, minRows);
        else for (let row = child.firstElementChild; row; row = row.nextElementSibling) rows += estimatedRowSpan(row, minRows);
        pieces.push({ element: child, rows, run: true });
      } else if (child.classList.contains(SECTION_CONTENT_CLASS)) {
        const inner = child.firstElementChild;
        if (inner?.classList.contains(SECTION_INNER_CLASS)) visit(inner, collapsed || child.classList.contains('collapsed'));
      } else {
        pieces.push({ element: child, rows: collapsed ? 0 : estimatedRowSpan(child, minRows), run: false });
      }
    }
  };
  visit(flow, false);
  return pieces;
}

/** The deferred runs of a flow, in paper order. */
function deferredRuns(flow: Element): Element[] {
  const runs: Element[] = [];
  const visit = (container: Element) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (child.classList.contains(DEFERRED_RUN_CLASS)) runs.push(child);
      else if (child.classList.contains(SECTION_CONTENT_CLASS)) {
        const inner = child.firstElementChild;
        if (inner?.classList.contains(SECTION_INNER_CLASS)) visit(inner);
      }
    }
  };
  visit(flow);
  return runs;
}

export interface PaperViewport {
  /** The list's scroll offset and visible height, in pixels. */
  scrollTop: number;
  height: number;
  rowHeight: number;
  contentTop: number;
  minRows: number;
}

/** Where the screen will be, in rules from the top of the paper, and a screen's height in rules. */
function screenRows(viewport: PaperViewport, totalRows: number): { top: number; height: number } {
  const { rowHeight, contentTop } = viewport;
  const height = viewport.height / rowHeight;
  const lastTop = Math.max(0, totalRows + contentTop / rowHeight - height);
  return { top: Math.min(Math.max(0, (viewport.scrollTop - contentTop) / rowHeight), lastTop), height };
}

/**
 * The runs (wrapper blocks holding rows) of a view about to be built that lie more
 * than a screen's height from what will be on screen: left unbuilt, they cost
 * nothing until they are attached.
 */
export function farRunBlocks(blocks: readonly PaperBlock[], viewport: PaperViewport): Set<PaperBlock> {
  const far = new Set<PaperBlock>();
  if (!(viewport.rowHeight > 0) || !(viewport.height > 0)) return far;
  const pieces: Array<{ block: PaperBlock } & PaperPiece> = [];
  const visit = (list: readonly PaperBlock[], collapsed: boolean) => {
    for (const block of list) {
      if (!block.children) pieces.push({ block, rows: collapsed ? 0 : 1, run: false });
      else if (block.html.includes(`class="${RUN_CLASS}"`)) {
        pieces.push({ block, rows: collapsed ? 0 : estimatedBlockRows(block.children, viewport.minRows), run: true });
      } else visit(block.children, collapsed || block.html.includes(`${SECTION_CONTENT_CLASS} collapsed`));
    }
  };
  visit(blocks, false);
  let total = 0;
  for (const piece of pieces) total += piece.rows;
  const screen = screenRows(viewport, total);
  for (const index of runsOutside(pieces, screen.top - screen.height, screen.top + 2 * screen.height)) far.add(pieces[index]!.block);
  return far;
}

/**
 * Defers the runs of a flow just built that lie more than a screen's height above or
 * below what will be on screen once it is shown (the list keeps its scroll offset,
 * cut back to the flow's length). Answers how many were deferred.
 */
export function deferFarPaperRuns(flow: Element, viewport: PaperViewport): number {
  if (!(viewport.rowHeight > 0) || !(viewport.height > 0)) return 0;
  const pieces = flowPieces(flow, viewport.minRows);
  let total = 0;
  for (const piece of pieces) total += piece.rows;
  const screen = screenRows(viewport, total);
  const outside = new Set(runsOutside(pieces, screen.top - screen.height, screen.top + 2 * screen.height));
  // A run left unbuilt holds nothing to show: it is deferred wherever it is.
  pieces.forEach((piece, index) => {
    if (piece.run && isUnbuiltRun(piece.element)) outside.add(index);
  });
  for (const index of outside) pieces[index]!.element.classList.add(DEFERRED_RUN_CLASS);
  return outside.size;
}

/** Displays a deferred run's rows; answers whether it was deferred. */
export function attachPaperRun(run: Element): boolean {
  if (!run.classList.contains(DEFERRED_RUN_CLASS)) return false;
  buildUnbuiltRun(run);
  run.classList.remove(DEFERRED_RUN_CLASS);
  run.dispatchEvent(new Event(RUN_ATTACHED_EVENT, { bubbles: true }));
  return true;
}

/** Makes sure an element of the paper is displayed (before scrolling to it or focusing it). */
export function attachPaperRunOf(element: Element | null | undefined): void {
  const run = element?.closest(`.${DEFERRED_RUN_CLASS}`);
  if (run) attachPaperRun(run);
}

/**
 * Makes sure a note's rows are on the paper and displayed (before looking for them):
 * a run not built yet holds them only as markup.
 */
export function attachPaperRunsOfNote(flow: Element | null | undefined, noteId: string): void {
  if (!flow) return;
  const marker = html`data-note-id="${noteId}"`.text;
  for (const run of deferredRuns(flow)) {
    const blocks = unbuiltRunBlocks(run);
    if (blocks?.some((block) => block.html.includes(marker))) attachPaperRun(run);
  }
}

export interface PaperRunAttacher {
  /** Attaches the flow's deferred runs as they near the screen, and the rest when idle. */
  watch(flow: HTMLElement): void;
  dispose(): void;
}

// How far beyond the list's edges a deferred run is attached: a screen's height, so
// scrolling finds rows already there.
const NEAR_MARGIN = '100% 0px';
// Between two runs attached in the background, where the window has no idle callback.
const IDLE_FALLBACK_MS = 50;

type IdleWindow = Window & {
  requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (handle: number) => void;
};

export function createPaperRunAttacher(list: HTMLElement, win: Window = window): PaperRunAttacher {
  const idleWin = win as IdleWindow;
  let watched: HTMLElement | null = null;
  let idleHandle: number | null = null;
  let observer: IntersectionObserver | null = null;
  const Observer = (win as Window & { IntersectionObserver?: typeof IntersectionObserver }).IntersectionObserver;
  if (typeof Observer === 'function') {
    observer = new Observer(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          observer?.unobserve(entry.target);
          if (watched?.contains(entry.target)) attachPaperRun(entry.target);
        }
      },
      { root: list, rootMargin: NEAR_MARGIN },
    );
  }

  const shown = (flow: HTMLElement) => flow.isConnected && !flow.classList.contains(AWAY_CLASS);

  const cancelIdle = () => {
    if (idleHandle === null) return;
    if (idleWin.cancelIdleCallback) idleWin.cancelIdleCallback(idleHandle);
    else win.clearTimeout(idleHandle);
    idleHandle = null;
  };

  const whenIdle = (work: () => void) => {
    idleHandle = idleWin.requestIdleCallback ? idleWin.requestIdleCallback(work, { timeout: 1000 }) : win.setTimeout(work, IDLE_FALLBACK_MS);
  };

  // One run per idle period: its rows are styled and laid out in the next frame, and
  // a run at a time keeps that frame short.
  const attachNextWhenIdle = () => {
    whenIdle(() => {
      idleHandle = null;
      const flow = watched;
      if (!flow || !shown(flow)) return;
      const next = deferredRuns(flow)[0];
      if (!next) return;
      observer?.unobserve(next);
      attachPaperRun(next);
      attachNextWhenIdle();
    });
  };

  return {
    watch(flow) {
      cancelIdle();
      observer?.disconnect();
      watched = flow;
      const runs = deferredRuns(flow);
      if (!runs.length) return;
      for (const run of runs) observer?.observe(run);
      attachNextWhenIdle();
    },
    dispose() {
      cancelIdle();
      observer?.disconnect();
      watched = null;
    },
  };
}
