// The team's project folder and SQLite copy of the notebook: prepared after sign-in,
// chosen against local storage on restore, and kept current by a debounced mirror of
// every save with at most one native write in flight.
import { loadLocalState as loadLocalStateFromStorage, parseSavedState, type SavedStateRecord } from './localStore';
import {
  ensureLocalProjectFolder,
  loadLocalStateFromSqlite,
  migrateLocalStateToSqlite,
  saveLocalStateToSqlite,
} from './native';
import {
  adoptSavedTagDrafts,
  persistenceOwnerForSession,
  persistState as persistStateToStorage,
  restoreSerializedState,
  serializedStateBelongsToSession,
  setPersistedStateMirror,
  type PersistableState,
} from './persistence';
import type { CloudSession } from '../api';
import { errorText, isPlainObject } from '../utils';

export const SQLITE_MIRROR_DEBOUNCE_MS = 250;

export const STATUS_FOLDER_READY = 'Local project folder ready.';
export const STATUS_MIRROR_READY = 'Local SQLite mirror ready.';
export const STATUS_LOCAL_LOADED = 'Local saved state loaded.';
export const STATUS_SQLITE_LOADED = 'Local SQLite state loaded.';
export const FOLDER_FAILED = 'Could not prepare local project folder.';
export const NO_OWNED_STATE = 'No saved state belongs to this production team.';
export const SQLITE_LOAD_FAILED = 'SQLite state could not be loaded.';

/** The native commands this controller uses; each answers null without the desktop host. */
export interface LocalProjectNative {
  ensureLocalProjectFolder(session: unknown): Promise<unknown>;
  migrateLocalStateToSqlite(session: unknown, localState: unknown): Promise<unknown>;
  saveLocalStateToSqlite(session: unknown, localState: unknown): Promise<unknown>;
  loadLocalStateFromSqlite(session: unknown): Promise<unknown>;
}

const HOST_COMMANDS: LocalProjectNative = {
  ensureLocalProjectFolder,
  migrateLocalStateToSqlite,
  saveLocalStateToSqlite,
  loadLocalStateFromSqlite,
};

export interface LocalProjectState extends PersistableState {
  localProjectFolder: unknown;
  cloudStatus: string;
  sessionExpired?: boolean;
}

export interface Logger {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
}

type TimerHandle = ReturnType<typeof setTimeout>;

export interface LocalProjectControllerOptions {
  state: LocalProjectState;
  els?: { recordStatus?: { textContent: string | null } | null } | null;
  renderer?: { render?: () => void } | null;
  applyCloudSession?: (session: CloudSession) => void;
  native?: Partial<LocalProjectNative>;
  loadLocalState?: () => SavedStateRecord | null;
  persistState?: (state: LocalProjectState) => unknown;
  setTimeout?: (callback: () => void, ms: number) => TimerHandle;
  clearTimeout?: (handle: TimerHandle) => void;
  debounceMs?: number;
  logger?: Logger;
  /** The document's query string, for the diagnostic switches. */
  search?: string;
}

export interface RestoreOutcome {
  source: 'local' | 'sqlite' | null;
  reason: string;
}


