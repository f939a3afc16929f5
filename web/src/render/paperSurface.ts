// The ruled paper: every heading and row is sized to a whole number of 32-pixel rules
// so wrapped text always sits on a line. Geometry is read in animation frames, all
// reads before all writes, and the rule layer is only touched when its signature
// (height, offsets, count) changes.
import { unbuiltRunBlocks } from './paperPatch';
import { DEFERRED_RUN_CLASS, estimatedBlockRows, estimatedRowSpan, RUN_ATTACHED_EVENT } from './paperRunDeferral';

export const PAPER_ROW_HEIGHT_PX = 32;
export const PAPER_ROW_CENTER_PX = 16;
export const PAPER_CONTENT_TOP_PX = 24;
const DEFAULT_MIN_ROWS = 2;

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

function pixelVariable(style: CSSStyleDeclaration, name: string, fallback: number): number {
  const value = Number.parseFloat(style.getPropertyValue(name));
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

function numberVariable(style: CSSStyleDeclaration, name: string, fallback: number): number {
  const value = Number.parseFloat(style.getPropertyValue(name));
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

export interface PaperMetrics {
  rowHeight: number;
  contentTop: number;
  minRows: number;
}

export function readPaperMetrics(list: Element): PaperMetrics {
  const view = list.ownerDocument?.defaultView;
  if (!view) return { rowHeight: PAPER_ROW_HEIGHT_PX, contentTop: PAPER_CONTENT_TOP_PX, minRows: DEFAULT_MIN_ROWS };
  const style = view.getComputedStyle(list);
  return {
    rowHeight: pixelVariable(style, '--paper-row-height', PAPER_ROW_HEIGHT_PX),
    contentTop: pixelVariable(style, '--paper-content-top', PAPER_CONTENT_TOP_PX),
    minRows: numberVariable(style, '--note-row-min-rows', DEFAULT_MIN_ROWS),
  };
}

function pillLineShown(meta: HTMLElement | null): boolean {
  // A displayed pill line always has a box; a hidden one has none.
  return Boolean(meta && !meta.hidden && meta.getClientRects().length > 0);
}

const measuredIn = new WeakMap<Element, string>();

// Spans already measured, by what decides them: the paper's width and view, and the
// row's note, state classes and text. A view switch rebuilds every row, but most of
// them were measured before in that view and need no layout to be sized again.
const knownSpans = new WeakMap<Element, Map<string, number>>();
const rowFingerprints = new WeakMap<Element, string>();
const KNOWN_SPAN_LIMIT = 50_000;
// Runs of rows found skipping layout in a given context: passed over until they come
// near the screen (which announces itself) or the context changes.
const waitingIn = new WeakMap<Element, string>();

function rowFingerprint(row: HTMLElement): string {
  let print = rowFingerprints.get(row);
  if (print === undefined) {
    // Rows are made whole from markup and never changed in place, so one reading holds.
    print = `${row.dataset.noteId ?? ''}|${row.className}|${row.textContent ?? ''}`;
    rowFingerprints.set(row, print);
  }
  return print;
}

/**
 * Whether an element's content is laid out. Runs of rows far off screen skip layout
 * (so a long notebook costs only what is on screen), and reading the size of
 * anything inside them would force each run's layout in turn; they are measured when
 * they come near the screen instead.
 */
function contentLaidOut(element: Element): boolean {
  const inner = element.firstElementChild as (Element & { checkVisibility?: (options?: object) => boolean }) | null;
  if (!inner || typeof inner.checkVisibility !== 'function') return true;
  return inner.checkVisibility({ contentVisibilityAuto: true });
}

const CHUNK_SELECTOR = '.paper-chunk';
const UNSIZED_HEADINGS = '.tag-section-heading:not([data-paper-row-span]), .tag-scene-heading:not([data-paper-row-span])';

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

const paperFlow = shownPaperFlow;

/**
 * The runs of the paper, found by walking its few containers instead of searching
 * every row: runs sit in the flow itself or in a section's content.
 */
function paperRuns(list: HTMLElement): HTMLElement[] {
  const flow = paperFlow(list);
  if (!flow) return [...list.querySelectorAll<HTMLElement>(CHUNK_SELECTOR)];
  const runs: HTMLElement[] = [];
  const collect = (container: Element) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (child.classList.contains('paper-chunk')) runs.push(child as HTMLElement);
    }
  };
  collect(flow);
  for (let child = flow.firstElementChild; child; child = child.nextElementSibling) {
    if (child.classList.contains('tag-section-content')) {
      const inner = child.querySelector(':scope > .tag-section-content-inner');
      if (inner) collect(inner);
    }
  }
  return runs;
}

