// The paper's flows of the views not on screen. Each view keeps its own flow, left in
// the document but hidden while another view is shown, holding only the rows that
// were on screen when it was left (the rest of it is markup, in runs out of the
// document); coming back, only the rows whose notes changed meanwhile are made again,
// and the flows trade places by a class.
//
// Kept flows cost elements in the document, so only the most recently shown views
// are kept, within a budget of rows; a flow given up leaves the document.

/** Rows (with their headings) in the document the kept flows may hold together, beyond the newest one. */
export const KEPT_PAPER_VIEW_ROWS = 64;

interface KeptFlow {
  flow: HTMLElement;
  rows: number;
}

export interface KeptPaperViews {
  /** The view's flow as last shown, taken out of keeping; null when not kept. */
  take(view: string): HTMLElement | null;
  /** Whether the view's flow is kept. */
  has(view: string): boolean;
  /**
   * Keeps a flow that just left the document, with the number of pieces it holds;
   * answers the flows given up to stay within the budget, oldest first.
   */
  keep(view: string, flow: HTMLElement, rows: number): HTMLElement[];
  /** The views kept, oldest first. */
  views(): string[];
  /** Pieces held by the kept flows. */
  rows(): number;
  clear(): void;
}

export function createKeptPaperViews(limitRows = KEPT_PAPER_VIEW_ROWS): KeptPaperViews {
  // Insertion order is recency: a view taken and kept again moves to the end.
  const kept = new Map<string, KeptFlow>();
  const total = () => {
    let rows = 0;
    for (const entry of kept.values()) rows += entry.rows;
    return rows;
  };
  return {
    take(view) {
      const entry = kept.get(view);
      if (!entry) return null;
      kept.delete(view);
      return entry.flow;
    },
    has: (view) => kept.has(view),
    keep(view, flow, rows) {
      kept.delete(view);
      kept.set(view, { flow, rows });
      const givenUp: HTMLElement[] = [];
      // The view just left is the likeliest next one, so it always stays.
      for (const [oldest, entry] of kept) {
        if (kept.size <= 1 || total() <= limitRows) break;
        kept.delete(oldest);
        givenUp.push(entry.flow);
      }
      return givenUp;
    },
    views: () => [...kept.keys()],
    rows: total,
    clear: () => kept.clear(),
  };
}
