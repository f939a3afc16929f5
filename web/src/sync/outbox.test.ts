import { describe, expect, it, vi } from 'vitest';
import {
  OUTBOX_WARNING,
  createSyncOutbox,
  deleteOperationForMutation,
  mergeQueuedSyncState,
  nextClientTimestamp,
  parseOperationJson,
  pendingDeleteMutation,
  pruneMissingNotePushRecords,
  pushOperationForNote,
  queuedSyncStateFromRecords,
  syncOperationId,
  syncOperationIdempotencyKey,
  type StoredSyncRecord,
} from './outbox';

const NOW = new Date('2026-03-01T10:00:00.000Z');

function record(operation: unknown, id = 'x'): StoredSyncRecord {
  return { id, operationJson: JSON.stringify(operation), status: 'pending' };
}

describe('nextClientTimestamp', () => {
  it.each([
    ['no previous time', '', '2026-03-01T10:00:00.000Z'],
    ['an unparseable previous time', 'soon', '2026-03-01T10:00:00.000Z'],
    ['an earlier previous time', '2026-03-01T09:59:59.000Z', '2026-03-01T10:00:00.000Z'],
    ['the same millisecond', '2026-03-01T10:00:00.000Z', '2026-03-01T10:00:00.001Z'],
    ['a clock stepped back', '2026-03-01T10:05:00.000Z', '2026-03-01T10:05:00.001Z'],
  ])('after %s', (_case, previous, expected) => {
    expect(nextClientTimestamp(previous, NOW)).toBe(expected);
  });

  it('gives two edits in one millisecond different times and idempotency keys', () => {
    const first = nextClientTimestamp('', NOW);
    const second = nextClientTimestamp(first, NOW);
    expect(second > first).toBe(true);
    const keys = [first, second].map((localUpdatedAt) => pushOperationForNote({ id: 'n1', localUpdatedAt }).idempotencyKey);
    expect(new Set(keys).size).toBe(2);
  });
});

describe('operations', () => {
  it('names operations and keys by type, note and time', () => {
    expect(syncOperationId('pushNote', 'n1')).toBe('pending-note-push:n1');
    expect(syncOperationId('deleteNote', 'n1')).toBe('pending-note-delete:n1');
    expect(syncOperationIdempotencyKey('pushNote', 'n1', '')).toBe('pushNote:n1:unknown');
    expect(pushOperationForNote({ id: 'n1', localUpdatedAt: '2026-03-01T10:00:00.000Z' })).toEqual({
      type: 'pushNote',
      noteId: 'n1',
      idempotencyKey: 'pushNote:n1:2026-03-01T10:00:00.000Z',
      localUpdatedAt: '2026-03-01T10:00:00.000Z',
    });
  });

  it('keeps a restored delete key and builds one otherwise', () => {
    const mutation = { noteId: 'n1', baseVersion: 3, clientDeletedAt: '2026-03-01T10:00:00.000Z' };
    expect(deleteOperationForMutation(mutation).idempotencyKey).toBe('deleteNote:n1:2026-03-01T10:00:00.000Z');
    expect(deleteOperationForMutation({ ...mutation, idempotencyKey: 'kept' }).idempotencyKey).toBe('kept');
    expect(deleteOperationForMutation(mutation).baseVersion).toBe(3);
  });

  it('sends a legacy bare id as deleted now', () => {
    expect(pendingDeleteMutation(' n1 ', NOW)).toEqual({
      noteId: 'n1',
      baseVersion: null,
      clientDeletedAt: NOW.toISOString(),
    });
    expect(pendingDeleteMutation('', NOW)).toBeNull();
  });

  it.each([
    ['an object', '{"type":"pushNote"}', { type: 'pushNote' }],
    ['broken JSON', '{"type":', null],
    ['a list', '[1]', null],
    ['an empty text', '', null],
    ['no text', undefined, null],
  ])('parses %s', (_case, input, expected) => {
    expect(parseOperationJson(input)).toEqual(expected);
  });
});

describe('rebuilding pending lists from the store', () => {
  it('drops push records of notes no longer in the notebook, keeping deletes', () => {
    const records = [
      record({ type: 'pushNote', noteId: 'gone' }, 'pending-note-push:gone'),
      record({ type: 'pushNote', noteId: 'kept' }, 'pending-note-push:kept'),
      record({ type: 'deleteNote', noteId: 'gone' }, 'pending-note-delete:gone'),
    ];
    const pruned = pruneMissingNotePushRecords(records, [{ id: 'kept' }]);
    expect(pruned.removedIds).toEqual(['pending-note-push:gone']);
    expect(pruned.records.map((r) => r.id)).toEqual(['pending-note-push:kept', 'pending-note-delete:gone']);
  });

  it('keeps the first record per note, skips unreadable ones, and lets a delete win over a push', () => {
    const state = queuedSyncStateFromRecords(
      [
        { id: 'broken', operationJson: '{oops' },
        record({ type: 'pushNote' }),
        record({ type: 'pushNote', noteId: 'a' }),
        record({ type: 'pushNote', noteId: 'b' }),
        record({ type: 'pushNote', noteId: 'a' }),
        record({ type: 'deleteNote', noteId: 'b', baseVersion: 4, clientDeletedAt: '2026-03-01T09:00:00.000Z' }),
        record({ type: 'deleteNote', noteId: 'b', clientDeletedAt: '2026-03-01T09:30:00.000Z' }),
        record({ type: 'deleteNote', noteId: 'c', clientUpdatedAt: '2026-03-01T08:00:00.000Z', idempotencyKey: 'k' }),
        record({ type: 'deleteNote', noteId: 'd' }),
      ],
      NOW,
    );
    expect(state.pendingNotePushIds).toEqual(['a']);
    expect(state.pendingNoteDeleteIds).toEqual([
      { noteId: 'b', baseVersion: 4, clientDeletedAt: '2026-03-01T09:00:00.000Z', idempotencyKey: 'deleteNote:b:2026-03-01T09:00:00.000Z' },
      { noteId: 'c', baseVersion: null, clientDeletedAt: '2026-03-01T08:00:00.000Z', idempotencyKey: 'k' },
      { noteId: 'd', baseVersion: null, clientDeletedAt: NOW.toISOString(), idempotencyKey: `deleteNote:d:${NOW.toISOString()}` },
    ]);
  });

  it('accepts records whose operation the bridge has already parsed', () => {
    const state = queuedSyncStateFromRecords([{ id: 'p', operation: { type: 'pushNote', noteId: 'a' } }], NOW);
    expect(state.pendingNotePushIds).toEqual(['a']);
  });
});

