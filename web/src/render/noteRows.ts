// One note row on the paper, as markup text. Every note or service text is a value
// of an `html` template, escaped on the way in; the row and its buttons carry the ids
// their actions need.
import { completionSummary, departmentIsComplete, noteProcessingStatus, resolveTagColor, tagForId } from '../notes';
import type { NoteRecord } from '../notes';
import { hasCapability } from '../permissions';
import type { AppState, NoteLock } from '../state';

export type { NoteLock } from '../state';
import { html, trustedMarkup, type Markup } from '../markup';

export const COMPLETION_ANIMATION_MS = 620;

export type RowState = AppState & { completionTagId?: string | null };


// Icons are drawn by the style sheet: a row carries only an empty element per icon,
// which keeps long notebooks light to build, compare and lay out. The completion
// button's check and its four flecks need none: the button draws them itself.
const TRASH_ICON = trustedMarkup('<span class="icon icon-trash" aria-hidden="true"></span>');
const LOCK_ICON = trustedMarkup('<span class="icon icon-lock" aria-hidden="true"></span>');
const BUBBLE_ICON = trustedMarkup('<span class="icon icon-bubble" aria-hidden="true"></span>');
const COMPLETED_MARK = trustedMarkup(' <span class="tag-pill-check" aria-label="completed">✓</span>');

/** The live lock on a note, if any. */
export function lockForNote(note: { id?: unknown } | null | undefined, state: Pick<AppState, 'noteLocks'>, now = Date.now()): NoteLock | null {
  if (!note || !Array.isArray(state.noteLocks)) return null;
  for (const lock of state.noteLocks as NoteLock[]) {
    if (!lock || lock.noteId !== note.id || (lock.field ?? 'note') !== 'note') continue;
    const expires = Date.parse(String(lock.expiresAt ?? ''));
    if (Number.isFinite(expires) && expires > now) return lock;
  }
  return null;
}

export function isLockedByOther(lock: NoteLock | null, state: Pick<AppState, 'cloudSession'>): boolean {
  return Boolean(lock && lock.deviceId !== state.cloudSession?.deviceId);
}

/** True while this department is being completed by a running completion animation. */
export function isCompletingDepartment(note: Partial<NoteRecord> | null | undefined, tagId: string): boolean {
  if (!note || note.completionAnimationState !== 'completing') return false;
  if (!departmentIsComplete(note, tagId)) return false;
  const animated = note.completionAnimationTagIds;
  if (Array.isArray(animated) && animated.length > 0) return animated.includes(tagId);
  return completionSummary(note).all;
}

export function completionAnimationElapsed(note: Partial<NoteRecord>, now = Date.now()): number {
  const started = note.completionAnimationStartedAt;
  if (typeof started !== 'number' || !Number.isFinite(started)) return 0;
  return Math.min(COMPLETION_ANIMATION_MS, Math.max(0, now - started));
}

function compactClaimText(text: string): string {
  if (/^another user /i.test(text)) return text;
  const words = text.split(/\s+/).filter(Boolean);
  return words.length <= 2 ? words.join(' ') : `${words[0]} ${words[words.length - 1]}`;
}

export function lockClaimText(lock: NoteLock, state: Pick<AppState, 'cloudSession' | 'currentMember'>): string {
  const own = !isLockedByOther(lock, state);
  const person = own
    ? String(state.currentMember?.displayName || '').trim() || String(lock.deviceLabel || '').trim() || 'You'
    : String(lock.deviceLabel || '').trim() || 'Another user';
  return `${person} editing`;
}

const SELECTED_CLASS = 'selected';
const OWN_CLAIM_CLASSES = ['claimed', 'active-locally'];

/**
 * Marks the selected note's rows under `root` (and unmarks any other): `selected`, and
 * `claimed active-locally` unless another desktop holds the note's lock.
 */
export function markSelectedRows(root: ParentNode, state: Pick<AppState, 'selectedNoteId' | 'noteLocks' | 'cloudSession'>, now = Date.now()): void {
  const id = state.selectedNoteId;
  for (const row of root.querySelectorAll<HTMLElement>('.note-row.selected')) {
    if (row.dataset.noteId === id) continue;
    row.classList.remove(SELECTED_CLASS, 'active-locally');
    if (!row.classList.contains('locked-by-other')) row.classList.remove('claimed');
  }
  if (!id) return;
  const lock = lockForNote({ id }, state, now);
  const own = lock === null || !isLockedByOther(lock, state);
  for (const row of root.querySelectorAll<HTMLElement>('.note-row[data-note-id]')) {
    if (row.dataset.noteId !== id) continue;
    row.classList.add(SELECTED_CLASS);
    if (own) row.classList.add(...OWN_CLAIM_CLASSES);
    else {
      row.classList.remove('active-locally');
      if (!row.classList.contains('locked-by-other')) row.classList.remove('claimed');
    }
  }
}

