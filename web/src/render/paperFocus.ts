// Views not on screen keep their flows in the paper, clipped to nothing, and their
// rows can still take focus. Marking those flows inert would keep the keyboard out,
// but WebKit restyles every row of a flow whenever its inertness changes (most of a
// view switch there): instead, focus that lands in a hidden flow is passed on, past
// the hidden flows, the way it was going.

const AWAY_CLASS = 'paper-flow-away';

function hiddenFlowOf(node: Node | null, list: Element): HTMLElement | null {
  for (let element = node instanceof Element ? node : node?.parentElement ?? null; element && element !== list; element = element.parentElement) {
    if (element.classList.contains(AWAY_CLASS)) return element as HTMLElement;
  }
  return null;
}

function takesTab(element: HTMLElement): boolean {
  if (element.tabIndex < 0 || (element as HTMLButtonElement).disabled) return false;
  if (element.closest('[inert]')) return false;
  if (typeof element.checkVisibility === 'function') return element.checkVisibility({ visibilityProperty: true });
  return element.getClientRects().length > 0;
}

/**
 * The element the keyboard reaches next after (or before) a hidden flow, passing over
 * every hidden flow without looking inside it.
 */
export function focusPastHiddenFlow(flow: HTMLElement, forward: boolean): HTMLElement | null {
  const doc = flow.ownerDocument;
  const walker = doc.createTreeWalker(doc.body ?? doc.documentElement, NodeFilter.SHOW_ELEMENT, {
    acceptNode: (node) => {
      const element = node as HTMLElement;
      if (element.classList.contains(AWAY_CLASS)) return NodeFilter.FILTER_REJECT;
      return takesTab(element) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
    },
  });
  walker.currentNode = flow;
  return (forward ? walker.nextSibling() : walker.previousSibling()) as HTMLElement | null;
}

/** Keeps focus out of the flows of views not on screen; answers a function that stops it. */
export function guardHiddenFlowFocus(list: HTMLElement): () => void {
  const onFocusIn = (event: FocusEvent) => {
    const flow = hiddenFlowOf(event.target as Node | null, list);
    if (!flow) return;
    const from = event.relatedTarget as Node | null;
    // Coming from further down the page means the keyboard is going backwards.
    const backward = Boolean(from && flow.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING);
    const next = focusPastHiddenFlow(flow, !backward);
    if (next) next.focus();
    else (event.target as HTMLElement).blur?.();
  };
  list.addEventListener('focusin', onFocusIn);
  return () => list.removeEventListener('focusin', onFocusIn);
}
