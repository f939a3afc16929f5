// How the paper organises notes: which notes the completion view shows, the four
// organisation views with their sections, day and scene subgroups, and their order.
// Pure: builds markup text from the state.
import { completionSummary, departmentIsComplete } from '../noteCompletion';
import { groupNotesByDay } from '../noteDays';
import { noteNumbersById, noteTimeMs, type NoteRecord } from '../notes';
import type { PageRef } from '../parser';
import { resolveTagColor, tagForId } from '../tagCatalog';
import { escapeHtml } from '../utils';
import { isCompletingDepartment, noteRowTemplate, type RowState } from './noteRows';
import { groupNotesByScene } from './sceneGrouping';

export const GRAPHITE = '#495057';
export const SCENE_SECTION_COLOR = '#2f7f8f';
export const PAGE_SECTION_COLOR = '#7d6bae';
export const UNTAGGED_SECTION_ID = 'untagged';
export const SUBMITTER_SECTION_PREFIX = 'submitter:';

const collator = new Intl.Collator(undefined, { numeric: true });
const CHEVRON = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M3 4.5 6 7.5 9 4.5"/></svg>';

type Numbers = Map<unknown, number>;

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

function headingTemplate({ id, label, color, kind, collapsed = false }: HeadingOptions): string {
  const classes = ['tag-section-heading'];
  if (kind) classes.push(`${kind}-section-heading`);
  if (id !== undefined) classes.push('collapsible');
  if (collapsed) classes.push('collapsed');
  const text = escapeHtml(label);
  const toggle =
    id === undefined
      ? ''
      : `<button type="button" class="tag-section-toggle" data-toggle-tag-section="${escapeHtml(id)}" aria-expanded="${!collapsed}" aria-label="${
          collapsed ? 'Show' : 'Hide'
        } ${text} notes">${CHEVRON}</button>`;
  const sectionAttribute = id === undefined ? '' : ` data-tag-section="${escapeHtml(id)}"`;
  return `<div class="${classes.join(' ')}"${sectionAttribute}><span class="section-lane" aria-hidden="true"></span><div class="section-label" style="--section-color: ${escapeHtml(
    color,
  )}"><span class="section-label-text">${text}</span>${toggle}</div></div>`;
}

function sectionContentTemplate(id: string, collapsed: boolean, inner: string): string {
  return `<div class="tag-section-content${collapsed ? ' collapsed' : ''}" data-tag-section-content="${escapeHtml(id)}" aria-hidden="${collapsed}"${
    collapsed ? ' inert' : ''
  }><div class="tag-section-content-inner">${inner}</div></div>`;
}

function dayHeadingTemplate(key: string, label: string): string {
  return `<div class="tag-day-heading" data-note-day="${escapeHtml(key)}"><span class="section-lane" aria-hidden="true"></span><h3 class="tag-day-label">${escapeHtml(
    label,
  )}</h3></div>`;
}

function sceneHeadingTemplate(label: string): string {
  return `<div class="tag-scene-heading"><span class="section-lane" aria-hidden="true"></span><span class="tag-scene-label">${escapeHtml(
    label,
  )}</span></div>`;
}

function rowsTemplate(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  let html = '';
  for (const note of notes) html += noteRowTemplate(note, numbers.get(note.id) ?? 0, state, now);
  return html;
}

/** Days, then scenes inside each day, then the rows. */
function daySceneRowsTemplate(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  let html = '';
  for (const day of groupNotesByDay(notes)) {
    html += dayHeadingTemplate(day.key, day.label);
    for (const subgroup of groupNotesByScene(day.notes)) {
      html += sceneHeadingTemplate(subgroup.group.label);
      html += rowsTemplate(subgroup.notes, state, numbers, now);
    }
  }
  return html;
}

function isCollapsed(state: RowState, id: string): boolean {
  return Array.isArray(state.collapsedTagSectionIds) && state.collapsedTagSectionIds.includes(id);
}

