// What the user does to notes: add a typed note, delete one, complete or reopen it per
// department, and settle a stale-write conflict. Every change is persisted and drawn
// at once; changes the team must see go to the sync controller, which keeps them in
// its outbox until the service has them.
import { deleteAudioClip, savedDesktopDisplayName } from '../api';
import { createDepartmentCompletionDialog, type ChooseCompletionDepartments } from './departmentCompletionDialog';
import type { Elements } from '../dom';
import {
  changeDepartmentCompletion,
  completionSnapshot,
  completionSummary,
  departmentIsComplete,
  applyManualTags,
  makeNote,
  type NoteRecord,
  tagForId,
} from '../notes';
import { parseNoteStructure } from '../parser';
import { hasCapability } from '../permissions';
import { COMPLETION_ANIMATION_MS, isLockedByOther, lockForNote } from '../render';
import type { AppState } from '../state';

export const COMPLETE_NOTE_ANIMATION_MS = COMPLETION_ANIMATION_MS;

export const NOTE_ACTION_MESSAGES = Object.freeze({
  cannotCreate: 'Your role cannot create notes.',
  cannotDelete: 'Your role cannot delete notes.',
  cannotComplete: 'Your role cannot complete notes.',
  cannotRestore: 'Your role cannot restore notes.',
  lockedElsewhere: 'This note is being edited on another desktop.',
  completionChanged: 'This note changed. Open completion again to review the current departments.',
  audioDeleteRetry: 'Note deleted locally, but attached audio deletion needs retry.',
  serverKept: 'Server version kept.',
  skippedRestored: 'Skipped edit restored. Syncing...',
});

const DELETE_WITH_AUDIO =
  'This permanently deletes the note, transcript, tags, and attached audio. It cannot be undone.';
const DELETE_SHARED = 'This permanently deletes the note from the shared server. It cannot be undone.';

interface SyncOperations {
  queueNotePush?: (note: NoteRecord) => unknown;
  queueNoteDelete?: (noteId: string) => unknown;
  releaseOwnedNoteLock?: () => unknown;
}

interface NoteEditorOperations {
  classifyNoteNow?: (note: NoteRecord) => unknown;
}

interface RendererOperations {
  render: () => void;
  renderSyncHealth?: () => void;
}

export interface NoteActionsOptions {
  confirmDestructiveAction: (request: { actionLabel: string; body: string; title: string }) => Promise<boolean>;
  els: Partial<Elements>;
  getSync: () => SyncOperations | null | undefined;
  noteEditorController?: NoteEditorOperations | null;
  persist: () => unknown;
  renderer: RendererOperations;
  requireCapability: (capability: string, message: string) => boolean;
  state: AppState;
  chooseCompletionDepartments?: ChooseCompletionDepartments;
  deleteClip?: (session: unknown, clipId: string) => Promise<unknown>;
  displayName?: () => string;
  now?: () => number;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface AddNoteOptions {
  classifyNote?: boolean;
  syncNote?: boolean;
}

function clearCompletionAnimation(note: NoteRecord): void {
  note.completionAnimationState = '';
  note.completionAnimationStartedAt = null;
  note.completionAnimationTagIds = [];
}

export function createNoteActionsController(options: NoteActionsOptions) {
  const { els, getSync, persist, renderer, requireCapability, state } = options;
  const chooseDepartments =
    options.chooseCompletionDepartments ?? createDepartmentCompletionDialog().chooseCompletionDepartments;
  const deleteClip = options.deleteClip ?? ((session: unknown, clipId: string) => deleteAudioClip(session as never, clipId));
  const displayName = options.displayName ?? (() => savedDesktopDisplayName() || String(state.currentMember?.displayName ?? ''));
  const now = options.now ?? (() => Date.now());
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => setTimeout(callback, ms));
  const clearTimer = options.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  const completionTimers = new Map<string, unknown>();

