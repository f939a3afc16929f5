// How the paper organises notes: which notes the completion view shows, the four
// organisation views with their sections, day and scene subgroups, and their order.
// Pure: builds markup text from the state.
import {
  completionSummary,
  departmentIsComplete,
  groupNotesByDay,
  UNKNOWN_DAY_KEY,
  type DayGroup,
  noteNumbersById,
  noteTimeMs,
  type NoteRecord,
  resolveTagColor,
  tagForId,
} from '../notes';
import type { PageRef } from '../parser';
import { nameKey } from '../utils';
import { html, trustedMarkup, type Markup } from '../markup';
import { emptyRowTemplate, isCompletingDepartment, rememberedNoteRow, rowContextKey, type RowState } from './noteRows';
import { groupNotesByScene } from './sceneGrouping';

export const GRAPHITE = '#495057';
export const SCENE_SECTION_COLOR = '#2f7f8f';
export const PAGE_SECTION_COLOR = '#7d6bae';
export const UNTAGGED_SECTION_ID = 'untagged';
export const SUBMITTER_SECTION_PREFIX = 'submitter:';

const collator = new Intl.Collator(undefined, { numeric: true });
// Section headings and scene subheadings are one rule tall whatever they say, so they
// are made with their span rather than measured.
const ONE_RULE = trustedMarkup(' data-paper-row-span="1" style="--paper-row-span: 1"');
const CHEVRON = trustedMarkup('<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M3 4.5 6 7.5 9 4.5"/></svg>');

type Numbers = Map<unknown, number>;

/**
 * One piece of paper markup with a key that is unique among its siblings. A wrapper
 * (a collapsible section's content) carries its children apart, so the paper can
 * reuse every piece whose markup did not change instead of parsing it again.
 */
export interface PaperBlock {
  key: string;
  html: string;
  /** Set on pieces that hold no others: pieces with the same markup are the same piece of paper, and may move. */
  bare?: string;
  children?: PaperBlock[];
  /** Where a wrapper's children go: before the last occurrence of this closing markup. */
  close?: string;
  /** Markup made just now, not worth looking for elsewhere on the paper (except in another view). */
  fresh?: boolean;
  /** For a block marked fresh: the block later renders hand back for the same markup. */
  same?: PaperBlock;
  /** A row's note. */
  noteId?: string;
}

/**
 * Headings and rows go onto the paper in runs of about this many, each run a
 * `paper-chunk`. Only the runs near the screen hold their rows in the document; the
 * others are empty blocks as tall as their rows (see paperWindow).
 */
export const PAPER_CHUNK_BLOCKS = 16;
// A run longer than this ends anyway.
const PAPER_CHUNK_MAX_BLOCKS = 4 * PAPER_CHUNK_BLOCKS;
/**
 * Runs go onto the paper in groups of about this many, each a `paper-run-group`: a
 * group far from the screen is one empty block, so a long notebook keeps a few dozen
 * elements for everything off screen instead of one per run.
 */
export const PAPER_RUN_GROUP_RUNS = 32;
const PAPER_RUN_GROUP_MAX_RUNS = 4 * PAPER_RUN_GROUP_RUNS;

function keyHash(key: string): number {
  let hash = 2166136261;
  for (let i = 0; i < key.length; i += 1) hash = Math.imul(hash ^ key.charCodeAt(i), 16777619);
  return hash >>> 0;
}

// Runs (and groups) end after pieces chosen by their keys, not by their places: a row
// added or removed changes only the run it is in, and every other run keeps its pieces.
function endsRun(key: string): boolean {
  return keyHash(key) % PAPER_CHUNK_BLOCKS === 0;
}

// Other bits of the same hash than the run's end uses, so groups do not end exactly
// where runs of some length do.
function endsGroup(key: string): boolean {
  return Math.floor(keyHash(key) / PAPER_CHUNK_BLOCKS) % PAPER_RUN_GROUP_RUNS === 0;
}

function chunk(key: string, children: PaperBlock[]): PaperBlock {
  return { key, html: '<div class="paper-chunk"></div>', children, close: '</div>' };
}

function runGroup(key: string, children: PaperBlock[]): PaperBlock {
  return { key, html: '<div class="paper-run-group"></div>', children, close: '</div>' };
}

