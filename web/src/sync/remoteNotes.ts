// Notes arriving from the service: conversion to local records, the bookkeeping a
// remote version moves forward, the content comparison and rebase rules applied to
// push conflicts, the conflict record, and the merge of one pulled note into the
// notebook (identity or audio clip match, duplicate collapse). Pure: touches only the
// records and notebook it is given.
import {
  parseNoteWithServerAiTagging,
  hasServerAiTagging,
  mergeTextEvidenceRefs,
  completionFields,
  completionSnapshot,
  mergeCompletionChanges,
  type CompletionFields,
  applyManualTags,
  normalizeContentRevision,
  uniqueIds,
  type CatalogTag,
  type NoteRecord,
} from '../notes';
import { detectPageRefs, detectSceneRefs, parseNoteStructure, type PageRef, type SceneRef } from '../parser';
import { pendingDeleteNoteId, syncOperationId, type PendingDeleteEntry } from './outbox';
import { textOf, isPlainObject } from '../utils';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- loose service records until the composed sync controller types them (issue 15)
type AnyRecord = Record<string, any>;
export type RemoteNote = AnyRecord;

const PROCESSING_REVISION_PATTERN = /^text-processing:text-job-[0-9a-f]{32}$/;
const AUDIO_FIELDS = [
  'localAudioClipId',
  'localAudioPath',
  'remoteClipTaggedAt',
  'remoteClipTranscribedAt',
  'remoteClipUploadedAt',
] as const;


function has(record: AnyRecord, field: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, field);
}

function noteText(note: AnyRecord): string {
  return (textOf(note.rawText) || textOf(note.body)).trim();
}

export function isTombstone(remote: RemoteNote | null | undefined): boolean {
  return Boolean(remote && textOf(remote.deletedAt));
}

function safeCompletion(source: AnyRecord): CompletionFields {
  try {
    return completionFields(source);
  } catch {
    return completionFields({ ...source, departmentCompletion: null });
  }
}

function safeSnapshot(source: AnyRecord): unknown {
  try {
    return completionSnapshot(source);
  } catch {
    return completionSnapshot({ ...source, departmentCompletion: null });
  }
}

/** The remote references the text itself bears out, else those parsed from the text. */
function evidenceRefs(rawText: string, remote: RemoteNote): { pageRefs: PageRef[]; sceneRefs: SceneRef[] } {
  return {
    pageRefs: mergeTextEvidenceRefs(rawText, remote.pageRefs, detectPageRefs(rawText), 'page'),
    sceneRefs: mergeTextEvidenceRefs(rawText, remote.sceneRefs, detectSceneRefs(rawText), 'scene'),
  };
}

// ---------------------------------------------------------------------------
// Conversion

export function noteConflictSnapshot(note: AnyRecord): AnyRecord {
  return {
    body: textOf(note.body),
    departmentCompletion: note.departmentCompletion ?? null,
    completedAt: note.completedAt ?? null,
    completedBy: textOf(note.completedBy),
    contentRevision: normalizeContentRevision(note.contentRevision),
    manualTagIds: [...uniqueIds(note.manualTagIds)],
    pageRefs: Array.isArray(note.pageRefs) ? [...note.pageRefs] : [],
    primaryTagId: typeof note.primaryTagId === 'string' ? note.primaryTagId : null,
    rawText: textOf(note.rawText),
    sceneRefs: Array.isArray(note.sceneRefs) ? [...note.sceneRefs] : [],
    source: textOf(note.source) || 'desktop',
    suppressedTagIds: [...uniqueIds(note.suppressedTagIds)],
    tagIds: [...uniqueIds(note.tagIds)],
  };
}