/** The flow's own pieces that are not runs or section contents (section headings). */
function outsideRuns(list: HTMLElement): Element[] {
  const flow = paperFlow(list);
  if (!flow) return [];
  return [...flow.children].filter((child) => !child.classList.contains('paper-chunk') && !child.classList.contains('tag-section-content'));
}

/**
 * A flow put back into the document: its runs may be anywhere on screen now, so none
 * of them is left waiting for an announcement made while it was away.
 */
export function markPaperFlowShown(flow: Element): void {
  const forget = (container: Element) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (child.classList.contains('paper-chunk')) waitingIn.delete(child);
      else if (child.classList.contains('tag-section-content')) {
        const inner = child.querySelector(':scope > .tag-section-content-inner');
        if (inner) forget(inner);
      }
    }
  };
  forget(flow);
}

// Runs whose pieces changed since they were last sized.
const changedRuns = new WeakSet<Element>();

/** Tells the paper which containers got new, moved or fewer pieces. */
export function markPaperRunsChanged(containers: Iterable<Element>): void {
  for (const container of containers) changedRuns.add(container);
}

/**
 * A run of rows is as tall as its rows, laid out or not: while it skips layout it
 * takes the height given here, so everything below stays on the rules and the
 * scroll height stays right.
 */
function setChunkRows(chunk: HTMLElement, minRows: number): void {
  const unbuilt = unbuiltRunBlocks(chunk);
  let rows = unbuilt ? estimatedBlockRows(unbuilt, minRows) : 0;
  for (let child = chunk.firstElementChild; child; child = child.nextElementSibling) rows += estimatedRowSpan(child, minRows);
  const text = String(Math.max(1, rows));
  if (chunk.getAttribute('data-paper-chunk-rows') === text) return;
  chunk.setAttribute('data-paper-chunk-rows', text);
  chunk.style.setProperty('--paper-chunk-rows', text);
}