/** Wraps a list of headings and rows in runs, and the runs in groups; lists holding wrappers stay as they are. */
export function chunkedBlocks(blocks: PaperBlock[]): PaperBlock[] {
  if (blocks.some((block) => block.children)) return blocks;
  const chunks: PaperBlock[] = [];
  let start = 0;
  for (let i = 0; i < blocks.length; i += 1) {
    const key = blocks[i]!.key;
    if (endsRun(key) || i + 1 - start >= PAPER_CHUNK_MAX_BLOCKS) {
      // A run is known by the piece that ends it.
      chunks.push(chunk(`k:${key}`, blocks.slice(start, i + 1)));
      start = i + 1;
    }
  }
  if (start < blocks.length) chunks.push(chunk('k:end', blocks.slice(start)));
  const groups: PaperBlock[] = [];
  start = 0;
  for (let i = 0; i < chunks.length; i += 1) {
    const key = chunks[i]!.key;
    if ((key !== 'k:end' && endsGroup(key)) || i + 1 - start >= PAPER_RUN_GROUP_MAX_RUNS) {
      groups.push(runGroup(`g:${key}`, chunks.slice(start, i + 1)));
      start = i + 1;
    }
  }
  if (start < chunks.length) groups.push(runGroup('g:end', chunks.slice(start)));
  return groups;
}

function keyed(key: string, markup: Markup | string): PaperBlock {
  const text = String(markup);
  return { key, bare: text, html: text };
}

// The rows of one section share one context key; each section's state is made once.
const contextKeys = new WeakMap<RowState, string>();

function contextKeyFor(state: RowState): string {
  let key = contextKeys.get(state);
  if (key === undefined) {
    key = rowContextKey(state);
    contextKeys.set(state, key);
  }
  return key;
}

/** The markup text of blocks; a wrapper's children go inside its innermost element. */
export function paperBlocksMarkup(blocks: readonly PaperBlock[]): string {
  let html = '';
  for (const block of blocks) {
    if (!block.children) {
      html += block.html;
      continue;
    }
    const split = block.html.lastIndexOf(block.close ?? '</div></div>');
    html += block.html.slice(0, split) + paperBlocksMarkup(block.children) + block.html.slice(split);
  }
  return html;
}

/** The notes the completion view shows, ascending by creation instant. */
export function visibleNotes<N extends NoteRecord>(notes: readonly N[], completionView: string): N[] {
  const entries = (Array.isArray(notes) ? notes : [])
    .filter((note): note is N => Boolean(note) && typeof note === 'object')
    .map((note, index) => {
      const time = noteTimeMs(note);
      return { note, index, time: Number.isNaN(time) ? Number.POSITIVE_INFINITY : time };
    });
  entries.sort((a, b) => (a.time === b.time ? 0 : a.time - b.time) || a.index - b.index);
  const completedView = completionView === 'completed';
  return entries
    .map((entry) => entry.note)
    .filter((note) => {
      const summary = completionSummary(note);
      if (completedView) return summary.any;
      return !summary.all || note.completionAnimationState === 'completing';
    });
}

/** The tag ids a note is grouped under in the tag view. */
export function noteTagGroupIds(note: Partial<NoteRecord> | null | undefined): string[] {
  const ids: string[] = [];
  for (const raw of Array.isArray(note?.tagIds) ? note!.tagIds : []) {
    const id = typeof raw === 'string' ? raw.trim() : '';
    if (id && !ids.includes(id)) ids.push(id);
  }
  if (ids.length === 0 && typeof note?.primaryTagId === 'string' && note.primaryTagId.trim()) {
    ids.push(note.primaryTagId.trim());
  }
  return ids;
}

// ---- markup pieces ----

interface HeadingOptions {
  id?: string;
  label: string;
  color: string;
  kind?: 'submitter' | 'scene' | 'page';
  collapsed?: boolean;
}

function headingTemplate({ id, label, color, kind, collapsed = false }: HeadingOptions): Markup {
  const classes = ['tag-section-heading'];
  if (kind) classes.push(`${kind}-section-heading`);
  if (id !== undefined) classes.push('collapsible');
  if (collapsed) classes.push('collapsed');
  const toggle =
    id === undefined
      ? ''
      : html`<button type="button" class="tag-section-toggle" data-toggle-tag-section="${id}" aria-expanded="${!collapsed}" aria-label="${
      collapsed ? 'Show' : 'Hide'
        } ${label} notes">${CHEVRON}</button>`;
  const sectionAttribute = id === undefined ? '' : html` data-tag-section="${id}"`;
  return html`<div class="${classes.join(' ')}"${sectionAttribute}${ONE_RULE}><span class="section-lane" aria-hidden="true"></span><div class="section-label" style="--section-color: ${color}"><span class="section-label-text">${label}</span>${toggle}</div></div>`;
}

