// Only the part of the paper near the screen is in the document. The paper's headings
// and rows go in runs of about 16 (`paper-chunk`), the runs in groups of about 32
// (`paper-run-group`). A run or group away from the screen holds nothing: the paper
// keeps the markup its pieces are made from, and the empty block stands in for them
// with their height in whole rules (`--paper-chunk-rows`), exact for pieces measured
// before at this width and in this view, else the least they take. As the list
// scrolls, the runs within a screen of the visible part are made, and the runs more
// than two screens away are taken apart again, except one holding the focus. So a
// notebook of any size keeps a few screens of rows and a few dozen empty blocks in
// the document, and styling and laying it out costs what is near the screen.
//
// Rows out of the document are still the list's rows for assistive technology: each
// row in the document says its place among all rows of the view and their number.

import type { PaperBlock } from './noteGroups';
import { buildUnbuiltRun, detachPaperRun, isUnbuiltRun, paperBlockOf, paperBlocksOf, unbuiltRunBlocks } from './paperPatch';
import { estimatedBlocksRows, knownSpan, readPaperMetrics, spanBookFor, type SpanBook } from './paperSpans';

export const RUN_CLASS = 'paper-chunk';
export const RUN_GROUP_CLASS = 'paper-run-group';
/** A run or group whose pieces are not in the document, standing in with its height. */
export const DEFERRED_RUN_CLASS = 'paper-chunk-deferred';
/** Announced on a run (bubbling) when its rows are put in the document and want measuring. */
export const RUN_ATTACHED_EVENT = 'paperrunattached';

const SECTION_CONTENT_CLASS = 'tag-section-content';
const SECTION_INNER_CLASS = 'tag-section-content-inner';
const AWAY_CLASS = 'paper-flow-away';
const ROWS_VARIABLE = '--paper-chunk-rows';
const ROWS_ATTRIBUTE = 'data-paper-chunk-rows';

/** Whether a block is a run or a group of runs: the pieces the paper takes in and out. */
export function isWindowedBlock(block: PaperBlock): boolean {
  return block.html.startsWith('<div class="paper-chunk"') || block.html.startsWith('<div class="paper-run-group"');
}

const isGroup = (element: Element) => element.classList.contains(RUN_GROUP_CLASS);
const isWindowed = (element: Element) => element.classList.contains(RUN_CLASS) || isGroup(element);

/**
 * The runs and groups of a flow that sit directly in it or in a section's content, in
 * paper order, each with whether its section is open.
 */
function topPieces(flow: Element): Array<{ element: HTMLElement; open: boolean }> {
  const pieces: Array<{ element: HTMLElement; open: boolean }> = [];
  const visit = (container: Element, open: boolean) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (isWindowed(child)) pieces.push({ element: child as HTMLElement, open });
      else if (child.classList.contains(SECTION_CONTENT_CLASS)) {
        const inner = child.firstElementChild;
        if (inner?.classList.contains(SECTION_INNER_CLASS)) visit(inner, open && !child.classList.contains('collapsed'));
      }
    }
  };
  visit(flow, true);
  return pieces;
}

/** The runs of a flow whose rows are in the document, in paper order. */
export function attachedPaperRuns(flow: Element): HTMLElement[] {
  const runs: HTMLElement[] = [];
  for (const { element } of topPieces(flow)) {
    if (isUnbuiltRun(element)) continue;
    if (!isGroup(element)) runs.push(element);
    else for (let run = element.firstElementChild; run; run = run.nextElementSibling) if (!isUnbuiltRun(run)) runs.push(run as HTMLElement);
  }
  return runs;
}

/** The headings and rows of a flow in the document (those of open sections and closed ones alike). */
export function attachedPieceCount(flow: Element): number {
  let count = 0;
  for (const run of attachedPaperRuns(flow)) count += run.childElementCount;
  return count;
}

function setRows(element: HTMLElement, rows: number): void {
  const text = String(Math.max(0, Math.round(rows)));
  if (element.getAttribute(ROWS_ATTRIBUTE) === text) return;
  element.setAttribute(ROWS_ATTRIBUTE, text);
  element.style.setProperty(ROWS_VARIABLE, text);
}