export function tagPillTemplate(tag: { name?: unknown; color?: unknown }, complete = false): Markup {
  return html`<span class="tag-pill" style="--tag-color: ${resolveTagColor(tag)}">${tag.name}${complete ? COMPLETED_MARK : ''}</span>`;
}

export function scenePillTemplate(ref: { label?: unknown }): Markup {
  return html`<span class="tag-pill scene-pill">${ref.label}</span>`;
}

export function pagePillTemplate(ref: { label?: unknown }): Markup {
  return html`<span class="tag-pill page-pill">${ref.label}</span>`;
}

function refList(value: unknown): Array<{ key?: unknown; label?: unknown }> {
  return Array.isArray(value) ? value.filter((ref) => ref && typeof ref === 'object') : [];
}

// The headings of the scene and page views already name those references: a pill
// line holding nothing else would be an empty ruled row, so it is hidden.
function metaHidden(note: NoteRecord, state: RowState): boolean {
  if (note.syncConflict || note.syncPermissionIssue || completionSummary(note).partial) return false;
  if (Array.isArray(note.tagIds) && note.tagIds.length > 0) return false;
  const scenes = state.sortMode === 'scene' ? 0 : refList(note.sceneRefs).length;
  const pages = state.sortMode === 'page' ? 0 : refList(note.pageRefs).length;
  return scenes + pages === 0;
}

function metaTemplate(note: NoteRecord, state: RowState): Markup {
  const summary = completionSummary(note);
  const parts: Markup[] = [];
  if (note.syncConflict) parts.push(html`<span class="tag-pill sync-conflict-pill">Conflict</span>`);
  if (note.syncPermissionIssue) parts.push(html`<span class="tag-pill sync-permission-pill">Permission</span>`);
  if (summary.partial) {
    parts.push(
      html`<span class="department-completion-progress">${summary.completedIds.length} of ${summary.ids.length} departments complete</span>`,
    );
  }
  const tagIds = Array.isArray(note.tagIds) ? note.tagIds : [];
  for (const id of tagIds) parts.push(tagPillTemplate(tagForId(state.tags, id), departmentIsComplete(note, id)));
  for (const ref of refList(note.sceneRefs)) parts.push(scenePillTemplate(ref));
  for (const ref of refList(note.pageRefs)) parts.push(pagePillTemplate(ref));
  return html`<div class="note-meta"${metaHidden(note, state) ? html` hidden` : ''}>${parts}</div>`;
}

export function processingTemplate(note: NoteRecord): Markup | null {
  const status = noteProcessingStatus(note);
  if (!status) return null;
  const spinner = status.busy ? html`<span class="note-processing-spinner" aria-hidden="true"></span>` : '';
  return html`<span class="note-processing ${status.kind}${status.busy ? ' busy' : ''}" aria-label="${status.label}" title="${
    status.title
  }">${spinner}<b>${status.label}</b></span>`;
}

function numberLaneTemplate(note: NoteRecord, number: number, state: RowState): Markup {
  const messages = state.messages;
  if (messages?.enabled && hasCapability(state.capabilities, 'canCreateMessageThreads')) {
    const chosen = Array.isArray(messages.selectedNoteIds) && messages.selectedNoteIds.includes(note.id);
    const version = note.remoteNoteVersion;
    const ready = typeof version === 'number' && Number.isSafeInteger(version) && version > 0;
    const label = chosen
      ? 'Remove note from message'
      : ready
        ? 'Select note for message'
        : 'Wait for this note to finish syncing before messaging';
    return html`<button type="button" class="message-note-selector" data-message-note-id="${note.id}" aria-pressed="${chosen}" aria-label="${label}" title="${label}"${
      !chosen && !ready ? html` disabled` : ''
    }>${BUBBLE_ICON}</button>`;
  }
  return html`<span class="note-number" aria-label="Note ${number}">${number}</span>`;
}

