// The ruled paper: every heading and row is sized to a whole number of 32-pixel rules
// so wrapped text always sits on a line. Geometry is read in animation frames, all
// reads before all writes, and the rule layer is only touched when its signature
// (height, offsets, count) changes. Only the rows near the screen are in the document
// (paperWindow); a row measured once keeps its span, by its markup, for when it is
// made again.
import type { PaperBlock } from './noteGroups';
import { paperBlockOf } from './paperPatch';
import {
  knownSpan,
  notePaperWidth,
  PAPER_CONTENT_TOP_PX,
  PAPER_ROW_HEIGHT_PX,
  readPaperMetrics,
  recordSpan,
  spanBookFor,
  type PaperMetrics,
} from './paperSpans';
import {
  attachedPaperRuns,
  capturePaperAnchor,
  RUN_ATTACHED_EVENT,
  RUN_CLASS,
  RUN_GROUP_CLASS,
  restorePaperAnchor,
  sizeUnbuiltPaperPieces,
} from './paperWindow';

export { PAPER_CONTENT_TOP_PX, PAPER_ROW_HEIGHT_PX, readPaperMetrics, type PaperMetrics };
export const PAPER_ROW_CENTER_PX = 16;

export function rowsForMeasuredHeight(height: unknown, minimumRows: unknown = 1, rowHeight = PAPER_ROW_HEIGHT_PX): number {
  const measured = typeof height === 'number' && Number.isFinite(height) && height > 0 ? height : 0;
  const minimum = Math.max(1, Math.ceil(typeof minimumRows === 'number' && Number.isFinite(minimumRows) ? minimumRows : 1));
  const step = rowHeight > 0 ? rowHeight : PAPER_ROW_HEIGHT_PX;
  // A hair of sub-pixel rounding must not add a whole rule.
  return Math.max(minimum, Math.ceil(measured / step - 0.001));
}

export function paperRuleCountForHeight(height: number, contentTop = PAPER_CONTENT_TOP_PX, rowHeight = PAPER_ROW_HEIGHT_PX): number {
  const usable = (Number.isFinite(height) ? height : 0) - contentTop;
  return Math.max(1, Math.ceil(usable / rowHeight) + 2);
}

/** Stores the span on the element; answers whether it changed. */
export function setPaperRowSpan(element: HTMLElement, span: number): boolean {
  const text = String(span);
  if (element.getAttribute('data-paper-row-span') === text) return false;
  element.setAttribute('data-paper-row-span', text);
  element.style.setProperty('--paper-row-span', text);
  return true;
}

function measuredHeight(element: Element | null): number {
  if (!element) return 0;
  return Math.max(element.scrollHeight, element.getBoundingClientRect().height);
}

function pillLineShown(meta: HTMLElement | null): boolean {
  // A displayed pill line always has a box; a hidden one has none.
  return Boolean(meta && !meta.hidden && meta.getClientRects().length > 0);
}

/** The flow on show: views not on screen keep theirs beside it, hidden. */
export function shownPaperFlow(list: Element): HTMLElement | null {
  // Walked by hand: a selector search would read every row of every kept view.
  for (let content = list.firstElementChild; content; content = content.nextElementSibling) {
    if (!content.classList.contains('notes-scroll-content')) continue;
    for (let flow = content.firstElementChild; flow; flow = flow.nextElementSibling) {
      if (flow.classList.contains('notes-flow') && !flow.classList.contains('paper-flow-away')) return flow as HTMLElement;
    }
  }
  return null;
}

const ONE_RULE_HEADINGS = ['tag-section-heading', 'tag-scene-heading'];

/** The headings and rows of the flow that are in the document, in paper order. */
function piecesInDocument(flow: HTMLElement): HTMLElement[] {
  const pieces: HTMLElement[] = [];
  // Pieces outside any run: the headings of sections, the empty row.
  for (let child = flow.firstElementChild; child; child = child.nextElementSibling) {
    const { classList } = child;
    if (!classList.contains(RUN_CLASS) && !classList.contains(RUN_GROUP_CLASS) && !classList.contains('tag-section-content')) {
      pieces.push(child as HTMLElement);
    }
  }
  for (const run of attachedPaperRuns(flow)) {
    for (let piece = run.firstElementChild; piece; piece = piece.nextElementSibling) pieces.push(piece as HTMLElement);
  }
  return pieces;
}