// What each piece out of the document was last sized from: its pieces and the book.
const sizedFrom = new WeakMap<Element, { blocks: readonly PaperBlock[]; context: string }>();

// Every render hands over new lists, mostly of the same pieces: comparing them is
// much cheaper than adding up their spans again.
function sameBlocks(a: readonly PaperBlock[], b: readonly PaperBlock[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) {
    const x = a[i]!;
    const y = b[i]!;
    if (x === y || x.same === y || y.same === x || (x.same !== undefined && x.same === y.same)) continue;
    // Another block for a row means its markup changed (reading it would make it).
    if (x.key !== y.key || x.noteId !== undefined || y.noteId !== undefined || x.html !== y.html) return false;
    if (x.children || y.children) {
      if (!x.children || !y.children || !sameBlocks(x.children, y.children)) return false;
    }
  }
  return true;
}

function sizeUnbuilt(element: HTMLElement, book: SpanBook): void {
  const blocks = unbuiltRunBlocks(element);
  if (!blocks) return;
  element.classList.add(DEFERRED_RUN_CLASS);
  const sized = sizedFrom.get(element);
  if (sized && sized.context === book.context && sameBlocks(sized.blocks, blocks)) {
    sized.blocks = blocks;
    return;
  }
  setRows(element, estimatedBlocksRows(book, blocks));
  sizedFrom.set(element, { blocks, context: book.context });
}

/**
 * Gives every run and group of a flow that is out of the document its height, from
 * what it should hold (after a render, or when the width or view changed).
 */
export function sizeUnbuiltPaperPieces(flow: HTMLElement, book: SpanBook): void {
  for (const { element } of topPieces(flow)) {
    if (isUnbuiltRun(element)) sizeUnbuilt(element, book);
    else if (isGroup(element)) {
      for (let run = element.firstElementChild as HTMLElement | null; run; run = run.nextElementSibling as HTMLElement | null) {
        if (isUnbuiltRun(run)) sizeUnbuilt(run, book);
      }
    }
  }
}

// ---- places in the list, for assistive technology ----

interface Places {
  /** Rows before each run's pieces (by the run's list of pieces). */
  starts: WeakMap<readonly PaperBlock[], number>;
  total: number;
}

const placesOf = new WeakMap<Element, Places>();

// Rows are keyed "r:..." (the empty row and headings are not rows of the list).
const isRowBlock = (block: PaperBlock) => block.key.startsWith('r:');

/** Works out where each run's rows stand among all rows of the view. */
export function notePaperPlaces(flow: Element, blocks: readonly PaperBlock[]): void {
  const starts = new WeakMap<readonly PaperBlock[], number>();
  let total = 0;
  const visit = (list: readonly PaperBlock[]) => {
    for (const block of list) {
      if (!block.children) continue;
      if (block.html.startsWith('<div class="paper-chunk"')) {
        starts.set(block.children, total);
        for (const piece of block.children) if (isRowBlock(piece)) total += 1;
      } else visit(block.children);
    }
  };
  visit(blocks);
  placesOf.set(flow, { starts, total });
}

function stampPlaces(run: Element, places: Places): void {
  const blocks = paperBlocksOf(run);
  let place = blocks ? places.starts.get(blocks) : undefined;
  if (place === undefined) return;
  const total = String(places.total);
  for (let row = run.firstElementChild; row; row = row.nextElementSibling) {
    if (!row.classList.contains('note-row') || row.classList.contains('empty-note-row')) continue;
    place += 1;
    const text = String(place);
    if (row.getAttribute('aria-posinset') !== text) row.setAttribute('aria-posinset', text);
    if (row.getAttribute('aria-setsize') !== total) row.setAttribute('aria-setsize', total);
  }
}

/** Tells every row of the flow in the document its place and the number of rows. */
export function stampPaperPlaces(flow: Element): void {
  const places = placesOf.get(flow);
  if (!places) return;
  for (const run of attachedPaperRuns(flow)) stampPlaces(run, places);
}

// ---- taking runs in and out ----