export function noteRowTemplate(note: NoteRecord, number: number, state: RowState, now = Date.now()): string {
  const id = note.id;
  const tagId = state.completionTagId || null;
  const summary = completionSummary(note);
  const todoView = state.completionView !== 'completed';

  const looksCompleted =
    state.completionView === 'completed' || summary.all || (tagId !== null && departmentIsComplete(note, tagId));
  const celebrating =
    todoView &&
    note.completionAnimationState === 'completing' &&
    (tagId === null || isCompletingDepartment(note, tagId));
  const leaving = celebrating && (tagId !== null || summary.all);

  const lock = lockForNote(note, state, now);
  const lockedByOther = isLockedByOther(lock, state);

  // The selection is marked on the rows in the document (`markSelectedRows`), not
  // made into their markup: choosing another note then rebuilds nothing.
  const classes = ['note-row'];
  if (lockedByOther) classes.push('claimed', 'locked-by-other');
  if (note.syncConflict) classes.push('has-sync-conflict');
  if (note.syncPermissionIssue) classes.push('has-sync-permission-issue');
  if (looksCompleted) classes.push('completed');
  if (celebrating) classes.push('completion-feedback');
  if (leaving) classes.push('completing');
  if (state.messages?.selectedNoteIds?.includes(note.id)) classes.push('message-source-selected');

  const style = celebrating ? html` style="--completion-animation-delay: -${completionAnimationElapsed(note, now)}ms"` : '';

  let claim: Markup | null = null;
  if (lockedByOther && lock) {
    const text = lockClaimText(lock, state);
    claim = html`<span class="note-claim-label" aria-label="${text}" title="${text}">${LOCK_ICON}<span>${compactClaimText(
      text,
    )}</span></span>`;
  }

  let completeButton: Markup | null = null;
  if (!lockedByOther) {
    const allowed = hasCapability(state.capabilities, looksCompleted ? 'canRestoreNotes' : 'canCompleteNotes');
    const label = looksCompleted ? 'Move note back to to-do' : 'Mark note complete';
    const title = allowed
      ? looksCompleted
        ? 'Move back to to-do'
        : 'Mark complete'
      : looksCompleted
        ? 'This role cannot restore notes'
        : 'This role cannot complete notes';
    completeButton = html`<button type="button" class="note-complete" data-toggle-complete="${id}" aria-pressed="${looksCompleted}" aria-label="${label}" title="${title}"${
      allowed ? '' : html` disabled`
    }></button>`;
  }

  const deleteButton =
    !lockedByOther && hasCapability(state.capabilities, 'canDeleteNotes')
      ? html`<button type="button" class="note-delete" data-delete-note="${id}" aria-label="Delete note ${number}" title="Delete note">${TRASH_ICON}</button>`
      : '';

  return html`<article class="${classes.join(' ')}" data-note-id="${id}" tabindex="0"${style}>${claim}${completeButton}${numberLaneTemplate(
    note,
    number,
    state,
  )}<div class="note-body"><div class="note-main-line"><button type="button" class="note-text" tabindex="-1">${
    note.body
  }</button>${processingTemplate(note)}</div>${metaTemplate(note, state)}</div>${deleteButton}</article>`.text;
}

// ---- remembered rows ----
//
// A long notebook redraws thousands of rows whose markup did not change; making them
// again is most of a render's cost (and of its garbage). Each row's markup is kept
// with everything it was made from, compared value by value, so a note changed in
// place is made again and an unchanged one is not. Notes are mutated in place, so
// the comparison reads the note's fields each time rather than trusting identity.

interface RememberedRow {
  inputs: unknown[];
  /**
   * Made the first time it is read: only the rows near the screen are put in the
   * document, and a long notebook's other rows never need their markup.
   */
  readonly html: string;
  // Anything the caller keeps with this markup (the paper keeps its keyed blocks).
  extras: Map<string, unknown>;
}

// A class rather than a literal with a getter: a long notebook makes tens of thousands
// of these on a first visit, and engines make literals with accessors slowly.
class LazyRow implements RememberedRow {
  readonly extras = new Map<string, unknown>();
  private made: string | undefined;
  // What the markup is made from, let go once it is made.
  private from: { note: NoteRecord; number: number; state: RowState; now: number } | null;

  constructor(
    readonly inputs: unknown[],
    note: NoteRecord,
    number: number,
    state: RowState,
    now: number,
  ) {
    this.from = { note, number, state, now };
  }

  get html(): string {
    if (this.made === undefined) {
      const { note, number, state, now } = this.from!;
      this.made = noteRowTemplate(note, number, state, now);
      this.from = null;
    }
    return this.made;
  }
}

const rememberedRows = new WeakMap<object, Map<string, RememberedRow>>();
// A note appears in a handful of contexts (views, sections, completion views); a
// context no longer met is dropped with the rest when a note collects too many.
const CONTEXTS_PER_NOTE = 16;

// The inputs are a flat list of plain values, so comparing them allocates nothing
// beyond the list itself.
function pushTexts(inputs: unknown[], value: unknown): void {
  if (!Array.isArray(value)) {
    inputs.push(-1);
    return;
  }
  inputs.push(value.length);
  for (const entry of value) inputs.push(typeof entry === 'object' && entry !== null ? JSON.stringify(entry) : entry);
}

