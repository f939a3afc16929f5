// Shared notes, their classification and their edit locks.
import {
  NOTES_SINCE_HEADER,
  NoteSyncConflictError,
  PermissionSyncError,
  apiErrorFromResponse,
  authHeaders,
  callSettings,
  jsonAuthHeaders,
  jsonText,
  nonNullList,
  sendServiceRequest,
  sendTeamRequest,
  teamEndpoint,
  withQuery,
  type JsonBody,
  type ServiceSession,
} from './shared';
import { isPlainObject } from '../utils';

export const NOTES_REQUESTS = Object.freeze({
  list: callSettings(
    'Could not reach Vellumark while loading shared notes.',
    'Could not load team notes.',
    'Shared notes list request',
  ),
  classify: callSettings(
    'Could not reach Vellumark while organizing this note.',
    'Could not classify note.',
    'Shared note classify request',
    [750, 1500],
    45000,
  ),
  locks: callSettings(
    'Could not reach Vellumark while checking note locks.',
    'Could not load note locks.',
    'Note locks list request',
  ),
  lockAcquire: callSettings(
    'Could not reach Vellumark while locking this note.',
    'Could not lock note.',
    'Note lock acquire request',
  ),
  lockRelease: callSettings(
    'Could not reach Vellumark while releasing this note.',
    'Could not release note lock.',
    'Note lock release request',
  ),
  save: callSettings(
    'Could not reach Vellumark while saving this note.',
    'Could not save shared note.',
    'Shared note save request',
  ),
  remove: callSettings(
    'Could not reach Vellumark while deleting this note.',
    'Could not delete shared note.',
    'Shared note delete request',
  ),
});

export const MAX_NOTE_PAGES = 1000;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function notePath(noteId: string, rest = ''): string {
  return `notes/${encodeURIComponent(noteId)}${rest}`;
}

// ---------------------------------------------------------------------------
// Listing

export interface NoteCursor {
  noteId: string;
  updatedAt: string;
}

export interface TeamNotesPage {
  notes: JsonBody[];
  tags: JsonBody[] | null;
  team: JsonBody | null;
  hasMore: boolean;
  nextCursor: NoteCursor | null;
  serverTime: string;
  syncWindowUpperBound: string;
}

export interface FetchTeamNotesOptions {
  limit?: number;
  since?: string;
  cursor?: NoteCursor | null;
  syncWindowUpperBound?: string;
}

function validCursor(value: unknown): NoteCursor | null {
  if (!isPlainObject(value)) return null;
  const noteId = text(value.noteId).trim();
  const updatedAt = text(value.updatedAt).trim();
  return noteId && updatedAt ? { noteId, updatedAt } : null;
}

export async function fetchTeamNotes(session: ServiceSession, options: FetchTeamNotesOptions = {}): Promise<TeamNotesPage> {
  const cursor = validCursor(options.cursor);
  const url = withQuery(teamEndpoint(session, 'notes'), {
    limit: options.limit,
    syncWindowUpperBound: options.syncWindowUpperBound,
    cursorUpdatedAt: cursor?.updatedAt,
    cursorNoteId: cursor?.noteId,
  });
  const extra: Record<string, string> = options.since ? { [NOTES_SINCE_HEADER]: options.since } : {};
  const body = await sendTeamRequest(url, { method: 'GET', headers: authHeaders(session, extra) }, NOTES_REQUESTS.list);
  const serverTime = text(body.serverTime);
  return {
    notes: nonNullList(body.notes),
    tags: Array.isArray(body.tags) ? nonNullList(body.tags) : null,
    team: isPlainObject(body.team) ? body.team : null,
    hasMore: body.hasMore === true,
    nextCursor: isPlainObject(body.nextCursor)
      ? { noteId: text(body.nextCursor.noteId), updatedAt: text(body.nextCursor.updatedAt) }
      : null,
    serverTime,
    syncWindowUpperBound: text(body.syncWindowUpperBound) || serverTime,
  };
}