function sectionContentTemplate(id: string, collapsed: boolean): Markup {
  return html`<div class="tag-section-content${collapsed ? ' collapsed' : ''}" data-tag-section-content="${id}" aria-hidden="${collapsed}"${
    collapsed ? html` inert` : ''
  }><div class="tag-section-content-inner"></div></div>`;
}

function dayHeadingTemplate(key: string, label: string): Markup {
  return html`<div class="tag-day-heading" data-note-day="${key}"><span class="section-lane" aria-hidden="true"></span><h3 class="tag-day-label">${label}</h3></div>`;
}

function sceneHeadingTemplate(label: string): Markup {
  return html`<div class="tag-scene-heading"${ONE_RULE}><span class="section-lane" aria-hidden="true"></span><span class="tag-scene-label">${label}</span></div>`;
}

// A row's block reads its markup only when the paper asks for it (when the row is put
// in the document).
function rowBlock(key: string, noteId: string, row: { readonly html: string }, same?: PaperBlock): PaperBlock {
  return {
    key,
    noteId,
    get html() {
      return row.html;
    },
    get bare() {
      return row.html;
    },
    ...(same ? { fresh: true, same } : {}),
  };
}

function rowBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number, prefix = ''): PaperBlock[] {
  const context = contextKeyFor(state);
  return notes.map((note) => {
    const row = rememberedNoteRow(note, numbers.get(note.id) ?? 0, state, now, context);
    // Unchanged rows hand back the very same block, so the paper compares its markup at once.
    let block = row.extras.get(prefix) as PaperBlock | undefined;
    if (block === undefined) {
      const key = `r:${prefix}${note.id}`;
      block = rowBlock(key, note.id, row);
      row.extras.set(prefix, block);
      // Made just now: the paper is unlikely to hold a piece with this markup already.
      return rowBlock(key, note.id, row, block);
    }
    return block;
  });
}

type DayOf = Map<NoteRecord, DayGroup<NoteRecord>>;

/** Each note's day, worked out once for all the sections that show it. */
function daysOf(notes: readonly NoteRecord[]): DayOf {
  const days: DayOf = new Map();
  for (const day of groupNotesByDay(notes)) for (const note of day.notes) days.set(note, day);
  return days;
}

/**
 * A section's notes by day, as `groupNotesByDay` would group them: the notes are in
 * creation order already, so days come in order of first appearance, the day
 * without a readable date last.
 */
function sectionDays(notes: readonly NoteRecord[], dayOf: DayOf): Array<{ key: string; label: string; notes: NoteRecord[] }> {
  const days = new Map<string, { key: string; label: string; notes: NoteRecord[] }>();
  let unknown: { key: string; label: string; notes: NoteRecord[] } | null = null;
  for (const note of notes) {
    const day = dayOf.get(note);
    if (!day) continue;
    let group = days.get(day.key);
    if (!group) {
      group = { key: day.key, label: day.label, notes: [] };
      if (day.key === UNKNOWN_DAY_KEY) unknown = group;
      else days.set(day.key, group);
    }
    group.notes.push(note);
  }
  return unknown ? [...days.values(), unknown] : [...days.values()];
}

/** Days, then scenes inside each day, then the rows. */
function daySceneRowBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number, dayOf: DayOf): PaperBlock[] {
  const blocks: PaperBlock[] = [];
  for (const day of sectionDays(notes, dayOf)) {
    blocks.push(keyed(`d:${day.key}`, dayHeadingTemplate(day.key, day.label)));
    for (const subgroup of groupNotesByScene(day.notes)) {
      blocks.push(keyed(`s:${day.key}:${subgroup.group.key}`, sceneHeadingTemplate(subgroup.group.label)));
      blocks.push(...rowBlocks(subgroup.notes, state, numbers, now));
    }
  }
  return blocks;
}

function isCollapsed(state: RowState, id: string): boolean {
  return Array.isArray(state.collapsedTagSectionIds) && state.collapsedTagSectionIds.includes(id);
}

