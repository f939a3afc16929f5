// The durable outbox of shared-note changes: the operations it stores, how pending
// lists are rebuilt from them after a restart, and the writer that never lets a failing
// disk stop the in-memory queue. Pure apart from the store it is handed.
import { textOf, isPlainObject } from '../utils';

export type SyncOperationType = 'pushNote' | 'deleteNote';

export interface PushNoteOperation {
  type: 'pushNote';
  noteId: string;
  idempotencyKey: string;
  localUpdatedAt: string;
}

export interface DeleteNoteOperation {
  type: 'deleteNote';
  noteId: string;
  idempotencyKey: string;
  baseVersion: number | null;
  clientDeletedAt: string;
}

export type SyncOperation = PushNoteOperation | DeleteNoteOperation;

export interface SyncOperationEnvelope {
  id: string;
  operation: SyncOperation;
  status: 'pending';
  updatedAtUnixMs: number;
}

/** A delete waiting to be sent; the idempotency key is kept only when restored. */
export interface DeleteMutation {
  noteId: string;
  baseVersion: number | null;
  clientDeletedAt: string;
  idempotencyKey?: string;
  clientUpdatedAt?: string;
}

/** A pending delete as the app state may hold it: a mutation or a legacy bare note id. */
export type PendingDeleteEntry = DeleteMutation | string;

/** One stored record as the host's load returns it. */
export interface StoredSyncRecord {
  id?: unknown;
  operation?: unknown;
  operationJson?: unknown;
  status?: unknown;
  createdAtUnixMs?: unknown;
  updatedAtUnixMs?: unknown;
}

export interface QueuedSyncState {
  pendingNotePushIds: string[];
  pendingNoteDeleteIds: PendingDeleteEntry[];
}

const OPERATION_ID_PREFIX: Record<SyncOperationType, string> = {
  pushNote: 'pending-note-push:',
  deleteNote: 'pending-note-delete:',
};

export const OUTBOX_WARNING = 'Local save failed. Keep Vellumark open and retry.';

type AnyRecord = Record<string, unknown>;

function versionOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function syncOperationId(type: SyncOperationType, noteId: string): string {
  return OPERATION_ID_PREFIX[type] + noteId;
}

export function syncOperationIdempotencyKey(type: SyncOperationType, noteId: string, mutationTime: string): string {
  return [type, noteId, mutationTime || 'unknown'].join(':');
}

/**
 * The next local edit time of a note: now, or one millisecond after the previous time
 * when the clock has not moved past it (two edits in one millisecond, a clock stepped
 * back), so every queued change gets its own idempotency key.
 */
export function nextClientTimestamp(previous: unknown, now: Date = new Date()): string {
  const nowMs = now.getTime();
  const previousMs = typeof previous === 'string' && previous ? Date.parse(previous) : NaN;
  const next = Number.isFinite(previousMs) && previousMs >= nowMs ? previousMs + 1 : nowMs;
  return new Date(next).toISOString();
}

export function pushOperationForNote(note: { id: string; localUpdatedAt?: unknown }): PushNoteOperation {
  const localUpdatedAt = textOf(note.localUpdatedAt);
  return {
    type: 'pushNote',
    noteId: note.id,
    idempotencyKey: syncOperationIdempotencyKey('pushNote', note.id, localUpdatedAt),
    localUpdatedAt,
  };
}

export function deleteOperationForMutation(mutation: DeleteMutation): DeleteNoteOperation {
  return {
    type: 'deleteNote',
    noteId: mutation.noteId,
    idempotencyKey:
      mutation.idempotencyKey || syncOperationIdempotencyKey('deleteNote', mutation.noteId, mutation.clientDeletedAt),
    baseVersion: versionOf(mutation.baseVersion),
    clientDeletedAt: mutation.clientDeletedAt,
  };
}

export function pendingDeleteNoteId(entry: unknown): string {
  if (typeof entry === 'string') return entry.trim();
  return isPlainObject(entry) ? textOf(entry.noteId).trim() : '';
}

/** A pending entry as a mutation; a legacy bare id is sent as deleted now. */
export function pendingDeleteMutation(entry: unknown, now: Date = new Date()): DeleteMutation | null {
  const noteId = pendingDeleteNoteId(entry);
  if (!noteId) return null;
  if (!isPlainObject(entry)) return { noteId, baseVersion: null, clientDeletedAt: now.toISOString() };
  const mutation: DeleteMutation = {
    noteId,
    baseVersion: versionOf(entry.baseVersion),
    clientDeletedAt: textOf(entry.clientDeletedAt) || textOf(entry.clientUpdatedAt) || now.toISOString(),
  };
  if (textOf(entry.idempotencyKey)) mutation.idempotencyKey = textOf(entry.idempotencyKey);
  return mutation;
}