// Pages through every note changed since `since`, inside the change window the
// first page fixed, so notes written while paging wait for the next pull instead
// of shifting the pages under the cursor.
export async function fetchAllTeamNotes(
  session: ServiceSession,
  options: { limit?: number; since?: string } = {},
): Promise<TeamNotesPage> {
  let cursor: NoteCursor | null = null;
  let windowBound = '';
  let serverTime = '';
  let tags: JsonBody[] | null = null;
  let team: JsonBody | null = null;
  const notes: JsonBody[] = [];
  for (let page = 0; page < MAX_NOTE_PAGES; page += 1) {
    const result: TeamNotesPage = await fetchTeamNotes(session, {
      limit: options.limit,
      since: options.since,
      cursor,
      syncWindowUpperBound: windowBound || undefined,
    });
    notes.push(...result.notes);
    if (result.tags) tags = result.tags;
    if (result.team) team = result.team;
    if (result.serverTime) serverTime = result.serverTime;
    windowBound = result.syncWindowUpperBound || windowBound || serverTime;
    if (!result.hasMore) {
      return {
        ...result,
        hasMore: false,
        nextCursor: null,
        notes,
        serverTime: serverTime || windowBound,
        syncWindowUpperBound: windowBound,
        tags,
        team,
      };
    }
    cursor = validCursor(result.nextCursor);
    if (!cursor) throw new Error('Server reported more notes without a note cursor.');
  }
  throw new Error('Could not finish loading shared notes. Too many note pages were returned.');
}

// ---------------------------------------------------------------------------
// Classification

export async function classifyTeamNote(
  session: ServiceSession,
  input: { contentRevision?: number; noteId?: string; rawText: string },
): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, 'notes/classify'),
    {
      method: 'POST',
      headers: jsonAuthHeaders(session),
      body: jsonText({
        contentRevision: input.contentRevision ?? 1,
        noteId: input.noteId ?? '',
        rawText: input.rawText,
      }),
    },
    NOTES_REQUESTS.classify,
  );
  if (response.status === 403) throw permissionError(body, 'This role cannot classify note edits.');
  if (!response.ok) throw apiErrorFromResponse(response, body, NOTES_REQUESTS.classify.fallbackMessage);
  const answer = body ?? {};
  return {
    contentRevision: answer.contentRevision,
    queued: answer.queued,
    taggingStatus: answer.taggingStatus,
    aiTagging: answer.aiTagging,
    taggingModel: answer.taggingModel,
    taggingPromptVersion: answer.taggingPromptVersion,
  };
}

function permissionError(body: JsonBody | null, fallback: string): PermissionSyncError {
  const message = text(body?.message).trim() || text(body?.error).trim() || fallback;
  return new PermissionSyncError(message, text(body?.requiredCapability));
}

// ---------------------------------------------------------------------------
// Locks

export async function fetchNoteLocks(session: ServiceSession): Promise<JsonBody[]> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'note-locks'),
    { method: 'GET', headers: authHeaders(session) },
    NOTES_REQUESTS.locks,
  );
  return nonNullList(body.locks);
}

export interface LockAcquireResult {
  blocked: boolean;
  lock: JsonBody | null;
}

// Another desktop holding the lock is an ordinary answer, not a failure.
export async function acquireNoteLock(session: ServiceSession, noteId: string, field = 'note'): Promise<LockAcquireResult> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, notePath(noteId, '/lock')),
    { method: 'PUT', headers: jsonAuthHeaders(session), body: jsonText({ field }) },
    NOTES_REQUESTS.lockAcquire,
  );
  const lock = isPlainObject(body?.lock) ? body.lock : null;
  if (response.status === 423) return { blocked: true, lock };
  if (!response.ok) throw apiErrorFromResponse(response, body, NOTES_REQUESTS.lockAcquire.fallbackMessage);
  return { blocked: false, lock };
}

export async function releaseNoteLock(session: ServiceSession, noteId: string, field = 'note'): Promise<JsonBody> {
  return sendTeamRequest(
    withQuery(teamEndpoint(session, notePath(noteId, '/lock')), { field }),
    { method: 'DELETE', headers: authHeaders(session) },
    NOTES_REQUESTS.lockRelease,
  );
}

// ---------------------------------------------------------------------------
// Saving and deleting

function idList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function positiveRevision(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1 ? value : 1;
}

function isoText(value: unknown): string {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? '' : value.toISOString();
  return typeof value === 'string' ? value : '';
}

function has(note: JsonBody, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(note, key);
}

