// The sync controller: every network flow of shared notes. Local changes land in the
// notebook first; this controller queues them in the durable outbox, flushes deletes
// then pushes, pulls everyone else's changes with an overlapping cursor, resolves
// conflicts and permission refusals, runs the polling timers and keeps the status
// line and health fields current. Each flow notes the sync generation when it starts
// and drops its results when a reset has moved it meanwhile.
import {
  CLIP_ACTIVE_POLL_INTERVAL_MS,
  CLIP_ACTIVE_POLL_WINDOW_MS,
  CLIP_POLL_INTERVAL_MS,
  NOTE_LOCK_HEARTBEAT_INTERVAL_MS,
  NOTE_LOCK_POLL_INTERVAL_MS,
  NOTE_SYNC_POLL_INTERVAL_MS,
} from '../cloudConfig';
import {
  NoteSyncConflictError,
  PermissionSyncError,
  acquireNoteLock,
  deleteTeamNote,
  fetchAllTeamNotes,
  fetchNoteLocks,
  isSessionExpiredError,
  releaseNoteLock,
  saveTeamNote,
  updateTeamMetadata,
  type ServiceSession,
} from '../api';
import {
  completionSnapshot,
  mergeCompletionChanges,
  computeProcessingBacklog,
  tagCatalogForNote,
} from '../notes';
import type { NoteRecord } from '../notes';
import { hasCapability } from '../permissions';
import { createClipImportSync, remoteNotesIntroduceUnknownClips, type ClipImportDependencies } from './clipImport';
import { overlappingNoteSyncSince } from './noteCursor';
import { createNoteLockSync, type NoteLockApi } from './noteLocks';
import {
  OUTBOX_WARNING,
  createSyncOutbox,
  deleteOperationForMutation,
  mergeQueuedSyncState,
  nextClientTimestamp,
  pendingDeleteMutation,
  pendingDeleteNoteId,
  pruneMissingNotePushRecords,
  pushOperationForNote,
  queuedSyncStateFromRecords,
  syncOperationId,
  type DeleteMutation,
  type SyncQueueStore,
} from './outbox';
import { shouldRefreshPassiveNoteLocks } from './pollingPolicy';
import { createTeamTagSync, type TeamTagApi } from './teamTags';
import {
  applyRemoteSyncMetadata,
  handleNoteSyncConflict,
  isTombstone,
  mergeRemoteNote,
  mergeRemoteNotes,
  noteConflictSnapshot,
  remoteNoteMatchesLocal,
  remoteNoteMatchesLocalExceptCompletion,
  remoteNoteToLocalNote,
  shouldPreserveLocalNoteOverRemote,
  shouldRebaseSameRevisionMetadataOverRemote,
  shouldRebaseUserContentOverProcessingRemote,
  type NotebookForMerge,
} from './remoteNotes';
import type { AppState } from '../state';

type PendingNoteDelete = AppState['pendingNoteDeleteIds'][number];
import { errorMessage, textOf } from '../utils';

export {
  TEAM_TAG_MESSAGES,
  createTeamTagSync,
  tagWithCurrentServerVersion,
  type TagPullOptions,
  type TeamTagApi,
  type TeamTagSync,
} from './teamTags';
export {
  createTagWriteCoordinator,
  type TagDeleteOptions,
  type TagSaveOptions,
  type TagWriteResult,
  type TagWriteStatus,
} from './tagWriteCoordinator';

// Service records as they arrive: each field is checked where it is read.
type AnyRecord = Record<string, unknown>;

export const SYNC_MESSAGES = Object.freeze({
  roleCannotChange: 'Your role cannot change notes.',
  roleCannotDelete: 'Your role cannot delete notes.',
  blankNote: 'Blank note was not synced. Add text or delete the note.',
  deletedRemoved: 'Deleted note removed from this desktop.',
  editSkipped: 'Edit skipped because another device has a newer version.',
  deleteSkipped: 'Delete skipped because another device has a newer version.',
  permissionDefault: 'Your role cannot sync this change.',
  saveFailed: 'Could not save shared note.',
  deleteFailed: 'Could not delete shared note.',
  syncFailed: 'Could not sync shared notes.',
  retryFailed: 'Could not retry sync.',
  notebookFailed: 'Could not sync notebook.',
  syncingNotebook: 'Syncing notebook...',
  notebookSynced: 'Notebook synced.',
  queueLoadFailed: 'Could not load queued sync operations.',
  sessionExpired: 'Session expired. Sign in again to resume syncing.',
  updateRequired: 'Update Vellumark before continuing in this shared notebook.',
  clipPollRetrying: 'Phone clip check is retrying. Existing notes are safe.',
  clipPollFailed: 'Could not reach Vellumark while checking audio clips.',
  processingFailed: 'Could not update processing notes.',
  titleSynced: 'Project title synced.',
  titleFailed: 'Could not sync project title.',
  roleCannotChangeProject: 'Your role cannot change project settings.',
});

export const CLIP_POLL_WARNING_FAILURE_THRESHOLD = 3;

/** A listing of shared notes, with the team record and tags the service sends along. */
export interface NotesListing {
  notes?: AnyRecord[] | null;
  tags?: AnyRecord[] | null;
  team?: AnyRecord | null;
  serverTime?: string;
}

export interface SyncApi extends NoteLockApi {
  fetchAllTeamNotes(session: ServiceSession, options?: { since?: string }): Promise<NotesListing>;
  saveTeamNote(session: unknown, note: AnyRecord, tagPayloads?: AnyRecord[]): Promise<AnyRecord>;
  deleteTeamNote(session: unknown, noteId: string, mutation: AnyRecord): Promise<AnyRecord>;
  updateTeamMetadata?(session: ServiceSession, patch: { projectTitle: string }): Promise<AnyRecord>;
}

const defaultApi: SyncApi = {
  fetchAllTeamNotes,
  saveTeamNote: saveTeamNote as SyncApi['saveTeamNote'],
  deleteTeamNote: deleteTeamNote as SyncApi['deleteTeamNote'],
  fetchNoteLocks: fetchNoteLocks as SyncApi['fetchNoteLocks'],
  acquireNoteLock: acquireNoteLock as SyncApi['acquireNoteLock'],
  releaseNoteLock: releaseNoteLock as SyncApi['releaseNoteLock'],
  updateTeamMetadata,
};

