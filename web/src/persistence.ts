// The saved-state record: built from the state on every change, written to local
// storage at once and handed to the SQLite mirror; read back as preferences at
// start-up and as the whole notebook once the signed-in owner is known.
import { hasServerAiTagging, parseNoteWithServerAiTagging } from './aiTaggingApplicator';
import type { TagRecord } from './config';
import { loadLocalState, saveLocalState, type SavedStateRecord } from './localStore';
import { applyManualTags, isPlainObject, normalizeContentRevision, uniqueIds, type NoteRecord } from './notes';
import { parseNoteStructure } from './parser';
import { normalizeCapabilities, normalizeMember } from './permissions';
import { mergeSavedTagsWithDefaults } from './tagCatalog';

export const SORT_DEFAULT_VERSION = 2;
const MAX_DRAFT_MEMBERS = 20;

/** The state fields the saved-state record reads and restores. */
export interface PersistableState {
  tags: TagRecord[];
  notes: NoteRecord[];
  deletedTagIds: string[];
  deletedClipIds: string[];
  eventName: string;
  eventDate: string;
  cloudSession: unknown;
  currentMember: unknown;
  capabilities: Record<string, boolean>;
  lastSharedNoteSyncAt: string;
  lastTeamTagSyncAt: string;
  pendingNoteDeleteIds: unknown[];
  pendingNotePushIds: string[];
  localSnapshotSaved: boolean | null;
  completionView: string;
  sortMode: string;
  collapsedTagSectionIds: string[];
  tagEditorDrafts: unknown[];
  messageSoundsMuted: boolean;
  messages: { hideResolvedThreads: boolean };
}

export interface PersistenceOwner {
  teamId: string;
  memberId: string;
}

type Mirror = (record: SavedStateRecord) => void;
let persistedStateMirror: Mirror | null = null;

export function setPersistedStateMirror(callback: unknown): void {
  persistedStateMirror = typeof callback === 'function' ? (callback as Mirror) : null;
}

// ---- ownership ---------------------------------------------------------------

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function sessionIds(session: unknown): { teamId: string; memberId: string; apiBaseUrl: string } {
  const record = isPlainObject(session) ? session : {};
  const team = isPlainObject(record.team) ? record.team : {};
  const member = isPlainObject(record.member) ? record.member : {};
  return { teamId: trimmedText(team.id), memberId: trimmedText(member.id), apiBaseUrl: trimmedText(record.apiBaseUrl) };
}

export function persistenceOwnerForSession(session: unknown): PersistenceOwner | null {
  const { teamId, memberId } = sessionIds(session);
  return teamId && memberId ? { teamId, memberId } : null;
}

export function serializedStateBelongsToSession(
  record: unknown,
  session: unknown,
  options: { allowLegacy?: boolean } = {},
): boolean {
  if (!isPlainObject(record)) return false;
  const owner = persistenceOwnerForSession(session);
  if (!owner) return false;
  const saved = isPlainObject(record.persistenceOwner) ? record.persistenceOwner : null;
  const savedTeamId = trimmedText(saved?.teamId);
  const savedMemberId = trimmedText(saved?.memberId);
  if (savedTeamId || savedMemberId) return savedTeamId === owner.teamId && savedMemberId === owner.memberId;
  if (options.allowLegacy === false) return false;
  const member = isPlainObject(record.currentMember) ? record.currentMember : null;
  return trimmedText(member?.id) === owner.memberId;
}

// ---- tag-editor drafts ---------------------------------------------------------

function tagDraftOwner(session: unknown): string {
  const { teamId, memberId, apiBaseUrl } = sessionIds(session);
  return teamId && memberId ? JSON.stringify([apiBaseUrl, teamId, memberId]) : '';
}

function isTextList(value: unknown, max = Number.POSITIVE_INFINITY): value is string[] {
  return Array.isArray(value) && value.length <= max && value.every((entry) => typeof entry === 'string');
}

function isTagDefinition(value: unknown, id: string): boolean {
  return (
    isPlainObject(value) &&
    value.id === id &&
    typeof value.name === 'string' &&
    typeof value.color === 'string' &&
    (value.aliases === undefined || isTextList(value.aliases)) &&
    (value.assignedTeamMembers === undefined || isTextList(value.assignedTeamMembers))
  );
}

interface TagEditorDraft {
  owner: string;
  id: string;
  base: unknown;
  nameInput: string;
  memberInput: string;
  color: string;
  members: string[];
  status: string;
  attempt: unknown;
}