describe('mergeQueuedSyncState', () => {
  const at = (time: string) => `2026-03-01T${time}:00.000Z`;

  it.each([
    ['the later restored delete', { noteId: 'n', baseVersion: 1, clientDeletedAt: at('09:00') }, { noteId: 'n', baseVersion: 2, clientDeletedAt: at('10:00') }, 2],
    ['the later in-memory delete', { noteId: 'n', baseVersion: 1, clientDeletedAt: at('11:00') }, { noteId: 'n', baseVersion: 2, clientDeletedAt: at('10:00') }, 1],
    ['the in-memory delete on a tie', { noteId: 'n', baseVersion: 1, clientDeletedAt: at('10:00') }, { noteId: 'n', baseVersion: 2, clientDeletedAt: at('10:00') }, 1],
    ['a restored delete over a bare in-memory id', 'n', { noteId: 'n', baseVersion: 2, clientDeletedAt: at('10:00') }, 2],
  ])('keeps %s', (_case, current, restored, expectedVersion) => {
    const merged = mergeQueuedSyncState({ pendingNoteDeleteIds: [current] }, { pendingNoteDeleteIds: [restored] });
    expect(merged.pendingNoteDeleteIds).toHaveLength(1);
    expect((merged.pendingNoteDeleteIds[0] as { baseVersion: number }).baseVersion).toBe(expectedVersion);
  });

  it('lists in-memory pushes first, then new restored ones, without notes being deleted', () => {
    const merged = mergeQueuedSyncState(
      { pendingNotePushIds: [' a ', 'b', 'a', ''], pendingNoteDeleteIds: [] },
      { pendingNotePushIds: ['c', 'b', 'd'], pendingNoteDeleteIds: [{ noteId: 'd', baseVersion: null, clientDeletedAt: '' }] },
    );
    expect(merged.pendingNotePushIds).toEqual(['a', 'b', 'c']);
  });

  it('ends a note queued for delete and restored as a push as a delete only', () => {
    const restored = queuedSyncStateFromRecords([record({ type: 'pushNote', noteId: 'n' })], NOW);
    const merged = mergeQueuedSyncState(
      { pendingNotePushIds: [], pendingNoteDeleteIds: [{ noteId: 'n', baseVersion: 2, clientDeletedAt: NOW.toISOString() }] },
      restored,
    );
    expect(merged.pendingNotePushIds).toEqual([]);
    expect(merged.pendingNoteDeleteIds.map((entry) => (entry as { noteId: string }).noteId)).toEqual(['n']);
  });
});

describe('createSyncOutbox', () => {
  const push = pushOperationForNote({ id: 'n1', localUpdatedAt: '2026-03-01T10:00:00.000Z' });

  it('hands the store an envelope while a session exists', async () => {
    const save = vi.fn(async () => 'saved');
    const outbox = createSyncOutbox({ store: { save }, hasSession: () => true, nowMs: () => 42 });
    await expect(outbox.save(push)).resolves.toBe('saved');
    expect(save).toHaveBeenCalledWith({ id: 'pending-note-push:n1', operation: push, status: 'pending', updatedAtUnixMs: 42 });
  });

  it('does nothing without a session or a store', async () => {
    const save = vi.fn(async () => 'saved');
    const remove = vi.fn(async () => 'removed');
    const signedOut = createSyncOutbox({ store: { save, remove }, hasSession: () => false });
    await expect(signedOut.save(push)).resolves.toBeNull();
    await expect(signedOut.remove('pending-note-push:n1')).resolves.toBeNull();
    expect(save).not.toHaveBeenCalled();
    expect(remove).not.toHaveBeenCalled();
    expect(createSyncOutbox({ store: null, hasSession: () => true }).isDurable()).toBe(false);
  });

  it('turns a failing store into a warning instead of a rejection', async () => {
    const log = vi.fn();
    const onWarning = vi.fn();
    const outbox = createSyncOutbox({
      store: {
        save: async () => Promise.reject(new Error('disk full')),
        remove: async () => Promise.reject(new Error('disk gone')),
      },
      hasSession: () => true,
      onWarning,
      log,
    });
    await expect(outbox.save(push)).resolves.toBeNull();
    await expect(outbox.remove('pending-note-push:n1')).resolves.toBeNull();
    expect(onWarning).toHaveBeenCalledOnce();
    expect(onWarning).toHaveBeenCalledWith(OUTBOX_WARNING);
    expect(log.mock.calls.map(([message]) => message)).toEqual([
      'Could not persist sync operation.',
      'Could not remove sync operation.',
    ]);
  });
});
