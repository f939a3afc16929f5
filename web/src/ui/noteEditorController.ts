// The selected note: choosing it (which claims its edit lock), letting it go, and its
// transcript. Edits are staged in the text area and committed only on Return or when
// the field loses focus, so typing never sends a write per keystroke. A committed edit
// is saved, queued for the service, and sent for AI tagging bound to that exact text
// and revision; every answer is checked against the newest request for the note, so a
// late answer never overwrites a newer edit.
import type { Elements } from '../dom';
import { persistState } from '../local';
import {
  applyManualTags,
  hasServerAiTagging,
  mergeClassifiedTagIdsWithPriorEvidence,
  normalizeContentRevision,
  parseNoteWithServerAiTagging,
  type NoteRecord,
  type TagEvidence,
} from '../notes';
import { parseNoteStructure } from '../parser';
import { hasCapability } from '../permissions';
import { isNoteCompleted, isNoteLockedByOther } from '../render';
import type { AppState } from '../state';
import { nextClientTimestamp } from '../sync';
import { isRequiredUpdateGateActive, requiredUpdateMessage } from '../updateGate';
import { errorMessage, isPlainObject } from '../utils';

export const NOTE_EDITOR_MESSAGES = Object.freeze({
  cannotEdit: 'Your role cannot edit notes.',
  blank: 'Notes cannot be blank. Use delete if this note should be removed.',
  taggingUnavailable: 'AI tagging unavailable. Note saved.',
});

/** Statuses under which the service is still working out a note's tags. */
const WAITING_FOR_TAGS = new Set(['pending', 'tagging']);
/** Statuses that mean no classification result has been applied yet. */
const NO_RESULT_YET = new Set(['not_requested', 'pending', 'tagging']);
const RETRYABLE_PHRASES = ['load failed', 'failed to fetch', 'network', 'timed out', 'cancelled', 'could not reach'];

export interface ClassifyInput {
  contentRevision: number;
  noteId: string;
  rawText: string;
}

export type ClassifyNote = (session: NonNullable<AppState['cloudSession']>, input: ClassifyInput) => Promise<Record<string, unknown>>;

/** What the editor needs of the sync controller. */
export interface NoteEditorSync {
  acquireSelectedNoteLock(noteId?: string | null): Promise<unknown>;
  releaseOwnedNoteLock(): Promise<unknown>;
  queueNotePush(note: NoteRecord): Promise<unknown>;
}

export interface NoteEditorRenderer {
  render(): void;
  /** The marked rows, the rail's panel and its status: what a change of selection changes. */
  renderSelection(): void;
  renderNotes(): void;
  renderSelectedNoteTags(): void;
  renderNoteTagPicker(): void;
  renderSidePanel(): void;
}

export interface NoteEditorOptions {
  classifyNote: ClassifyNote | null;
  els: Pick<Elements, 'selectedText'>;
  renderer: NoteEditorRenderer;
  setPermissionStatus: (message: string) => void;
  state: AppState;
  sync: NoteEditorSync;
  persist?: () => void;
  isRequiredUpdateGateActive?: (state: AppState) => boolean;
  requiredUpdateMessage?: (state: AppState) => string;
  hasCapability?: (capabilities: unknown, key: string) => boolean;
  /** Whether the platform believes the network is reachable (offline edits are not sent for tagging). */
  isOnline?: () => boolean;
  now?: () => Date;
  defer?: (run: () => void) => void;
}

function taggingStatus(note: Partial<NoteRecord>): string {
  return typeof note.aiTaggingStatus === 'string' && note.aiTaggingStatus ? note.aiTaggingStatus : 'not_requested';
}

/** No AI result, primary tag, tags or manual tags, and a status that is not a settled one. */
export function hasNoClassificationResult(note: Partial<NoteRecord>): boolean {
  return (
    NO_RESULT_YET.has(taggingStatus(note)) &&
    !hasServerAiTagging(note) &&
    !note.primaryTagId &&
    !(Array.isArray(note.tagIds) && note.tagIds.length > 0) &&
    !(Array.isArray(note.manualTagIds) && note.manualTagIds.length > 0)
  );
}

