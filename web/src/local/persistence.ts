// The saved-state record: built from the state on every change, handed to the SQLite
// mirror at once and written to local storage after the next frame; read back as
// preferences at start-up and as the whole notebook once the signed-in owner is known.
import {
  hasServerAiTagging,
  parseNoteWithServerAiTagging,
  applyManualTags,
  memberTriggersForCatalog,
  normalizeContentRevision,
  uniqueIds,
  type MemberTriggers,
  type NoteRecord,
  mergeSavedTagsWithDefaults,
} from '../notes';
import { deprecatedTagIds, type TagRecord } from '../config';
import { isPlainObject } from '../utils';
import {
  flushLocalStateWrite,
  loadLocalState,
  scheduleLocalStateWrite,
  type LocalWriteOutcome,
  type SavedStateRecord,
} from './localStore';
import { parseNoteStructure } from '../parser';
import { normalizeCapabilities, normalizeMember } from '../permissions';
import { currentEventDateLabel } from '../state';

export const SORT_DEFAULT_VERSION = 2;

/** Writes a save still waiting for its frame now: before sign-out or reading storage directly. */
export const flushLocalSave = flushLocalStateWrite;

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

/** Whose tag drafts are current: the service, team and member of the session, or '' without one. */
export function tagDraftOwner(session: unknown): string {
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

function listOr(value: unknown): unknown {
  return Array.isArray(value) ? value : [];
}

function createdAtText(value: unknown): unknown {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value.toISOString();
  return value;
}

/**
 * One note as the saved-state record keeps it: keys in their fixed order, each with
 * the value written when the note lacks it.
 */
export function serializeNote(n: NoteRecord): SavedStateRecord {
  // A literal rather than a loop over the keys: five thousand notes are checked on
  // every save, and a literal keeps each record a compact, fast object.
  return {
    aiTagging: n.aiTagging ?? null,
    aiTaggingStatus: n.aiTaggingStatus ?? 'not_requested',
    body: n.body ?? '',
    audioExpiredAt: n.audioExpiredAt ?? '',
    departmentCompletion: n.departmentCompletion ?? null,
    completionBase: n.completionBase ?? null,
    completedAt: n.completedAt ?? null,
    completedBy: n.completedBy ?? '',
    contentRevision: normalizeContentRevision(n.contentRevision),
    createdAt: createdAtText(n.createdAt),
    id: n.id,
    localAudioClipId: n.localAudioClipId ?? null,
    localAudioPath: n.localAudioPath ?? '',
    localUpdatedAt: n.localUpdatedAt ?? '',
    manualTagIds: listOr(n.manualTagIds),
    primaryTagId: n.primaryTagId ?? null,
    rawText: n.rawText || n.body || '',
    remoteClipId: n.remoteClipId ?? null,
    remoteClipStatus: n.remoteClipStatus ?? null,
    remoteClipTaggedAt: n.remoteClipTaggedAt ?? '',
    remoteClipTranscribedAt: n.remoteClipTranscribedAt ?? '',
    remoteClipUploadedAt: n.remoteClipUploadedAt ?? '',
    remoteDeviceLabel: n.remoteDeviceLabel ?? '',
    remoteNoteAuthor: n.remoteNoteAuthor ?? '',
    remoteNoteId: n.remoteNoteId ?? null,
    remoteNoteSyncedAt: n.remoteNoteSyncedAt ?? '',
    remoteNoteVersion: n.remoteNoteVersion ?? null,
    pageRefs: listOr(n.pageRefs),
    sceneRefs: listOr(n.sceneRefs),
    serverProcessingOwned: n.serverProcessingOwned === true,
    source: n.source ?? 'desktop',
    suppressedTagIds: listOr(n.suppressedTagIds),
    submitterMemberId: n.submitterMemberId ?? null,
    submitterName: n.submitterName ?? '',
    syncConflict: n.syncConflict ?? null,
    syncPermissionIssue: n.syncPermissionIssue ?? null,
    tagEvidence: isPlainObject(n.tagEvidence) ? n.tagEvidence : {},
    tagIds: listOr(n.tagIds),
    taggingModel: n.taggingModel ?? null,
    taggingPromptVersion: n.taggingPromptVersion ?? null,
    userTextEditedAt: n.userTextEditedAt ?? '',
  };
}

/** The saved note's keys, in their order; also the note fields it is built from. */
export const SAVED_NOTE_KEYS = [
  'aiTagging',
  'aiTaggingStatus',
  'body',
  'audioExpiredAt',
  'departmentCompletion',
  'completionBase',
  'completedAt',
  'completedBy',
  'contentRevision',
  'createdAt',
  'id',
  'localAudioClipId',
  'localAudioPath',
  'localUpdatedAt',
  'manualTagIds',
  'primaryTagId',
  'rawText',
  'remoteClipId',
  'remoteClipStatus',
  'remoteClipTaggedAt',
  'remoteClipTranscribedAt',
  'remoteClipUploadedAt',
  'remoteDeviceLabel',
  'remoteNoteAuthor',
  'remoteNoteId',
  'remoteNoteSyncedAt',
  'remoteNoteVersion',
  'pageRefs',
  'sceneRefs',
  'serverProcessingOwned',
  'source',
  'suppressedTagIds',
  'submitterMemberId',
  'submitterName',
  'syncConflict',
  'syncPermissionIssue',
  'tagEvidence',
  'tagIds',
  'taggingModel',
  'taggingPromptVersion',
  'userTextEditedAt',
] as const;

function isPlainData(value: object): boolean {
  if (Array.isArray(value)) return true;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Freezes a value the saved text was built from, so an edit made inside it fails
// where it is made instead of leaving a stale note in the saved record. Answers
// false when the value holds something other than plain data (a date or class
// instance can change without a new identity), which the cache cannot vouch for.
function freezeSavedValue(value: unknown): boolean {
  if (typeof value !== 'object' || value === null) return true;
  if (!isPlainData(value)) return false;
  let plain = true;
  for (const child of Object.values(value)) if (!freezeSavedValue(child)) plain = false;
  Object.freeze(value);
  return plain;
}

/** The note's own values of the fields its saved form is built from. */
type SavedNoteSources = Pick<NoteRecord, (typeof SAVED_NOTE_KEYS)[number]>;

// Literals rather than loops over the keys: thousands of notes are checked on every
// save, and named reads cost a fraction of reads by a computed key.
export function savedNoteSources(n: NoteRecord): SavedNoteSources {
  return {
    aiTagging: n.aiTagging,
    aiTaggingStatus: n.aiTaggingStatus,
    body: n.body,
    audioExpiredAt: n.audioExpiredAt,
    departmentCompletion: n.departmentCompletion,
    completionBase: n.completionBase,
    completedAt: n.completedAt,
    completedBy: n.completedBy,
    contentRevision: n.contentRevision,
    createdAt: n.createdAt,
    id: n.id,
    localAudioClipId: n.localAudioClipId,
    localAudioPath: n.localAudioPath,
    localUpdatedAt: n.localUpdatedAt,
    manualTagIds: n.manualTagIds,
    primaryTagId: n.primaryTagId,
    rawText: n.rawText,
    remoteClipId: n.remoteClipId,
    remoteClipStatus: n.remoteClipStatus,
    remoteClipTaggedAt: n.remoteClipTaggedAt,
    remoteClipTranscribedAt: n.remoteClipTranscribedAt,
    remoteClipUploadedAt: n.remoteClipUploadedAt,
    remoteDeviceLabel: n.remoteDeviceLabel,
    remoteNoteAuthor: n.remoteNoteAuthor,
    remoteNoteId: n.remoteNoteId,
    remoteNoteSyncedAt: n.remoteNoteSyncedAt,
    remoteNoteVersion: n.remoteNoteVersion,
    pageRefs: n.pageRefs,
    sceneRefs: n.sceneRefs,
    serverProcessingOwned: n.serverProcessingOwned,
    source: n.source,
    suppressedTagIds: n.suppressedTagIds,
    submitterMemberId: n.submitterMemberId,
    submitterName: n.submitterName,
    syncConflict: n.syncConflict,
    syncPermissionIssue: n.syncPermissionIssue,
    tagEvidence: n.tagEvidence,
    tagIds: n.tagIds,
    taggingModel: n.taggingModel,
    taggingPromptVersion: n.taggingPromptVersion,
    userTextEditedAt: n.userTextEditedAt,
  };
}

function sameSources(n: NoteRecord, s: SavedNoteSources): boolean {
  return (
    n.aiTagging === s.aiTagging &&
    n.aiTaggingStatus === s.aiTaggingStatus &&
    n.body === s.body &&
    n.audioExpiredAt === s.audioExpiredAt &&
    n.departmentCompletion === s.departmentCompletion &&
    n.completionBase === s.completionBase &&
    n.completedAt === s.completedAt &&
    n.completedBy === s.completedBy &&
    n.contentRevision === s.contentRevision &&
    n.createdAt === s.createdAt &&
    n.id === s.id &&
    n.localAudioClipId === s.localAudioClipId &&
    n.localAudioPath === s.localAudioPath &&
    n.localUpdatedAt === s.localUpdatedAt &&
    n.manualTagIds === s.manualTagIds &&
    n.primaryTagId === s.primaryTagId &&
    n.rawText === s.rawText &&
    n.remoteClipId === s.remoteClipId &&
    n.remoteClipStatus === s.remoteClipStatus &&
    n.remoteClipTaggedAt === s.remoteClipTaggedAt &&
    n.remoteClipTranscribedAt === s.remoteClipTranscribedAt &&
    n.remoteClipUploadedAt === s.remoteClipUploadedAt &&
    n.remoteDeviceLabel === s.remoteDeviceLabel &&
    n.remoteNoteAuthor === s.remoteNoteAuthor &&
    n.remoteNoteId === s.remoteNoteId &&
    n.remoteNoteSyncedAt === s.remoteNoteSyncedAt &&
    n.remoteNoteVersion === s.remoteNoteVersion &&
    n.pageRefs === s.pageRefs &&
    n.sceneRefs === s.sceneRefs &&
    n.serverProcessingOwned === s.serverProcessingOwned &&
    n.source === s.source &&
    n.suppressedTagIds === s.suppressedTagIds &&
    n.submitterMemberId === s.submitterMemberId &&
    n.submitterName === s.submitterName &&
    n.syncConflict === s.syncConflict &&
    n.syncPermissionIssue === s.syncPermissionIssue &&
    n.tagEvidence === s.tagEvidence &&
    n.tagIds === s.tagIds &&
    n.taggingModel === s.taggingModel &&
    n.taggingPromptVersion === s.taggingPromptVersion &&
    n.userTextEditedAt === s.userTextEditedAt
  );
}

interface SavedNoteEntry {
  sources: SavedNoteSources;
  /** A date creation instant can be moved in place; its time is checked too. */
  createdAtMs: number;
  json: string;
  /** What `json` parses to; handed out in records, so it is frozen. */
  snapshot: SavedStateRecord;
}

// Saving rewrites the whole record on every change, but between two saves almost
// every note is unchanged. Notes are edited by giving a field a new value (field
// assignment, Object.assign, applyManualTags), never by changing a list or map
// inside one, so a saved note's text stays valid while each saved field still holds
// the very value it was built from: one identity check per field instead of a new
// serialisation. The lists and maps inside are frozen once saved, so an edit inside
// one throws rather than going unsaved; a note holding other kinds of object is
// serialised afresh on every save.
const savedNotes = new WeakMap<object, SavedNoteEntry>();

function stillSaved(note: NoteRecord, entry: SavedNoteEntry): boolean {
  if (!sameSources(note, entry.sources)) return false;
  return !(note.createdAt instanceof Date) || note.createdAt.getTime() === entry.createdAtMs;
}

function savedNoteEntry(note: NoteRecord): SavedNoteEntry {
  const cached = savedNotes.get(note);
  if (cached && stillSaved(note, cached)) return cached;
  const json = JSON.stringify(serializeNote(note));
  const sources = savedNoteSources(note);
  const { createdAt } = note;
  const createdAtMs = createdAt instanceof Date ? createdAt.getTime() : Number.NaN;
  const entry: SavedNoteEntry = { sources, createdAtMs, json, snapshot: deepFreeze(JSON.parse(json) as SavedStateRecord) };
  let cacheable = true;
  for (const value of Object.values(sources)) {
    if (value === createdAt && createdAt instanceof Date) continue;
    if (!freezeSavedValue(value)) cacheable = false;
  }
  if (cacheable) savedNotes.set(note, entry);
  else savedNotes.delete(note);
  return entry;
}

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null) {
    for (const child of Object.values(value)) deepFreeze(child);
    Object.freeze(value);
  }
  return value;
}