function collapsibleSection(state: RowState, heading: HeadingOptions & { id: string }, inner: string): string {
  const collapsed = isCollapsed(state, heading.id);
  return headingTemplate({ ...heading, collapsed }) + sectionContentTemplate(heading.id, collapsed, inner);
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

function renderTagView(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  const { sections, untagged } = tagSections(notes, state);
  let html = '';
  for (const section of sections) {
    const tag = tagForId(state.tags, section.tagId);
    const sectionState: RowState = { ...state, completionTagId: section.tagId };
    html += collapsibleSection(
      state,
      { id: section.tagId, label: String(tag.name ?? section.tagId), color: resolveTagColor(tag) },
      daySceneRowsTemplate(section.notes, sectionState, numbers, now),
    );
  }
  if (untagged.length) {
    const plainState: RowState = { ...state, completionTagId: null };
    html += collapsibleSection(
      state,
      { id: UNTAGGED_SECTION_ID, label: 'Untagged', color: GRAPHITE },
      daySceneRowsTemplate(untagged, plainState, numbers, now),
    );
  }
  return html;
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
      key = memberId ? `member:${memberId}` : `name:${label.toLocaleLowerCase()}`;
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

function renderSubmitterView(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  let html = '';
  const plainState: RowState = { ...state, completionTagId: null };
  for (const group of submitterGroups(notes, state)) {
    html += collapsibleSection(
      state,
      { id: `${SUBMITTER_SECTION_PREFIX}${group.key}`, label: group.label, color: GRAPHITE, kind: 'submitter' },
      daySceneRowsTemplate(group.notes, plainState, numbers, now),
    );
  }
  return html;
}

// ---- scene view ----

function renderSceneView(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  let html = '';
  const plainState: RowState = { ...state, completionTagId: null };
  for (const subgroup of groupNotesByScene(notes)) {
    const color = subgroup.group.type === 'none' ? GRAPHITE : SCENE_SECTION_COLOR;
    html += headingTemplate({ label: subgroup.group.label, color, kind: 'scene' });
    html += rowsTemplate(subgroup.notes, plainState, numbers, now);
  }
  return html;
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

function renderPageView(notes: readonly NoteRecord[], state: RowState, numbers: Numbers, now: number): string {
  const plainState: RowState = { ...state, completionTagId: null };
  const { pages, withoutPage } = pageGroups(notes);
  let html = '';
  for (const page of pages) {
    html += headingTemplate({ label: page.label, color: PAGE_SECTION_COLOR, kind: 'page' });
    html += rowsTemplate(page.notes, plainState, numbers, now);
  }
  if (withoutPage.length) {
    html += headingTemplate({ label: 'No Page', color: GRAPHITE, kind: 'page' });
    html += rowsTemplate(withoutPage, plainState, numbers, now);
  }
  return html;
}

// ---- entry points ----

function numbersFor(state: RowState): Numbers {
  return noteNumbersById(state.notes ?? []);
}

export function renderTagGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return renderTagView(notes, state, numbersFor(state), Date.now());
}

export function renderSubmitterGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return renderSubmitterView(notes, state, numbersFor(state), Date.now());
}

export function renderSceneGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return renderSceneView(notes, state, numbersFor(state), Date.now());
}

export function renderPageGroupedNotes(notes: readonly NoteRecord[], state: RowState): string {
  return renderPageView(notes, state, numbersFor(state), Date.now());
}

/** "number" is the older name of the submitter view. */
export function normalizedSortMode(mode: unknown): string {
  return mode === 'number' ? 'submitter' : String(mode ?? '');
}

export function renderNotesForMode(notesForView: readonly NoteRecord[], state: RowState): string {
  const numbers = numbersFor(state);
  const now = Date.now();
  switch (normalizedSortMode(state.sortMode)) {
    case 'tag':
      return renderTagView(notesForView, state, numbers, now);
    case 'scene':
      return renderSceneView(notesForView, state, numbers, now);
    case 'page':
      return renderPageView(notesForView, state, numbers, now);
    case 'submitter':
      return renderSubmitterView(notesForView, state, numbers, now);
    default:
      return rowsTemplate(notesForView, { ...state, completionTagId: null }, numbers, now);
  }
}