// Stands for an entry that draws no pill, unlike any label.
const NOT_A_REF = Symbol('not a reference');

function pushRefLabels(inputs: unknown[], value: unknown): void {
  if (!Array.isArray(value)) {
    inputs.push(-1);
    return;
  }
  inputs.push(value.length);
  for (const ref of value) inputs.push(ref && typeof ref === 'object' ? (ref as { label?: unknown }).label : NOT_A_REF);
}

function pushCompletion(inputs: unknown[], note: NoteRecord): void {
  inputs.push(Boolean(note.completedAt), typeof note.departmentCompletion === 'object' && note.departmentCompletion !== null);
  const ids = Array.isArray(note.tagIds) ? note.tagIds : [];
  for (const id of ids) inputs.push(typeof id === 'string' && departmentIsComplete(note, id));
  inputs.push(note.primaryTagId, typeof note.primaryTagId === 'string' && departmentIsComplete(note, note.primaryTagId));
}

/**
 * What the rows of one render in one place share: the view, the section's
 * department, the permissions, the catalog's names and colours, who is signed in.
 */
export function rowContextKey(state: RowState): string {
  const can = (key: string) => (hasCapability(state.capabilities, key) ? '1' : '0');
  const messaging = Boolean(state.messages?.enabled) && hasCapability(state.capabilities, 'canCreateMessageThreads');
  let tags = '';
  for (const tag of Array.isArray(state.tags) ? state.tags : []) {
    tags += `${String(tag?.id)}\u0001${String(tag?.name)}\u0001${resolveTagColor(tag)}\u0002`;
  }
  return [
    state.completionView === 'completed' ? 'completed' : 'todo',
    state.completionTagId || '',
    can('canRestoreNotes') + can('canCompleteNotes') + can('canDeleteNotes') + (messaging ? '1' : '0'),
    String(state.cloudSession?.deviceId ?? ''),
    String(state.currentMember?.displayName ?? ''),
    tags,
  ].join('\u0003');
}

// One list reused for every row: most rows match what they were made from, and
// only a row made again keeps a copy.
const scratchInputs: unknown[] = [];

function rowInputs(note: NoteRecord, number: number, state: RowState, now: number): unknown[] {
  // Only another desktop's lock changes a row's markup.
  const found = lockForNote(note, state, now);
  const lock = isLockedByOther(found, state) ? found : null;
  const inputs = scratchInputs;
  inputs.length = 0;
  inputs.push(
    note.id,
    number,
    lock ? lock.deviceId : null,
    lock ? lock.deviceLabel : null,
    Boolean(state.messages?.selectedNoteIds?.includes(note.id)),
    note.remoteNoteVersion,
    note.body,
    Boolean(note.syncConflict),
    Boolean(note.syncPermissionIssue),
    note.completionAnimationState ?? '',
    processingTemplate(note)?.text ?? '',
  );
  pushTexts(inputs, note.tagIds);
  pushCompletion(inputs, note);
  pushRefLabels(inputs, note.sceneRefs);
  pushRefLabels(inputs, note.pageRefs);
  // The view decides only whether the pill line is hidden, so rows that look the same
  // in every view are shared by all of them.
  inputs.push(metaHidden(note, state));
  return inputs;
}

function sameInputs(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (!Object.is(a[i], b[i])) return false;
  return true;
}

/**
 * The row's markup, made again only when something it shows changed. `contextKey`
 * comes from `rowContextKey` for the same state. A celebrating row is always made
 * afresh: its animation offset moves with the clock. The markup itself is made when
 * first read, from the note and state as they are then (a render follows every
 * change, and compares again).
 */
export function rememberedNoteRow(note: NoteRecord, number: number, state: RowState, now: number, contextKey: string): RememberedRow {
  if (!note || typeof note !== 'object' || note.completionAnimationState === 'completing') {
    return new LazyRow([], note, number, state, now);
  }
  const inputs = rowInputs(note, number, state, now);
  let byContext = rememberedRows.get(note);
  if (!byContext) {
    byContext = new Map();
    rememberedRows.set(note, byContext);
  }
  const known = byContext.get(contextKey);
  if (known && sameInputs(known.inputs, inputs)) return known;
  if (!known && byContext.size >= CONTEXTS_PER_NOTE) byContext.clear();
  const made = new LazyRow(inputs.slice(), note, number, state, now);
  byContext.set(contextKey, made);
  return made;
}

export function emptyRowTemplate(message: string): string {
  return html`<article class="note-row empty-note-row" aria-label="${message}"><span class="note-number" aria-hidden="true"></span><div class="note-body"><div class="note-main-line"><span class="note-text">${message}</span></div></div></article>`
    .text;
}
