import { describe, expect, it, vi } from 'vitest';
import {
  createNoteLockSync,
  lockKey,
  upsertLock,
  type LockAcquireAnswer,
  type NoteLockState,
} from './noteLocks';
import { deferred } from '../deferred.fixture';

const LATER = '2026-03-01T10:01:00.000Z';

function lock(noteId: string, deviceId = 'me', extra: Record<string, unknown> = {}) {
  return { noteId, field: 'note', deviceId, deviceLabel: `${deviceId}-mac`, expiresAt: LATER, ...extra };
}

function rig(stateOverrides: Partial<NoteLockState> = {}) {
  const state: NoteLockState = {
    cloudSession: { deviceId: 'me' },
    capabilities: { canEditNotes: true },
    selectedNoteId: 'a',
    noteLocks: [],
    ownedNoteLock: null,
    pendingNoteLockId: null,
    ...stateOverrides,
  };
  const calls: string[] = [];
  let acquireAnswer: (noteId: string) => Promise<LockAcquireAnswer> = async (noteId) => ({
    blocked: false,
    lock: lock(noteId),
  });
  const api = {
    fetchNoteLocks: vi.fn(async () => [lock('z', 'other')]),
    acquireNoteLock: vi.fn(async (_session: unknown, noteId: string) => {
      calls.push(`acquire ${noteId}`);
      return acquireAnswer(noteId);
    }),
    releaseNoteLock: vi.fn(async (_session: unknown, noteId: string) => {
      calls.push(`release ${noteId}`);
      return {};
    }),
  };
  let generation = 0;
  const status: string[] = [];
  const render = vi.fn();
  const renderSelection = vi.fn();
  const locks = createNoteLockSync({
    state,
    api,
    hasCapability: (caps, key) => Boolean((caps as Record<string, boolean> | undefined)?.[key]),
    syncGeneration: () => generation,
    setStatus: (message) => status.push(message),
    render,
    renderSelection,
    notify: vi.fn(),
  });
  return {
    render,
    renderSelection,
    state,
    api,
    calls,
    status,
    locks,
    moveSyncGeneration: () => (generation += 1),
    answerAcquireWith: (answer: (noteId: string) => Promise<LockAcquireAnswer>) => (acquireAnswer = answer),
  };
}

describe('lock list helpers', () => {
  it('replaces a lock of the same note and field', () => {
    const list = upsertLock([lock('a', 'x'), lock('b')], lock('a', 'y'));
    expect(list.map((l) => `${lockKey(l.noteId)}=${l.deviceId}`)).toEqual(['b:note=me', 'a:note=y']);
  });

});

