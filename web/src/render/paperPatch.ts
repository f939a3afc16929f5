// Puts freshly built paper markup into the document while keeping every element
// whose markup did not change. The markup is still built whole on every render; only
// the pieces that differ are parsed, so adding one note to a long notebook parses one
// row, and the measured spans of untouched rows stay valid. A row whose markup is the
// same under another key (the same note in another view or section) is moved there
// rather than parsed again, so switching the organisation view parses next to nothing.
// A flow built for a view shown for the first time can take its pieces from flows of
// other views: moved out of one being given up, or copied from one still in use
// (copying an element is much cheaper than parsing its markup).
import type { PaperBlock } from './noteGroups';

// The markup each element was made from (its own tag, without later-added spans).
const madeFrom = new WeakMap<Element, string>();
// The key each piece is shown under. Kept here rather than in the markup: a row moved
// to another view gets a new key without touching the element.
const keyOf = new WeakMap<Element, string>();

/** The key a piece of the paper is shown under, if the paper placed it. */
export function paperKeyOf(element: Element): string | null {
  return keyOf.get(element) ?? null;
}

/** The markup a piece of the paper was made from, if the paper made it. */
export function paperMarkupOf(element: Element): string | null {
  return madeFrom.get(element) ?? null;
}

// The block each piece was last placed for (the same markup as it was made from).
const placedFor = new WeakMap<Element, PaperBlock>();

/** The block a piece of the paper was last placed for, if the paper placed it. */
export function paperBlockOf(element: Element): PaperBlock | null {
  return placedFor.get(element) ?? null;
}
// Elements that hold no other pieces and so can be moved between containers whole.
const movable = new WeakMap<Element, string>();
// What each container was last given. A container given the same pieces again (most
// of them, when one note is added to a long notebook) needs no reading at all.
const lastGiven = new WeakMap<Element, readonly PaperBlock[]>();

function sameAsLastTime(container: Element, blocks: readonly PaperBlock[]): boolean {
  const last = lastGiven.get(container);
  if (!last || last.length !== blocks.length || container.childElementCount !== blocks.length) return false;
  for (let i = 0; i < blocks.length; i += 1) {
    const [a, b] = [last[i]!, blocks[i]!];
    if (a !== b && (a.key !== b.key || a.html !== b.html)) return false;
  }
  return true;
}

/** The pieces a container was last given (built or not). */
export function paperBlocksOf(container: Element): readonly PaperBlock[] | null {
  return unbuiltRuns.get(container) ?? lastGiven.get(container) ?? null;
}

// Runs (and groups of runs) left unbuilt, or taken apart, while far from the screen:
// the pieces each should hold, made when the run is built. Later patches update what
// they should hold without building them.
const unbuiltRuns = new WeakMap<Element, readonly PaperBlock[]>();

/** Which wrappers made by a patch are left unbuilt: a set of them, or a test. */
export type UnbuiltWrappers = ReadonlySet<PaperBlock> | ((block: PaperBlock) => boolean);

function leftUnbuilt(unbuilt: UnbuiltWrappers | null, block: PaperBlock): boolean {
  if (!unbuilt) return false;
  return typeof unbuilt === 'function' ? unbuilt(block) : unbuilt.has(block);
}

/** Whether a run of the paper was left unbuilt and holds none of its pieces yet. */
export function isUnbuiltRun(element: Element): boolean {
  return unbuiltRuns.has(element);
}

/** The pieces an unbuilt run should hold. */
export function unbuiltRunBlocks(element: Element): readonly PaperBlock[] | null {
  return unbuiltRuns.get(element) ?? null;
}

/**
 * Makes an unbuilt run's pieces; answers whether there was anything to build. The
 * wrappers among them (a group's runs) are made as `unbuilt` says.
 */
export function buildUnbuiltRun(element: Element, unbuilt?: UnbuiltWrappers): boolean {
  const blocks = unbuiltRuns.get(element);
  if (!blocks) return false;
  unbuiltRuns.delete(element);
  patchPaperBlocks(element, blocks, { unbuilt });
  return true;
}

/**
 * Takes a built run's pieces out of the document, keeping only what they were made
 * from: the run is then unbuilt, and built again (parsed anew) when asked. Answers
 * whether there was anything to take out.
 */
export function detachPaperRun(element: Element): boolean {
  if (unbuiltRuns.has(element)) return false;
  const blocks = lastGiven.get(element);
  if (!blocks) return false;
  unbuiltRuns.set(element, blocks);
  lastGiven.delete(element);
  element.replaceChildren();
  return true;
}