export function remoteNoteToLocalNote(
  remote: RemoteNote,
  tags: readonly CatalogTag[],
  audioUrl: string | null = null,
  deletedTagIds: readonly string[] = [],
  now: Date = new Date(),
): NoteRecord {
  const deleted = new Set(deletedTagIds);
  const live = (ids: unknown) => uniqueIds(ids).filter((id) => !deleted.has(id));
  const remotePrimary = typeof remote.primaryTagId === 'string' && !deleted.has(remote.primaryTagId) ? remote.primaryTagId : null;
  const createdAt = textOf(remote.createdAt) || textOf(remote.syncedAt) || now.toISOString();
  const submitter = textOf(remote.submitterName).trim() || textOf(remote.deviceLabel);
  const rawText = textOf(remote.rawText);
  const parse: AnyRecord = hasServerAiTagging(remote)
    ? parseNoteWithServerAiTagging(rawText, audioUrl, createdAt, tags as never[], remote)
    : parseNoteStructure(rawText, audioUrl, createdAt);
  const refs = {
    pageRefs: mergeTextEvidenceRefs(rawText, remote.pageRefs, parse.pageRefs as PageRef[], 'page'),
    sceneRefs: mergeTextEvidenceRefs(rawText, remote.sceneRefs, parse.sceneRefs as SceneRef[], 'scene'),
  };
  const remoteTagIds = live(remote.tagIds);
  const parsedTagIds = live(parse.tagIds);
  const parsedPrimary = typeof parse.primaryTagId === 'string' && !deleted.has(parse.primaryTagId) ? parse.primaryTagId : null;
  const remoteCompletion = { ...remote, tagIds: remoteTagIds.length > 0 ? remoteTagIds : parsedTagIds };
  const note: NoteRecord = {
    ...parse,
    rawText: parse.rawText,
    body: textOf(remote.body) || textOf(parse.body),
    createdAt,
    audioUrl,
    aiTagging: isPlainObject(remote.aiTagging) ? remote.aiTagging : null,
    aiTaggingStatus: textOf(remote.aiTaggingStatus) || 'not_requested',
    departmentCompletion: isPlainObject(remote.departmentCompletion) ? remote.departmentCompletion : null,
    completionBase: safeSnapshot(remoteCompletion),
    completedAt: textOf(remote.completedAt) || null,
    completedBy: textOf(remote.completedBy),
    contentRevision: normalizeContentRevision(remote.contentRevision),
    completionAnimationState: '',
    id: textOf(remote.noteId),
    remoteNoteId: textOf(remote.noteId),
    localUpdatedAt: textOf(remote.syncedAt),
    remoteNoteSyncedAt: textOf(remote.syncedAt),
    manualTagIds: live(remote.manualTagIds),
    primaryTagId: remotePrimary ?? parsedPrimary,
    remoteClipId: textOf(remote.audioClipId) || null,
    remoteClipStatus: remote.remoteClipStatus ?? null,
    remoteDeviceLabel: textOf(remote.deviceLabel),
    remoteNoteAuthor: submitter,
    submitterName: submitter,
    remoteNoteVersion: typeof remote.version === 'number' ? remote.version : null,
    pageRefs: refs.pageRefs,
    sceneRefs: refs.sceneRefs,
    serverProcessingOwned: false,
    source: textOf(remote.source) || 'desktop',
    suppressedTagIds: live(remote.suppressedTagIds),
    submitterMemberId: remote.submitterMemberId ?? null,
    syncConflict: null,
    syncPermissionIssue: null,
    tagIds: remoteTagIds.length > 0 ? remoteTagIds : parsedTagIds,
    taggingModel: remote.taggingModel ?? parse.taggingModel ?? null,
    taggingPromptVersion: remote.taggingPromptVersion ?? null,
    processingRevision: textOf(remote.processingRevision),
    userTextEditedAt: textOf(remote.userTextEditedAt),
  };
  if (!has(note, 'tagEvidence')) note.tagEvidence = {};
  return applyManualTags(note, tags);
}

export interface ApplyRemoteOptions {
  preserveLocalEdits?: boolean;
  completionBase?: unknown;
}