function validDrafts(value: unknown, keep: (draft: TagEditorDraft) => boolean): TagEditorDraft[] {
  const drafts: TagEditorDraft[] = [];
  const seen = new Set<string>();
  for (const entry of Array.isArray(value) ? value : []) {
    if (!isPlainObject(entry)) continue;
    const { owner, id, base, nameInput, memberInput, color, members, status, attempt } = entry;
    if (typeof owner !== 'string' || typeof id !== 'string' || !id) continue;
    if (!isTagDefinition(base, id) || typeof nameInput !== 'string' || typeof memberInput !== 'string') continue;
    if (typeof color !== 'string' || !isTextList(members, MAX_DRAFT_MEMBERS)) continue;
    if (status !== undefined && typeof status !== 'string') continue;
    if (attempt !== undefined && attempt !== null && !isTagDefinition(attempt, id)) continue;
    const key = JSON.stringify([owner, id]);
    if (seen.has(key)) continue;
    const draft: TagEditorDraft = {
      owner,
      id,
      base,
      nameInput,
      memberInput,
      color,
      members: [...members],
      status: status || 'draft',
      attempt: attempt ?? null,
    };
    if (!keep(draft)) continue;
    seen.add(key);
    drafts.push(draft);
  }
  return drafts;
}

// ---- saving ------------------------------------------------------------------------

function listOr(value: unknown): unknown[] {
  return Array.isArray(value) ? [...value] : [];
}

function createdAtText(value: unknown): unknown {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value.toISOString();
  return value;
}

/** One note as the saved-state record keeps it; keys in their fixed order. */
export function serializeNote(note: NoteRecord): SavedStateRecord {
  return {
    aiTagging: note.aiTagging ?? null,
    aiTaggingStatus: note.aiTaggingStatus ?? 'not_requested',
    body: note.body ?? '',
    audioExpiredAt: note.audioExpiredAt ?? '',
    departmentCompletion: note.departmentCompletion ?? null,
    completionBase: note.completionBase ?? null,
    completedAt: note.completedAt ?? null,
    completedBy: note.completedBy ?? '',
    contentRevision: normalizeContentRevision(note.contentRevision),
    createdAt: createdAtText(note.createdAt),
    id: note.id,
    localAudioClipId: note.localAudioClipId ?? null,
    localAudioPath: note.localAudioPath ?? '',
    localUpdatedAt: note.localUpdatedAt ?? '',
    manualTagIds: listOr(note.manualTagIds),
    primaryTagId: note.primaryTagId ?? null,
    rawText: note.rawText || note.body || '',
    remoteClipId: note.remoteClipId ?? null,
    remoteClipStatus: note.remoteClipStatus ?? null,
    remoteClipTaggedAt: note.remoteClipTaggedAt ?? '',
    remoteClipTranscribedAt: note.remoteClipTranscribedAt ?? '',
    remoteClipUploadedAt: note.remoteClipUploadedAt ?? '',
    remoteDeviceLabel: note.remoteDeviceLabel ?? '',
    remoteNoteAuthor: note.remoteNoteAuthor ?? '',
    remoteNoteId: note.remoteNoteId ?? null,
    remoteNoteSyncedAt: note.remoteNoteSyncedAt ?? '',
    remoteNoteVersion: note.remoteNoteVersion ?? null,
    pageRefs: listOr(note.pageRefs),
    sceneRefs: listOr(note.sceneRefs),
    serverProcessingOwned: note.serverProcessingOwned === true,
    source: note.source ?? 'desktop',
    suppressedTagIds: listOr(note.suppressedTagIds),
    submitterMemberId: note.submitterMemberId ?? null,
    submitterName: note.submitterName ?? '',
    syncConflict: note.syncConflict ?? null,
    syncPermissionIssue: note.syncPermissionIssue ?? null,
    tagEvidence: isPlainObject(note.tagEvidence) ? note.tagEvidence : {},
    tagIds: listOr(note.tagIds),
    taggingModel: note.taggingModel ?? null,
    taggingPromptVersion: note.taggingPromptVersion ?? null,
    userTextEditedAt: note.userTextEditedAt ?? '',
  };
}