  const sync = () => getSync() ?? {};
  const findNote = (id: unknown) => state.notes.find((note) => note.id === id) ?? null;
  const lockedByOther = (note: NoteRecord) => isLockedByOther(lockForNote(note, state), state);

  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
    renderer.renderSyncHealth?.();
  }

  function clearSelection(): void {
    state.selectedNoteId = null;
    state.noteTagPickerOpen = false;
    void sync().releaseOwnedNoteLock?.();
  }

  function stopCompletionTimer(noteId: string): void {
    if (!completionTimers.has(noteId)) return;
    clearTimer(completionTimers.get(noteId));
    completionTimers.delete(noteId);
  }

  function addNoteFromText(
    text: unknown,
    audioSource: string | null = null,
    createdAt: Date = new Date(now()),
    addOptions: AddNoteOptions = {},
  ): NoteRecord | undefined {
    if (!String(text ?? '').trim()) return undefined;
    const classify = addOptions.classifyNote ?? !audioSource;
    const syncNote = addOptions.syncNote ?? true;
    const note = makeNote(text, audioSource, createdAt, state.tags);
    note.source = 'desktop';
    if (classify && syncNote && state.cloudSession && hasCapability(state.capabilities, 'canEditNotes')) {
      note.aiTaggingStatus = 'tagging';
    }
    state.notes.push(note);
    state.selectedNoteId = note.id;
    persist();
    if (syncNote) void sync().queueNotePush?.(note);
    renderer.render();
    if (classify && syncNote) void options.noteEditorController?.classifyNoteNow?.(note);
    return note;
  }

  function addDraftNote(): void {
    if (!requireCapability('canCreateNotes', NOTE_ACTION_MESSAGES.cannotCreate)) return;
    const draft = els.draftInput;
    const text = String(draft?.value ?? '').trim();
    if (!text) return;
    const selected = findNote(state.selectedNoteId);
    if (text === state.lastAutoAddedText && selected?.rawText === text) {
      if (draft) draft.value = '';
      return;
    }
    addNoteFromText(text);
    state.lastAutoAddedText = '';
    if (draft) draft.value = '';
  }

  async function deleteNote(noteId: string): Promise<void> {
    if (!requireCapability('canDeleteNotes', NOTE_ACTION_MESSAGES.cannotDelete)) return;
    const found = findNote(noteId);
    if (!found) return;
    if (lockedByOther(found)) {
      setStatus(NOTE_ACTION_MESSAGES.lockedElsewhere);
      return;
    }
    const confirmed = await options.confirmDestructiveAction({
      title: 'Delete this note?',
      actionLabel: 'Delete note',
      body: found.remoteClipId ? DELETE_WITH_AUDIO : DELETE_SHARED,
    });
    if (!confirmed) return;
    // The note may have gone or been claimed elsewhere while the question was open.
    const note = findNote(noteId);
    if (!note) return;
    if (lockedByOther(note)) {
      setStatus(NOTE_ACTION_MESSAGES.lockedElsewhere);
      return;
    }

    if (typeof note.audioUrl === 'string' && note.audioUrl.startsWith('blob:')) URL.revokeObjectURL(note.audioUrl);
    stopCompletionTimer(note.id);
    const clipId = typeof note.remoteClipId === 'string' && note.remoteClipId ? note.remoteClipId : '';
    if (clipId && !state.deletedClipIds.includes(clipId)) state.deletedClipIds.push(clipId);
    const serviceSawNote = Boolean(note.remoteNoteId || note.remoteNoteSyncedAt);
    if (serviceSawNote) void sync().queueNoteDelete?.(note.id);
    if (clipId && state.cloudSession) void deleteAttachedClip(state.cloudSession, clipId, serviceSawNote);

    state.notes = state.notes.filter((candidate) => candidate.id !== note.id);
    if (state.selectedNoteId === note.id) clearSelection();
    renderer.render();
    persist();
  }

  async function deleteAttachedClip(session: unknown, clipId: string, serviceSawNote: boolean): Promise<void> {
    try {
      await deleteClip(session, clipId);
    } catch (error) {
      console.warn('Could not finish deleting attached note audio.', error);
      // A note the service knows is deleted there with its clip; only a note it never
      // saw leaves an orphan clip behind that the user must hear about.
      if (serviceSawNote) return;
      const message = (error instanceof Error && error.message) || NOTE_ACTION_MESSAGES.audioDeleteRetry;
      state.syncLastError = message;
      setStatus(message);
      persist();
    }
  }

  async function toggleNoteComplete(noteId: string): Promise<void> {
    const note = findNote(noteId);
    if (!note || note.completionAnimationState === 'completing') return;
    const summary = completionSummary(note);
    const reopening = state.completionView === 'completed' || summary.all;
    const capability = reopening ? 'canRestoreNotes' : 'canCompleteNotes';
    const refusal = reopening ? NOTE_ACTION_MESSAGES.cannotRestore : NOTE_ACTION_MESSAGES.cannotComplete;
    if (!requireCapability(capability, refusal)) return;
    if (lockedByOther(note)) {
      setStatus(NOTE_ACTION_MESSAGES.lockedElsewhere);
      return;
    }

    const eligibleFor = (target: NoteRecord) =>
      completionSummary(target).ids.filter((id) => departmentIsComplete(target, id) === reopening);
    let chosen = eligibleFor(note);
    let target = note;

    if (summary.ids.length > 1) {
      const snapshot = JSON.stringify(completionSnapshot(note));
      const rawText = note.rawText;
      const token = state.cloudSession?.sessionToken ?? null;
      const teamId = state.cloudSession?.team?.id ?? null;
      const answer = await chooseDepartments({
        departments: chosen.map((id) => tagForId(state.tags, id)),
        complete: !reopening,
      });
      if (!answer || answer.length === 0) return;
      const current = findNote(noteId);
      if (!current) return;
      if ((state.cloudSession?.sessionToken ?? null) !== token || (state.cloudSession?.team?.id ?? null) !== teamId) return;
      const eligibleNow = eligibleFor(current);
      if (
        JSON.stringify(completionSnapshot(current)) !== snapshot ||
        current.rawText !== rawText ||
        answer.some((id) => !eligibleNow.includes(id))
      ) {
        setStatus(NOTE_ACTION_MESSAGES.completionChanged);
        return;
      }
      if (!requireCapability(capability, refusal)) return;
      if (lockedByOther(current)) {
        setStatus(NOTE_ACTION_MESSAGES.lockedElsewhere);
        return;
      }
      if (current.completionAnimationState === 'completing') return;
      target = current;
      chosen = answer;
    }

    if (!target.completionBase) target.completionBase = completionSnapshot(target);
    try {
      Object.assign(
        target,
        changeDepartmentCompletion(target, chosen, !reopening, { at: new Date(now()).toISOString(), by: displayName() }),
      );
    } catch (error) {
      setStatus(error instanceof Error ? error.message : String(error));
      return;
    }

    if (reopening) {
      stopCompletionTimer(target.id);
      clearCompletionAnimation(target);
      if (state.completionView === 'completed') clearSelection();
      else state.selectedNoteId = target.id;
      state.sidePanelTab = 'notes';
      void sync().queueNotePush?.(target);
      persist();
      renderer.render();
      return;
    }

    target.completionAnimationState = 'completing';
    target.completionAnimationStartedAt = now();
    target.completionAnimationTagIds = [...chosen];
    void sync().queueNotePush?.(target);
    persist();
    renderer.render();
    stopCompletionTimer(target.id);
    const id = target.id;
    completionTimers.set(
      id,
      setTimer(() => finishCompletion(id), COMPLETE_NOTE_ANIMATION_MS),
    );
  }

  function finishCompletion(noteId: string): void {
    completionTimers.delete(noteId);
    const note = findNote(noteId);
    if (!note) return;
    clearCompletionAnimation(note);
    if (state.completionView !== 'completed' && state.selectedNoteId === note.id && completionSummary(note).all) {
      clearSelection();
    }
    persist();
    renderer.render();
  }

  function keepSelectedConflictServerVersion(): void {
    const note = findNote(state.selectedNoteId);
    if (!note) return;
    note.syncConflict = null;
    setStatus(NOTE_ACTION_MESSAGES.serverKept);
    persist();
    renderer.render();
  }

  function useSelectedConflictLocalVersion(): void {
    const note = findNote(state.selectedNoteId);
    const conflict = note?.syncConflict as { localSnapshot?: Partial<NoteRecord>; localText?: string } | null | undefined;
    if (!note || !conflict) return;
    if (lockedByOther(note)) {
      setStatus(NOTE_ACTION_MESSAGES.lockedElsewhere);
      return;
    }
    const snapshot: Partial<NoteRecord> = conflict.localSnapshot ?? {
      body: note.body,
      tagIds: note.tagIds,
      sceneRefs: note.sceneRefs,
      pageRefs: note.pageRefs,
      source: note.source,
      manualTagIds: note.manualTagIds,
      suppressedTagIds: note.suppressedTagIds,
      rawText: conflict.localText || note.rawText,
      departmentCompletion: null,
      completedAt: null,
      completedBy: '',
    };
    const rawText = String(snapshot.rawText ?? conflict.localText ?? note.rawText ?? '');
    const parsed = parseNoteStructure(rawText, note.audioUrl, note.createdAt);
    Object.assign(note, {
      rawText,
      body: parsed.body,
      sceneRefs: parsed.sceneRefs,
      tagIds: Array.isArray(snapshot.tagIds) ? [...snapshot.tagIds] : [],
      aiTagging: null,
      aiTaggingStatus: 'not_requested',
      departmentCompletion: snapshot.departmentCompletion ?? null,
      completedAt: snapshot.completedAt ?? null,
      completedBy: snapshot.completedBy ?? '',
      manualTagIds: Array.isArray(snapshot.manualTagIds) ? [...snapshot.manualTagIds] : [],
      suppressedTagIds: Array.isArray(snapshot.suppressedTagIds) ? [...snapshot.suppressedTagIds] : [],
      pageRefs: Array.isArray(snapshot.pageRefs) ? [...snapshot.pageRefs] : parsed.pageRefs,
      source: typeof snapshot.source === 'string' && snapshot.source ? snapshot.source : note.source,
      syncConflict: null,
      taggingModel: null,
      taggingPromptVersion: null,
    });
    clearCompletionAnimation(note);
    applyManualTags(note, state.tags);
    state.completionView = completionSummary(note).all ? 'completed' : 'todo';
    state.selectedNoteId = note.id;
    state.sidePanelTab = 'notes';
    setStatus(NOTE_ACTION_MESSAGES.skippedRestored);
    void sync().queueNotePush?.(note);
    persist();
    renderer.render();
  }

  return {
    addNoteFromText,
    addDraftNote,
    deleteNote,
    toggleNoteComplete,
    keepSelectedConflictServerVersion,
    useSelectedConflictLocalVersion,
  };
}

export type NoteActionsController = ReturnType<typeof createNoteActionsController>;