export interface SyncTimers {
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

const defaultTimers: SyncTimers = {
  setInterval: (handler, ms) => setInterval(handler, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

export interface SyncControllerOptions {
  state: AppState;
  els?: { recordStatus?: HTMLElement | null; syncClipsButton?: HTMLButtonElement | null };
  renderer?: { render?: () => void; renderSelection?: () => void; renderSyncHealth?: () => void };
  onStateChange?: () => void;
  onSessionExpired?: (error: unknown) => void;
  syncQueueStore?: SyncQueueStore | null;
  isAppActive?: () => boolean;
  isRequiredUpdateGateActive?: (state: AppState) => boolean;
  requiredUpdateMessage?: (state: AppState) => string;
  api?: Partial<SyncApi>;
  tagApi?: Partial<TeamTagApi>;
  timers?: SyncTimers;
  logger?: Pick<Console, 'warn'>;
  releaseAudioUrl?: (url: string) => void;
  clipImportDependencies?: Partial<ClipImportDependencies>;
}

function isBlankNote(note: AnyRecord): boolean {
  return !(textOf(note.rawText) || textOf(note.body)).trim();
}

function isConflictError(error: unknown): error is NoteSyncConflictError {
  return error instanceof NoteSyncConflictError || (error as AnyRecord)?.name === 'NoteSyncConflictError';
}

function isPermissionError(error: unknown): error is PermissionSyncError {
  return error instanceof PermissionSyncError || (error as AnyRecord)?.name === 'PermissionSyncError';
}

const NOTE_WRITE_CAPABILITIES = ['canCreateNotes', 'canEditNotes', 'canCompleteNotes', 'canRestoreNotes'];

export function createSyncController(options: SyncControllerOptions) {
  const { state } = options;
  const api: SyncApi = { ...defaultApi, ...options.api };
  const timers = options.timers ?? defaultTimers;
  const logger = options.logger ?? console;
  const releaseAudioUrl =
    options.releaseAudioUrl ??
    ((url: string) => {
      if (url.startsWith('blob:')) URL.revokeObjectURL(url);
    });

  let generation = 0;
  let directPushCount = 0;
  let pushFlight: Promise<boolean> | null = null;
  let pushRerun = false;
  let deleteFlight: Promise<boolean> | null = null;
  let deleteRerun = false;
  let cycleFlight: { generation: number; promise: Promise<void> } | null = null;
  let pollingRequested = false;
  let timerHandles: unknown[] = [];
  let lockPollStamp = 0;
  let backgroundRelease: Promise<unknown> = Promise.resolve();
  let activePoll: { handle: unknown; deadline: number } | null = null;

  const hasSession = () => Boolean(state.cloudSession);
  const canSend = () => hasSession() && !state.sessionExpired;
  const gateActive = () => Boolean(options.isRequiredUpdateGateActive?.(state));
  const can = (capability: string) => hasCapability(state.capabilities, capability);
  const canWriteNotes = () => NOTE_WRITE_CAPABILITIES.some(can);
  const isAppActive = () =>
    options.isAppActive ? options.isAppActive() : typeof document === 'undefined' || document.visibilityState !== 'hidden';

  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (options.els?.recordStatus) options.els.recordStatus.textContent = message;
  }

  const notify = () => options.onStateChange?.();
  const render = () => options.renderer?.render?.();
  const renderHealth = () => options.renderer?.renderSyncHealth?.();

  const outbox = createSyncOutbox({
    store: options.syncQueueStore,
    hasSession,
    log: (message, error) => logger.warn(message, error),
    onWarning: (message) => {
      state.localOutboxWarning = message;
      renderHealth();
      notify();
    },
  });

  const canDownloadClips = () => !gateActive() && !state.sessionExpired && can('canDownloadClips');
  const clips = createClipImportSync({
    canDownloadClips,
    els: options.els,
    getSyncGeneration: () => generation,
    hasPendingSharedNoteOperations,
    isSyncGenerationCurrent: (flowGeneration) => flowGeneration === generation,
    markClipPollFailure,
    markClipPollSuccess,
    markSyncFailure,
    markSyncSuccess,
    onStateChange: notify,
    onProcessingActivity: () => evaluateActiveClipPoll(),
    renderer: options.renderer,
    state: state as never,
    updateSyncButton,
    dependencies: options.clipImportDependencies,
    log: (message, detail) => logger.warn(message, detail),
  });

  const locks = createNoteLockSync({
    state: state as never,
    api,
    hasCapability,
    syncGeneration: () => generation,
    setStatus,
    render,
    renderSelection: () => (options.renderer?.renderSelection ?? render)(),
    notify,
  });

  const canWriteSharedTags = () => hasSession() && !gateActive() && !state.sessionExpired && can('canEditNotes');
  const teamTags = createTeamTagSync({
    state: state as never,
    api: options.tagApi,
    getSyncGeneration: () => generation,
    canWriteSharedTags,
    markSyncSuccess,
    markSyncFailure,
    render,
    notify,
  });

  function notes(): NoteRecord[] {
    return Array.isArray(state.notes) ? state.notes : [];
  }

  // The team record a pull or a title save brings: its project title is the title
  // every desktop of the team shows.
  function applyTeamRecord(team: unknown): boolean {
    if (!team || typeof team !== 'object' || !hasSession()) return false;
    const record = team as AnyRecord;
    const title = textOf(record.projectTitle).trim();
    if (!title) return false;
    const session = state.cloudSession as AnyRecord;
    session.team = { ...(session.team ?? {}), ...record, projectTitle: title };
    if (state.eventName === title) return false;
    state.eventName = title;
    return true;
  }

  async function saveProjectTitle(title: string): Promise<boolean> {
    if (!hasSession()) return false;
    if (state.sessionExpired) {
      markSessionExpired();
      return false;
    }
    if (gateActive()) {
      showGateMessage(false);
      return false;
    }
    if (!can('canManageTeam')) {
      setStatus(SYNC_MESSAGES.roleCannotChangeProject);
      return false;
    }
    const trimmed = textOf(title).trim();
    const session = state.cloudSession as AnyRecord;
    if (!trimmed || trimmed === textOf((session.team as AnyRecord | undefined)?.projectTitle).trim()) return false;
    try {
      const team = await api.updateTeamMetadata!(session as ServiceSession, { projectTitle: trimmed });
      if (state.cloudSession !== session) return false;
      session.team = { ...(session.team ?? {}), ...team, projectTitle: trimmed };
      state.eventName = trimmed;
      setStatus(SYNC_MESSAGES.titleSynced);
      render();
      notify();
      return true;
    } catch (error) {
      markSyncFailure(error, SYNC_MESSAGES.titleFailed);
      return false;
    }
  }

  function findNote(id: string): NoteRecord | undefined {
    return notes().find((note) => note.id === id);
  }

  function replaceNote(previous: NoteRecord, next: NoteRecord): void {
    state.notes = notes().map((note) => (note === previous ? next : note));
  }

  function pendingPushIds(): string[] {
    return Array.isArray(state.pendingNotePushIds) ? state.pendingNotePushIds : [];
  }

  function pendingDeletes(): PendingNoteDelete[] {
    return Array.isArray(state.pendingNoteDeleteIds) ? (state.pendingNoteDeleteIds as PendingNoteDelete[]) : [];
  }

  function dropPendingPush(noteId: string): void {
    state.pendingNotePushIds = pendingPushIds().filter((id) => id !== noteId);
  }

  function hasPendingSharedNoteOperations(): boolean {
    return pendingPushIds().length > 0 || pendingDeletes().length > 0;
  }

  // ---- Health marks --------------------------------------------------------

  function showGateMessage(silent: boolean): void {
    state.syncActivity = '';
    state.syncLastError = '';
    if (!silent) setStatus(options.requiredUpdateMessage?.(state) || SYNC_MESSAGES.updateRequired);
  }

  function markSyncSuccess(): void {
    state.syncLastError = '';
    if (!hasPendingSharedNoteOperations()) state.localOutboxWarning = '';
    state.syncLastSuccessAt = new Date().toISOString();
    renderHealth();
  }

  function markSyncFailure(error: unknown, fallback: string): void {
    if (isSessionExpiredError(error)) {
      markSessionExpired(error);
      return;
    }
    state.syncActivity = '';
    state.syncLastError = errorMessage(error, fallback);
    setStatus(state.syncLastError);
    renderHealth();
  }

  function markClipPollSuccess(): void {
    state.clipPollFailureCount = 0;
    state.clipPollLastError = '';
    state.clipPollWarning = '';
  }

  // Silent checks only: a busy network should not fill the status line, but a run of
  // failures is worth a calm word in the health block.
  function markClipPollFailure(error: unknown): void {
    if (isSessionExpiredError(error)) {
      markSessionExpired(error);
      return;
    }
    state.clipPollFailureCount = (Number(state.clipPollFailureCount) || 0) + 1;
    state.clipPollLastError = errorMessage(error, SYNC_MESSAGES.clipPollFailed);
    if (state.clipPollFailureCount >= CLIP_POLL_WARNING_FAILURE_THRESHOLD) {
      state.clipPollWarning = SYNC_MESSAGES.clipPollRetrying;
    }
    logger.warn('Silent phone clip check failed.', error);
    renderHealth();
  }

  function markSessionExpired(error?: unknown): void {
    const firstNotice = !state.sessionExpired;
    state.sessionExpired = true;
    if (!state.sessionExpiredAt) state.sessionExpiredAt = new Date().toISOString();
    lockPollStamp = 0;
    state.syncActivity = '';
    state.syncBusy = false;
    directPushCount = 0;
    state.notePushBusy = false;
    state.syncLastError = '';
    state.clipPollWarning = '';
    const serverMessage = textOf((error as AnyRecord)?.serverMessage);
    state.clipPollLastError = serverMessage || errorMessage(error, SYNC_MESSAGES.sessionExpired);
    state.clipPollFailureCount = 0;
    setStatus(SYNC_MESSAGES.sessionExpired);
    stopClipPolling();
    updateSyncButton();
    renderHealth();
    notify();
    if (firstNotice) options.onSessionExpired?.(error);
  }

  // ---- Queueing ------------------------------------------------------------

  function handleBlankNote(note: NoteRecord): Promise<unknown> {
    dropPendingPush(note.id);
    const next = { ...note, syncConflict: null, syncPermissionIssue: null } as NoteRecord;
    if (note.remoteNoteId || note.remoteNoteSyncedAt) {
      next.remoteNoteSyncedAt = '';
      state.lastSharedNoteSyncAt = '';
    }
    replaceNote(note, next);
    state.syncLastError = '';
    setStatus(SYNC_MESSAGES.blankNote);
    return outbox.remove(syncOperationId('pushNote', note.id));
  }

  async function queueNotePush(note: NoteRecord | null | undefined): Promise<unknown> {
    if (!note?.id) return false;
    if (gateActive()) {
      showGateMessage(false);
      return false;
    }
    if (!canWriteNotes()) {
      setStatus(SYNC_MESSAGES.roleCannotChange);
      return false;
    }
    const current = findNote(note.id) ?? note;
    if (isBlankNote(current)) {
      await handleBlankNote(current);
      notify();
      return false;
    }
    // Changed in place: the caller keeps editing this same record.
    const queued = current;
    queued.serverProcessingOwned = false;
    queued.localUpdatedAt = nextClientTimestamp(current.localUpdatedAt);
    queued.syncConflict = null;
    queued.syncPermissionIssue = null;
    if (!pendingPushIds().includes(note.id)) state.pendingNotePushIds = [...pendingPushIds(), note.id];
    const saved = outbox.save(pushOperationForNote(queued));
    let settled: Promise<unknown> = saved;
    if (canSend()) {
      directPushCount += 1;
      state.notePushBusy = true;
      settled = saved
        .then(() => flushPendingNotePushes())
        .catch((error) => logger.warn('Queued note push failed.', error))
        .finally(() => {
          directPushCount = Math.max(0, directPushCount - 1);
          if (directPushCount === 0) state.notePushBusy = false;
        });
    }
    notify();
    return settled;
  }

  async function queueNoteDelete(noteId: string | null | undefined): Promise<void> {
    if (!noteId || gateActive()) return;
    if (!can('canDeleteNotes')) {
      setStatus(SYNC_MESSAGES.roleCannotDelete);
      return;
    }
    dropPendingPush(noteId);
    const note = findNote(noteId);
    const mutation: DeleteMutation = {
      baseVersion: typeof note?.remoteNoteVersion === 'number' ? note.remoteNoteVersion : null,
      clientDeletedAt: new Date().toISOString(),
      noteId,
    };
    if (!pendingDeletes().some((entry) => pendingDeleteNoteId(entry) === noteId)) {
      state.pendingNoteDeleteIds = [...pendingDeletes(), mutation];
    }
    notify();
    await outbox.remove(syncOperationId('pushNote', noteId));
    await outbox.save(deleteOperationForMutation(mutation));
    if (canSend()) await flushPendingNoteDeletes();
  }

  function queueUnsyncedLocalNotes(): Promise<void> {
    if (gateActive() || state.sessionExpired || !canWriteNotes()) return Promise.resolve();
    const saves: Promise<unknown>[] = [];
    const pending = new Set(pendingPushIds());
    const added: string[] = [];
    const stamped = new Map<NoteRecord, NoteRecord>();
    for (const note of notes()) {
      // A refused or conflicted note waits for the user's decision; sending it again
      // every cycle would only be refused again.
      if (note.serverProcessingOwned || note.syncPermissionIssue || note.syncConflict) continue;
      if (isBlankNote(note)) {
        if (pending.has(note.id)) saves.push(handleBlankNote(note));
        continue;
      }
      if (note.remoteNoteSyncedAt || pending.has(note.id)) continue;
      let queued = note;
      if (!note.localUpdatedAt) {
        const created = new Date(note.createdAt as string);
        const localUpdatedAt = Number.isNaN(created.getTime()) ? new Date().toISOString() : created.toISOString();
        queued = { ...note, localUpdatedAt } as NoteRecord;
        stamped.set(note, queued);
      }
      pending.add(note.id);
      added.push(note.id);
      saves.push(outbox.save(pushOperationForNote(queued)));
    }
    // One pass over the notebook however many notes were swept.
    if (stamped.size > 0) state.notes = notes().map((note) => stamped.get(note) ?? note);
    if (added.length > 0) state.pendingNotePushIds = [...pendingPushIds(), ...added];
    if (saves.length === 0) return Promise.resolve();
    return Promise.all(saves).then(() => notify());
  }

  // ---- Push flush ----------------------------------------------------------

  function removePush(noteId: string): Promise<unknown> {
    dropPendingPush(noteId);
    return outbox.remove(syncOperationId('pushNote', noteId));
  }

  function merger(): NotebookForMerge {
    return state as unknown as NotebookForMerge;
  }

  function mergeSharedNote(remote: AnyRecord): boolean {
    const result = mergeRemoteNote(merger(), remote, { releaseAudioUrl });
    for (const id of result.supersededOperationIds) void outbox.remove(id);
    return result.changed;
  }

  // A whole pull at once: a team of thousands of notes is merged in one pass.
  function mergeSharedNotes(remotes: readonly AnyRecord[]): boolean {
    const result = mergeRemoteNotes(merger(), remotes, { releaseAudioUrl });
    for (const id of result.supersededOperationIds) void outbox.remove(id);
    return result.changed;
  }

  function rebaseAndRequeue(note: NoteRecord, server: AnyRecord, localUpdatedAt: string, preserve: boolean): void {
    const next = { ...note } as NoteRecord;
    applyRemoteSyncMetadata(next, server, { preserveLocalEdits: preserve });
    keepOwnAnimation(next, note);
    next.localUpdatedAt = localUpdatedAt;
    replaceNote(note, next);
    void outbox.save(pushOperationForNote(next));
    pushRerun = true;
  }

  function handlePushConflict(note: NoteRecord, error: NoteSyncConflictError): void {
    const server = error.note;
    if (server && isTombstone(server)) {
      mergeSharedNote({ ...server, noteId: textOf(server.noteId) || note.remoteNoteId || note.id });
      void removePush(note.id);
      setStatus(SYNC_MESSAGES.deletedRemoved);
      return;
    }
    if (server && remoteNoteMatchesLocal(server, note)) {
      const next = { ...note } as NoteRecord;
      applyRemoteSyncMetadata(next, server);
      replaceNote(note, next);
      void removePush(note.id);
      return;
    }
    if (server && remoteNoteMatchesLocalExceptCompletion(server, note)) {
      const merged = mergeCompletionChanges((note.completionBase as AnyRecord) ?? null, note, server);
      if (merged) {
        const next = { ...note } as NoteRecord;
        applyRemoteSyncMetadata(next, server);
        keepOwnAnimation(next, note);
        Object.assign(next, merged);
        next.localUpdatedAt = nextClientTimestamp(textOf(server.syncedAt) || note.localUpdatedAt);
        replaceNote(note, next);
        void outbox.save(pushOperationForNote(next));
        pushRerun = true;
        return;
      }
    }
    if (server && shouldRebaseSameRevisionMetadataOverRemote(note, server)) {
      rebaseAndRequeue(note, server, nextClientTimestamp(note.localUpdatedAt || textOf(server.syncedAt)), true);
      return;
    }
    if (server && shouldRebaseUserContentOverProcessingRemote(note, server)) {
      rebaseAndRequeue(note, server, nextClientTimestamp(textOf(server.syncedAt) || note.localUpdatedAt), true);
      return;
    }
    const conflicted = handleNoteSyncConflict(note, error, {
      tags: state.tags ?? [],
      deletedTagIds: state.deletedTagIds ?? [],
    });
    replaceNote(note, conflicted);
    void removePush(note.id);
    setStatus(SYNC_MESSAGES.editSkipped);
    render();
  }

  function handlePushPermission(note: NoteRecord, error: PermissionSyncError): void {
    const message = error.message || SYNC_MESSAGES.permissionDefault;
    replaceNote(note, {
      ...note,
      syncPermissionIssue: {
        localSnapshot: noteConflictSnapshot(note),
        message: error.message || 'Your role cannot sync this note.',
        operation: 'edit',
        rejectedAt: new Date().toISOString(),
        requiredCapability: error.requiredCapability ?? '',
      },
    } as NoteRecord);
    state.syncPermissionError = message;
    state.syncLastError = '';
    void removePush(note.id);
    setStatus(`Edit not synced: ${message}`);
  }

  // The answer to this desktop's own push confirms a change it is still animating
  // (a completion's exit); cutting that short would make the row jump.
  function keepOwnAnimation(next: NoteRecord, local: NoteRecord): void {
    next.completionAnimationState = local.completionAnimationState ?? '';
  }

  async function flushPendingNotePushesOnce(flightGeneration: number): Promise<boolean> {
    if (!canSend() || pendingPushIds().length === 0) return true;
    for (const noteId of [...pendingPushIds()]) {
      if (generation !== flightGeneration) return false;
      const note = findNote(noteId);
      if (!note) {
        await removePush(noteId);
        continue;
      }
      if (isBlankNote(note)) {
        await handleBlankNote(note);
        continue;
      }
      const sentUpdatedAt = note.localUpdatedAt;
      const sentCompletion = completionSnapshot(note);
      try {
        const saved = await api.saveTeamNote(state.cloudSession, note, tagCatalogForNote(note, state.tags ?? []) as never);
        if (generation !== flightGeneration) return false;
        const latest = findNote(noteId);
        if (!latest) continue;
        if (typeof saved.version === 'number' && typeof latest.remoteNoteVersion === 'number' && saved.version < latest.remoteNoteVersion) {
          pushRerun = true;
          continue;
        }
        const next = { ...latest } as NoteRecord;
        if (latest.localUpdatedAt !== sentUpdatedAt) {
          applyRemoteSyncMetadata(next, saved, { preserveLocalEdits: true, completionBase: sentCompletion });
          keepOwnAnimation(next, latest);
          next.localUpdatedAt = latest.localUpdatedAt;
          replaceNote(latest, next);
          void outbox.save(pushOperationForNote(next));
          pushRerun = true;
          continue;
        }
        applyRemoteSyncMetadata(next, saved);
        keepOwnAnimation(next, latest);
        replaceNote(latest, next);
        await removePush(noteId);
      } catch (error) {
        if (generation !== flightGeneration) return false;
        const latest = findNote(noteId) ?? note;
        if (isConflictError(error)) {
          handlePushConflict(latest, error);
          continue;
        }
        if (isPermissionError(error)) {
          handlePushPermission(latest, error);
          continue;
        }
        markSyncFailure(error, SYNC_MESSAGES.saveFailed);
        return false;
      }
    }
    return true;
  }

  function flushPendingNotePushes(): Promise<boolean> {
    if (pushFlight) {
      pushRerun = true;
      return pushFlight;
    }
    const flightGeneration = generation;
    const hadWork = pendingPushIds().length > 0;
    const flight = (async () => {
      let ok = true;
      do {
        pushRerun = false;
        ok = await flushPendingNotePushesOnce(flightGeneration);
      } while (ok && generation === flightGeneration && pushRerun && pendingPushIds().length > 0);
      return ok;
    })();
    pushFlight = flight;
    void flight.finally(() => {
      if (pushFlight === flight) pushFlight = null;
      if (hadWork) notify();
    });
    return flight;
  }

  // ---- Delete flush --------------------------------------------------------

  function rejectDelete(entry: unknown, message: string): void {
    const noteId = pendingDeleteNoteId(entry);
    state.pendingNoteDeleteIds = pendingDeletes().filter((held) => held !== entry);
    void outbox.remove(syncOperationId('deleteNote', noteId));
    state.lastSharedNoteSyncAt = '';
    state.syncPermissionError = message;
    state.syncLastError = '';
    setStatus(`Delete not synced: ${message}`);
  }

  async function flushPendingNoteDeletesOnce(flightGeneration: number): Promise<boolean> {
    if (!canSend() || pendingDeletes().length === 0) return true;
    if (!can('canDeleteNotes')) {
      for (const entry of [...pendingDeletes()]) rejectDelete(entry, SYNC_MESSAGES.roleCannotDelete);
      return true;
    }
    for (const entry of [...pendingDeletes()]) {
      if (generation !== flightGeneration) return false;
      const mutation = pendingDeleteMutation(entry);
      const drop = () => {
        state.pendingNoteDeleteIds = pendingDeletes().filter((held) => held !== entry);
        if (mutation) void outbox.remove(syncOperationId('deleteNote', mutation.noteId));
      };
      if (!mutation) {
        drop();
        continue;
      }
      try {
        await api.deleteTeamNote(state.cloudSession, mutation.noteId, {
          baseVersion: mutation.baseVersion,
          deletedAt: mutation.clientDeletedAt,
        });
        if (generation !== flightGeneration) return false;
        drop();
      } catch (error) {
        if (generation !== flightGeneration) return false;
        if (isConflictError(error)) {
          if (error.note) mergeSharedNote(error.note);
          drop();
          setStatus(SYNC_MESSAGES.deleteSkipped);
          continue;
        }
        if (isPermissionError(error)) {
          rejectDelete(entry, error.message || SYNC_MESSAGES.roleCannotDelete);
          continue;
        }
        markSyncFailure(error, SYNC_MESSAGES.deleteFailed);
        return false;
      }
    }
    return true;
  }

  function flushPendingNoteDeletes(): Promise<boolean> {
    if (deleteFlight) {
      deleteRerun = true;
      return deleteFlight;
    }
    const flightGeneration = generation;
    const hadWork = pendingDeletes().length > 0;
    const flight = (async () => {
      let ok = true;
      do {
        deleteRerun = false;
        ok = await flushPendingNoteDeletesOnce(flightGeneration);
      } while (ok && generation === flightGeneration && deleteRerun && pendingDeletes().length > 0);
      return ok;
    })();
    deleteFlight = flight;
    void flight.finally(() => {
      if (deleteFlight === flight) deleteFlight = null;
      if (hadWork) notify();
    });
    return flight;
  }

  // ---- Outbox replay -------------------------------------------------------

  async function restoreQueuedSyncOperations(replayOptions: { silent?: boolean } = {}): Promise<unknown[]> {
    const store = options.syncQueueStore;
    if (!hasSession() || !store?.load) return [];
    try {
      const loaded = await store.load();
      const { records, removedIds } = pruneMissingNotePushRecords(Array.isArray(loaded) ? loaded : [], notes());
      for (const id of removedIds) void outbox.remove(id);
      const merged = mergeQueuedSyncState(
        { pendingNotePushIds: pendingPushIds(), pendingNoteDeleteIds: pendingDeletes() as never },
        queuedSyncStateFromRecords(records),
      );
      // Saving the notebook is costly for a large team; a replay that found what was
      // already pending changes nothing worth saving.
      const before = JSON.stringify([pendingPushIds(), pendingDeletes()]);
      state.pendingNotePushIds = merged.pendingNotePushIds;
      state.pendingNoteDeleteIds = merged.pendingNoteDeleteIds;
      if (JSON.stringify([pendingPushIds(), pendingDeletes()]) !== before) notify();
      return records;
    } catch (error) {
      if (!replayOptions.silent) setStatus(errorMessage(error, SYNC_MESSAGES.queueLoadFailed));
      return [];
    }
  }

  async function retryOutboxPersistence(): Promise<boolean> {
    if (!state.localOutboxWarning) return true;
    if (!hasSession() || !options.syncQueueStore?.save) return false;
    const operations = [
      ...pendingPushIds()
        .map(findNote)
        .filter((note): note is NoteRecord => Boolean(note && !isBlankNote(note)))
        .map(pushOperationForNote),
      ...pendingDeletes()
        .map((entry) => pendingDeleteMutation(entry))
        .filter((mutation): mutation is DeleteMutation => mutation !== null)
        .map(deleteOperationForMutation),
    ];
    if (operations.length === 0) {
      if (!hasPendingSharedNoteOperations()) state.localOutboxWarning = '';
      return true;
    }
    let failed = false;
    for (const operation of operations) {
      try {
        await options.syncQueueStore.save({
          id: syncOperationId(operation.type, operation.noteId),
          operation,
          status: 'pending',
          updatedAtUnixMs: Date.now(),
        });
      } catch (error) {
        failed = true;
        logger.warn('Could not persist sync operation.', error);
      }
    }
    if (failed) {
      state.localOutboxWarning = OUTBOX_WARNING;
      return false;
    }
    state.localOutboxWarning = '';
    return true;
  }

  // ---- Sync cycle ----------------------------------------------------------

  async function reconcileClipBackedNotes(cycleGeneration: number): Promise<boolean> {
    const clipIds = new Set(
      pendingPushIds()
        .map(findNote)
        .filter((note) => note && note.remoteClipId && !note.remoteNoteId)
        .map((note) => textOf(note!.remoteClipId)),
    );
    if (clipIds.size === 0) return false;
    const listing = await api.fetchAllTeamNotes(state.cloudSession as ServiceSession, {});
    if (generation !== cycleGeneration) return false;
    let changed = false;
    for (const remote of listing.notes ?? []) {
      if (clipIds.has(textOf(remote?.audioClipId)) && mergeSharedNote(remote)) changed = true;
    }
    return changed;
  }

  interface CycleOptions {
    silent?: boolean;
    reloadQueue?: boolean;
    /**
     * Pull only changes since the cursor: without one, the cycle ends after its
     * flushes. Start-up asks for this because its full refresh, which follows when
     * nothing is pending, brings the complete listing anyway; a new desktop of a large
     * team would otherwise fetch and merge every note twice.
     */
    incrementalOnly?: boolean;
  }

  async function syncSharedNotesOnce(cycleOptions: Required<CycleOptions>): Promise<void> {
    const cycleGeneration = generation;
    const { silent } = cycleOptions;
    if (!hasSession() || state.sessionExpired) return;
    if (gateActive()) {
      showGateMessage(silent);
      return;
    }
    let activitySet = false;
    try {
      if (cycleOptions.reloadQueue) await restoreQueuedSyncOperations({ silent: true });
      if (generation !== cycleGeneration) return;
      await queueUnsyncedLocalNotes();
      if (hasPendingSharedNoteOperations() || !silent) {
        state.syncActivity = hasPendingSharedNoteOperations() ? 'uploading' : 'checking';
        state.syncLastError = '';
        activitySet = true;
      }
      if (!(await flushPendingNoteDeletes())) return;
      const reconciled = await reconcileClipBackedNotes(cycleGeneration);
      if (!(await flushPendingNotePushes())) {
        if (reconciled) render();
        return;
      }
      if (generation !== cycleGeneration) return;
      const since = overlappingNoteSyncSince(state.lastSharedNoteSyncAt);
      if (!since && cycleOptions.incrementalOnly) return;
      const pulled = await api.fetchAllTeamNotes(state.cloudSession as ServiceSession, since ? { since } : {});
      if (generation !== cycleGeneration) return;
      const unknownClips = canDownloadClips() && remoteNotesIntroduceUnknownClips(pulled.notes ?? [], notes());
      let changed = reconciled;
      if (applyTeamRecord(pulled.team)) changed = true;
      if (pulled.tags && teamTags.mergeRemoteTags(pulled.tags)) changed = true;
      if (mergeSharedNotes(pulled.notes ?? [])) changed = true;
      if (await teamTags.syncMissingTagCatalogForNotes(pulled.notes ?? [])) changed = true;
      if (generation !== cycleGeneration) return;
      if (textOf(pulled.serverTime)) state.lastSharedNoteSyncAt = textOf(pulled.serverTime);
      markSyncSuccess();
      if (changed) {
        render();
        notify();
      } else if (!silent) {
        notify();
      }
      evaluateActiveClipPoll();
      if (unknownClips) void clips.checkForServerNotes({ autoDownload: true, silent: true });
    } catch (error) {
      if (generation !== cycleGeneration) return;
      if (isSessionExpiredError(error)) markSessionExpired(error);
      else if (!silent) markSyncFailure(error, SYNC_MESSAGES.syncFailed);
    } finally {
      if (activitySet && generation === cycleGeneration) state.syncActivity = '';
    }
  }

  function syncSharedNotes(cycleOptions: CycleOptions = {}): Promise<void> {
    if (cycleFlight && cycleFlight.generation === generation) return cycleFlight.promise;
    const flight = {
      generation,
      promise: syncSharedNotesOnce({
        silent: cycleOptions.silent ?? false,
        reloadQueue: cycleOptions.reloadQueue ?? true,
        incrementalOnly: cycleOptions.incrementalOnly ?? false,
      }),
    };
    cycleFlight = flight;
    void flight.promise.finally(() => {
      if (cycleFlight === flight) cycleFlight = null;
    });
    return flight.promise;
  }

  // ---- Full refresh --------------------------------------------------------

  async function refreshSharedNotebookFromServer(refreshOptions: { silent?: boolean } = {}): Promise<void> {
    const { silent = false } = refreshOptions;
    if (!hasSession() || state.sessionExpired) return;
    if (gateActive()) {
      showGateMessage(silent);
      return;
    }
    const refreshGeneration = generation;
    if (!silent) setStatus(SYNC_MESSAGES.syncingNotebook);
    try {
      const listing = await api.fetchAllTeamNotes(state.cloudSession as ServiceSession, {});
      if (generation !== refreshGeneration) return;
      applyTeamRecord(listing.team);
      if (listing.tags) teamTags.mergeRemoteTags(listing.tags);
      const audioByKey = new Map<string, AnyRecord>();
      for (const note of notes()) {
        audioByKey.set(textOf(note.remoteNoteId) || note.id, {
          audioUrl: note.audioUrl,
          localAudioClipId: note.localAudioClipId,
          localAudioPath: note.localAudioPath,
          remoteClipTaggedAt: note.remoteClipTaggedAt,
          remoteClipTranscribedAt: note.remoteClipTranscribedAt,
          remoteClipUploadedAt: note.remoteClipUploadedAt,
        });
      }
      // The first local note of each identity, as a search of the notebook would find it.
      const byIdentity = new Map<string, NoteRecord>();
      for (const note of notes()) {
        for (const key of [note.id, textOf(note.remoteNoteId)]) if (key && !byIdentity.has(key)) byIdentity.set(key, note);
      }
      const next: NoteRecord[] = [];
      for (const remote of listing.notes ?? []) {
        if (isTombstone(remote)) continue;
        const noteId = textOf(remote.noteId);
        const localNote = byIdentity.get(noteId);
        let built: NoteRecord;
        if (localNote && shouldPreserveLocalNoteOverRemote(localNote, pendingPushIds())) {
          built = { ...localNote } as NoteRecord;
          applyRemoteSyncMetadata(built, remote, { preserveLocalEdits: true });
          built.localUpdatedAt = localNote.localUpdatedAt;
        } else {
          built = remoteNoteToLocalNote(remote, state.tags ?? [], null, state.deletedTagIds ?? []);
        }
        const audio = audioByKey.get(noteId);
        if (audio) {
          for (const [field, value] of Object.entries(audio)) if (value !== undefined) (built as AnyRecord)[field] = value;
        }
        next.push(built);
      }
      await teamTags.syncMissingTagCatalogForNotes(next);
      if (generation !== refreshGeneration) return;
      const keptUrls = new Set(next.map((note) => note.audioUrl).filter(Boolean));
      for (const note of notes()) if (note.audioUrl && !keptUrls.has(note.audioUrl)) releaseAudioUrl(note.audioUrl);
      state.notes = next;
      if (!outbox.isDurable()) {
        state.pendingNotePushIds = [];
        state.pendingNoteDeleteIds = [];
      }
      state.lastSharedNoteSyncAt = textOf(listing.serverTime) || new Date().toISOString();
      if (!next.some((note) => note.id === state.selectedNoteId)) state.selectedNoteId = next[0]?.id ?? null;
      const count = next.length;
      setStatus(count === 0 ? SYNC_MESSAGES.notebookSynced : `Synced ${count} shared note${count === 1 ? '' : 's'}.`);
      markSyncSuccess();
      render();
      notify();
    } catch (error) {
      if (generation !== refreshGeneration) return;
      if (isSessionExpiredError(error)) markSessionExpired(error);
      else if (!silent) markSyncFailure(error, SYNC_MESSAGES.notebookFailed);
    }
  }

  // ---- Retry and reset -----------------------------------------------------

  async function retrySync(retryOptions: { force?: boolean } = {}): Promise<void> {
    if (!hasSession()) return;
    if (!retryOptions.force && (state.syncBusy || state.syncActivity)) return;
    if (state.sessionExpired) {
      options.onSessionExpired?.(null);
      updateSyncButton();
      return;
    }
    if (gateActive()) return;
    const retryGeneration = generation;
    state.syncLastError = '';
    state.syncActivity = hasPendingSharedNoteOperations() ? 'uploading' : 'checking';
    try {
      if (await retryOutboxPersistence()) await restoreQueuedSyncOperations({ silent: true });
      if (generation !== retryGeneration) return;
      await syncSharedNotes({ silent: true, reloadQueue: false });
      if (generation !== retryGeneration) return;
      await clips.checkForServerNotes({ autoDownload: true, silent: true });
      if (generation !== retryGeneration) return;
      if (!state.syncLastError) markSyncSuccess();
    } catch (error) {
      markSyncFailure(error, SYNC_MESSAGES.retryFailed);
    } finally {
      if (generation === retryGeneration) {
        state.syncActivity = '';
        updateSyncButton();
        notify();
      }
    }
  }

  function resetTransientSyncState(resetOptions: { clearErrors?: boolean } = {}): void {
    generation += 1;
    lockPollStamp = 0;
    state.syncBusy = false;
    state.syncActivity = '';
    directPushCount = 0;
    state.notePushBusy = false;
    pushFlight = null;
    pushRerun = false;
    deleteFlight = null;
    deleteRerun = false;
    cycleFlight = null;
    if (resetOptions.clearErrors) state.syncLastError = '';
    updateSyncButton();
    renderHealth();
    notify();
  }

  // ---- Timers --------------------------------------------------------------

  function clearTimers(): void {
    for (const handle of timerHandles) timers.clearInterval(handle);
    timerHandles = [];
    state.syncPollTimer = null;
    stopActiveClipPoll();
  }

  // ---- Active clip poll ----------------------------------------------------

  const TAGGING_UNDER_WAY = new Set(['pending', 'tagging']);

  function sharedProcessing(): { clips: boolean; any: boolean } {
    const clipsActive = computeProcessingBacklog(state as never).active > 0;
    const tagging = notes().some(
      (note) => !note.remoteClipId && TAGGING_UNDER_WAY.has(textOf(note.aiTaggingStatus).trim().toLowerCase()),
    );
    return { clips: clipsActive, any: clipsActive || tagging };
  }

  function evaluateActiveClipPoll(): void {
    if (sharedProcessing().any) startActiveClipPoll();
    else stopActiveClipPoll();
  }

  function startActiveClipPoll(): void {
    if (!hasSession() || state.sessionExpired || !isAppActive()) return;
    const deadline = timers.now() + CLIP_ACTIVE_POLL_WINDOW_MS;
    if (activePoll) {
      activePoll.deadline = Math.max(activePoll.deadline, deadline);
      return;
    }
    const poll = { handle: null as unknown, deadline };
    activePoll = poll;
    poll.handle = timers.setInterval(activeClipPollTick, CLIP_ACTIVE_POLL_INTERVAL_MS);
    activeClipPollTick();
  }

  function stopActiveClipPoll(): void {
    if (!activePoll) return;
    timers.clearInterval(activePoll.handle);
    activePoll = null;
  }

  // Each resource keeps its own single flight, so a slow clip request never holds
  // back the note cadence.
  function activeClipPollTick(): void {
    if (!activePoll) return;
    const processing = sharedProcessing();
    if (!canSend() || !processing.any || !isAppActive() || timers.now() > activePoll.deadline) {
      stopActiveClipPoll();
      return;
    }
    const report = (error: unknown) => markSyncFailure(error, SYNC_MESSAGES.processingFailed);
    if (processing.clips && canDownloadClips()) {
      clips.checkForServerNotes({ autoDownload: true, silent: true }).catch(report);
    }
    syncSharedNotes({ silent: true }).catch(report);
  }

  const tickAllowed = () => isAppActive() && !state.sessionExpired;

  function refreshNoteLocks(refreshOptions: { silent?: boolean } = {}): Promise<boolean> {
    lockPollStamp = timers.now();
    return locks.refreshNoteLocks(refreshOptions);
  }

  function startClipPolling(): void {
    pollingRequested = true;
    if (state.sessionExpired) {
      stopClipPolling();
      return;
    }
    clearTimers();
    if (!isAppActive()) return;
    locks.resumeNoteLockRequests();
    const noteTimer = timers.setInterval(() => {
      if (tickAllowed() && !activePoll) void syncSharedNotes({ silent: true });
    }, NOTE_SYNC_POLL_INTERVAL_MS);
    state.syncPollTimer = noteTimer as AppState['syncPollTimer'];
    timerHandles.push(
      noteTimer,
      timers.setInterval(() => {
        const covered = activePoll !== null && sharedProcessing().clips;
        if (tickAllowed() && canDownloadClips() && !covered) {
          void clips.checkForServerNotes({ autoDownload: true, silent: true });
        }
      }, CLIP_POLL_INTERVAL_MS),
      timers.setInterval(() => {
        if (tickAllowed() && shouldRefreshPassiveNoteLocks(state, lockPollStamp, timers.now())) {
          void refreshNoteLocks({ silent: true });
        }
      }, NOTE_LOCK_POLL_INTERVAL_MS),
      timers.setInterval(() => {
        if (tickAllowed()) void locks.heartbeatOwnedNoteLock();
      }, NOTE_LOCK_HEARTBEAT_INTERVAL_MS),
    );
  }

  function stopClipPolling(): void {
    pollingRequested = false;
    clearTimers();
  }

  function suspendBackgroundNetwork(): Promise<unknown> {
    clearTimers();
    const release = locks.suspendNoteLockRequests().catch((error) => {
      logger.warn('Vellumark could not finish releasing its background note lock.', error);
    });
    backgroundRelease = Promise.all([backgroundRelease, release]);
    return release;
  }

  async function resumeForegroundNetwork(): Promise<boolean> {
    await backgroundRelease;
    if (!isAppActive()) return false;
    locks.resumeNoteLockRequests();
    if (pollingRequested && !state.sessionExpired) startClipPolling();
    return true;
  }

  // ---- Phone-clip button ---------------------------------------------------

  function updateSyncButton(): void {
    const button = options.els?.syncClipsButton;
    if (!button) return;
    const available = Array.isArray(state.availableClipIds) ? state.availableClipIds.length : 0;
    const mayDownload = can('canDownloadClips');
    button.disabled = !hasSession() || Boolean(state.sessionExpired) || !mayDownload || Boolean(state.syncBusy) || available === 0;
    button.classList.toggle('has-new-notes', !button.disabled && available > 0);
    button.textContent = state.syncBusy
      ? 'Checking...'
      : state.sessionExpired
        ? 'Sign in to sync'
        : !mayDownload
          ? 'Phone clips unavailable'
          : available > 0
            ? `Download new notes (${available})`
            : 'Download new notes';
  }

  return {
    queueNotePush,
    queueNoteDelete,
    syncSharedNotes,
    refreshSharedNotebookFromServer,
    restoreQueuedSyncOperations,
    hasPendingSharedNoteOperations,
    retrySync,
    resetTransientSyncState,
    markSessionExpired,
    markSyncSuccess,
    markSyncFailure,
    markClipPollSuccess,
    markClipPollFailure,
    mergeSharedNote,
    startClipPolling,
    stopClipPolling,
    suspendBackgroundNetwork,
    resumeForegroundNetwork,
    updateSyncButton,
    acquireSelectedNoteLock: locks.acquireSelectedNoteLock,
    refreshNoteLocks,
    releaseOwnedNoteLock: locks.releaseOwnedNoteLock,
    heartbeatOwnedNoteLock: locks.heartbeatOwnedNoteLock,
    checkForServerNotes: clips.checkForServerNotes,
    downloadAvailableNotes: clips.downloadAvailableNotes,
    hydrateLocalAudioForNotes: clips.hydrateLocalAudioForNotes,
    saveProjectTitle,
    syncTeamTags: teamTags.syncTeamTags,
    mergeRemoteTags: teamTags.mergeRemoteTags,
    syncMissingTagCatalogForNotes: teamTags.syncMissingTagCatalogForNotes,
    saveTagDefinition: teamTags.saveTagDefinition,
    saveTagEdit: teamTags.saveTagEdit,
    tagEditContext: teamTags.tagEditContext,
    deleteTagDefinition: teamTags.deleteTagDefinition,
    tagWriteLaneState: teamTags.tagWriteLaneState,
  };
}

export type SyncController = ReturnType<typeof createSyncController>;

// The edit times every local change takes, so an edit made outside this controller
// orders with the ones queued here.
export { nextClientTimestamp } from './outbox';
