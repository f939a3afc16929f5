// Puts freshly built paper markup into the document while keeping every element
// whose markup did not change. The markup is still built whole on every render; only
// the pieces that differ are parsed, so adding one note to a long notebook parses one
// row, and the measured spans of untouched rows stay valid.
import type { PaperBlock } from './noteGroups';

// The markup each element was made from (its own tag, without later-added spans).
const madeFrom = new WeakMap<Element, string>();

function wrapperInner(element: Element): Element {
  return element.querySelector('.tag-section-content-inner') ?? element;
}

export function patchPaperBlocks(container: Element, blocks: readonly PaperBlock[]): void {
  const doc = container.ownerDocument;
  const previous = new Map<string, Element>();
  for (const child of container.children) {
    const key = child.getAttribute('data-paper-key');
    if (key !== null && !previous.has(key)) previous.set(key, child);
  }

  const placed: Element[] = new Array(blocks.length);
  const fresh: number[] = [];
  blocks.forEach((block, index) => {
    const existing = previous.get(block.key);
    if (existing && madeFrom.get(existing) === block.html) {
      placed[index] = existing;
      previous.delete(block.key);
    } else {
      fresh.push(index);
    }
  });

  if (fresh.length) {
    // One parse for all new pieces of this container.
    const template = doc.createElement('template');
    template.innerHTML = fresh.map((index) => blocks[index]!.html).join('');
    const made = [...template.content.children];
    fresh.forEach((index, n) => {
      const element = made[n]!;
      madeFrom.set(element, blocks[index]!.html);
      placed[index] = element;
    });
  }

  blocks.forEach((block, index) => {
    if (block.children) patchPaperBlocks(wrapperInner(placed[index]!), block.children);
  });

  let cursor = container.firstElementChild;
  for (const element of placed) {
    if (element === cursor) cursor = cursor.nextElementSibling;
    else container.insertBefore(element, cursor);
  }
  // Everything after the last placed element was not asked for (a stale piece, or
  // one without a key); stale pieces elsewhere are removed by key.
  while (cursor && cursor.parentNode === container) {
    const next = cursor.nextElementSibling;
    cursor.remove();
    cursor = next;
  }
  for (const stale of previous.values()) stale.remove();
}