/**
 * Moves the note's sync bookkeeping to the remote version; without preservation the
 * server's values win too. False, and nothing applied, when preserving local edits
 * meets opposite completion changes of one department.
 */
export function applyRemoteSyncMetadata(note: NoteRecord, remote: RemoteNote, options: ApplyRemoteOptions = {}): boolean {
  let completion: CompletionFields | null;
  if (options.preserveLocalEdits) {
    const base = options.completionBase ?? note.completionBase ?? safeSnapshot(note);
    completion = mergeCompletionChanges(base as AnyRecord, note, remote);
    if (completion === null) return false;
  } else {
    completion = safeCompletion(remote);
  }
  note.departmentCompletion = completion.departmentCompletion;
  note.completedAt = completion.completedAt;
  note.completedBy = completion.completedBy;
  note.completionBase = safeSnapshot(remote);

  if (!options.preserveLocalEdits) {
    if (has(remote, 'aiTagging')) note.aiTagging = remote.aiTagging;
    if (textOf(remote.aiTaggingStatus)) note.aiTaggingStatus = remote.aiTaggingStatus;
    if (has(remote, 'completedAt')) note.completedAt = remote.completedAt ?? null;
    if (has(remote, 'completedBy')) note.completedBy = textOf(remote.completedBy);
    const rawText = textOf(note.rawText);
    if (Array.isArray(remote.pageRefs)) note.pageRefs = evidenceRefs(rawText, remote).pageRefs;
    if (Array.isArray(remote.sceneRefs)) note.sceneRefs = evidenceRefs(rawText, remote).sceneRefs;
    if (has(remote, 'taggingModel')) note.taggingModel = remote.taggingModel;
    if (has(remote, 'taggingPromptVersion')) note.taggingPromptVersion = remote.taggingPromptVersion;
  }

  if (textOf(remote.syncedAt)) note.localUpdatedAt = remote.syncedAt;
  note.completionAnimationState = '';
  const submitter = textOf(remote.submitterName).trim();
  if (submitter) {
    note.remoteNoteAuthor = submitter;
    note.submitterName = submitter;
  }
  if (has(remote, 'submitterMemberId')) note.submitterMemberId = remote.submitterMemberId;
  note.remoteNoteId = textOf(remote.noteId) || note.remoteNoteId;
  note.remoteNoteSyncedAt = textOf(remote.syncedAt) || note.remoteNoteSyncedAt;
  if (typeof remote.version === 'number') note.remoteNoteVersion = remote.version;
  if (textOf(remote.processingRevision)) note.processingRevision = remote.processingRevision;
  if (remote.contentRevision !== undefined && remote.contentRevision !== null) {
    note.contentRevision = normalizeContentRevision(remote.contentRevision);
  } else {
    note.contentRevision = normalizeContentRevision(note.contentRevision);
  }
  if (textOf(remote.userTextEditedAt)) note.userTextEditedAt = remote.userTextEditedAt;
  note.syncConflict = null;
  note.syncPermissionIssue = null;
  return true;
}

// ---------------------------------------------------------------------------
// Comparison and rebase rules

function sortedIds(value: unknown): string[] {
  return [...uniqueIds(value)].sort();
}

function reducedRefs(refs: unknown): string[] {
  if (!Array.isArray(refs)) return [];
  return refs
    .filter(isPlainObject)
    .map((ref) => `${textOf(ref.key)}:${textOf(ref.label)}`)
    .sort();
}

function normalizedCompletionText(source: AnyRecord): string {
  const fields = safeCompletion(source);
  return JSON.stringify([fields.departmentCompletion, fields.completedAt, fields.completedBy]);
}