function stampSpans(run: Element, book: SpanBook): void {
  for (let piece = run.firstElementChild as HTMLElement | null; piece; piece = piece.nextElementSibling as HTMLElement | null) {
    if (piece.hasAttribute('data-paper-row-span')) continue;
    const block = paperBlockOf(piece);
    const span = block ? knownSpan(book, block) : undefined;
    if (span === undefined) continue;
    piece.setAttribute('data-paper-row-span', String(span));
    piece.style.setProperty('--paper-row-span', String(span));
  }
}

/** Puts a run's rows in the document, sized as far as they are known; answers whether it was out. */
function attachRun(run: HTMLElement, book: SpanBook | null): boolean {
  if (!isUnbuiltRun(run)) return false;
  buildUnbuiltRun(run);
  run.classList.remove(DEFERRED_RUN_CLASS);
  sizedFrom.delete(run);
  if (book) stampSpans(run, book);
  const flow = run.closest('.notes-flow');
  const places = flow ? placesOf.get(flow) : undefined;
  if (places) stampPlaces(run, places);
  run.dispatchEvent(new Event(RUN_ATTACHED_EVENT, { bubbles: true }));
  return true;
}

/** Makes a group's runs, each still out of the document; answers whether it was out. */
function openGroup(group: HTMLElement, book: SpanBook | null): boolean {
  if (!isUnbuiltRun(group)) return false;
  buildUnbuiltRun(group, isWindowedBlock);
  group.classList.remove(DEFERRED_RUN_CLASS);
  sizedFrom.delete(group);
  for (let run = group.firstElementChild as HTMLElement | null; run; run = run.nextElementSibling as HTMLElement | null) {
    if (book) sizeUnbuilt(run, book);
    else run.classList.add(DEFERRED_RUN_CLASS);
  }
  return true;
}

/**
 * Takes a run or group out of the document, standing in with its height in rules:
 * as measured when given, else worked out from what it holds.
 */
function detach(element: HTMLElement, book: SpanBook, rows?: number): boolean {
  if (!detachPaperRun(element)) return false;
  sizedFrom.delete(element);
  if (rows === undefined) sizeUnbuilt(element, book);
  else {
    setRows(element, rows);
    element.classList.add(DEFERRED_RUN_CLASS);
    sizedFrom.set(element, { blocks: unbuiltRunBlocks(element)!, context: book.context });
  }
  return true;
}

function bookFor(element: Element): SpanBook | null {
  const flow = element.closest('.notes-flow');
  const list = flow?.closest('.notes-list') ?? flow?.parentElement?.parentElement;
  return flow && list ? spanBookFor(list, flow) : null;
}

/** Puts an element's run in the document (before scrolling to it or focusing it). */
export function attachPaperRunOf(element: Element | null | undefined): void {
  const run = element?.closest(`.${RUN_CLASS}`) as HTMLElement | null | undefined;
  if (run && isUnbuiltRun(run)) attachRun(run, bookFor(run));
}

/**
 * Puts a note's rows in the document (before looking for them): a run out of the
 * document holds them only as markup. Answers the runs put in.
 */
export function attachPaperRunsOfNote(flow: Element | null | undefined, noteId: string): HTMLElement[] {
  if (!flow) return [];
  const holds = (blocks: readonly PaperBlock[] | null): boolean =>
    Boolean(blocks?.some((block) => (block.children ? holds(block.children) : block.noteId === noteId)));
  const book = bookFor(flow);
  const attached: HTMLElement[] = [];
  const visitRun = (run: HTMLElement) => {
    if (isUnbuiltRun(run) && holds(unbuiltRunBlocks(run)) && attachRun(run, book)) attached.push(run);
  };
  for (const { element } of topPieces(flow)) {
    if (!isGroup(element)) visitRun(element);
    else {
      if (isUnbuiltRun(element)) {
        if (!holds(unbuiltRunBlocks(element))) continue;
        openGroup(element, book);
      }
      for (let run = element.firstElementChild as HTMLElement | null; run; run = run.nextElementSibling as HTMLElement | null) visitRun(run);
    }
  }
  return attached;
}

export interface PaperWindowRange {
  /** Pixels beyond the visible part within which runs are put in the document. */
  near: number;
  /** Pixels beyond the visible part past which runs are taken out. */
  far: number;
  /** Put runs in (false: only take them out). */
  attach: boolean;
}