interface PatchRun {
  root: Element;
  // Wrapper blocks made now whose pieces are left unbuilt.
  unbuilt: UnbuiltWrappers | null;
  // Elements already given their place in this patch; nothing may take them again.
  placed: WeakSet<Element>;
  spare: Map<string, Element[]> | null;
  // Flows given up: their pieces may be moved here.
  donors: readonly Element[];
  // Flows still in use: their pieces may be copied, as often as asked.
  models: readonly Element[];
  modelSpare: Map<string, Element[]> | null;
  // Pieces no container asked for (yet). They stay in the document until the whole
  // patch is done, so a later container (the next chunk, another section) can still
  // take them instead of parsing them again.
  leftover: Element[];
  // Containers whose pieces changed.
  changed: Set<Element>;
  anotherView: boolean;
}

// A section's content holds its pieces in its one inner element; a run holds them
// itself. Only the first child is looked at: a search would read every row of a run.
function wrapperInner(element: Element): Element {
  const first = element.firstElementChild;
  return first?.classList.contains('tag-section-content-inner') ? first : element;
}

function spareFrom(roots: readonly Element[]): Map<string, Element[]> {
  const spare = new Map<string, Element[]>();
  const add = (element: Element) => {
    const markup = movable.get(element);
    if (markup === undefined) return;
    const list = spare.get(markup);
    if (list) list.push(element);
    else spare.set(markup, [element]);
  };
  // Pieces are never looked into: only the containers that hold them are, so this
  // reads each piece once rather than every element of every row.
  const visit = (element: Element) => {
    if (movable.has(element)) {
      add(element);
      return;
    }
    for (let child = element.firstElementChild; child; child = child.nextElementSibling) visit(child);
  };
  for (const root of roots) visit(root);
  return spare;
}

function spareFor(run: PatchRun, bare: string): Element | null {
  run.spare ??= spareFrom([...run.root.children, ...run.donors]);
  for (const source of [run.spare, keptAside.get(run.root)]) {
    const candidates = source?.get(bare);
    while (candidates?.length) {
      const element = candidates.pop()!;
      if (!run.placed.has(element)) return element;
    }
  }
  if (!run.models.length) return null;
  run.modelSpare ??= spareFrom(run.models);
  const model = run.modelSpare.get(bare)?.[0];
  if (!model) return null;
  const copy = model.cloneNode(true) as Element;
  movable.set(copy, bare);
  return copy;
}

// Pieces a patch no longer needed, kept out of the document for a later one: the tag
// view shows a note once per department, and switching back to it would otherwise
// parse every second showing again. Bounded; dropped all at once when full.
const keptAside = new WeakMap<Element, Map<string, Element[]>>();
const KEPT_ASIDE_LIMIT = 10_000;

function keepAside(root: Element, dropped: readonly Element[]): void {
  let kept = keptAside.get(root);
  let count = 0;
  for (const list of kept?.values() ?? []) count += list.length;
  const more = spareFrom(dropped);
  for (const list of more.values()) count += list.length;
  if (!kept || count > KEPT_ASIDE_LIMIT) {
    kept = new Map();
    keptAside.set(root, kept);
  }
  for (const [markup, list] of more) {
    const existing = kept.get(markup);
    if (existing) existing.push(...list);
    else kept.set(markup, list);
  }
}

/**
 * Patches the container; answers the containers (there or below) whose pieces
 * changed. `anotherView` says the pieces are now grouped another way; `donors` are
 * flows given up, whose pieces may be moved here; `models` are flows whose pieces
 * may be copied.
 */
export function patchPaperBlocks(
  container: Element,
  blocks: readonly PaperBlock[],
  options: { anotherView?: boolean; donors?: readonly Element[]; models?: readonly Element[]; unbuilt?: UnbuiltWrappers } = {},
): Set<Element> {
  const donors = options.donors ?? [];
  const models = options.models ?? [];
  const run: PatchRun = {
    root: container,
    unbuilt: options.unbuilt ?? null,
    placed: new WeakSet(),
    spare: null,
    donors,
    models,
    modelSpare: null,
    leftover: [],
    changed: new Set(),
    anotherView: Boolean(options.anotherView) || donors.length > 0 || models.length > 0,
  };
  if (options.anotherView && container.childElementCount > 0) {
    // Another view: nearly every piece moves to a new container. Taking the old
    // containers out of the document first makes each move a plain tree operation
    // instead of a change to the drawn paper; the new ones go in whole.
    const old = [...container.children];
    for (const element of old) element.remove();
    run.spare = spareFrom([...old, ...donors]);
    run.leftover.push(...old);
    run.changed.add(container);
  }
  patchInto(container, blocks, run);
  const dropped: Element[] = [];
  for (const element of run.leftover) {
    if (run.placed.has(element)) continue;
    if (element.parentNode) {
      if (element.parentElement!.isConnected) run.changed.add(element.parentElement!);
      element.remove();
    }
    dropped.push(element);
  }
  if (dropped.length) keepAside(container, dropped.filter((element) => !run.placed.has(element)));
  return run.changed;
}