function reduction(note: AnyRecord, withCompletion: boolean): string {
  return JSON.stringify({
    body: textOf(note.body),
    contentRevision: normalizeContentRevision(note.contentRevision),
    manualTagIds: sortedIds(note.manualTagIds),
    pageRefs: reducedRefs(note.pageRefs),
    primaryTagId: typeof note.primaryTagId === 'string' ? note.primaryTagId : null,
    rawText: textOf(note.rawText),
    sceneRefs: reducedRefs(note.sceneRefs),
    source: textOf(note.source) || 'desktop',
    suppressedTagIds: sortedIds(note.suppressedTagIds),
    tagIds: sortedIds(note.tagIds),
    completion: withCompletion ? normalizedCompletionText(note) : null,
  });
}

function remoteForComparison(remote: RemoteNote): AnyRecord {
  return { ...remote, ...evidenceRefs(textOf(remote.rawText), remote) };
}

export function remoteNoteMatchesLocal(remote: RemoteNote, local: AnyRecord): boolean {
  return reduction(remoteForComparison(remote), true) === reduction(local, true);
}

export function remoteNoteMatchesLocalExceptCompletion(remote: RemoteNote, local: AnyRecord): boolean {
  return reduction(remoteForComparison(remote), false) === reduction(local, false);
}

export function shouldPreserveLocalNoteOverRemote(local: AnyRecord, pendingNotePushIds: readonly string[]): boolean {
  return Boolean(noteText(local)) && !local.syncPermissionIssue && pendingNotePushIds.includes(textOf(local.id));
}

function sameIdentity(remote: RemoteNote, local: AnyRecord): boolean {
  const noteId = textOf(remote.noteId);
  return Boolean(noteId) && (noteId === local.id || noteId === local.remoteNoteId);
}

function sameIdSet(a: unknown, b: unknown): boolean {
  return JSON.stringify(sortedIds(a)) === JSON.stringify(sortedIds(b));
}

function sameTagChoices(remote: RemoteNote, local: AnyRecord): boolean {
  return sameIdSet(remote.manualTagIds, local.manualTagIds) && sameIdSet(remote.suppressedTagIds, local.suppressedTagIds);
}

function collapsed(value: unknown): string {
  return textOf(value).replace(/\s+/g, ' ').trim();
}

/** The local change is only metadata on the same text and revision. */
export function shouldRebaseSameRevisionMetadataOverRemote(local: AnyRecord, remote: RemoteNote): boolean {
  return (
    sameIdentity(remote, local) &&
    normalizeContentRevision(remote.contentRevision) === normalizeContentRevision(local.contentRevision) &&
    collapsed(remote.rawText) === collapsed(local.rawText) &&
    normalizedCompletionText(remote) === normalizedCompletionText(local) &&
    sameTagChoices(remote, local)
  );
}

/** Server processing wrote into a note the user has since edited by hand: the user wins. */
export function shouldRebaseUserContentOverProcessingRemote(local: AnyRecord, remote: RemoteNote): boolean {
  if (!noteText(local) || !Number.isFinite(Date.parse(textOf(local.userTextEditedAt)))) return false;
  if (!sameIdentity(remote, local)) return false;
  const localClip = textOf(local.remoteClipId);
  const remoteClip = textOf(remote.audioClipId);
  const processingRevision = textOf(remote.processingRevision);
  const sameSource = localClip || remoteClip ? localClip === remoteClip : PROCESSING_REVISION_PATTERN.test(processingRevision);
  return (
    sameSource &&
    normalizeContentRevision(local.contentRevision) > normalizeContentRevision(remote.contentRevision) &&
    processingRevision !== '' &&
    normalizedCompletionText(remote) === normalizedCompletionText(local) &&
    sameTagChoices(remote, local)
  );
}

export interface ConflictOptions {
  tags: readonly CatalogTag[];
  deletedTagIds?: readonly string[];
  now?: Date;
}

/**
 * The note after a lost push: the server's version when the answer carried it, with
 * the skipped local version kept in `syncConflict` for review.
 */