/** A failure worth waiting out: the request never reached the service or timed out. */
export function isRetryableClassificationFailure(error: unknown): boolean {
  if (error instanceof TypeError) return true;
  const message = errorMessage(error).toLowerCase();
  return RETRYABLE_PHRASES.some((phrase) => message.includes(phrase));
}

/** What a commit of the transcript field does, decided from the note and the field alone. */
export type CommitDecision =
  | { kind: 'ignore' }
  | { kind: 'refuse'; message: string; restore: boolean }
  | { kind: 'unchanged' }
  | { kind: 'retag' }
  | { kind: 'edit' };

export function decideCommit(
  note: NoteRecord | null,
  fieldText: string,
  context: { readOnly: boolean; canEdit: boolean; gateActive: boolean; gateMessage: string },
): CommitDecision {
  if (!note) return { kind: 'ignore' };
  // Pending lock, completed note, another desktop's lock: the field is read-only then.
  if (context.readOnly) return { kind: 'ignore' };
  const differs = fieldText !== note.rawText;
  if (!context.canEdit) return { kind: 'refuse', message: NOTE_EDITOR_MESSAGES.cannotEdit, restore: differs };
  if (context.gateActive) return { kind: 'refuse', message: context.gateMessage, restore: differs };
  if (!fieldText.trim()) return { kind: 'refuse', message: NOTE_EDITOR_MESSAGES.blank, restore: true };
  if (!differs) return { kind: 'unchanged' };
  if (fieldText.trim() === note.rawText.trim()) return { kind: 'retag' };
  return { kind: 'edit' };
}

interface ClassifyRequest {
  noteId: string;
  token: number;
  rawText: string;
  revision: number;
}