function textEntries(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

export function serializeState(state: PersistableState): SavedStateRecord {
  const member = normalizeMember(state.currentMember);
  const draftOwner = tagDraftOwner(state.cloudSession);
  return {
    eventDate: state.eventDate,
    eventName: state.eventName,
    savedAtUnixMs: Date.now(),
    capabilities: normalizeCapabilities(state.capabilities, member?.role),
    collapsedTagSectionIds: textEntries(state.collapsedTagSectionIds),
    completionView: state.completionView,
    currentMember: member,
    deletedClipIds: listOr(state.deletedClipIds),
    deletedTagIds: listOr(state.deletedTagIds),
    hideArchivedMessageThreads: state.messages?.hideResolvedThreads === true,
    messageSoundsMuted: state.messageSoundsMuted === true,
    lastSharedNoteSyncAt: state.lastSharedNoteSyncAt ?? '',
    lastTeamTagSyncAt: state.lastTeamTagSyncAt ?? '',
    notes: (Array.isArray(state.notes) ? state.notes : []).filter(isPlainObject).map((note) => serializeNote(note as NoteRecord)),
    persistenceOwner: persistenceOwnerForSession(state.cloudSession),
    tagEditorDrafts: validDrafts(state.tagEditorDrafts, (draft) => draft.owner === draftOwner),
    pendingNoteDeleteIds: listOr(state.pendingNoteDeleteIds),
    pendingNotePushIds: listOr(state.pendingNotePushIds),
    sortMode: state.sortMode,
    tags: (Array.isArray(state.tags) ? state.tags : []).map((tag) => ({
      ...tag,
      aliases: Array.isArray(tag?.aliases) ? [...tag.aliases] : [],
    })),
    sortDefaultVersion: SORT_DEFAULT_VERSION,
  };
}

/** Builds the record, writes it to local storage and hands it to the SQLite mirror. */
export function persistState(state: PersistableState): SavedStateRecord {
  const record = serializeState(state);
  state.localSnapshotSaved = saveLocalState(record);
  if (persistedStateMirror) {
    try {
      persistedStateMirror(record);
    } catch (error) {
      // The local save has happened; a mirror fault must not reach the caller's action.
      console.warn('Local SQLite mirror could not be queued.', error);
    }
  }
  return record;
}

// ---- restoring ---------------------------------------------------------------------

const SORT_MODES = new Set(['number', 'submitter', 'tag', 'scene', 'page']);

export function restoreClientPreferences(state: PersistableState, record: SavedStateRecord): void {
  if (Array.isArray(record.collapsedTagSectionIds)) state.collapsedTagSectionIds = textEntries(record.collapsedTagSectionIds);
  if (record.completionView === 'todo' || record.completionView === 'completed') state.completionView = record.completionView;
  const version = typeof record.sortDefaultVersion === 'number' ? record.sortDefaultVersion : 0;
  if (version >= SORT_DEFAULT_VERSION && typeof record.sortMode === 'string' && SORT_MODES.has(record.sortMode)) {
    state.sortMode = record.sortMode === 'number' ? 'submitter' : record.sortMode;
  }
  if (typeof record.hideArchivedMessageThreads === 'boolean' && state.messages) {
    state.messages.hideResolvedThreads = record.hideArchivedMessageThreads;
  }
  if (typeof record.messageSoundsMuted === 'boolean') state.messageSoundsMuted = record.messageSoundsMuted;
}

/** Start-up restore: preferences only, since the record may belong to another team. */
export function restoreState(state: PersistableState): boolean {
  const record = loadLocalState();
  if (!record) return false;
  restoreClientPreferences(state, record);
  return true;
}

function todayLabel(): string {
  return new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date());
}

function parsedInstant(value: unknown): Date | null {
  const ms = value instanceof Date ? value.getTime() : typeof value === 'string' && value.trim() ? Date.parse(value) : Number.NaN;
  return Number.isNaN(ms) ? null : new Date(ms);
}

// Saved fields that overlay the re-derived parse, with the value a note lacking them gets.
const REVIVED_FIELDS: ReadonlyArray<readonly [string, unknown]> = [
  ['aiTagging', null],
  ['aiTaggingStatus', 'not_requested'],
  ['audioExpiredAt', ''],
  ['departmentCompletion', null],
  ['completionBase', null],
  ['completedAt', null],
  ['completedBy', ''],
  ['localAudioClipId', null],
  ['localAudioPath', ''],
  ['localUpdatedAt', ''],
  ['remoteClipId', null],
  ['remoteClipStatus', null],
  ['remoteClipTaggedAt', ''],
  ['remoteClipTranscribedAt', ''],
  ['remoteClipUploadedAt', ''],
  ['remoteDeviceLabel', ''],
  ['remoteNoteAuthor', ''],
  ['remoteNoteId', null],
  ['remoteNoteSyncedAt', ''],
  ['remoteNoteVersion', null],
  ['submitterMemberId', null],
  ['submitterName', ''],
  ['source', 'desktop'],
  ['syncConflict', null],
  ['syncPermissionIssue', null],
  ['taggingModel', null],
  ['taggingPromptVersion', null],
  ['userTextEditedAt', ''],
];