/** The span a note row takes, measured. */
function measureRow(row: HTMLElement, minRows: number, rowHeight: number): number {
  const mainLine = row.querySelector('.note-main-line');
  const text = row.querySelector('.note-text');
  const meta = row.querySelector<HTMLElement>('.note-meta');
  const textRows = rowsForMeasuredHeight(Math.max(measuredHeight(mainLine), measuredHeight(text)), 1, rowHeight);
  const pillRows = pillLineShown(meta) ? rowsForMeasuredHeight(measuredHeight(meta), 1, rowHeight) : 0;
  return Math.max(Math.ceil(minRows), textRows + pillRows);
}

/**
 * Sizes every heading and row in the document to whole rules, keeps the rows at the
 * top of the list where they were, then redraws the rules.
 */
export function syncPaperSurfaceRows(list: HTMLElement | null): void {
  if (!list) return;
  // Views keep their flows in the list, hidden: only the one on show is read, and
  // its own style says how its rows are sized.
  const flow = shownPaperFlow(list);
  const shown: HTMLElement = flow ?? list;
  const metrics = readPaperMetrics(shown);
  const { rowHeight } = metrics;
  notePaperWidth(list, list.clientWidth);
  const book = flow ? spanBookFor(list, flow) : null;
  const pieces = flow ? piecesInDocument(flow) : [...list.querySelectorAll<HTMLElement>('.tag-section-heading, .tag-scene-heading, .tag-day-heading, .note-row')];
  const anchor = flow ? capturePaperAnchor(list, flow) : null;

  // Reads first: nothing below changes the size of what is measured here.
  const spans: Array<[HTMLElement, number]> = [];
  const learned: Array<[PaperBlock, number]> = [];
  let emptyRowMinimum: number | null = null;
  for (const piece of pieces) {
    const { classList } = piece;
    if (ONE_RULE_HEADINGS.some((name) => classList.contains(name))) {
      // Made with their one-rule span; any that is not gets it here.
      if (!piece.hasAttribute('data-paper-row-span')) spans.push([piece, 1]);
      continue;
    }
    const day = classList.contains('tag-day-heading');
    if (!day && !classList.contains('note-row')) continue;
    const block = paperBlockOf(piece);
    const known = book && block ? knownSpan(book, block) : undefined;
    if (known !== undefined) {
      spans.push([piece, known]);
      continue;
    }
    // Rows inside a collapsed section have no box: measured when shown.
    if (piece.getClientRects().length === 0) continue;
    let span: number;
    if (day) span = rowsForMeasuredHeight(measuredHeight(piece.querySelector('.tag-day-label')), 1, rowHeight);
    else {
      let minRows = metrics.minRows;
      if (classList.contains('empty-note-row')) {
        emptyRowMinimum ??= readPaperMetrics(piece).minRows;
        minRows = emptyRowMinimum;
      }
      span = measureRow(piece, minRows, rowHeight);
    }
    spans.push([piece, span]);
    if (block) learned.push([block, span]);
  }

  let changed = false;
  for (const [element, span] of spans) changed = setPaperRowSpan(element, span) || changed;
  if (book) for (const [block, span] of learned) recordSpan(book, block, span);
  // Runs out of the document take the height of what they hold, at this width.
  if (flow && book) sizeUnbuiltPaperPieces(flow, book);
  if (changed) restorePaperAnchor(list, anchor);
  syncPaperRuleLayer(list, metrics);
}

/**
 * Keeps one red margin rule and enough horizontal rules to cover the paper. The rules
 * are drawn by one block as tall as they are, its background repeating one rule per
 * row: a long notebook needs thousands of rules, and the paper keeps no element for
 * any of them.
 */