/** Sizes every heading and row of the list to whole rules, then redraws the rules. */
export function syncPaperSurfaceRows(list: HTMLElement | null, settled = false): void {
  if (!list) return;
  // Views keep their flows in the list, hidden: only the one on show is read, and
  // its own style says how its rows are sized.
  const flow = paperFlow(list);
  const shown: HTMLElement = flow ?? list;
  const metrics = readPaperMetrics(shown);
  const { rowHeight } = metrics;
  // A row's span depends only on its markup, the paper's width and the view. The
  // paper keeps rows whose markup did not change, so a row measured at this width in
  // this view (and visible then) is still right and needs no reading.
  const context = `${list.clientWidth}|${list.className}`;

  // Only runs that are laid out are read; the others wait until they come near the
  // screen (which they announce). Whether a new run is near the screen is only known
  // once a frame has been drawn with it, and a run in a collapsed section (no box)
  // announces nothing when shown: only a run still skipping after a drawn frame waits.
  const chunks = paperRuns(list);
  const readable: Element[] = [];
  for (const chunk of chunks) {
    // A deferred run's rows are not displayed: it is measured once attached.
    if (chunk.classList.contains(DEFERRED_RUN_CLASS)) continue;
    if (waitingIn.get(chunk) === context) continue;
    if (contentLaidOut(chunk)) {
      readable.push(chunk);
      continue;
    }
    if (settled && chunk.getClientRects().length > 0) waitingIn.set(chunk, context);
  }
  // Pieces outside any run (the empty row, section headings of the grouped views).
  if (!chunks.length) readable.push(shown);

  // Reads first: nothing below changes the size of what is measured here.
  const spans: Array<[HTMLElement, number]> = [];
  // Headings are made with their one-rule span; any that is not gets it here. Only
  // what is laid out is looked at, and the headings outside any run.
  for (const scope of chunks.length ? [...readable, ...outsideRuns(list)] : [shown]) {
    if (scope.matches(UNSIZED_HEADINGS)) spans.push([scope as HTMLElement, 1]);
    for (const heading of scope.querySelectorAll<HTMLElement>(UNSIZED_HEADINGS)) spans.push([heading, 1]);
  }
  let known = knownSpans.get(list);
  if (!known || known.size > KNOWN_SPAN_LIMIT) {
    known = new Map();
    knownSpans.set(list, known);
  }
  let emptyRowMinimum: number | null = null;
  const measured: Array<[HTMLElement, string, number]> = [];
  for (const scope of readable) {
    for (const heading of scope.querySelectorAll<HTMLElement>('.tag-day-heading')) {
      spans.push([heading, rowsForMeasuredHeight(measuredHeight(heading.querySelector('.tag-day-label')), 1, rowHeight)]);
    }
    for (const row of scope.querySelectorAll<HTMLElement>('.note-row')) {
      if (measuredIn.get(row) === context && row.hasAttribute('data-paper-row-span')) continue;
      const key = `${context}|${rowFingerprint(row)}`;
      const span = known.get(key);
      if (span !== undefined) {
        spans.push([row, span]);
        measuredIn.set(row, context);
        continue;
      }
      let minRows = metrics.minRows;
      if (row.classList.contains('empty-note-row')) {
        emptyRowMinimum ??= readPaperMetrics(row).minRows;
        minRows = emptyRowMinimum;
      }
      const mainLine = row.querySelector('.note-main-line');
      const text = row.querySelector('.note-text');
      const meta = row.querySelector<HTMLElement>('.note-meta');
      const textRows = rowsForMeasuredHeight(Math.max(measuredHeight(mainLine), measuredHeight(text)), 1, rowHeight);
      const pillRows = pillLineShown(meta) ? rowsForMeasuredHeight(measuredHeight(meta), 1, rowHeight) : 0;
      const rowSpan = Math.max(Math.ceil(minRows), textRows + pillRows);
      spans.push([row, rowSpan]);
      measured.push([row, key, rowSpan]);
    }
  }
  // Rows inside a collapsed section measure as empty: measure them again when shown.
  for (const [row, key, span] of measured) {
    if (row.getClientRects().length > 0) {
      measuredIn.set(row, context);
      known.set(key, span);
    } else {
      measuredIn.delete(row);
    }
  }

  for (const [element, span] of spans) {
    if (setPaperRowSpan(element, span) && element.parentElement) changedRuns.add(element.parentElement);
  }
  for (const chunk of chunks) {
    if (!changedRuns.has(chunk) && chunk.hasAttribute('data-paper-chunk-rows')) continue;
    changedRuns.delete(chunk);
    setChunkRows(chunk, metrics.minRows);
  }
  syncPaperRuleLayer(list, metrics);
}

// Rules go in runs of this many, each run one box at its place on the paper: growing
// or shrinking the paper touches only the last run, and runs far off screen cost
// nothing to lay out or paint. A rule's offset is its place within its run.
export const PAPER_RULES_PER_RUN = 64;

// Runs taken off the end of the layer, by their place, for when the paper grows again:
// views differ in height by thousands of rules, and switching between them would
// otherwise make and drop that many elements every time.
const spareRuleRuns = new WeakMap<Element, Map<number, HTMLElement>>();

function spareRunsOf(layer: Element): Map<number, HTMLElement> {
  let spare = spareRuleRuns.get(layer);
  if (!spare) {
    spare = new Map();
    spareRuleRuns.set(layer, spare);
  }
  return spare;
}

function ruleRun(doc: Document, index: number, metrics: PaperMetrics): HTMLElement {
  const run = doc.createElement('div');
  run.className = 'paper-rule-run';
  run.style.top = `${metrics.contentTop + index * PAPER_RULES_PER_RUN * metrics.rowHeight}px`;
  run.style.height = `${PAPER_RULES_PER_RUN * metrics.rowHeight}px`;
  return run;
}