export function handleNoteSyncConflict(
  note: NoteRecord,
  error: { message?: string; conflict?: AnyRecord | null; note?: RemoteNote | null },
  options: ConflictOptions,
): NoteRecord {
  const now = options.now ?? new Date();
  const server = isPlainObject(error.note) ? error.note : null;
  const conflict = isPlainObject(error.conflict) ? error.conflict : {};
  const record: AnyRecord = {
    localSnapshot: noteConflictSnapshot(note),
    localText: textOf(note.rawText),
    message: textOf(error.message),
    serverUpdatedAt: textOf(conflict.serverUpdatedAt) || textOf(server?.syncedAt) || now.toISOString(),
    serverVersion:
      typeof conflict.serverVersion === 'number'
        ? conflict.serverVersion
        : typeof server?.version === 'number'
          ? server.version
          : null,
  };
  if (!server) return { ...note, syncConflict: record };
  const converted = remoteNoteToLocalNote(server, options.tags, note.audioUrl ?? null, options.deletedTagIds ?? [], now);
  record.remoteSnapshot = noteConflictSnapshot(converted);
  record.remoteText = textOf(converted.rawText);
  return { ...note, ...converted, id: note.id, audioUrl: note.audioUrl ?? null, syncConflict: record };
}

export function tagReferencesForNote(note: AnyRecord): string[] {
  const ids = [...uniqueIds(note.tagIds), ...uniqueIds(note.manualTagIds), ...uniqueIds(note.suppressedTagIds)];
  if (typeof note.primaryTagId === 'string' && note.primaryTagId) ids.push(note.primaryTagId);
  return [...new Set(ids)];
}

export function remoteNotesNeedTagCatalog(
  notes: readonly AnyRecord[],
  tags: readonly { id?: unknown }[],
  deletedTagIds: readonly string[] = [],
): boolean {
  const known = new Set<unknown>([...tags.map((tag) => tag.id), ...deletedTagIds]);
  return notes.some((note) => tagReferencesForNote(note).some((id) => !known.has(id)));
}

// ---------------------------------------------------------------------------
// Merging one pulled note into the notebook

export interface NotebookForMerge {
  notes: NoteRecord[];
  selectedNoteId: string | null;
  pendingNotePushIds: string[];
  pendingNoteDeleteIds: PendingDeleteEntry[];
  tags: CatalogTag[];
  deletedTagIds: string[];
}

export interface MergeResult {
  changed: boolean;
  /** Outbox operations of local ids the server's id replaced, to remove from the store. */
  supersededOperationIds: string[];
}

export interface MergeOptions {
  releaseAudioUrl?: (url: string) => void;
  now?: Date;
}

function takeAudioFrom(target: AnyRecord, duplicate: AnyRecord, release: (url: string) => void): void {
  if (!target.audioUrl && duplicate.audioUrl) target.audioUrl = duplicate.audioUrl;
  else if (duplicate.audioUrl && duplicate.audioUrl !== target.audioUrl) release(duplicate.audioUrl);
  for (const field of AUDIO_FIELDS) if (!target[field] && duplicate[field]) target[field] = duplicate[field];
}

