// How many rules each piece of the paper takes, remembered by the block it was made
// from (a row's block stays the same object while its markup does), for one width of
// the paper and one view: a row taken out of the document and made again later from
// the same block takes the same rules, so it is given its span at once instead of
// being measured again, and a run of rows out of the document stands in for them
// with their exact height. A piece never measured counts as the least it can take
// (one rule for a heading, the view's minimum for a row).
import type { PaperBlock } from './noteGroups';

export const PAPER_ROW_HEIGHT_PX = 32;
export const PAPER_CONTENT_TOP_PX = 24;
const DEFAULT_MIN_ROWS = 2;

export interface PaperMetrics {
  rowHeight: number;
  contentTop: number;
  minRows: number;
}

function positiveVariable(style: CSSStyleDeclaration, name: string, fallback: number): number {
  const value = Number.parseFloat(style.getPropertyValue(name));
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

export function readPaperMetrics(element: Element): PaperMetrics {
  const view = element.ownerDocument?.defaultView;
  if (!view) return { rowHeight: PAPER_ROW_HEIGHT_PX, contentTop: PAPER_CONTENT_TOP_PX, minRows: DEFAULT_MIN_ROWS };
  const style = view.getComputedStyle(element);
  return {
    rowHeight: positiveVariable(style, '--paper-row-height', PAPER_ROW_HEIGHT_PX),
    contentTop: positiveVariable(style, '--paper-content-top', PAPER_CONTENT_TOP_PX),
    minRows: positiveVariable(style, '--note-row-min-rows', DEFAULT_MIN_ROWS),
  };
}

/** The spans known for one width and view, by block. */
export interface SpanBook {
  context: string;
  /** The least a row not measured yet takes in this view. */
  minRows: number;
  spans: WeakMap<PaperBlock, number>;
  /**
   * The book of the same view at the width used before this one: a row not measured
   * at this width is guessed to take what it took there (most rows wrap alike at
   * nearby widths), better than the least a row can take.
   */
  before: SpanBook | null;
}

// A handful of contexts (widths and views) are kept; the oldest goes first.
const BOOKS_KEPT = 12;
const books = new Map<string, SpanBook>();
// The width each list was last measured at: pieces are estimated for it until the
// next measuring says otherwise.
const widths = new WeakMap<Element, number>();
// The least a row takes, by view: read from the styles once per view.
const minRowsByView = new Map<string, number>();

// Rows are keyed "r:..."; headings otherwise.
const ROW_KEY = 'r:';

/** A flow's view, as its own classes say (every view styles its rows from them). */
export function flowViewKey(flow: Element): string {
  let key = '';
  for (const name of flow.classList) if (name.startsWith('flow-')) key += `${name} `;
  return key;
}

/** Notes the paper's width, read while measuring. */
export function notePaperWidth(list: Element, width: number): void {
  widths.set(list, width);
}

/** The book for a flow at the width its list was last measured at (or is now). */
export function spanBookFor(list: Element, flow: Element): SpanBook {
  let width = widths.get(list);
  if (width === undefined) {
    width = list.clientWidth;
    widths.set(list, width);
  }
  const view = flowViewKey(flow);
  const context = `${width}|${view}`;
  let book = books.get(context);
  if (book) {
    // Most recently used last.
    books.delete(context);
    books.set(context, book);
    return book;
  }
  let minRows = minRowsByView.get(view);
  if (minRows === undefined && flow.isConnected) {
    minRows = readPaperMetrics(flow).minRows;
    minRowsByView.set(view, minRows);
  }
  let before: SpanBook | null = null;
  for (const other of books.values()) if (other.context.endsWith(`|${view}`)) before = other;
  // Only one width back: a chain of books would keep every width's spans alive.
  if (before) before = { ...before, before: null };
  book = { context, minRows: minRows ?? DEFAULT_MIN_ROWS, spans: new WeakMap(), before };
  books.set(context, book);
  for (const oldest of books.keys()) {
    if (books.size <= BOOKS_KEPT) break;
    books.delete(oldest);
  }
  return book;
}

/** Remembers a measured span. */
export function recordSpan(book: SpanBook, block: PaperBlock, span: number): void {
  book.spans.set(block.same ?? block, span);
}

/** The span measured before for the piece made from this block, if any. */
export function knownSpan(book: SpanBook, block: PaperBlock): number | undefined {
  return book.spans.get(block.same ?? block);
}

/**
 * The rules a piece not in the document takes: as measured at this width, else as
 * measured at the width before, else the least it can.
 */
export function estimatedPieceRows(book: SpanBook, block: PaperBlock): number {
  const key = block.same ?? block;
  const known = book.spans.get(key) ?? book.before?.spans.get(key);
  if (known !== undefined) return known;
  return block.key.startsWith(ROW_KEY) ? Math.max(1, Math.ceil(book.minRows)) : 1;
}

/** The rules pieces not in the document take, runs and groups of them included. */
export function estimatedBlocksRows(book: SpanBook, blocks: readonly PaperBlock[]): number {
  let rows = 0;
  for (const block of blocks) rows += block.children ? estimatedBlocksRows(book, block.children) : estimatedPieceRows(book, block);
  return rows;
}

/** Forgets every span and width (for tests). */
export function forgetPaperSpans(): void {
  books.clear();
  minRowsByView.clear();
}