function textEntries(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

function copyOf(value: unknown): unknown[] {
  return Array.isArray(value) ? [...value] : [];
}

interface BuiltState {
  record: SavedStateRecord;
  headJson: string;
  fragments: string[];
  tailJson: string;
  /** Length of the record's JSON text, known before the text is assembled. */
  length: number;
}

/** The record and the pieces of its JSON text, so the notes are serialised once. */
function buildSavedState(state: PersistableState): BuiltState {
  const member = normalizeMember(state.currentMember);
  const head: SavedStateRecord = {
    eventDate: state.eventDate,
    eventName: state.eventName,
    savedAtUnixMs: Date.now(),
    capabilities: normalizeCapabilities(state.capabilities, member?.role),
    collapsedTagSectionIds: textEntries(state.collapsedTagSectionIds),
    completionView: state.completionView,
    currentMember: member,
    deletedClipIds: copyOf(state.deletedClipIds),
    deletedTagIds: copyOf(state.deletedTagIds),
    hideArchivedMessageThreads: state.messages?.hideResolvedThreads === true,
    messageSoundsMuted: state.messageSoundsMuted === true,
    lastSharedNoteSyncAt: state.lastSharedNoteSyncAt ?? '',
    lastTeamTagSyncAt: state.lastTeamTagSyncAt ?? '',
  };
  const tail: SavedStateRecord = {
    persistenceOwner: persistenceOwnerForSession(state.cloudSession),
    // Drafts are kept per signed-in owner: another member signing in on this machine
    // hides them (each shows only under its owner) but must not throw them away.
    tagEditorDrafts: validDrafts(state.tagEditorDrafts, (draft) => draft.owner !== ''),
    pendingNoteDeleteIds: copyOf(state.pendingNoteDeleteIds),
    pendingNotePushIds: copyOf(state.pendingNotePushIds),
    sortMode: state.sortMode,
    tags: (Array.isArray(state.tags) ? state.tags : []).map((tag) => ({
      ...tag,
      aliases: Array.isArray(tag?.aliases) ? [...tag.aliases] : [],
    })),
    sortDefaultVersion: SORT_DEFAULT_VERSION,
  };
  const fragments: string[] = [];
  const notes: SavedStateRecord[] = [];
  let length = 0;
  for (const note of Array.isArray(state.notes) ? state.notes : []) {
    if (!isPlainObject(note)) continue;
    const entry = savedNoteEntry(note as NoteRecord);
    fragments.push(entry.json);
    notes.push(entry.snapshot);
    length += entry.json.length;
  }
  const headJson = JSON.stringify(head);
  const tailJson = JSON.stringify(tail);
  length += headJson.length + tailJson.length + ',"notes":[],'.length - 2 + Math.max(0, fragments.length - 1);
  const record: SavedStateRecord = Object.assign(head, { notes }, tail);
  return { record, headJson, fragments, tailJson, length };
}

function assembleJson(built: BuiltState): string {
  return `${built.headJson.slice(0, -1)},"notes":[${built.fragments.join(',')}],${built.tailJson.slice(1)}`;
}

/**
 * The saved-state record of the state. Its notes are shared, frozen snapshots: treat
 * the record as read-only.
 */
export function serializeState(state: PersistableState): SavedStateRecord {
  return buildSavedState(state).record;
}

// A notebook over the quota fails on every keystroke, so the warning is written when
// a run of failures begins (the previous save succeeded or there was none), not each time.
function reportLocalWrite(state: PersistableState, outcome: LocalWriteOutcome, length: number): void {
  if (outcome !== 'saved' && state.localSnapshotSaved !== false) {
    console.warn(
      outcome === 'quota'
        ? `Local storage is full: the saved notebook needs ${length} characters and was not written there; ` +
            'the last record that fitted stays in place. Saves still reach the SQLite copy when the desktop host is present.'
        : 'Local storage refused the saved notebook. Saves still reach the SQLite copy when the desktop host is present.',
    );
  }
  state.localSnapshotSaved = outcome === 'saved';
}

/**
 * Builds the record, hands it to the SQLite mirror and writes it to local storage
 * after the next frame (`state.localSnapshotSaved` tells the outcome once written;
 * `flushLocalSave` writes it at once).
 */
export function persistState(state: PersistableState): SavedStateRecord {
  const built = buildSavedState(state);
  scheduleLocalStateWrite(() => assembleJson(built), built.length, (outcome) => reportLocalWrite(state, outcome, built.length));
  if (persistedStateMirror) {
    try {
      persistedStateMirror(built.record);
    } catch (error) {
      // The local save goes ahead; a mirror fault must not reach the caller's action.
      console.warn('Local SQLite mirror could not be queued.', error);
    }
  }
  return built.record;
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

function parsedInstant(value: unknown): Date | null {
  const ms = value instanceof Date ? value.getTime() : typeof value === 'string' && value.trim() ? Date.parse(value) : Number.NaN;
  return Number.isNaN(ms) ? null : new Date(ms);
}

// A saved field, or the value a note lacking it gets.
function savedOr<T>(value: unknown, fallback: T): T {
  return value === null || value === undefined ? fallback : (value as T);
}

/** A saved note brought back to life against the current catalog, or null when it cannot be. */
export function reviveSavedNote(
  saved: unknown,
  tags: readonly TagRecord[],
  triggers: MemberTriggers = memberTriggersForCatalog(tags),
): NoteRecord | null {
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

  // Retired departments leave every note they were on.
  const current = (ids: unknown) => uniqueIds(ids).filter((tagId) => !deprecatedTagIds.includes(tagId));
  const savedTagIds = current(saved.tagIds);
  // One literal with every field: restored notebooks hold thousands of notes, and
  // records that all share one shape stay fast to copy and re-derive.
  const note: NoteRecord = {
    id,
    rawText: parse.rawText,
    body: parse.body,
    createdAt,
    audioUrl: null,
    source: savedOr(saved.source, 'desktop'),
    contentRevision: normalizeContentRevision(saved.contentRevision),
    localUpdatedAt: savedOr(saved.localUpdatedAt, ''),
    userTextEditedAt: savedOr(saved.userTextEditedAt, ''),
    sceneRefs: Array.isArray(saved.sceneRefs) ? (saved.sceneRefs as NoteRecord['sceneRefs']) : parse.sceneRefs,
    pageRefs: Array.isArray(saved.pageRefs) ? (saved.pageRefs as NoteRecord['pageRefs']) : [],
    explicitCommand: parse.explicitCommand,
    explicitCommands: parse.explicitCommands,
    tagIds: savedTagIds.length > 0 ? savedTagIds : uniqueIds(parsed.tagIds),
    primaryTagId:
      typeof saved.primaryTagId === 'string' && savedTagIds.includes(saved.primaryTagId)
        ? saved.primaryTagId
        : parsed.primaryTagId ?? null,
    manualTagIds: current(saved.manualTagIds),
    suppressedTagIds: current(saved.suppressedTagIds),
    tagEvidence: isPlainObject(saved.tagEvidence)
      ? (saved.tagEvidence as NoteRecord['tagEvidence'])
      : parsed.tagEvidence ?? {},
    aiTagging: savedOr(saved.aiTagging, null),
    aiTaggingStatus: savedOr(saved.aiTaggingStatus, parsed.aiTaggingStatus ?? 'not_requested'),
    taggingModel: savedOr(saved.taggingModel, parsed.taggingModel ?? null),
    taggingPromptVersion: savedOr(saved.taggingPromptVersion, parsed.taggingPromptVersion ?? null),
    completedAt: savedOr(saved.completedAt, null),
    completedBy: savedOr(saved.completedBy, ''),
    departmentCompletion: savedOr(saved.departmentCompletion, null),
    completionBase: savedOr(saved.completionBase, null),
    completionAnimationState: '',
    audioExpiredAt: savedOr(saved.audioExpiredAt, ''),
    localAudioClipId: savedOr(saved.localAudioClipId, null),
    localAudioPath: savedOr(saved.localAudioPath, ''),
    remoteClipId: savedOr(saved.remoteClipId, null),
    remoteClipStatus: savedOr(saved.remoteClipStatus, null),
    remoteClipTaggedAt: savedOr(saved.remoteClipTaggedAt, ''),
    remoteClipTranscribedAt: savedOr(saved.remoteClipTranscribedAt, ''),
    remoteClipUploadedAt: savedOr(saved.remoteClipUploadedAt, ''),
    remoteDeviceLabel: savedOr(saved.remoteDeviceLabel, ''),
    remoteNoteAuthor: savedOr(saved.remoteNoteAuthor, ''),
    remoteNoteId: savedOr(saved.remoteNoteId, null),
    remoteNoteSyncedAt: savedOr(saved.remoteNoteSyncedAt, ''),
    remoteNoteVersion: savedOr(saved.remoteNoteVersion, null),
    submitterMemberId: savedOr(saved.submitterMemberId, null),
    submitterName: savedOr(saved.submitterName, ''),
    serverProcessingOwned: saved.serverProcessingOwned === true,
    syncConflict: savedOr(saved.syncConflict, null),
    syncPermissionIssue: savedOr(saved.syncPermissionIssue, null),
  };
  return applyManualTags(note, tags, triggers);
}

/**
 * The drafts a saved record holds for any owner that the state does not hold yet,
 * back for review. A member signing in on a record that is not theirs restores none
 * of it, yet the drafts it carries (their own among them) must outlive the next save.
 */
export function adoptSavedTagDrafts(state: Pick<PersistableState, 'tagEditorDrafts'>, record: unknown): number {
  if (!isPlainObject(record)) return 0;
  const held = Array.isArray(state.tagEditorDrafts) ? state.tagEditorDrafts : [];
  const keys = new Set(
    held.filter(isPlainObject).map((draft) => JSON.stringify([(draft as { owner?: unknown }).owner, (draft as { id?: unknown }).id])),
  );
  const adopted = validDrafts(record.tagEditorDrafts, (draft) => draft.owner !== '' && !keys.has(JSON.stringify([draft.owner, draft.id])));
  if (adopted.length === 0) return 0;
  state.tagEditorDrafts = [...held, ...adopted.map((draft) => ({ ...draft, status: 'review', attempt: null }))];
  return adopted.length;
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
  state.eventDate = currentEventDateLabel();

  const member = normalizeMember(record.currentMember);
  if (member) state.currentMember = member;
  if (isPlainObject(record.capabilities)) {
    state.capabilities = normalizeCapabilities(record.capabilities, member?.role);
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
    const triggers = memberTriggersForCatalog(state.tags);
    for (const saved of record.notes) {
      try {
        const note = reviveSavedNote(saved, state.tags, triggers);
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