/** Merges one remote note (pulled, or a conflict answer's) into the notebook. */
export function mergeRemoteNote(notebook: NotebookForMerge, remote: RemoteNote, options: MergeOptions = {}): MergeResult {
  const release = options.releaseAudioUrl ?? (() => undefined);
  const noteId = textOf(remote.noteId);
  const clipId = textOf(remote.audioClipId);
  const superseded: string[] = [];
  const result = (changed: boolean): MergeResult => ({ changed: changed || superseded.length > 0, supersededOperationIds: superseded });
  if (!noteId) return result(false);
  let byIdentity = notebook.notes.find((note) => note.id === noteId || note.remoteNoteId === noteId) ?? null;
  const byClip = clipId ? (notebook.notes.find((note) => note.remoteClipId === clipId) ?? null) : null;

  if (byIdentity && byClip && byIdentity !== byClip) {
    const kept: AnyRecord = { ...byIdentity };
    takeAudioFrom(kept, byClip, release);
    notebook.notes = notebook.notes.filter((note) => note !== byClip).map((note) => (note === byIdentity ? (kept as NoteRecord) : note));
    byIdentity = kept as NoteRecord;
    superseded.push(...discardSupersededQueuedState(notebook, byClip.id, byIdentity.id));
  } else if (!byIdentity && byClip && textOf(byClip.remoteNoteId) && byClip.remoteNoteId !== noteId) {
    return result(false);
  }
  const local = byIdentity ?? byClip;
  const matchedByIdentity = Boolean(byIdentity);

  if (isTombstone(remote)) {
    if (!local) return result(false);
    if (local.audioUrl) release(local.audioUrl);
    notebook.notes = notebook.notes.filter((note) => note !== local);
    if (notebook.selectedNoteId === local.id) notebook.selectedNoteId = null;
    return result(true);
  }

  if (local) {
    const outcome = mergeIntoLocal(notebook, local, remote, matchedByIdentity, options);
    if (outcome.replacement) notebook.notes = notebook.notes.map((note) => (note === local ? outcome.replacement! : note));
    if (outcome.replacement && !matchedByIdentity && local.id !== outcome.replacement.id) {
      superseded.push(...discardSupersededQueuedState(notebook, local.id, outcome.replacement.id));
    }
    return result(outcome.changed);
  }

  const added = remoteNoteToLocalNote(remote, notebook.tags, null, notebook.deletedTagIds, options.now);
  notebook.notes = [...notebook.notes, added];
  if (!notebook.selectedNoteId) notebook.selectedNoteId = added.id;
  return result(true);
}

/**
 * What a remote note does to the local note it matched: the note that replaces it
 * (or none) and whether the notebook changed. A note with local edits still waiting
 * to be pushed only takes the server's bookkeeping, which is no visible change.
 */
function mergeIntoLocal(
  notebook: NotebookForMerge,
  local: NoteRecord,
  remote: RemoteNote,
  matchedByIdentity: boolean,
  options: MergeOptions,
): { replacement: NoteRecord | null; changed: boolean } {
  const syncedAt = textOf(remote.syncedAt);
  const conflict = isPlainObject(local.syncConflict) ? local.syncConflict : null;
  if (textOf(local.remoteNoteSyncedAt) && !(syncedAt > textOf(local.remoteNoteSyncedAt))) {
    return { replacement: null, changed: false };
  }
  if (conflict && !(syncedAt > textOf(conflict.serverUpdatedAt))) return { replacement: null, changed: false };

  if (matchedByIdentity && shouldPreserveLocalNoteOverRemote(local, notebook.pendingNotePushIds)) {
    const updated = { ...local } as NoteRecord;
    const localUpdatedAt = updated.localUpdatedAt;
    if (!applyRemoteSyncMetadata(updated, remote, { preserveLocalEdits: true })) return { replacement: null, changed: false };
    updated.localUpdatedAt = localUpdatedAt;
    return { replacement: updated, changed: false };
  }

  const converted = remoteNoteToLocalNote(remote, notebook.tags, local.audioUrl ?? null, notebook.deletedTagIds, options.now);
  const merged: NoteRecord = {
    ...local,
    ...converted,
    audioUrl: local.audioUrl ?? null,
    completedAt: has(remote, 'completedAt') ? converted.completedAt : local.completedAt,
    completedBy: has(remote, 'completedBy') ? converted.completedBy : local.completedBy,
    remoteClipId: textOf(local.remoteClipId) || converted.remoteClipId,
    remoteClipStatus: remote.remoteClipStatus ?? local.remoteClipStatus ?? null,
    syncPermissionIssue: null,
  };
  return { replacement: merged, changed: true };
}

/**
 * Merges a whole pull: the same outcome as merging its notes one by one, in order,
 * without rebuilding the notebook for every note. Notes found by their own id (or
 * not found at all) are merged through an index of the notebook; the rare ones that
 * involve an audio clip match or a tombstone take the one-by-one path.
 */