interface Placed {
  element: HTMLElement;
  top: number;
  bottom: number;
}

function placed(element: HTMLElement): Placed {
  const top = element.offsetTop;
  return { element, top, bottom: top + element.offsetHeight };
}

/**
 * Puts in the runs of the flow near the visible part of the list and takes out those
 * far from it; answers whether anything changed. Reads the layout once, before
 * changing anything: a run put in is exactly as tall as the block that stood in for
 * it, so nothing below it moves.
 */
export function updatePaperWindow(list: HTMLElement, flow: HTMLElement, range: PaperWindowRange): boolean {
  const height = list.clientHeight;
  if (!(height > 0) || !flow.isConnected) return false;
  const content = flow.offsetParent as HTMLElement | null;
  const origin = flow.offsetTop + (content && content !== list && list.contains(content) ? content.offsetTop : 0);
  const top = list.scrollTop - origin;
  const near = { from: top - range.near, to: top + height + range.near };
  const keep = { from: top - range.far, to: top + height + range.far };
  const meets = (piece: Placed, span: { from: number; to: number }) => piece.bottom > span.from && piece.top < span.to;
  const active = flow.ownerDocument.activeElement;
  const focused = active && active !== flow && flow.contains(active) ? active : null;
  const rowHeight = readPaperMetrics(list).rowHeight;

  // Reads.
  const pieces = topPieces(flow).map(({ element, open }) => {
    const shown = open && element.offsetParent !== null;
    const self = shown ? placed(element) : { element, top: 0, bottom: 0 };
    const runs =
      shown && isGroup(element) && !isUnbuiltRun(element)
        ? [...element.children].map((run) => placed(run as HTMLElement))
        : null;
    return { ...self, shown, runs };
  });

  // Writes.
  const book = spanBookFor(list, flow);
  let changed = false;
  const visitRun = (run: Placed) => {
    if (range.attach && meets(run, near)) changed = attachRun(run.element, book) || changed;
    else if (!meets(run, keep) && !(focused && run.element.contains(focused))) {
      changed = detach(run.element, book, (run.bottom - run.top) / rowHeight) || changed;
    }
  };
  for (const piece of pieces) {
    const { element } = piece;
    const holdsFocus = Boolean(focused && element.contains(focused));
    if (!piece.shown) {
      // A closed section's pieces are not drawn at all: out with them.
      if (!holdsFocus && !isUnbuiltRun(element)) changed = detach(element, book) || changed;
      continue;
    }
    if (!isGroup(element)) {
      visitRun(piece);
      continue;
    }
    if (isUnbuiltRun(element)) {
      if (!range.attach || !meets(piece, near)) continue;
      openGroup(element, book);
      changed = true;
      // Its runs stand in with their heights: their places follow from them.
      let runTop = piece.top;
      for (let run = element.firstElementChild as HTMLElement | null; run; run = run.nextElementSibling as HTMLElement | null) {
        const runBottom = runTop + (Number(run.getAttribute(ROWS_ATTRIBUTE)) || 0) * rowHeight;
        visitRun({ element: run, top: runTop, bottom: runBottom });
        runTop = runBottom;
      }
      continue;
    }
    if (!meets(piece, keep) && !holdsFocus) {
      changed = detach(element, book, (piece.bottom - piece.top) / rowHeight) || changed;
      continue;
    }
    for (const run of piece.runs ?? []) visitRun(run);
  }
  return changed;
}

// ---- keeping the visible rows where they are ----

export interface PaperAnchor {
  /** From the outermost (a run or group) to the innermost (a row) piece at the top of the list. */
  chain: Array<{ element: Element; top: number }>;
}