describe('claiming the selected note', () => {
  it('holds a granted lock and says so', async () => {
    const { state, locks, status } = rig();
    await locks.acquireSelectedNoteLock('a');
    expect(state.ownedNoteLock).toMatchObject({ noteId: 'a' });
    expect(state.noteLocks).toHaveLength(1);
    expect(state.pendingNoteLockId).toBeNull();
    expect(status).toEqual(['Note locked for editing.']);
  });

  it('is pending, so the editor is read-only, while the claim is out', async () => {
    const { state, locks, answerAcquireWith } = rig();
    const answer = deferred<LockAcquireAnswer>();
    answerAcquireWith(() => answer.promise);
    const claim = locks.acquireSelectedNoteLock('a');
    await Promise.resolve();
    expect(state.pendingNoteLockId).toBe('a');
    answer.resolve({ blocked: false, lock: lock('a') });
    await claim;
    expect(state.pendingNoteLockId).toBeNull();
  });

  // This desktop's own claim shows only in the selected note's panel; another
  // desktop's lock shows on its row, so only a blocked claim draws the paper.
  it.each([
    ['a granted claim draws only the selection', { blocked: false, lock: lock('a') }, 0],
    ['a blocked claim draws the paper too', { blocked: true, lock: lock('a', 'other') }, 1],
  ])('%s', async (_case, answer, fullRenders) => {
    const { locks, render, renderSelection, answerAcquireWith } = rig();
    answerAcquireWith(async () => answer);
    await locks.acquireSelectedNoteLock('a');
    expect(render).toHaveBeenCalledTimes(fullRenders);
    // Pending on, the answer, pending off.
    expect(renderSelection).toHaveBeenCalledTimes(3 - fullRenders);
  });

  it('releases the lock of the previous note before claiming the next', async () => {
    const { state, locks, calls } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')], selectedNoteId: 'b' });
    await locks.acquireSelectedNoteLock('b');
    expect(calls).toEqual(['release a', 'acquire b']);
    expect(state.ownedNoteLock).toMatchObject({ noteId: 'b' });
    expect(state.noteLocks.map((l) => l.noteId)).toEqual(['b']);
  });

  it('releases and claims nothing when the role cannot edit', async () => {
    const { state, locks, calls } = rig({ capabilities: {}, ownedNoteLock: lock('a'), noteLocks: [lock('a')] });
    await locks.acquireSelectedNoteLock('a');
    expect(calls).toEqual(['release a']);
    expect(state.ownedNoteLock).toBeNull();
  });

  it.each([
    ['the holder by name', lock('a', 'other'), 'other-mac is editing this note.'],
    ['a holder without a label', lock('a', 'other', { deviceLabel: '' }), 'Another device is editing this note.'],
  ])('on a blocked claim shows %s and holds nothing', async (_case, holder, message) => {
    const { state, locks, status, answerAcquireWith } = rig();
    answerAcquireWith(async () => ({ blocked: true, lock: holder }));
    await locks.acquireSelectedNoteLock('a');
    expect(state.ownedNoteLock).toBeNull();
    expect(state.noteLocks).toEqual([holder]);
    expect(status).toEqual([message]);
  });

  it.each([
    ['the error message', new Error('Could not reach Vellumark while locking this note.'), 'Could not reach Vellumark while locking this note.'],
    ['the fallback', 'boom', 'Could not lock note.'],
  ])('on a failed claim shows %s and leaves the note editable', async (_case, failure, message) => {
    const { state, locks, status, answerAcquireWith } = rig();
    answerAcquireWith(() => Promise.reject(failure));
    await locks.acquireSelectedNoteLock('a');
    expect(status).toEqual([message]);
    expect(state.ownedNoteLock).toBeNull();
    expect(state.pendingNoteLockId).toBeNull();
  });

  it('releases a grant that arrives after the window went to the background', async () => {
    const { state, locks, calls, answerAcquireWith } = rig();
    const answer = deferred<LockAcquireAnswer>();
    answerAcquireWith(() => answer.promise);
    const claim = locks.acquireSelectedNoteLock('a');
    await locks.suspendNoteLockRequests();
    answer.resolve({ blocked: false, lock: lock('a') });
    await claim;
    await Promise.resolve();
    expect(state.ownedNoteLock).toBeNull();
    expect(state.pendingNoteLockId).toBeNull();
    expect(calls).toEqual(['acquire a', 'release a']);
  });

  it('drops a grant after a sync reset without touching the state', async () => {
    const { state, locks, answerAcquireWith, moveSyncGeneration } = rig();
    const answer = deferred<LockAcquireAnswer>();
    answerAcquireWith(() => answer.promise);
    const claim = locks.acquireSelectedNoteLock('a');
    moveSyncGeneration();
    answer.resolve({ blocked: false, lock: lock('a') });
    await claim;
    expect(state.ownedNoteLock).toBeNull();
    expect(state.noteLocks).toEqual([]);
  });

  it('gives back a grant for a note that is no longer selected', async () => {
    const { state, locks, calls, answerAcquireWith } = rig();
    const answer = deferred<LockAcquireAnswer>();
    answerAcquireWith(() => answer.promise);
    const claim = locks.acquireSelectedNoteLock('a');
    state.selectedNoteId = 'b';
    answer.resolve({ blocked: false, lock: lock('a') });
    await claim;
    expect(state.ownedNoteLock).toBeNull();
    expect(calls).toEqual(['acquire a', 'release a']);
  });

  it('starts nothing while suspended, and again after resuming', async () => {
    const { locks, calls } = rig();
    await locks.suspendNoteLockRequests();
    await locks.acquireSelectedNoteLock('a');
    await locks.heartbeatOwnedNoteLock();
    await expect(locks.refreshNoteLocks()).resolves.toBe(false);
    expect(calls).toEqual([]);
    locks.resumeNoteLockRequests();
    await locks.acquireSelectedNoteLock('a');
    expect(calls).toEqual(['acquire a']);
  });
});