function collapsibleSection(state: RowState, heading: HeadingOptions & { id: string }, children: PaperBlock[]): PaperBlock[] {
  const collapsed = isCollapsed(state, heading.id);
  return [
    keyed(`h:${heading.id}`, headingTemplate({ ...heading, collapsed })),
    { ...keyed(`c:${heading.id}`, sectionContentTemplate(heading.id, collapsed)), children: chunkedBlocks(children) },
  ];
}

// ---- tag view ----

export interface TagSection {
  tagId: string;
  notes: NoteRecord[];
}

/** The tag sections of the view, in order, each with the notes it shows; untagged last. */
export function tagSections(
  notes: readonly NoteRecord[],
  state: Pick<RowState, 'tags' | 'completionView'>,
): { sections: TagSection[]; untagged: NoteRecord[] } {
  const byTag = new Map<string, NoteRecord[]>();
  const unknownOrder: string[] = [];
  const catalogIds = new Set((state.tags ?? []).map((tag) => tag.id));
  const untagged: NoteRecord[] = [];
  const completedView = state.completionView === 'completed';

  for (const note of notes) {
    const ids = noteTagGroupIds(note);
    if (ids.length === 0) {
      untagged.push(note);
      continue;
    }
    for (const id of ids) {
      if (!catalogIds.has(id) && !byTag.has(id)) unknownOrder.push(id);
      const complete = departmentIsComplete(note, id);
      const shown = completedView ? complete : !complete || isCompletingDepartment(note, id);
      if (!byTag.has(id)) byTag.set(id, []);
      if (shown) byTag.get(id)!.push(note);
    }
  }

  const order = [...(state.tags ?? []).map((tag) => tag.id), ...unknownOrder];
  const sections = order
    .filter((id) => (byTag.get(id)?.length ?? 0) > 0)
    .map((tagId) => ({ tagId, notes: byTag.get(tagId)! }));
  return { sections, untagged };
}

function tagViewBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): PaperBlock[] {
  const { sections, untagged } = tagSections(notes, state);
  const dayOf = daysOf(notes);
  const blocks: PaperBlock[] = [];
  for (const section of sections) {
    const tag = tagForId(state.tags, section.tagId);
    const sectionState: RowState = { ...state, completionTagId: section.tagId };
    blocks.push(
      ...collapsibleSection(
        state,
        { id: section.tagId, label: String(tag.name ?? section.tagId), color: resolveTagColor(tag) },
        daySceneRowBlocks(section.notes, sectionState, numbers, now, dayOf),
      ),
    );
  }
  if (untagged.length) {
    const plainState: RowState = { ...state, completionTagId: null };
    blocks.push(
      ...collapsibleSection(
        state,
        { id: UNTAGGED_SECTION_ID, label: 'Untagged', color: GRAPHITE },
        daySceneRowBlocks(untagged, plainState, numbers, now, dayOf),
      ),
    );
  }
  return blocks;
}

// ---- submitter view ----

export interface SubmitterGroup {
  key: string;
  label: string;
  sortKey: string;
  notes: NoteRecord[];
}

function collapseSpaces(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '';
}

export function submitterLabel(note: Partial<NoteRecord>, state: Pick<RowState, 'currentMember'>): string {
  const named = collapseSpaces(note.submitterName) || collapseSpaces(note.remoteNoteAuthor) || collapseSpaces(note.remoteDeviceLabel);
  if (named) return named;
  // A note of this desktop that never reached the service is the member's own.
  if (!note.remoteNoteId && !note.remoteNoteSyncedAt) return collapseSpaces(state.currentMember?.displayName);
  return '';
}

export function submitterGroups(notes: readonly NoteRecord[], state: Pick<RowState, 'currentMember'>): SubmitterGroup[] {
  const groups = new Map<string, SubmitterGroup>();
  for (const note of notes) {
    const label = submitterLabel(note, state);
    let key = 'unknown';
    if (label) {
      const memberId = typeof note.submitterMemberId === 'string' ? note.submitterMemberId.trim() : '';
      key = memberId ? `member:${memberId}` : `name:${nameKey(label)}`;
    }
    const existing = groups.get(key);
    if (existing) existing.notes.push(note);
    else {
      const groupLabel = label || 'Unknown Submitter';
      groups.set(key, { key, label: groupLabel, sortKey: label ? groupLabel.toLocaleLowerCase() : '\uffff', notes: [note] });
    }
  }
  return [...groups.values()].sort((a, b) => collator.compare(a.sortKey, b.sortKey) || collator.compare(a.label, b.label));
}

function submitterViewBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): PaperBlock[] {
  const blocks: PaperBlock[] = [];
  const plainState: RowState = { ...state, completionTagId: null };
  const dayOf = daysOf(notes);
  for (const group of submitterGroups(notes, state)) {
    blocks.push(
      ...collapsibleSection(
        state,
        { id: `${SUBMITTER_SECTION_PREFIX}${group.key}`, label: group.label, color: GRAPHITE, kind: 'submitter' },
        daySceneRowBlocks(group.notes, plainState, numbers, now, dayOf),
      ),
    );
  }
  return blocks;
}

// ---- scene view ----

function sceneViewBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): PaperBlock[] {
  const blocks: PaperBlock[] = [];
  const plainState: RowState = { ...state, completionTagId: null };
  for (const subgroup of groupNotesByScene(notes)) {
    const color = subgroup.group.type === 'none' ? GRAPHITE : SCENE_SECTION_COLOR;
    blocks.push(keyed(`h:${subgroup.group.key}`, headingTemplate({ label: subgroup.group.label, color, kind: 'scene' })));
    blocks.push(...rowBlocks(subgroup.notes, plainState, numbers, now));
  }
  return chunkedBlocks(blocks);
}

// ---- page view ----

interface PageOrder {
  number: number | null;
  letter: string;
  text: string;
}

function pageOrder(ref: Partial<PageRef>): PageOrder {
  const raw = String(ref.value || ref.label || ref.key || '');
  const stripped = raw.replace(/^page\s*-?\s*/i, '').trim();
  const match = /^(\d+(?:\.\d+)?)([a-z])?$/i.exec(stripped);
  if (match) return { number: Number(match[1]), letter: (match[2] ?? '').toUpperCase(), text: '' };
  return { number: null, letter: '', text: stripped.toUpperCase() };
}

export function comparePageRefs(a: Partial<PageRef>, b: Partial<PageRef>): number {
  const orderA = pageOrder(a);
  const orderB = pageOrder(b);
  if (orderA.number !== null && orderB.number !== null) {
    return orderA.number - orderB.number || collator.compare(orderA.letter, orderB.letter);
  }
  if (orderA.number !== null) return -1;
  if (orderB.number !== null) return 1;
  return collator.compare(orderA.text, orderB.text);
}

export interface PageGroup {
  key: string;
  label: string;
  notes: NoteRecord[];
}

export function pageGroups(notes: readonly NoteRecord[]): { pages: PageGroup[]; withoutPage: NoteRecord[] } {
  const groups = new Map<string, { ref: PageRef; notes: NoteRecord[] }>();
  const withoutPage: NoteRecord[] = [];
  for (const note of notes) {
    const refs = Array.isArray(note.pageRefs) ? note.pageRefs : [];
    const keys = new Set<string>();
    for (const ref of refs) {
      if (!ref || typeof ref.key !== 'string' || !ref.key || keys.has(ref.key)) continue;
      keys.add(ref.key);
      const existing = groups.get(ref.key);
      if (existing) existing.notes.push(note);
      else groups.set(ref.key, { ref, notes: [note] });
    }
    if (keys.size === 0) withoutPage.push(note);
  }
  const pages = [...groups.entries()]
    .sort(([, a], [, b]) => comparePageRefs(a.ref, b.ref))
    .map(([key, group]) => ({ key, label: String(group.ref.label || key), notes: group.notes }));
  return { pages, withoutPage };
}

function pageViewBlocks(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): PaperBlock[] {
  const plainState: RowState = { ...state, completionTagId: null };
  const { pages, withoutPage } = pageGroups(notes);
  const blocks: PaperBlock[] = [];
  // A note naming two pages appears twice: its row keys carry the page.
  for (const page of pages) {
    blocks.push(keyed(`h:${page.key}`, headingTemplate({ label: page.label, color: PAGE_SECTION_COLOR, kind: 'page' })));
    blocks.push(...rowBlocks(page.notes, plainState, numbers, now, `${page.key}:`));
  }
  if (withoutPage.length) {
    blocks.push(keyed('h:no-page', headingTemplate({ label: 'No Page', color: GRAPHITE, kind: 'page' })));
    blocks.push(...rowBlocks(withoutPage, plainState, numbers, now, 'no-page:'));
  }
  return chunkedBlocks(blocks);
}

