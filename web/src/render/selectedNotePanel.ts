// The rail's Notes panel for the selected note: its transcript (never overwritten
// while the user types in it), its pills, the tag picker, the conflict card and its
// audio. Whether the note may be edited here, and why not, is decided once, below,
// for the panel and for the controllers that refuse edits.
import type { Elements } from '../dom';
import { ensureSelectedAudio } from '../dom';
import { html, type Markup } from '../markup';
import { completionSummary, resolveTagColor, tagForId, type NoteRecord, type TagRecord } from '../notes';
import { hasCapability } from '../permissions';
import type { AppState, NoteLock } from '../state';
import { isLockedByOther, lockForNote, pagePillTemplate, scenePillTemplate } from './noteRows';

// What each container was last given. Full renders come every few seconds (the lock
// list, pulls); rewriting unchanged markup would take the focus from a pill or a picker
// button under the user's keyboard, and do the work for nothing.
const writtenMarkup = new WeakMap<Element, string>();

/** Puts markup into a container unless it already holds exactly that. */
export function writeMarkup(container: Element, markup: string): void {
  if (writtenMarkup.get(container) === markup) return;
  container.innerHTML = markup;
  writtenMarkup.set(container, markup);
}

export const READ_ONLY_REASONS = Object.freeze({
  pending: 'Checking edit lock...',
  completed: 'Completed notes are read-only.',
  lockedByOther: 'This note is being edited on another desktop.',
  role: 'This role cannot edit notes.',
});

type LockView = Pick<AppState, 'noteLocks' | 'cloudSession'>;

/** The live lock another desktop holds on this note, or null. */
export function otherDesktopLock(note: { id?: unknown } | null | undefined, state: LockView, now = Date.now()): NoteLock | null {
  const lock = lockForNote(note, state, now);
  return lock && isLockedByOther(lock, state) ? lock : null;
}

export function isNoteLockedByOther(note: { id?: unknown } | null | undefined, state: LockView, now = Date.now()): boolean {
  return otherDesktopLock(note, state, now) !== null;
}

export function isNoteCompleted(note: Partial<NoteRecord> | null | undefined): boolean {
  return Boolean(note?.completedAt);
}

/**
 * Why the selected note's text and tags are read-only, or '' when they may be edited:
 * a claim in flight, a completed note, another desktop's lock, a role without edit
 * rights; the first that applies.
 */
export function noteReadOnlyReason(
  note: NoteRecord,
  state: Pick<AppState, 'noteLocks' | 'cloudSession' | 'pendingNoteLockId' | 'capabilities'>,
  now = Date.now(),
): string {
  if (state.pendingNoteLockId && state.pendingNoteLockId === note.id) return READ_ONLY_REASONS.pending;
  if (isNoteCompleted(note)) return READ_ONLY_REASONS.completed;
  if (isNoteLockedByOther(note, state, now)) return READ_ONLY_REASONS.lockedByOther;
  if (!hasCapability(state.capabilities, 'canEditNotes')) return READ_ONLY_REASONS.role;
  return '';
}

/** What the panel's buttons ask for; filled in by controllers created after the renderer. */
export interface SelectedNotePanelActions {
  removeTagFromSelectedNote?: (tagId: string) => unknown;
  toggleManualNoteTag?: (tagId: string) => unknown;
  keepSelectedConflictServerVersion?: () => unknown;
  useSelectedConflictLocalVersion?: () => unknown;
}

export interface SelectedNotePanelOptions {
  state: AppState;
  els: Elements;
  actions?: SelectedNotePanelActions;
  now?: () => number;
}

const COMPLETED_AT_FORMAT: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
let completedAtFormat: Intl.DateTimeFormat | null = null;

export function completedPillText(note: Partial<NoteRecord>): string {
  const ms = typeof note.completedAt === 'string' ? Date.parse(note.completedAt) : Number.NaN;
  if (!Number.isFinite(ms)) return 'Completed';
  completedAtFormat ??= new Intl.DateTimeFormat(undefined, COMPLETED_AT_FORMAT);
  const by = typeof note.completedBy === 'string' ? note.completedBy.trim() : '';
  return `Completed ${completedAtFormat.format(new Date(ms))}${by ? ` by ${by}` : ''}`;
}

function departmentCountText(completed: number, total: number): string {
  return `${completed} of ${total} departments complete`;
}

interface ConflictRecord {
  remoteSnapshot?: Partial<NoteRecord> | null;
  remoteText?: unknown;
  localSnapshot?: Partial<NoteRecord> | null;
  localText?: unknown;
  [field: string]: unknown;
}