/** The inner operation of a stored text, or null when the text is not an operation. */
export function parseOperationJson(value: unknown): AnyRecord | null {
  if (typeof value !== 'string' || value === '') return null;
  try {
    const parsed: unknown = JSON.parse(value);
    return isPlainObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

function operationOf(record: StoredSyncRecord): AnyRecord | null {
  return isPlainObject(record.operation) && Object.keys(record.operation).length > 0
    ? record.operation
    : parseOperationJson(record.operationJson);
}

/** Splits stored records into those to keep and the ids of pushes whose note is gone. */
export function pruneMissingNotePushRecords(
  records: readonly StoredSyncRecord[],
  notes: readonly { id: string }[],
): { records: StoredSyncRecord[]; removedIds: string[] } {
  // Every cycle replays the outbox; an empty one need not look at the notebook.
  if (records.length === 0) return { records: [], removedIds: [] };
  const noteIds = new Set(notes.map((note) => note.id));
  const kept: StoredSyncRecord[] = [];
  const removedIds: string[] = [];
  for (const record of records) {
    const operation = operationOf(record);
    const noteId = textOf(operation?.noteId);
    if (operation?.type === 'pushNote' && !noteIds.has(noteId)) {
      if (textOf(record.id)) removedIds.push(textOf(record.id));
      continue;
    }
    kept.push(record);
  }
  return { records: kept, removedIds };
}

/** Pending lists rebuilt from stored records, oldest first; a delete wins over a push. */
export function queuedSyncStateFromRecords(
  records: readonly StoredSyncRecord[],
  now: Date = new Date(),
): { pendingNotePushIds: string[]; pendingNoteDeleteIds: DeleteMutation[] } {
  const pushIds: string[] = [];
  const deletes = new Map<string, DeleteMutation>();
  for (const record of records) {
    const operation = operationOf(record);
    const noteId = textOf(operation?.noteId).trim();
    if (!operation || !noteId) continue;
    if (operation.type === 'deleteNote') {
      if (deletes.has(noteId)) continue;
      const clientDeletedAt = textOf(operation.clientDeletedAt) || textOf(operation.clientUpdatedAt) || now.toISOString();
      deletes.set(noteId, {
        noteId,
        baseVersion: versionOf(operation.baseVersion),
        clientDeletedAt,
        idempotencyKey:
          textOf(operation.idempotencyKey) || syncOperationIdempotencyKey('deleteNote', noteId, clientDeletedAt),
      });
    } else if (operation.type === 'pushNote' && !pushIds.includes(noteId)) {
      pushIds.push(noteId);
    }
  }
  return {
    pendingNotePushIds: pushIds.filter((id) => !deletes.has(id)),
    pendingNoteDeleteIds: [...deletes.values()],
  };
}

function deleteTimeMs(entry: PendingDeleteEntry): number {
  if (!isPlainObject(entry)) return 0;
  const parsed = Date.parse(textOf(entry.clientDeletedAt) || textOf(entry.clientUpdatedAt));
  return Number.isFinite(parsed) ? parsed : 0;
}

/**
 * The in-memory pending lists merged with the restored ones. Per note one delete: a
 * later entry replaces an earlier one when its time is the same or later, and the
 * restored list comes first, so an in-memory delete wins a tie.
 */
export function mergeQueuedSyncState(current: Partial<QueuedSyncState>, restored: Partial<QueuedSyncState>): QueuedSyncState {
  const deletes = new Map<string, PendingDeleteEntry>();
  for (const entry of [...(restored.pendingNoteDeleteIds ?? []), ...(current.pendingNoteDeleteIds ?? [])]) {
    const noteId = pendingDeleteNoteId(entry);
    if (!noteId) continue;
    const held = deletes.get(noteId);
    if (held === undefined || deleteTimeMs(entry) >= deleteTimeMs(held)) deletes.set(noteId, entry);
  }
  const pushIds: string[] = [];
  for (const raw of [...(current.pendingNotePushIds ?? []), ...(restored.pendingNotePushIds ?? [])]) {
    const id = typeof raw === 'string' ? raw.trim() : '';
    if (id && !pushIds.includes(id) && !deletes.has(id)) pushIds.push(id);
  }
  return { pendingNotePushIds: pushIds, pendingNoteDeleteIds: [...deletes.values()] };
}

export interface SyncQueueStore {
  load?: () => Promise<StoredSyncRecord[]>;
  save?: (envelope: SyncOperationEnvelope) => Promise<unknown>;
  remove?: (operationId: string) => Promise<unknown>;
}

export interface SyncOutboxOptions {
  store: SyncQueueStore | null | undefined;
  hasSession: () => boolean;
  /** Called after a failed save has raised the warning: re-render health, persist. */
  onWarning?: (message: string) => void;
  log?: (message: string, error: unknown) => void;
  nowMs?: () => number;
}

export interface SyncOutbox {
  isDurable(): boolean;
  save(operation: SyncOperation): Promise<unknown>;
  remove(operationId: string): Promise<unknown>;
}

/** Outbox writes that resolve null instead of rejecting, whatever the store does. */
export function createSyncOutbox(options: SyncOutboxOptions): SyncOutbox {
  const log = options.log ?? ((message: string, error: unknown) => console.warn(message, error));
  const nowMs = options.nowMs ?? (() => Date.now());
  const isDurable = () => Boolean(options.store && options.hasSession());

  async function save(operation: SyncOperation): Promise<unknown> {
    const store = options.store;
    if (!store?.save || !options.hasSession()) return null;
    const envelope: SyncOperationEnvelope = {
      id: syncOperationId(operation.type, operation.noteId),
      operation,
      status: 'pending',
      updatedAtUnixMs: nowMs(),
    };
    try {
      return await store.save(envelope);
    } catch (error) {
      log('Could not persist sync operation.', error);
      options.onWarning?.(OUTBOX_WARNING);
      return null;
    }
  }

  async function remove(operationId: string): Promise<unknown> {
    const store = options.store;
    if (!store?.remove || !options.hasSession()) return null;
    try {
      return await store.remove(operationId);
    } catch (error) {
      log('Could not remove sync operation.', error);
      return null;
    }
  }

  return { isDurable, save, remove };
}