/** A saved note brought back to life against the current catalog, or null when it cannot be. */
export function reviveSavedNote(saved: unknown, tags: readonly TagRecord[]): NoteRecord | null {
  if (!isPlainObject(saved)) return null;
  const rawText =
    typeof saved.rawText === 'string' && saved.rawText ? saved.rawText : typeof saved.body === 'string' ? saved.body : '';
  const id = typeof saved.id === 'string' ? saved.id : '';
  if (!rawText || !id) return null;
  const createdAt = parsedInstant(saved.createdAt) ?? new Date();
  const parse = hasServerAiTagging(saved)
    ? parseNoteWithServerAiTagging(rawText, null, createdAt, tags, saved)
    : parseNoteStructure(rawText, null, createdAt);
  const parsed = parse as Partial<NoteRecord>;

  const note = { ...parse } as unknown as NoteRecord;
  for (const [field, fallback] of REVIVED_FIELDS) note[field] = saved[field] ?? fallback;
  note.id = id;
  note.contentRevision = normalizeContentRevision(saved.contentRevision);
  note.completionAnimationState = '';
  note.manualTagIds = uniqueIds(saved.manualTagIds);
  note.suppressedTagIds = uniqueIds(saved.suppressedTagIds);
  note.serverProcessingOwned = saved.serverProcessingOwned === true;

  const savedTagIds = uniqueIds(saved.tagIds);
  note.tagIds = savedTagIds.length > 0 ? savedTagIds : uniqueIds(parsed.tagIds);
  note.primaryTagId =
    typeof saved.primaryTagId === 'string' && savedTagIds.includes(saved.primaryTagId)
      ? saved.primaryTagId
      : parsed.primaryTagId ?? null;
  note.tagEvidence = isPlainObject(saved.tagEvidence)
    ? (saved.tagEvidence as NoteRecord['tagEvidence'])
    : parsed.tagEvidence ?? {};
  note.sceneRefs = Array.isArray(saved.sceneRefs) ? (saved.sceneRefs as NoteRecord['sceneRefs']) : parse.sceneRefs;
  note.pageRefs = Array.isArray(saved.pageRefs) ? (saved.pageRefs as NoteRecord['pageRefs']) : [];
  return applyManualTags(note, tags);
}

/** Full restore of a record that belongs to the signed-in session. */
export function restoreSerializedState(state: PersistableState, record: unknown): boolean {
  if (!isPlainObject(record)) return false;

  state.tagEditorDrafts = validDrafts(record.tagEditorDrafts, () => true).map((draft) => ({
    ...draft,
    status: 'review',
    attempt: null,
  }));
  if (Array.isArray(record.tags)) state.tags = mergeSavedTagsWithDefaults(record.tags, record.deletedTagIds);
  state.eventDate = todayLabel();

  const member = normalizeMember(record.currentMember);
  if (member) state.currentMember = member;
  if (isPlainObject(record.capabilities)) {
    state.capabilities = normalizeCapabilities(record.capabilities, member?.role ?? normalizeMember(state.currentMember)?.role);
  }

  if (typeof record.eventName === 'string') state.eventName = record.eventName;
  if (typeof record.lastSharedNoteSyncAt === 'string') state.lastSharedNoteSyncAt = record.lastSharedNoteSyncAt;
  if (typeof record.lastTeamTagSyncAt === 'string') state.lastTeamTagSyncAt = record.lastTeamTagSyncAt;
  if (Array.isArray(record.deletedClipIds)) state.deletedClipIds = textEntries(record.deletedClipIds);
  if (Array.isArray(record.deletedTagIds)) state.deletedTagIds = textEntries(record.deletedTagIds);
  restoreClientPreferences(state, record);
  if (Array.isArray(record.pendingNoteDeleteIds)) state.pendingNoteDeleteIds = [...record.pendingNoteDeleteIds];
  if (Array.isArray(record.pendingNotePushIds)) state.pendingNotePushIds = textEntries(record.pendingNotePushIds);

  if (Array.isArray(record.notes)) {
    const notes: NoteRecord[] = [];
    for (const saved of record.notes) {
      try {
        const note = reviveSavedNote(saved, state.tags);
        if (note) notes.push(note);
      } catch (error) {
        console.warn('A saved note could not be restored and was skipped.', error);
      }
    }
    state.notes = notes;
    const restoredIds = new Set(notes.map((note) => note.id));
    state.pendingNotePushIds = state.pendingNotePushIds.filter((id) => restoredIds.has(id));
  }
  return true;
}