/** The pieces at the top of the visible part of the list, and where they are. */
export function capturePaperAnchor(list: HTMLElement, flow: HTMLElement): PaperAnchor | null {
  const height = list.clientHeight;
  if (!(height > 0) || !flow.isConnected) return null;
  const limit = list.getBoundingClientRect().top + 0.5;
  const first = (elements: Iterable<Element>): Element | null => {
    for (const element of elements) {
      const box = element.getBoundingClientRect();
      if (box.height > 0 && box.bottom > limit) return element;
    }
    return null;
  };
  const chain: PaperAnchor['chain'] = [];
  const add = (element: Element | null) => {
    if (element) chain.push({ element, top: element.getBoundingClientRect().top });
    return element;
  };
  // Pieces directly in the flow (headings of sections, the empty row) and the runs
  // and groups, in paper order.
  const outer: Element[] = [];
  const collect = (container: Element) => {
    for (let child = container.firstElementChild; child; child = child.nextElementSibling) {
      if (child.classList.contains(SECTION_CONTENT_CLASS)) {
        const inner = child.firstElementChild;
        if (inner?.classList.contains(SECTION_INNER_CLASS) && !child.classList.contains('collapsed')) collect(inner);
      } else outer.push(child);
    }
  };
  collect(flow);
  let piece = add(first(outer));
  if (piece && isGroup(piece) && !isUnbuiltRun(piece)) piece = add(first(piece.children));
  if (piece && piece.classList.contains(RUN_CLASS) && !isUnbuiltRun(piece)) add(first(piece.children));
  return chain.length ? { chain } : null;
}

/** Scrolls the list so the anchored pieces are where they were; answers the distance. */
export function restorePaperAnchor(list: HTMLElement, anchor: PaperAnchor | null): number {
  if (!anchor) return 0;
  for (let i = anchor.chain.length - 1; i >= 0; i -= 1) {
    const { element, top } = anchor.chain[i]!;
    if (!element.isConnected || element.getClientRects().length === 0) continue;
    const delta = element.getBoundingClientRect().top - top;
    if (Math.abs(delta) < 0.5) return 0;
    list.scrollTop += delta;
    return delta;
  }
  return 0;
}

// ---- following the list ----

export interface PaperWindow {
  /** The flow on show: its runs follow the list from now on. */
  watch(flow: HTMLElement): void;
  /**
   * Puts in what is near the visible part and takes out what is far (reads the
   * layout); `onScreenOnly` puts in only what is on screen, the rest near it coming
   * after the next frame is drawn.
   */
  update(onScreenOnly?: boolean): boolean;
  /** Takes out of a flow about to be hidden everything not on screen. */
  trim(flow: HTMLElement): void;
  /**
   * Scrolls the list so a note's first row is in the middle of it, smoothly when
   * asked, making the row's run first; `measure` sizes the rows in the document.
   * Answers the row, or null when the view does not show the note.
   */
  reveal(noteId: string, options: { smooth: boolean; measure: () => void }): HTMLElement | null;
  dispose(): void;
}

// A screen's height either way is made; past two screens, runs are taken out.
const NEAR_SCREENS = 1;
const FAR_SCREENS = 2;