export function syncPaperRuleLayer(list: HTMLElement, metrics: PaperMetrics = readPaperMetrics(list)): void {
  const content = list.querySelector<HTMLElement>('.notes-scroll-content');
  const layer = list.querySelector<HTMLElement>('.paper-rule-layer');
  if (!content || !layer) return;
  const height = Math.max(list.clientHeight, content.scrollHeight, content.getBoundingClientRect().height);
  const count = paperRuleCountForHeight(height, metrics.contentTop, metrics.rowHeight);
  const signature = `${Math.ceil(height)}:${metrics.contentTop}:${metrics.rowHeight}:${count}`;
  if (layer.getAttribute('data-paper-rule-signature') === signature) return;

  const doc = layer.ownerDocument;
  let margin = layer.querySelector<HTMLElement>(':scope > .paper-red-rule');
  let rules = layer.querySelector<HTMLElement>(':scope > .paper-rules');
  if (!margin || !rules) {
    layer.textContent = '';
    margin = doc.createElement('div');
    margin.className = 'paper-red-rule';
    rules = doc.createElement('div');
    rules.className = 'paper-rules';
    layer.append(margin, rules);
  }
  // The first rule sits at the content's top, one every row below it.
  rules.style.top = `${metrics.contentTop}px`;
  rules.style.height = `${count * metrics.rowHeight}px`;
  rules.style.backgroundSize = `100% ${metrics.rowHeight}px`;
  layer.setAttribute('data-paper-rule-count', String(count));
  layer.setAttribute('data-paper-rule-signature', signature);
}

export interface PaperMeasureScheduler {
  /** Re-measure on the next frame and once more on the frame after. */
  schedule(): void;
  /** Re-measure now (after a rebuild the rows need their spans before painting). */
  measureNow(): void;
  dispose(): void;
}

/**
 * Re-measures the paper when it changes size or rows come into the document;
 * `afterMeasure` runs after each measuring (the rows near the screen may have moved).
 */
export function createPaperMeasureScheduler(
  list: HTMLElement | null,
  win: Window = window,
  afterMeasure: () => void = () => {},
): PaperMeasureScheduler {
  const pending: number[] = [];
  const cancelPending = () => {
    while (pending.length) win.cancelAnimationFrame(pending.pop()!);
  };
  const measureNow = () => {
    syncPaperSurfaceRows(list);
    afterMeasure();
  };
  const schedule = () => {
    cancelPending();
    const first = win.requestAnimationFrame(() => {
      measureNow();
      const second = win.requestAnimationFrame(() => {
        pending.length = 0;
        measureNow();
      });
      pending.length = 0;
      pending.push(second);
    });
    pending.push(first);
  };

  let observer: ResizeObserver | null = null;
  const onResize = () => schedule();
  const Observer = (win as Window & { ResizeObserver?: typeof ResizeObserver }).ResizeObserver;
  if (list && typeof Observer === 'function') {
    // The list changes size with the window and the rail; its content layer changes
    // height when a section collapses without a rebuild. Either re-measures.
    const lastSizes = new WeakMap<Element, string>();
    observer = new Observer((entries: ResizeObserverEntry[]) => {
      let changed = false;
      for (const entry of entries) {
        const size = `${entry.contentRect.width}x${entry.contentRect.height}`;
        if (lastSizes.get(entry.target) !== size) changed = true;
        lastSizes.set(entry.target, size);
      }
      if (changed) schedule();
    });
    observer.observe(list);
    const content = list.querySelector('.notes-scroll-content');
    if (content) observer.observe(content);
  } else {
    win.addEventListener('resize', onResize);
  }
  // A run put in the document: its rows may not be sized yet.
  list?.addEventListener(RUN_ATTACHED_EVENT, schedule);

  return {
    schedule,
    measureNow,
    dispose() {
      cancelPending();
      observer?.disconnect();
      win.removeEventListener('resize', onResize);
      list?.removeEventListener(RUN_ATTACHED_EVENT, schedule);
    },
  };
}