export function mergeRemoteNotes(notebook: NotebookForMerge, remotes: readonly RemoteNote[], options: MergeOptions = {}): MergeResult {
  const superseded: string[] = [];
  let changed = false;
  let working = notebook.notes;
  let owned = false; // `working` is a copy this merge may change in place
  let byId = new Map<string, number>();
  let byRemoteId = new Map<string, number>();
  let byClip = new Map<string, number>();
  let indexed = false;

  const firstAt = (map: Map<string, number>, key: string, at: number) => {
    if (key && !map.has(key)) map.set(key, at);
  };
  const reindex = () => {
    byId = new Map();
    byRemoteId = new Map();
    byClip = new Map();
    working.forEach((note, at) => {
      firstAt(byId, note.id, at);
      firstAt(byRemoteId, textOf(note.remoteNoteId), at);
      firstAt(byClip, textOf(note.remoteClipId), at);
    });
    indexed = true;
  };
  const flush = () => {
    if (owned) notebook.notes = working;
    owned = false;
  };

  for (const remote of remotes) {
    const noteId = textOf(remote?.noteId);
    if (!noteId) continue;
    if (!indexed) reindex();
    const clipId = textOf(remote.audioClipId);
    const idAt = byId.get(noteId);
    const remoteAt = byRemoteId.get(noteId);
    const identityAt = idAt === undefined ? remoteAt : remoteAt === undefined ? idAt : Math.min(idAt, remoteAt);
    const clipAt = clipId ? byClip.get(clipId) : undefined;
    const simple = !isTombstone(remote) && (clipAt === undefined || clipAt === identityAt);
    if (!simple) {
      flush();
      const one = mergeRemoteNote(notebook, remote, options);
      if (one.changed) changed = true;
      superseded.push(...one.supersededOperationIds);
      working = notebook.notes;
      indexed = false;
      continue;
    }
    const own = () => {
      if (owned) return;
      working = [...working];
      owned = true;
    };
    if (identityAt === undefined) {
      own();
      const added = remoteNoteToLocalNote(remote, notebook.tags, null, notebook.deletedTagIds, options.now);
      working.push(added);
      const at = working.length - 1;
      firstAt(byId, added.id, at);
      firstAt(byRemoteId, textOf(added.remoteNoteId), at);
      firstAt(byClip, textOf(added.remoteClipId), at);
      if (!notebook.selectedNoteId) notebook.selectedNoteId = added.id;
      changed = true;
      continue;
    }
    const local = working[identityAt]!;
    const outcome = mergeIntoLocal(notebook, local, remote, true, options);
    if (outcome.changed) changed = true;
    const next = outcome.replacement;
    if (!next) continue;
    own();
    working[identityAt] = next;
    const keysMoved =
      next.id !== local.id ||
      textOf(next.remoteNoteId) !== textOf(local.remoteNoteId) ||
      textOf(next.remoteClipId) !== textOf(local.remoteClipId);
    if (keysMoved) indexed = false;
  }
  flush();
  return { changed: changed || superseded.length > 0, supersededOperationIds: superseded };
}

/**
 * Forgets what was queued under a local id the server's id replaced; returns the
 * outbox operations to remove.
 */
export function discardSupersededQueuedState(notebook: NotebookForMerge, oldId: string, newId: string | null): string[] {
  if (notebook.selectedNoteId === oldId) notebook.selectedNoteId = newId;
  notebook.pendingNotePushIds = notebook.pendingNotePushIds.filter((id) => id !== oldId);
  notebook.pendingNoteDeleteIds = notebook.pendingNoteDeleteIds.filter((entry) => pendingDeleteNoteId(entry) !== oldId);
  return [syncOperationId('pushNote', oldId), syncOperationId('deleteNote', oldId)];
}