function patchWrapper(element: Element, block: PaperBlock, run: PatchRun): void {
  if (unbuiltRuns.has(element)) {
    unbuiltRuns.set(element, block.children!);
    run.changed.add(element);
    return;
  }
  patchInto(wrapperInner(element), block.children!, run);
}

function patchInto(container: Element, blocks: readonly PaperBlock[], run: PatchRun): void {
  if (sameAsLastTime(container, blocks)) {
    let element = container.firstElementChild;
    for (const block of blocks) {
      run.placed.add(element!);
      placedFor.set(element!, block);
      if (block.children) patchWrapper(element!, block, run);
      element = element!.nextElementSibling;
    }
    lastGiven.set(container, blocks);
    return;
  }
  const doc = container.ownerDocument;
  const previous = new Map<string, Element>();
  for (const child of container.children) {
    const key = keyOf.get(child);
    if (key !== undefined && !previous.has(key)) previous.set(key, child);
  }

  const placed: Element[] = new Array(blocks.length);
  const fresh: number[] = [];
  blocks.forEach((block, index) => {
    const existing = previous.get(block.key);
    if (existing && madeFrom.get(existing) === block.html && !run.placed.has(existing)) {
      placed[index] = existing;
      placedFor.set(existing, block);
      run.placed.add(existing);
      previous.delete(block.key);
    } else {
      fresh.push(index);
    }
  });

  const toParse: number[] = [];
  for (const index of fresh) {
    const block = blocks[index]!;
    // Looking for a piece to move means reading the whole paper once; a piece made
    // just now is parsed instead, unless the whole paper is being regrouped anyway.
    const worthLooking = block.bare !== undefined && !block.children && (!block.fresh || run.anotherView);
    const moved = worthLooking ? spareFor(run, block.bare!) : null;
    if (moved) {
      keyOf.set(moved, block.key);
      madeFrom.set(moved, block.html);
      placedFor.set(moved, block);
      placed[index] = moved;
      run.placed.add(moved);
    } else {
      toParse.push(index);
    }
  }

  if (toParse.length) {
    // One parse for all new pieces of this container.
    // Parsed by an element of this document, not a template: a template's content
    // belongs to another document, and every row later moved into a new container
    // would be adopted into it and back again, node by node.
    const holder = doc.createElement('div');
    holder.innerHTML = toParse.map((index) => blocks[index]!.html).join('');
    const made = [...holder.children];
    toParse.forEach((index, n) => {
      const element = made[n]!;
      const block = blocks[index]!;
      madeFrom.set(element, block.html);
      keyOf.set(element, block.key);
      placedFor.set(element, block);
      if (block.bare !== undefined && !block.children) movable.set(element, block.bare);
      placed[index] = element;
      run.placed.add(element);
    });
  }

  const madeNow = new Set(toParse);
  blocks.forEach((block, index) => {
    if (!block.children) return;
    const element = placed[index]!;
    // A wrapper made now and asked to be left unbuilt only remembers its pieces.
    if (madeNow.has(index) && leftUnbuilt(run.unbuilt, block)) unbuiltRuns.set(element, block.children);
    else patchWrapper(element, block, run);
  });

  let cursor = container.firstElementChild;
  for (const element of placed) {
    if (element === cursor) cursor = cursor.nextElementSibling;
    else {
      if (element.parentElement && element.parentElement !== container) run.changed.add(element.parentElement);
      container.insertBefore(element, cursor);
      run.changed.add(container);
    }
  }
  // Everything after the last placed element was not asked for here (a stale piece,
  // or one without a key).
  for (; cursor; cursor = cursor.nextElementSibling) run.leftover.push(cursor);
  lastGiven.set(container, blocks);
}