// ---- entry points ----

// Every row carries its note's number among all notes, which takes sorting them all.
// The numbers are kept with the ids and creation instants they came from: unchanged,
// they are handed back; with notes only added after the others (a note typed now),
// the new ones are numbered on from the last.
interface KeptNumbers {
  ids: unknown[];
  times: unknown[];
  numbers: Numbers;
  /** How many notes were numbered. */
  count: number;
  /** The latest instant numbered, or NaN when a note without one was numbered. */
  latest: number;
}
let keptNumbers: KeptNumbers | null = null;

function numbersFor(state: RowState): Numbers {
  const notes: readonly (NoteRecord | null | undefined)[] = state.notes ?? [];
  const kept = keptNumbers;
  if (kept && notes.length >= kept.ids.length) {
    let same = true;
    for (let i = 0; i < kept.ids.length; i += 1) {
      const note = notes[i];
      if (note?.id !== kept.ids[i] || note?.createdAt !== kept.times[i]) {
        same = false;
        break;
      }
    }
    if (same && extendNumbers(kept, notes)) return kept.numbers;
  }
  const numbers = noteNumbersById(notes);
  let latest = Number.NEGATIVE_INFINITY;
  let count = 0;
  for (const note of notes) {
    if (!note || typeof note !== 'object') continue;
    count += 1;
    const time = noteTimeMs(note);
    latest = Number.isNaN(time) || Number.isNaN(latest) ? Number.NaN : Math.max(latest, time);
  }
  keptNumbers = { ids: notes.map((note) => note?.id), times: notes.map((note) => note?.createdAt), numbers, count, latest };
  return numbers;
}

/** Numbers the notes after the kept ones when each is no earlier than every note before it. */
function extendNumbers(kept: KeptNumbers, notes: readonly (NoteRecord | null | undefined)[]): boolean {
  let { latest } = kept;
  const added: NoteRecord[] = [];
  for (let i = kept.ids.length; i < notes.length; i += 1) {
    const note = notes[i];
    if (!note || typeof note !== 'object') return false;
    const time = noteTimeMs(note);
    if (Number.isNaN(latest) || Number.isNaN(time) || time < latest) return false;
    if (kept.numbers.has(note.id) || added.some((other) => other.id === note.id)) return false;
    latest = time;
    added.push(note);
  }
  for (const note of added) {
    kept.count += 1;
    kept.numbers.set(note.id, kept.count);
    kept.ids.push(note.id);
    kept.times.push(note.createdAt);
  }
  kept.latest = latest;
  return true;
}

export function renderTagGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return paperBlocksMarkup(tagViewBlocks(notes, state, numbersFor(state), Date.now()));
}

export function renderSubmitterGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return paperBlocksMarkup(submitterViewBlocks(notes, state, numbersFor(state), Date.now()));
}

export function renderSceneGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return paperBlocksMarkup(sceneViewBlocks(notes, state, numbersFor(state), Date.now()));
}

export function renderPageGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return paperBlocksMarkup(pageViewBlocks(notes, state, numbersFor(state), Date.now()));
}

/** "number" is the older name of the submitter view. */
export function normalizedSortMode(mode: unknown): string {
  return mode === 'number' ? 'submitter' : String(mode ?? '');
}

/** The paper's markup for the current organisation view, as keyed blocks. */
export function paperBlocksForMode(notesForView: readonly NoteRecord[], state: RowState): PaperBlock[] {
  const numbers = numbersFor(state);
  const now = Date.now();
  switch (normalizedSortMode(state.sortMode)) {
    case 'tag':
      return tagViewBlocks(notesForView, state, numbers, now);
    case 'scene':
      return sceneViewBlocks(notesForView, state, numbers, now);
    case 'page':
      return pageViewBlocks(notesForView, state, numbers, now);
    case 'submitter':
      return submitterViewBlocks(notesForView, state, numbers, now);
    default:
      return chunkedBlocks(rowBlocks(notesForView, { ...state, completionTagId: null }, numbers, now));
  }
}

export function renderNotesForMode(notesForView: readonly NoteRecord[], state: RowState): string {
  return paperBlocksMarkup(paperBlocksForMode(notesForView, state));
}

/** The empty paper: one row saying why it is empty. */
export function emptyPaperBlocks(message: string): PaperBlock[] {
  return [keyed('empty', emptyRowTemplate(message))];
}