/** Keeps one red margin rule and enough horizontal rules to cover the paper. */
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
  const previousTop = layer.getAttribute('data-paper-rule-geometry');
  const geometry = `${metrics.contentTop}:${metrics.rowHeight}`;
  if (!margin || previousTop !== geometry) {
    // Offsets changed: every rule moves, so start over.
    layer.textContent = '';
    spareRuleRuns.delete(layer);
    margin = doc.createElement('div');
    margin.className = 'paper-red-rule';
    layer.append(margin);
    layer.setAttribute('data-paper-rule-geometry', geometry);
    layer.removeAttribute('data-paper-rule-count');
  }
  // Growing or shrinking by a few rules is the common case (one note added or
  // removed): touch only the difference, in the last runs. The layer holds the margin
  // rule first, then the runs in order.
  let have = Number(layer.getAttribute('data-paper-rule-count') ?? 0) || 0;
  const spare = spareRunsOf(layer);
  while (have > count) {
    const run = layer.lastElementChild!;
    const inRun = run.childElementCount;
    const drop = Math.min(inRun, have - count);
    if (drop === inRun) {
      run.remove();
      // Every run before the last is full, so this one's place is known.
      spare.set(Math.floor((have - inRun) / PAPER_RULES_PER_RUN), run as HTMLElement);
    } else for (let n = 0; n < drop; n += 1) run.lastElementChild!.remove();
    have -= drop;
  }
  while (have < count) {
    const index = Math.floor(have / PAPER_RULES_PER_RUN);
    let run = layer.lastElementChild as HTMLElement;
    if (run === margin || run.childElementCount >= PAPER_RULES_PER_RUN) {
      const kept = spare.get(index);
      if (kept) {
        // A run taken off before comes back at its own place; it may hold more rules
        // than are wanted now (or fewer, made below).
        spare.delete(index);
        const wanted = Math.min(PAPER_RULES_PER_RUN, count - index * PAPER_RULES_PER_RUN);
        while (kept.childElementCount > wanted) kept.lastElementChild!.remove();
        layer.append(kept);
        have = index * PAPER_RULES_PER_RUN + kept.childElementCount;
        continue;
      }
      run = ruleRun(doc, index, metrics);
      layer.append(run);
    }
    const fragment = doc.createDocumentFragment();
    const end = Math.min(count, (index + 1) * PAPER_RULES_PER_RUN);
    for (let n = have; n < end; n += 1) {
      const rule = doc.createElement('div');
      rule.className = 'paper-rule';
      rule.style.top = `${(n - index * PAPER_RULES_PER_RUN) * metrics.rowHeight}px`;
      fragment.append(rule);
    }
    run.append(fragment);
    have = end;
  }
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

export function createPaperMeasureScheduler(list: HTMLElement | null, win: Window = window): PaperMeasureScheduler {
  const pending: number[] = [];
  const cancelPending = () => {
    while (pending.length) win.cancelAnimationFrame(pending.pop()!);
  };
  const measureNow = () => syncPaperSurfaceRows(list);
  const schedule = () => {
    cancelPending();
    const first = win.requestAnimationFrame(() => {
      measureNow();
      const second = win.requestAnimationFrame(() => {
        pending.length = 0;
        syncPaperSurfaceRows(list, true);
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
  // A run of rows coming near the screen is laid out for the first time: size it then.
  const onRowShown = (event: Event) => {
    if ((event as Event & { skipped?: boolean }).skipped !== false) return;
    waitingIn.delete(event.target as Element);
    schedule();
  };
  list?.addEventListener('contentvisibilityautostatechange', onRowShown, true);
  // A deferred run attached: its rows are displayed for the first time.
  list?.addEventListener(RUN_ATTACHED_EVENT, schedule);

  return {
    schedule,
    measureNow,
    dispose() {
      cancelPending();
      observer?.disconnect();
      win.removeEventListener('resize', onResize);
      list?.removeEventListener('contentvisibilityautostatechange', onRowShown, true);
      list?.removeEventListener(RUN_ATTACHED_EVENT, schedule);
    },
  };
}