function conflictOf(note: NoteRecord): ConflictRecord | null {
  const conflict = note.syncConflict;
  return conflict && typeof conflict === 'object' ? (conflict as ConflictRecord) : null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function sideCompletionLabel(side: Partial<NoteRecord>): string {
  const summary = completionSummary(side);
  if (summary.partial) return departmentCountText(summary.completedIds.length, summary.ids.length);
  return summary.all ? 'Completed' : 'To-do';
}

/** The two sides of a conflict as the card shows them. */
export function conflictSides(note: NoteRecord, conflict: ConflictRecord) {
  const remote: Partial<NoteRecord> = conflict.remoteSnapshot ?? {
    tagIds: note.tagIds,
    primaryTagId: note.primaryTagId,
    departmentCompletion: note.departmentCompletion,
    completedAt: note.completedAt,
  };
  const serverText = conflict.remoteSnapshot ? text(conflict.remoteSnapshot.rawText) : text(conflict.remoteText) || note.rawText;
  const local: Partial<NoteRecord> = conflict.localSnapshot ?? {
    tagIds: note.tagIds,
    primaryTagId: note.primaryTagId,
    departmentCompletion: null,
    completedAt: null,
  };
  const skippedText = conflict.localSnapshot ? text(conflict.localSnapshot.rawText) : text(conflict.localText);
  return {
    serverLabel: sideCompletionLabel(remote),
    serverText,
    skippedLabel: sideCompletionLabel(local),
    skippedText,
  };
}

function skippedTextOf(conflict: ConflictRecord): string {
  return conflict.localSnapshot ? text(conflict.localSnapshot.rawText) : text(conflict.localText);
}

export function createSelectedNotePanelRenderer({ state, els, actions = {}, now = Date.now }: SelectedNotePanelOptions) {
  let conflictKey = '';
  const bound = new WeakSet<HTMLElement>();

  function findSelectedNote(): NoteRecord | null {
    const id = state.selectedNoteId;
    return id ? (state.notes.find((note) => note.id === id) ?? null) : null;
  }

  function tagPills(note: NoteRecord, readOnly: boolean): Markup[] {
    const pills: Markup[] = [];
    const summary = completionSummary(note);
    if (isNoteCompleted(note)) pills.push(html`<span class="tag-pill completion-pill">${completedPillText(note)}</span>`);
    else if (summary.partial) {
      pills.push(
        html`<span class="tag-pill completion-pill">${departmentCountText(summary.completedIds.length, summary.ids.length)}</span>`,
      );
    }
    const lock = otherDesktopLock(note, state, now());
    if (lock) {
      const name = text(lock.deviceLabel).trim() || 'Another user';
      pills.push(html`<span class="tag-pill lock-pill" title="${`${name} is editing this note`}">${name} editing</span>`);
    }
    const conflict = conflictOf(note);
    if (conflict) {
      const skipped = skippedTextOf(conflict);
      pills.push(
        html`<span id="sync-conflict-note" class="tag-pill sync-conflict-pill"${
          skipped ? html` title="${`Rejected local text: ${skipped}`}"` : ''
        }>Sync conflict</span>`,
      );
    }
    const permission = note.syncPermissionIssue;
    if (permission) {
      const message =
        (typeof permission === 'object' && text((permission as { message?: unknown }).message).trim()) ||
        'This change was not synced because permissions changed.';
      pills.push(html`<span class="tag-pill sync-permission-pill" title="${message}">Permission skipped</span>`);
    }
    for (const id of Array.isArray(note.tagIds) ? note.tagIds : []) {
      const tag = tagForId(state.tags, id);
      const known = !tag.unknown;
      const control =
        readOnly || !known
          ? html`<span class="tag-pill-remove inert" aria-hidden="true"></span>`
          : html`<button class="tag-pill-remove" type="button" data-remove-note-tag="${tag.id}" aria-label="${`Remove ${tag.name} from this note`}" title="Remove from note">x</button>`;
      pills.push(html`<span class="tag-pill selected-tag-pill" style="--tag-color: ${resolveTagColor(tag)}">${tag.name}${control}</span>`);
    }
    for (const ref of Array.isArray(note.sceneRefs) ? note.sceneRefs : []) pills.push(scenePillTemplate(ref));
    for (const ref of Array.isArray(note.pageRefs) ? note.pageRefs : []) pills.push(pagePillTemplate(ref));
    if (pills.length === 0) pills.push(html`<span class="tag-pill untagged-pill">Untagged</span>`);
    return pills;
  }

  function renderSelectedNoteTags(): void {
    const container = els.selectedTags;
    if (!container) return;
    bindPanelControls();
    const note = findSelectedNote();
    if (!note) {
      writeMarkup(container, '');
      return;
    }
    const readOnly = noteReadOnlyReason(note, state, now()) !== '';
    writeMarkup(container, html`${tagPills(note, readOnly)}`.text);
  }

  function pickerOpen(note: NoteRecord | null): boolean {
    if (!note || isNoteCompleted(note) || !hasCapability(state.capabilities, 'canEditNotes')) return false;
    return state.noteTagPickerOpen;
  }

  function pickerPill(note: NoteRecord, tag: TagRecord): Markup {
    const active = Array.isArray(note.tagIds) && note.tagIds.includes(tag.id);
    const manual = Array.isArray(note.manualTagIds) && note.manualTagIds.includes(tag.id);
    const suppressed = Array.isArray(note.suppressedTagIds) && note.suppressedTagIds.includes(tag.id);
    const mark = suppressed ? 'suppressed' : active && !manual ? 'detected' : manual ? 'manual' : '';
    const label = suppressed
      ? `${tag.name} removed`
      : active && !manual
        ? `${tag.name} detected`
        : manual
          ? `${tag.name} added`
          : tag.name;
    return html`<button class="tag-pill picker-pill${mark ? ` ${mark}` : ''}" type="button" style="--tag-color: ${resolveTagColor(tag)}" data-pick-note-tag="${tag.id}" aria-pressed="${active}" aria-label="${label}">${tag.name}</button>`;
  }

  function renderNoteTagPicker(): void {
    const note = findSelectedNote();
    const open = pickerOpen(note);
    const toggle = els.noteTagToggle;
    if (toggle) {
      toggle.textContent = open ? 'Done' : 'Add Tag';
      toggle.setAttribute('aria-expanded', String(open));
      toggle.setAttribute('aria-pressed', String(open));
      const reason = note ? noteReadOnlyReason(note, state, now()) : '';
      toggle.disabled = !note || reason !== '';
      toggle.title = reason || 'Add or remove tags';
    }
    const picker = els.noteTagPicker;
    if (!picker) return;
    bindPanelControls();
    picker.hidden = !open;
    if (!open || !note) {
      writeMarkup(picker, '');
      return;
    }
    writeMarkup(picker, html`${state.tags.map((tag) => pickerPill(note, tag))}`.text);
  }

  function renderConflictCard(note: NoteRecord | null): void {
    const card = els.selectedSyncConflict;
    if (!card) return;
    const conflict = note ? conflictOf(note) : null;
    if (!note || !conflict) {
      card.hidden = true;
      if (conflictKey) card.textContent = '';
      conflictKey = '';
      return;
    }
    const sides = conflictSides(note, conflict);
    const key = [note.id, sides.serverLabel, sides.serverText, sides.skippedLabel, sides.skippedText].join('\u001f');
    card.hidden = false;
    if (key === conflictKey) return;
    const boxes = [...card.querySelectorAll<HTMLElement>('.conflict-text')];
    const scrolls = boxes.map((box) => box.scrollTop);
    conflictKey = key;
    card.innerHTML = html`<h3 class="conflict-title">Conflict needs review</h3>
      <div class="conflict-side"><span class="conflict-side-title">Server kept</span> <span class="conflict-side-label">${sides.serverLabel}</span><div class="conflict-text">${sides.serverText}</div></div>
      ${
        sides.skippedText
          ? html`<div class="conflict-side"><span class="conflict-side-title">Skipped edit</span> <span class="conflict-side-label">${sides.skippedLabel}</span><div class="conflict-text">${sides.skippedText}</div></div>`
          : ''
      }
      <div class="conflict-actions"><button class="secondary-button small" type="button" data-conflict-action="keep-server">Keep server</button><button class="secondary-button small" type="button" data-conflict-action="use-skipped">Use skipped edit</button></div>`.text;
    card.querySelectorAll<HTMLElement>('.conflict-text').forEach((box, index) => {
      if (scrolls[index] !== undefined) box.scrollTop = scrolls[index];
    });
  }

  function renderAudio(note: NoteRecord | null): void {
    const source = note && typeof note.audioUrl === 'string' ? note.audioUrl : '';
    if (source || els.selectedAudio) {
      const audio = source ? ensureSelectedAudio(els) : els.selectedAudio;
      syncSelectedAudioElement(els, audio, source, note?.id ?? '');
    }
    if (els.selectedAudioExpired) {
      els.selectedAudioExpired.hidden = !(note && !source && text(note.audioExpiredAt));
    }
  }

  function renderSelectedNote(): void {
    const note = findSelectedNote();
    els.selectedCard?.classList.toggle('linked', Boolean(note));
    if (els.selectedEmpty) els.selectedEmpty.hidden = Boolean(note);
    if (els.selectedEditor) els.selectedEditor.hidden = !note;
    if (!note) {
      renderAudio(null);
      renderConflictCard(null);
      renderNoteTagPicker();
      if (els.selectedTags) writeMarkup(els.selectedTags, '');
      return;
    }
    const reason = noteReadOnlyReason(note, state, now());
    const field = els.selectedText;
    if (field) {
      const focused = field.ownerDocument.activeElement === field;
      // A render never overwrites text being typed into this note.
      if (!focused || field.dataset.noteId !== note.id) {
        if (field.value !== note.rawText) field.value = note.rawText;
        field.dataset.noteId = note.id;
      }
      field.readOnly = reason !== '';
      field.title = reason;
      if (conflictOf(note)) field.setAttribute('aria-describedby', 'sync-conflict-note');
      else field.removeAttribute('aria-describedby');
    }
    if (reason) state.noteTagPickerOpen = false;
    renderNoteTagPicker();
    renderSelectedNoteTags();
    renderConflictCard(note);
    renderAudio(note);
  }

  // The panel's containers keep their place for the page's life; one listener each
  // serves every redraw.
  function bindPanelControls(): void {
    const tags = els.selectedTags;
    if (tags && !bound.has(tags)) {
      bound.add(tags);
      // Pressing a remove button leaves the focus where it is (the transcript).
      tags.addEventListener('mousedown', (event) => {
        if ((event.target as Element | null)?.closest?.('[data-remove-note-tag]')) event.preventDefault();
      });
      tags.addEventListener('click', (event) => {
        const button = (event.target as Element | null)?.closest?.<HTMLElement>('[data-remove-note-tag]');
        if (button?.dataset.removeNoteTag) actions.removeTagFromSelectedNote?.(button.dataset.removeNoteTag);
      });
    }
    const picker = els.noteTagPicker;
    if (picker && !bound.has(picker)) {
      bound.add(picker);
      picker.addEventListener('click', (event) => {
        const button = (event.target as Element | null)?.closest?.<HTMLElement>('[data-pick-note-tag]');
        if (button?.dataset.pickNoteTag) actions.toggleManualNoteTag?.(button.dataset.pickNoteTag);
      });
    }
    const card = els.selectedSyncConflict;
    if (card && !bound.has(card)) {
      bound.add(card);
      card.addEventListener('click', (event) => {
        const button = (event.target as Element | null)?.closest?.<HTMLElement>('[data-conflict-action]');
        if (button?.dataset.conflictAction === 'keep-server') actions.keepSelectedConflictServerVersion?.();
        else if (button?.dataset.conflictAction === 'use-skipped') actions.useSelectedConflictLocalVersion?.();
      });
    }
  }

  return {
    renderSelectedNote: () => {
      bindPanelControls();
      renderSelectedNote();
    },
    renderSelectedNoteTags,
    renderNoteTagPicker,
  };
}

export type SelectedNotePanelRenderer = ReturnType<typeof createSelectedNotePanelRenderer>;

function mediaIsBusy(audio: HTMLAudioElement): boolean {
  return !audio.paused || audio.currentSrc !== '' || audio.getAttribute('src') !== null;
}

/**
 * Points the selected-note audio control at a note's clip. Another clip (or none)
 * stops the one playing and swaps in a fresh element, so switching notes never
 * carries the previous note's playback along.
 */
export function syncSelectedAudioElement(
  els: Pick<Elements, 'selectedAudio'>,
  audio: HTMLAudioElement | null,
  source: string,
  playbackKey: string,
): HTMLAudioElement | null {
  if (!audio) return null;
  if (!source) {
    const fresh = resetAudio(els, audio);
    fresh.hidden = true;
    return fresh;
  }
  if (audio.dataset.source === source && audio.dataset.playbackKey === playbackKey) {
    audio.hidden = false;
    return audio;
  }
  const target = mediaIsBusy(audio) ? resetAudio(els, audio) : audio;
  target.src = source;
  target.dataset.source = source;
  target.dataset.playbackKey = playbackKey;
  target.hidden = false;
  target.load();
  return target;
}

function resetAudio(els: Pick<Elements, 'selectedAudio'>, audio: HTMLAudioElement): HTMLAudioElement {
  if (!mediaIsBusy(audio) && !audio.dataset.source) return audio;
  try {
    audio.pause();
    audio.currentTime = 0;
  } catch {
    // An element without media refuses the seek; it is being replaced anyway.
  }
  const fresh = audio.ownerDocument.createElement('audio');
  fresh.id = audio.id;
  fresh.controls = audio.controls;
  fresh.hidden = audio.hidden;
  audio.replaceWith(fresh);
  els.selectedAudio = fresh;
  return fresh;
}