function knownTime(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The saved-state record inside a SQLite load answer, when it holds one. */
export function sqliteRecordOf(answer: unknown): SavedStateRecord | null {
  if (!isPlainObject(answer) || answer.loaded !== true) return null;
  if (isPlainObject(answer.localState)) return answer.localState;
  return parseSavedState(answer.stateJson);
}

/** Whether the local record is strictly newer than the SQLite copy; ties go to SQLite. */
export function shouldPreferLocalState(localRecord: unknown, sqliteAnswer: unknown): boolean {
  const localTime = isPlainObject(localRecord) ? knownTime(localRecord.savedAtUnixMs) : null;
  const answer = isPlainObject(sqliteAnswer) ? sqliteAnswer : {};
  const sqliteRecord = isPlainObject(answer.localState) ? answer.localState : parseSavedState(answer.stateJson);
  const sqliteTime = knownTime(sqliteRecord?.savedAtUnixMs) ?? knownTime(answer.updatedAtUnixMs);
  return localTime !== null && sqliteTime !== null && localTime > sqliteTime;
}

function defaultSearch(): string {
  try {
    return typeof location === 'undefined' ? '' : location.search;
  } catch {
    return '';
  }
}

interface MirrorContent {
  rest: string;
  notes: readonly unknown[];
}

// The record's content apart from its save time and the pull cursors: the notes as
// they are, the rest as text. A cursor moves on every pull that found nothing, and a
// copy that keeps an older one only pulls a little more after a restart.
function mirrorContent(record: SavedStateRecord): MirrorContent {
  const { notes, savedAtUnixMs: _savedAt, lastSharedNoteSyncAt: _notesCursor, lastTeamTagSyncAt: _tagsCursor, ...rest } = record;
  return { rest: JSON.stringify(rest), notes: Array.isArray(notes) ? notes : [] };
}

function sameMirrorContent(written: MirrorContent, next: MirrorContent): boolean {
  if (written.rest !== next.rest || written.notes.length !== next.notes.length) return false;
  return written.notes.every((note, index) => note === next.notes[index]);
}

export function createLocalProjectController(options: LocalProjectControllerOptions) {
  const { state } = options;
  const native: LocalProjectNative = { ...HOST_COMMANDS, ...options.native };
  const loadLocal = options.loadLocalState ?? loadLocalStateFromStorage;
  const persist = options.persistState ?? ((s: LocalProjectState) => persistStateToStorage(s));
  const schedule = options.setTimeout ?? ((callback: () => void, ms: number) => setTimeout(callback, ms));
  const cancel = options.clearTimeout ?? ((handle: TimerHandle) => clearTimeout(handle));
  const debounceMs = options.debounceMs ?? SQLITE_MIRROR_DEBOUNCE_MS;
  const logger: Logger = options.logger ?? console;
  const params = new URLSearchParams(options.search ?? defaultSearch());
  const debugMirror = params.has('debugSqliteMirror');
  const debugRead = debugMirror || params.has('debugSqliteRead');

  let queuedRecord: SavedStateRecord | null = null;
  let mirrorTimer: TimerHandle | null = null;
  let writeInFlight = false;
  // What the last successful write held. Saves come on every state change (a clip
  // check or lock refresh that found nothing new included), and writing a large
  // notebook again holds the page for seconds, so a record with the same content is
  // not written twice. Unchanged notes keep their saved snapshot object, so the notes
  // compare by identity.
  let lastWritten: MirrorContent | null = null;

  function setStatus(message: string): void {
    state.cloudStatus = message;
    const line = options.els?.recordStatus;
    if (line) line.textContent = message;
  }

  // A result that arrives after another team or member signed in belongs to the
  // previous session. A renewed session of the same member is not stale.
  function isStale(session: CloudSession): boolean {
    if (state.cloudSession === null || state.cloudSession === undefined || state.cloudSession === session) return false;
    const current = persistenceOwnerForSession(state.cloudSession);
    const requested = persistenceOwnerForSession(session);
    return current?.teamId !== requested?.teamId || current?.memberId !== requested?.memberId;
  }

  function hasLiveSession(): boolean {
    return Boolean(state.cloudSession) && state.sessionExpired !== true;
  }

  function restoreChosen(record: SavedStateRecord, session: CloudSession, status: string): void {
    restoreSerializedState(state, record);
    options.applyCloudSession?.(session);
    setStatus(status);
    options.renderer?.render?.();
  }

  function fallBack(reason: string): RestoreOutcome {
    logger.warn(`SQLite fallback: ${reason}`);
    if (debugRead) setStatus(`SQLite fallback: ${reason}`);
    return { source: null, reason };
  }

  function ownedLocalRecord(session: CloudSession): SavedStateRecord | null {
    const localRecord = loadLocal();
    return localRecord && serializedStateBelongsToSession(localRecord, session) ? localRecord : null;
  }

  async function restoreStateFromSqlite(session: CloudSession): Promise<RestoreOutcome> {
    let answer: unknown;
    try {
      answer = await native.loadLocalStateFromSqlite(session);
    } catch (error) {
      // The SQLite copy is unreadable, but an owned local record is still this
      // member's notebook; leaving it unrestored would let the next save replace it
      // with an empty one.
      const reason = errorText(error) || SQLITE_LOAD_FAILED;
      if (isStale(session)) return { source: null, reason: 'stale' };
      const localRecord = ownedLocalRecord(session);
      if (!localRecord) return fallBack(reason);
      logger.warn(`SQLite state could not be read; restoring the local copy: ${reason}`);
      restoreChosen(localRecord, session, STATUS_LOCAL_LOADED);
      return { source: 'local', reason };
    }
    try {
      if (isStale(session)) return { source: null, reason: 'stale' };
      const localRecord = ownedLocalRecord(session);
      const sqliteRecord = sqliteRecordOf(answer);
      const sqliteCounts = Boolean(sqliteRecord) && serializedStateBelongsToSession(sqliteRecord, session);
      if (localRecord && (!sqliteCounts || shouldPreferLocalState(localRecord, answer))) {
        restoreChosen(localRecord, session, STATUS_LOCAL_LOADED);
        return { source: 'local', reason: '' };
      }
      if (sqliteCounts) {
        restoreChosen(sqliteRecord!, session, STATUS_SQLITE_LOADED);
        return { source: 'sqlite', reason: '' };
      }
      const hostReason = isPlainObject(answer) && typeof answer.reason === 'string' ? answer.reason.trim() : '';
      return fallBack(hostReason || NO_OWNED_STATE);
    } catch (error) {
      return fallBack(errorText(error) || SQLITE_LOAD_FAILED);
    }
  }

  async function migrate(session: CloudSession): Promise<void> {
    try {
      const localRecord = loadLocal();
      if (!localRecord || !serializedStateBelongsToSession(localRecord, session)) return;
      const answer = await native.migrateLocalStateToSqlite(session, localRecord);
      if (isPlainObject(answer) && answer.imported === true && !isStale(session)) setStatus(STATUS_MIRROR_READY);
    } catch (error) {
      logger.warn('Local SQLite mirror could not be prepared.', error);
    }
  }

  async function prepareLocalProjectFolder(session: CloudSession): Promise<unknown> {
    // Another sign-in may open another database: the next save is written in full.
    lastWritten = null;
    try {
      const folder = await native.ensureLocalProjectFolder(session);
      if (isStale(session)) return null;
      if (folder === null || folder === undefined) {
        // Without the desktop host the notebook lives in local storage alone: bring
        // back the member's own record, or the first save would overwrite it.
        const localRecord = ownedLocalRecord(session);
        if (localRecord) {
          restoreSerializedState(state, localRecord);
          options.applyCloudSession?.(session);
          options.renderer?.render?.();
        } else adoptSavedTagDrafts(state, loadLocal());
        return null;
      }
      state.localProjectFolder = folder;
      setStatus(STATUS_FOLDER_READY);
      await migrate(session);
      if (isStale(session)) return null;
      await restoreStateFromSqlite(session);
      if (isStale(session)) return null;
      // The record last saved here may be another member's, holding drafts of this one.
      adoptSavedTagDrafts(state, loadLocal());
      persist(state);
      return folder;
    } catch (error) {
      setStatus(errorText(error) || FOLDER_FAILED);
      return null;
    }
  }

  function queueSqliteStateMirror(record: SavedStateRecord): void {
    if (!hasLiveSession() || !state.localProjectFolder) return;
    queuedRecord = record;
    if (mirrorTimer !== null) cancel(mirrorTimer);
    mirrorTimer = schedule(() => void flushSqliteStateMirror(), debounceMs);
  }

  async function flushSqliteStateMirror(): Promise<void> {
    mirrorTimer = null;
    if (writeInFlight || !queuedRecord || !hasLiveSession()) return;
    const record = queuedRecord;
    queuedRecord = null;
    const content = mirrorContent(record);
    if (lastWritten && sameMirrorContent(lastWritten, content)) return;
    writeInFlight = true;
    lastWritten = null;
    try {
      const answer = await native.saveLocalStateToSqlite(state.cloudSession, record);
      if (isPlainObject(answer) && answer.ok === false) {
        logger.warn('Local SQLite mirror write failed.', answer);
      } else {
        lastWritten = content;
        if (debugMirror && isPlainObject(answer) && answer.ok === true) {
          logger.info('Local SQLite mirror write verified.', {
            notesWritten: answer.notesWritten,
            pendingOperationsWritten: answer.pendingOperationsWritten,
            tagsWritten: answer.tagsWritten,
          });
        }
      }
    } catch (error) {
      logger.warn('Local SQLite mirror write failed.', error);
    } finally {
      writeInFlight = false;
      if (queuedRecord) {
        if (mirrorTimer !== null) cancel(mirrorTimer);
        mirrorTimer = schedule(() => void flushSqliteStateMirror(), 0);
      }
    }
  }

  function bindPersistenceMirror(): void {
    setPersistedStateMirror(queueSqliteStateMirror);
  }

  return {
    bindPersistenceMirror,
    prepareLocalProjectFolder,
    restoreStateFromSqlite,
    queueSqliteStateMirror,
    flushSqliteStateMirror,
  };
}

export type LocalProjectController = ReturnType<typeof createLocalProjectController>;