export function createPaperWindow(list: HTMLElement, win: Window = window): PaperWindow {
  let watched: HTMLElement | null = null;
  let later: number | null = null;
  const shownFlow = () => (watched && watched.isConnected && !watched.classList.contains(AWAY_CLASS) ? watched : null);
  const cancelLater = () => {
    if (later !== null) win.cancelAnimationFrame(later);
    later = null;
  };
  const update = (onScreenOnly = false): boolean => {
    const flow = shownFlow();
    if (!flow) return false;
    const height = list.clientHeight;
    // Until the screen either side follows, looking again (after measuring) keeps to
    // what is on screen.
    const near = onScreenOnly || later !== null ? 0 : NEAR_SCREENS * height;
    const changed = updatePaperWindow(list, flow, { near, far: FAR_SCREENS * height, attach: true });
    // A view shown anew puts in only what is on screen, so its first frame costs what
    // is seen; the screen either side follows once that frame is drawn.
    if (onScreenOnly) {
      cancelLater();
      later = win.requestAnimationFrame(() => {
        win.setTimeout(() => {
          later = null;
          update();
        }, 0);
      });
    }
    return changed;
  };
  // Scroll events come at the start of the frame that shows the new position: the
  // runs coming into view are made in time for it.
  const onScroll = () => {
    cancelLater();
    update();
  };
  // The keyboard walks the rows in order: the run after (or before) the one the focus
  // is in is made before the key moves the focus, so the walk goes on into it.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const flow = shownFlow();
    const target = event.target as Element | null;
    if (!flow || !target || !flow.contains(target)) return;
    attachNextRun(flow, target, !event.shiftKey);
  };
  list.addEventListener('scroll', onScroll, { passive: true });
  list.addEventListener('keydown', onKeyDown, true);
  return {
    watch(flow) {
      watched = flow;
    },
    update,
    trim(flow) {
      updatePaperWindow(list, flow, { near: 0, far: 0, attach: false });
    },
    // A smooth scroll across a long paper makes and measures every run it passes, and
    // the measuring keeps the rows at the top of the list where they were by scrolling
    // it, which ends a smooth scroll where it is. So the list jumps to a screen short
    // of the row, everything it will pass and show is made and measured there, and
    // only that last screen is animated.
    reveal(noteId, { smooth, measure }) {
      let row: HTMLElement | null = null;
      for (let pass = 0; pass < 3; pass += 1) {
        const flow = shownFlow();
        if (!flow) return null;
        cancelLater();
        attachPaperRunsOfNote(flow, noteId);
        row = firstRowOf(flow, noteId);
        // Not in this view, or in a closed section: nothing to scroll to.
        if (!row || row.getClientRects().length === 0) return row;
        const height = list.clientHeight;
        const lead = smooth ? height : 0;
        const offset = offsetFromMiddle(list, row);
        const jump = Math.abs(offset) > lead ? offset - Math.sign(offset) * lead : 0;
        if (pass > 0 && Math.abs(jump) < 1) break;
        if (jump) list.scrollTop += jump;
        updatePaperWindow(list, flow, { near: (NEAR_SCREENS + 1) * height, far: (FAR_SCREENS + 1) * height, attach: true });
        measure();
      }
      row?.scrollIntoView({ block: 'center', behavior: smooth ? 'smooth' : 'auto' });
      return row;
    },
    dispose() {
      cancelLater();
      list.removeEventListener('scroll', onScroll);
      list.removeEventListener('keydown', onKeyDown, true);
      watched = null;
    },
  };
}

function firstRowOf(flow: HTMLElement, noteId: string): HTMLElement | null {
  for (const run of attachedPaperRuns(flow)) {
    for (let row = run.firstElementChild as HTMLElement | null; row; row = row.nextElementSibling as HTMLElement | null) {
      if (row.dataset.noteId === noteId && row.classList.contains('note-row')) return row;
    }
  }
  return null;
}

/** How far below the middle of the list an element's middle is. */
function offsetFromMiddle(list: HTMLElement, element: Element): number {
  const view = list.getBoundingClientRect();
  const box = element.getBoundingClientRect();
  return box.top + box.height / 2 - (view.top + list.clientHeight / 2);
}

/**
 * Makes the run that follows (or precedes) the element in paper order, opening its
 * group if need be; answers it, or null when there is none out of the document.
 */
export function attachNextRun(flow: HTMLElement, from: Element, forward: boolean): HTMLElement | null {
  // Places the keyboard can go: the runs of open groups and the closed groups.
  const slots: HTMLElement[] = [];
  for (const { element, open } of topPieces(flow)) {
    if (!open) continue;
    if (isGroup(element) && !isUnbuiltRun(element)) slots.push(...([...element.children] as HTMLElement[]));
    else slots.push(element);
  }
  let index = slots.findIndex((slot) => slot.contains(from));
  let next: HTMLElement | undefined;
  if (index >= 0) next = slots[index + (forward ? 1 : -1)];
  else {
    // Outside any run (a section's heading): the first run after it, or the last before.
    index = slots.findIndex((slot) => Boolean(from.compareDocumentPosition(slot) & Node.DOCUMENT_POSITION_FOLLOWING));
    if (index < 0) index = slots.length;
    next = slots[forward ? index : index - 1];
  }
  if (!next || !isUnbuiltRun(next)) return null;
  const book = bookFor(next);
  if (isGroup(next)) {
    openGroup(next, book);
    next = (forward ? next.firstElementChild : next.lastElementChild) as HTMLElement | undefined;
    if (!next) return null;
  }
  attachRun(next, book);
  return next;
}