export function createNoteEditorController(options: NoteEditorOptions) {
  const { state, els, renderer, sync } = options;
  const persist = options.persist ?? (() => void persistState(state));
  const gateActive = () => (options.isRequiredUpdateGateActive ?? isRequiredUpdateGateActive)(state);
  const gateMessage = () => (options.requiredUpdateMessage ?? requiredUpdateMessage)(state);
  const can = (key: string) => (options.hasCapability ?? hasCapability)(state.capabilities, key);
  const isOnline = options.isOnline ?? (() => typeof navigator === 'undefined' || navigator.onLine !== false);
  const now = options.now ?? (() => new Date());
  const defer = options.defer ?? ((run: () => void) => void setTimeout(run, 0));
  const setStatus = options.setPermissionStatus;

  // The newest classification request per note; older answers are dropped.
  const requestTokens = new Map<string, number>();

  const findNote = (id: unknown): NoteRecord | null =>
    typeof id === 'string' && id ? (state.notes.find((note) => note.id === id) ?? null) : null;

  function findSelectedNote(): NoteRecord | null {
    return findNote(state.selectedNoteId);
  }

  function isLockedByOther(note: NoteRecord | null | undefined): boolean {
    return isNoteLockedByOther(note, state);
  }

  function canClassify(): boolean {
    return Boolean(
      options.classifyNote && state.cloudSession && !state.sessionExpired && !gateActive() && can('canEditNotes') && isOnline(),
    );
  }

  // The paper, the pills, the picker and the rail's status; never the transcript,
  // so the caret stays where the user left it.
  function refreshAroundEditor(): void {
    renderer.renderNotes();
    renderer.renderSelectedNoteTags();
    renderer.renderNoteTagPicker();
    renderer.renderSidePanel();
  }

  function selectNote(noteId: string): void {
    claimAskedFor = noteId;
    state.selectedNoteId = noteId;
    state.sidePanelTab = 'notes';
    const note = findNote(noteId);
    if (!note || isNoteCompleted(note) || gateActive() || !can('canEditNotes')) void sync.releaseOwnedNoteLock();
    else void sync.acquireSelectedNoteLock(noteId);
    // This desktop's own lock shows on no row: claiming or letting go of one changes
    // the marked rows and the panel, and nothing the paper is built from.
    renderer.renderSelection();
  }

  function clearSelectedNote(): void {
    if (!state.selectedNoteId) return;
    commitSelectedNoteEditor();
    state.selectedNoteId = null;
    state.noteTagPickerOpen = false;
    void sync.releaseOwnedNoteLock();
    renderer.renderSelection();
  }

  function putBack(field: HTMLTextAreaElement, note: NoteRecord): void {
    if (field.value !== note.rawText) field.value = note.rawText;
  }

  function commitSelectedNoteEditor(): void {
    const field = els.selectedText;
    const note = findSelectedNote();
    // The field shows another note's text until the panel draws the new selection.
    if (!field || !note || field.dataset.noteId !== note.id) return;
    const decision = decideCommit(note, field.value, {
      readOnly: state.pendingNoteLockId === note.id || isNoteCompleted(note) || isLockedByOther(note),
      canEdit: can('canEditNotes'),
      gateActive: gateActive(),
      gateMessage: gateMessage(),
    });
    switch (decision.kind) {
      case 'ignore':
      case 'unchanged':
        return;
      case 'refuse':
        if (decision.restore) {
          putBack(field, note);
          setStatus(decision.message);
        }
        return;
      case 'retag':
        putBack(field, note);
        retagOnly(note);
        return;
      case 'edit':
        applyEdit(note, field.value);
    }
  }

  function applyEdit(note: NoteRecord, text: string): void {
    const classify = canClassify();
    const editedAt = nextClientTimestamp(note.userTextEditedAt || note.localUpdatedAt, now());
    const revision = normalizeContentRevision(note.contentRevision) + 1;
    const parse = parseNoteStructure(text, note.audioUrl, note.createdAt);
    note.rawText = parse.rawText;
    note.body = parse.body;
    note.sceneRefs = parse.sceneRefs;
    note.pageRefs = parse.pageRefs;
    note.explicitCommand = parse.explicitCommand;
    note.explicitCommands = parse.explicitCommands;
    note.userTextEditedAt = editedAt;
    note.contentRevision = revision;
    if (classify) {
      // The old tags stay on show while the service works out the new ones.
      note.aiTaggingStatus = 'tagging';
    } else {
      note.aiTagging = null;
      note.aiTaggingStatus = 'not_requested';
      note.primaryTagId = null;
      note.tagEvidence = {};
      note.tagIds = [];
      note.taggingModel = null;
      note.taggingPromptVersion = null;
    }
    applyManualTags(note, state.tags);
    note.localUpdatedAt = editedAt;
    persist();
    // The edit is queued before classification starts, so the outbox sends it first.
    void sync.queueNotePush(note);
    refreshAroundEditor();
    if (classify) void classifyEditedNote(note);
  }

  function retagOnly(note: NoteRecord): void {
    if (isNoteCompleted(note) || !canClassify()) return;
    note.aiTaggingStatus = 'tagging';
    note.taggingModel = null;
    note.taggingPromptVersion = null;
    persist();
    refreshAroundEditor();
    void classifyEditedNote(note);
  }

  async function classifyEditedNote(note: NoteRecord): Promise<void> {
    const rawText = note.rawText;
    const session = state.cloudSession;
    if (!note.id || !rawText.trim() || !session || !options.classifyNote || !canClassify()) return;
    const token = (requestTokens.get(note.id) ?? 0) + 1;
    requestTokens.set(note.id, token);
    const request: ClassifyRequest = {
      noteId: note.id,
      token,
      rawText,
      revision: normalizeContentRevision(note.contentRevision),
    };
    let answer: Record<string, unknown>;
    try {
      answer = await options.classifyNote(session, { rawText, contentRevision: request.revision, noteId: note.id });
    } catch (error) {
      markClassificationUnavailable(request, error);
      return;
    }
    applyClassifiedNote(request, answer);
  }

  function currentTarget(request: ClassifyRequest): NoteRecord | null {
    const note = findNote(request.noteId);
    if (!note || requestTokens.get(request.noteId) !== request.token) return null;
    if (note.rawText !== request.rawText || normalizeContentRevision(note.contentRevision) !== request.revision) return null;
    // The final result can reach the note through note sync before this answer does.
    if (note.aiTaggingStatus === 'done') return null;
    return note;
  }

  function settle(note: NoteRecord, push: boolean): void {
    persist();
    if (push) void sync.queueNotePush(note);
    if (note.id === state.selectedNoteId) refreshAroundEditor();
    else renderer.renderNotes();
  }

  function applyClassifiedNote(request: ClassifyRequest, answer: Record<string, unknown>): void {
    const answered = isPlainObject(answer) ? answer : {};
    if (normalizeContentRevision(answered.contentRevision) !== request.revision) return;
    const note = currentTarget(request);
    if (!note) return;
    if (answered.queued === true && answered.taggingStatus === 'pending') {
      // The service's saved revision owns the work; its result arrives with the shared note.
      note.aiTaggingStatus = 'pending';
      settle(note, false);
      return;
    }
    const aiTagging = isPlainObject(answered.aiTagging) ? answered.aiTagging : null;
    const status =
      typeof answered.taggingStatus === 'string' && answered.taggingStatus ? answered.taggingStatus : aiTagging ? 'done' : 'failed';
    const metadata = {
      aiTagging,
      aiTaggingStatus: status,
      taggingModel: answered.taggingModel,
      taggingPromptVersion: answered.taggingPromptVersion,
    };
    const parse = parseNoteWithServerAiTagging(note.rawText, note.audioUrl, note.createdAt, state.tags, metadata);
    const classified = 'tagIds' in parse ? parse.tagIds : [];
    const tagIds = mergeClassifiedTagIdsWithPriorEvidence({
      classifiedTagIds: classified,
      previousTagIds: note.tagIds,
      manualTagIds: note.manualTagIds,
      suppressedTagIds: note.suppressedTagIds,
      rawText: note.rawText,
      tags: state.tags,
    });
    const newEvidence: Record<string, TagEvidence> = 'tagEvidence' in parse ? parse.tagEvidence : {};
    const oldEvidence: Record<string, TagEvidence> = isPlainObject(note.tagEvidence) ? note.tagEvidence : {};
    const evidence: Record<string, TagEvidence> = {};
    for (const id of tagIds) {
      const found = newEvidence[id] ?? oldEvidence[id];
      if (found) evidence[id] = found;
    }
    note.body = parse.body;
    note.sceneRefs = parse.sceneRefs;
    note.pageRefs = parse.pageRefs;
    note.explicitCommand = parse.explicitCommand;
    note.explicitCommands = parse.explicitCommands;
    note.aiTagging = aiTagging;
    // An answer without a result settles the note too: a note left "tagging" would
    // keep the quick processing poll running for nothing.
    note.aiTaggingStatus = status;
    note.taggingModel = 'taggingModel' in parse ? parse.taggingModel : null;
    note.taggingPromptVersion = 'taggingPromptVersion' in parse ? parse.taggingPromptVersion : null;
    note.primaryTagId = 'primaryTagId' in parse && parse.primaryTagId && tagIds.includes(parse.primaryTagId) ? parse.primaryTagId : (tagIds[0] ?? null);
    note.tagIds = tagIds;
    note.tagEvidence = evidence;
    applyManualTags(note, state.tags);
    settle(note, true);
  }

  function markClassificationUnavailable(request: ClassifyRequest, error: unknown): void {
    const note = currentTarget(request);
    if (!note) return;
    const retryable = isRetryableClassificationFailure(error);
    note.aiTagging = null;
    note.aiTaggingStatus = retryable ? 'pending' : 'failed';
    note.taggingModel = null;
    note.taggingPromptVersion = null;
    settle(note, true);
    if (!retryable) setStatus(errorMessage(error, NOTE_EDITOR_MESSAGES.taggingUnavailable));
  }

  /** Asks for tags for a note just typed. */
  function classifyNoteNow(noteOrId: NoteRecord | string | null | undefined): boolean {
    const note = typeof noteOrId === 'string' ? findNote(noteOrId) : noteOrId ? (findNote(noteOrId.id) ?? noteOrId) : null;
    if (!note?.id || !note.rawText?.trim() || hasServerAiTagging(note) || !canClassify()) return false;
    if (isNoteCompleted(note) && !hasNoClassificationResult(note)) return false;
    note.aiTaggingStatus = 'tagging';
    note.taggingModel = null;
    note.taggingPromptVersion = null;
    void classifyEditedNote(note);
    return true;
  }

  /** After sign-in: asks again for every note still waiting for, or never given, its tags. */
  function classifyPendingNotes(): number {
    if (!canClassify()) return 0;
    let requested = 0;
    for (const note of [...state.notes]) {
      if (!note?.id || !note.rawText?.trim()) continue;
      const waiting = !isNoteCompleted(note) && WAITING_FOR_TAGS.has(taggingStatus(note));
      if (!waiting && !hasNoClassificationResult(note)) continue;
      void classifyEditedNote(note);
      requested += 1;
    }
    return requested;
  }

  // The note whose lock this desktop last asked for by choosing it or going into it.
  let claimAskedFor: string | null = null;

  // The selected note another desktop was seen holding; when it lets go, this desktop
  // claims it, so an edit made here afterwards does not run without the lock.
  let blockedNoteId: string | null = null;

  // Whether this desktop should hold the note's lock and does not, nor is asking for it.
  function wantsClaim(note: NoteRecord): boolean {
    if (!state.cloudSession || state.sessionExpired || isNoteCompleted(note) || gateActive() || !can('canEditNotes')) return false;
    if (isLockedByOther(note)) return false;
    return state.pendingNoteLockId !== note.id && state.ownedNoteLock?.noteId !== note.id;
  }

  // A selection can change without the user choosing a row (a pull that finds the
  // selected note gone selects another, the health block leads to a conflict, a
  // reopened note): a lock still held for a note no longer selected blocks colleagues
  // for as long as the heartbeat renews it, so it is let go here.
  function releaseStrayLock(): void {
    const held = state.ownedNoteLock;
    if (!held || state.pendingNoteLockId || held.noteId === state.selectedNoteId) return;
    void sync.releaseOwnedNoteLock();
  }

  /** After every full render: claims the selected note once another desktop has let it go. */
  function handleStateChange(): void {
    releaseStrayLock();
    const note = findSelectedNote();
    if (!note) {
      blockedNoteId = null;
      return;
    }
    if (isLockedByOther(note)) {
      blockedNoteId = note.id;
      return;
    }
    if (blockedNoteId !== note.id) return;
    blockedNoteId = null;
    if (wantsClaim(note)) void sync.acquireSelectedNoteLock(note.id);
  }

  // A note selected for the user rather than by them (the first note after a pull,
  // a conflict the health block leads to) is claimed once the user goes into its
  // transcript: claiming every note a pull selects would lock colleagues out of notes
  // nobody here is editing. Once per selection: a claim that failed (the service out
  // of reach) leaves the note editable, and asking again on every focus would turn
  // the field read-only under the user's typing.
  function claimOnInteraction(): void {
    const note = findSelectedNote();
    if (!note || note.id === claimAskedFor) return;
    claimAskedFor = note.id;
    if (wantsClaim(note)) void sync.acquireSelectedNoteLock(note.id);
  }

  function bindEvents(): void {
    const field = els.selectedText;
    if (!field) return;
    // The transcript only: a claim going out turns the tag controls read-only for a
    // moment, which would swallow the very click on them that started it.
    field.addEventListener('focus', claimOnInteraction);
    field.addEventListener('blur', () => commitSelectedNoteEditor());
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      if (event.shiftKey || event.metaKey || event.ctrlKey || event.altKey) return;
      event.preventDefault();
      commitSelectedNoteEditor();
      defer(() => field.blur());
    });
  }

  return {
    bindEvents,
    handleStateChange,
    selectNote,
    clearSelectedNote,
    findSelectedNote,
    commitSelectedNoteEditor,
    isNoteLockedByOther: isLockedByOther,
    classifyNoteNow,
    classifyPendingNotes,
  };
}

export type NoteEditorController = ReturnType<typeof createNoteEditorController>;