// The note as the service stores it. `tagPayloads` are the catalog definitions the
// note references, so a desktop that has never seen a tag can still draw it.
export function sharedNotePayload(note: JsonBody, tagPayloads: JsonBody[] = [], now: Date = new Date()): JsonBody {
  const remoteClipId = typeof note.remoteClipId === 'string' && note.remoteClipId ? note.remoteClipId : null;
  const version = note.remoteNoteVersion;
  const payload: JsonBody = {
    audioClipId: remoteClipId,
    baseVersion: typeof version === 'number' && Number.isSafeInteger(version) && version > 0 ? version : null,
    body: text(note.body),
    clientUpdatedAt: isoText(note.localUpdatedAt) || now.toISOString(),
    contentRevision: positiveRevision(note.contentRevision),
    departmentCompletion: isPlainObject(note.departmentCompletion) ? note.departmentCompletion : null,
    completedAt: isoText(note.completedAt) || null,
    completedBy: text(note.completedBy),
    createdAt: isoText(note.createdAt),
    manualTagIds: idList(note.manualTagIds),
    primaryTagId: typeof note.primaryTagId === 'string' && note.primaryTagId ? note.primaryTagId : null,
    rawText: text(note.rawText) || text(note.body),
    remoteClipStatus: typeof note.remoteClipStatus === 'string' ? note.remoteClipStatus : null,
    sceneRefs: Array.isArray(note.sceneRefs) ? note.sceneRefs : [],
    source: text(note.source) || (remoteClipId ? 'phone' : 'desktop'),
    suppressedTagIds: idList(note.suppressedTagIds),
    tagIds: idList(note.tagIds),
    tags: tagPayloads,
  };
  if (has(note, 'aiTagging')) payload.aiTagging = note.aiTagging ?? null;
  if (text(note.aiTaggingStatus)) payload.aiTaggingStatus = note.aiTaggingStatus;
  if (Array.isArray(note.pageRefs)) payload.pageRefs = note.pageRefs;
  if (has(note, 'taggingModel')) payload.taggingModel = note.taggingModel ?? null;
  if (has(note, 'taggingPromptVersion')) payload.taggingPromptVersion = note.taggingPromptVersion ?? null;
  if (text(note.userTextEditedAt)) payload.userTextEditedAt = note.userTextEditedAt;
  return payload;
}

function noteWriteError(
  response: Response,
  body: JsonBody | null,
  permissionFallback: string,
  fallback: string,
): Error {
  if (response.status === 409) {
    return new NoteSyncConflictError(
      text(body?.error).trim() || 'Shared note conflict.',
      isPlainObject(body?.conflict) ? body.conflict : null,
      isPlainObject(body?.note) ? body.note : null,
    );
  }
  if (response.status === 403) return permissionError(body, permissionFallback);
  return apiErrorFromResponse(response, body, fallback);
}

export async function saveTeamNote(session: ServiceSession, note: JsonBody, tagPayloads: JsonBody[] = []): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, notePath(String(note.id ?? ''))),
    { method: 'PUT', headers: jsonAuthHeaders(session), body: jsonText(sharedNotePayload(note, tagPayloads)) },
    NOTES_REQUESTS.save,
  );
  if (!response.ok) {
    throw noteWriteError(response, body, 'This role cannot save this note.', NOTES_REQUESTS.save.fallbackMessage);
  }
  if (!isPlainObject(body?.note)) throw new Error('Server did not return the saved note.');
  return body.note;
}

export interface NoteDeleteMutation {
  baseVersion?: number | null;
  deletedAt?: string;
  updatedAt?: string;
}

export async function deleteTeamNote(
  session: ServiceSession,
  noteId: string,
  mutation: NoteDeleteMutation = {},
): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, notePath(noteId)),
    {
      method: 'DELETE',
      headers: jsonAuthHeaders(session),
      body: jsonText({
        baseVersion: mutation.baseVersion ?? null,
        clientDeletedAt: mutation.deletedAt || mutation.updatedAt || new Date().toISOString(),
      }),
    },
    NOTES_REQUESTS.remove,
  );
  if (!response.ok) {
    throw noteWriteError(response, body, 'This role cannot delete this note.', NOTES_REQUESTS.remove.fallbackMessage);
  }
  if (!isPlainObject(body?.note)) throw new Error('Server did not confirm the deleted note.');
  return body.note;
}