describe('holding and releasing', () => {
  it('renews the held lock with the new expiry', async () => {
    const { state, locks, answerAcquireWith } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')] });
    answerAcquireWith(async () => ({ blocked: false, lock: lock('a', 'me', { expiresAt: '2026-03-01T10:05:00.000Z' }) }));
    await locks.heartbeatOwnedNoteLock();
    expect(state.ownedNoteLock?.expiresAt).toBe('2026-03-01T10:05:00.000Z');
    expect(state.noteLocks).toHaveLength(1);
    expect(state.noteLocks[0].expiresAt).toBe('2026-03-01T10:05:00.000Z');
  });

  it('keeps the held lock on a blocked renewal', async () => {
    const { state, locks, answerAcquireWith } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')] });
    answerAcquireWith(async () => ({ blocked: true, lock: lock('a', 'other') }));
    await locks.heartbeatOwnedNoteLock();
    expect(state.ownedNoteLock).toMatchObject({ deviceId: 'me' });
  });

  it('forgets the held lock without a release when a renewal fails', async () => {
    const { state, locks, calls, answerAcquireWith } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')] });
    answerAcquireWith(() => Promise.reject(new Error('offline')));
    await locks.heartbeatOwnedNoteLock();
    expect(state.ownedNoteLock).toBeNull();
    expect(state.noteLocks).toEqual([]);
    expect(calls).toEqual(['acquire a']);
  });

  it('does not bring back a lock released while its renewal was out', async () => {
    const { state, locks, answerAcquireWith } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')] });
    const answer = deferred<LockAcquireAnswer>();
    answerAcquireWith(() => answer.promise);
    const beat = locks.heartbeatOwnedNoteLock();
    await locks.releaseOwnedNoteLock();
    answer.resolve({ blocked: false, lock: lock('a') });
    await beat;
    expect(state.ownedNoteLock).toBeNull();
    expect(state.noteLocks).toEqual([]);
  });

  it('forgets the lock at once and ignores a failed release', async () => {
    const { state, locks, api } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a'), lock('z', 'other')], pendingNoteLockId: 'b' });
    api.releaseNoteLock.mockRejectedValueOnce(new Error('offline'));
    await expect(locks.releaseOwnedNoteLock()).resolves.toBeUndefined();
    expect(state.ownedNoteLock).toBeNull();
    expect(state.pendingNoteLockId).toBeNull();
    expect(state.noteLocks.map((l) => l.noteId)).toEqual(['z']);
  });

  it('releases the held lock on the way into the background', async () => {
    const { state, locks, calls } = rig({ ownedNoteLock: lock('a'), noteLocks: [lock('a')], pendingNoteLockId: 'a' });
    await locks.suspendNoteLockRequests();
    expect(calls).toEqual(['release a']);
    expect(state.ownedNoteLock).toBeNull();
    expect(state.pendingNoteLockId).toBeNull();
    expect(locks.isSuspended()).toBe(true);
  });
});

describe('the passive lock list', () => {
  it('replaces the list and folds concurrent refreshes into one request', async () => {
    const { state, locks, api } = rig({ noteLocks: [lock('old', 'other')] });
    const [first, second] = [locks.refreshNoteLocks(), locks.refreshNoteLocks()];
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(true);
    expect(api.fetchNoteLocks).toHaveBeenCalledOnce();
    expect(state.noteLocks.map((l) => l.noteId)).toEqual(['z']);
    await locks.refreshNoteLocks();
    expect(api.fetchNoteLocks).toHaveBeenCalledTimes(2);
  });

  it('draws the paper again only when who holds which note changed', async () => {
    const { state, locks, api, render } = rig({ noteLocks: [lock('z', 'other', { expiresAt: '2026-03-01T10:00:30.000Z' })] });
    await locks.refreshNoteLocks();
    expect(state.noteLocks[0]!.expiresAt).toBe(LATER);
    expect(render).not.toHaveBeenCalled();
    api.fetchNoteLocks.mockResolvedValueOnce([lock('z', 'other'), lock('y', 'third')]);
    await locks.refreshNoteLocks();
    expect(render).toHaveBeenCalledOnce();
  });

  it.each([
    ['a loud refresh shows the failure', false, ['Could not reach Vellumark while checking note locks.']],
    ['a silent refresh shows nothing', true, []],
  ])('keeps the previous list on failure; %s', async (_case, silent, expected) => {
    const { state, locks, api, status } = rig({ noteLocks: [lock('old', 'other')] });
    api.fetchNoteLocks.mockRejectedValueOnce(new Error('Could not reach Vellumark while checking note locks.'));
    await expect(locks.refreshNoteLocks({ silent })).resolves.toBe(false);
    expect(state.noteLocks.map((l) => l.noteId)).toEqual(['old']);
    expect(status).toEqual(expected);
  });

  it('drops a list that arrives after a sync reset', async () => {
    const { state, locks, moveSyncGeneration } = rig({ noteLocks: [lock('old', 'other')] });
    const refresh = locks.refreshNoteLocks();
    moveSyncGeneration();
    await expect(refresh).resolves.toBe(false);
    expect(state.noteLocks.map((l) => l.noteId)).toEqual(['old']);
  });

  it('resolves false without a session', async () => {
    const { locks, api } = rig({ cloudSession: null });
    await expect(locks.refreshNoteLocks()).resolves.toBe(false);
    expect(api.fetchNoteLocks).not.toHaveBeenCalled();
  });
});
