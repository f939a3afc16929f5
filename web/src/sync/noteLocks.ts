// Edit locks on shared notes: claiming the selected note, renewing the held lock,
// releasing it, and the passive copy of the team's lock list from which the views read
// who is editing. The service grants and expires locks; this side only keeps its
// answers in order, dropping those that arrive after a suspension or a sync reset.
import { errorMessage, textOf, isPlainObject } from '../utils';

export const NOTE_LOCK_FIELD = 'note';

type AnyRecord = Record<string, unknown>;

export function lockKey(noteId: string, field: string = NOTE_LOCK_FIELD): string {
  return `${noteId}:${field || NOTE_LOCK_FIELD}`;
}

function keyOf(lock: AnyRecord): string {
  return lockKey(textOf(lock.noteId), textOf(lock.field));
}

export function upsertLock<L extends AnyRecord>(locks: readonly L[], lock: L): L[] {
  const key = keyOf(lock);
  return [...locks.filter((held) => keyOf(held) !== key), lock];
}

export function removeLock<L extends AnyRecord>(locks: readonly L[], lock: AnyRecord): L[] {
  const key = keyOf(lock);
  return locks.filter((held) => keyOf(held) !== key);
}

/** Who holds which note, for deciding whether the paper needs drawing again. */
export function lockListSignature(locks: readonly AnyRecord[] | null | undefined): string {
  return JSON.stringify(
    (Array.isArray(locks) ? locks : [])
      .map((lock) => [lock?.noteId, lock?.field, lock?.deviceId, lock?.deviceLabel, lock?.memberId].map((v) => String(v ?? '')))
      .sort((x, y) => x.join('\u0000').localeCompare(y.join('\u0000'))),
  );
}

export interface LockAcquireAnswer {
  blocked: boolean;
  lock: AnyRecord | null;
}

export interface NoteLockApi {
  fetchNoteLocks(session: unknown): Promise<AnyRecord[]>;
  acquireNoteLock(session: unknown, noteId: string, field?: string): Promise<LockAcquireAnswer>;
  releaseNoteLock(session: unknown, noteId: string, field?: string): Promise<unknown>;
}

export interface NoteLockState {
  cloudSession: unknown;
  capabilities?: unknown;
  selectedNoteId: string | null;
  noteLocks: AnyRecord[];
  ownedNoteLock: AnyRecord | null;
  pendingNoteLockId: string | null;
}

export interface NoteLockSyncOptions {
  state: NoteLockState;
  api: NoteLockApi;
  hasCapability: (capabilities: unknown, key: string) => boolean;
  /** The sync controller's generation: a moved value orphans every answer in flight. */
  syncGeneration: () => number;
  setStatus: (message: string) => void;
  render: () => void;
  /** The selection's own render (marked rows, the panel); a claim going out or settling changes nothing else. */
  renderSelection?: () => void;
  notify: () => void;
}

export function createNoteLockSync(options: NoteLockSyncOptions) {
  const { state, api } = options;
  let lockRequestsSuspended = false;
  let lockRequestGeneration = 0;
  let passiveRefresh: Promise<boolean> | null = null;

  const canEdit = () => options.hasCapability(state.capabilities, 'canEditNotes');
  const renderPending = () => (options.renderSelection ?? options.render)();

  function isCurrent(lockGeneration: number, syncGeneration: number): boolean {
    return (
      !lockRequestsSuspended && lockGeneration === lockRequestGeneration && syncGeneration === options.syncGeneration()
    );
  }

  // Best effort: a release that never arrives lapses on the service.
  async function sendRelease(session: unknown, lock: AnyRecord): Promise<void> {
    try {
      await api.releaseNoteLock(session, textOf(lock.noteId), textOf(lock.field) || NOTE_LOCK_FIELD);
    } catch {
      // The service's expiry frees the lock.
    }
  }

  async function releaseOwnedNoteLock(): Promise<void> {
    state.pendingNoteLockId = null;
    const session = state.cloudSession;
    const held = state.ownedNoteLock;
    if (!session || !held) return;
    state.ownedNoteLock = null;
    state.noteLocks = removeLock(state.noteLocks, held);
    options.notify();
    await sendRelease(session, held);
  }

  function refreshNoteLocks(refreshOptions: { silent?: boolean } = {}): Promise<boolean> {
    if (passiveRefresh) return passiveRefresh;
    if (!state.cloudSession || lockRequestsSuspended) return Promise.resolve(false);
    const lockGeneration = lockRequestGeneration;
    const syncGeneration = options.syncGeneration();
    const run = (async () => {
      try {
        const locks = await api.fetchNoteLocks(state.cloudSession);
        if (!isCurrent(lockGeneration, syncGeneration)) return false;
        // A held lock's expiry moves with every heartbeat; the paper only changes when
        // who holds which note changes, and drawing a large notebook is not free.
        const shownBefore = lockListSignature(state.noteLocks);
        state.noteLocks = locks;
        if (lockListSignature(locks) !== shownBefore) {
          options.render();
          options.notify();
        }
        return true;
      } catch (error) {
        if (!refreshOptions.silent && isCurrent(lockGeneration, syncGeneration)) {
          options.setStatus(errorMessage(error, 'Could not load note locks.'));
        }
        return false;
      }
    })();
    passiveRefresh = run;
    void run.finally(() => {
      if (passiveRefresh === run) passiveRefresh = null;
    });
    return run;
  }

  async function acquireSelectedNoteLock(noteId: string | null | undefined = state.selectedNoteId): Promise<void> {
    const session = state.cloudSession;
    if (!session || !noteId || lockRequestsSuspended) return;
    const lockGeneration = lockRequestGeneration;
    if (!canEdit()) {
      await releaseOwnedNoteLock();
      return;
    }
    if (state.ownedNoteLock && state.ownedNoteLock.noteId !== noteId) await releaseOwnedNoteLock();
    if (lockRequestsSuspended || lockGeneration !== lockRequestGeneration) return;

    state.pendingNoteLockId = noteId;
    renderPending();
    const syncGeneration = options.syncGeneration();
    const current = () => isCurrent(lockGeneration, syncGeneration);
    try {
      const answer = await api.acquireNoteLock(session, noteId, NOTE_LOCK_FIELD);
      if (!current()) {
        if (lockRequestsSuspended && !answer.blocked && answer.lock) void sendRelease(session, answer.lock);
        return;
      }
      if (state.selectedNoteId !== noteId) {
        // Nobody is editing it here any more; leaving the grant would block other
        // desktops until the service's expiry.
        if (!answer.blocked && answer.lock) void sendRelease(session, answer.lock);
        return;
      }
      if (answer.blocked) {
        if (answer.lock) state.noteLocks = upsertLock(state.noteLocks, answer.lock);
        const holder = textOf(answer.lock?.deviceLabel).trim();
        options.setStatus(holder ? `${holder} is editing this note.` : 'Another device is editing this note.');
      } else if (answer.lock) {
        state.ownedNoteLock = answer.lock;
        state.noteLocks = upsertLock(state.noteLocks, answer.lock);
        options.setStatus('Note locked for editing.');
      }
      // Another desktop's lock shows on its row; this desktop's own only in the panel.
      if (answer.blocked) options.render();
      else renderPending();
      options.notify();
    } catch (error) {
      if (current()) options.setStatus(errorMessage(error, 'Could not lock note.'));
    } finally {
      if (current() && state.pendingNoteLockId === noteId) {
        state.pendingNoteLockId = null;
        renderPending();
      }
    }
  }

  async function heartbeatOwnedNoteLock(): Promise<void> {
    const session = state.cloudSession;
    const held = state.ownedNoteLock;
    if (!session || !held || lockRequestsSuspended) return;
    if (!canEdit()) {
      await releaseOwnedNoteLock();
      return;
    }
    const lockGeneration = lockRequestGeneration;
    const syncGeneration = options.syncGeneration();
    const stillHeld = () =>
      isCurrent(lockGeneration, syncGeneration) && state.ownedNoteLock !== null && keyOf(state.ownedNoteLock) === keyOf(held);
    try {
      const answer = await api.acquireNoteLock(session, textOf(held.noteId), textOf(held.field) || NOTE_LOCK_FIELD);
      if (!stillHeld() || answer.blocked || !answer.lock) return;
      state.ownedNoteLock = answer.lock;
      state.noteLocks = upsertLock(state.noteLocks, answer.lock);
      options.notify();
    } catch {
      if (!stillHeld()) return;
      state.ownedNoteLock = null;
      state.noteLocks = removeLock(state.noteLocks, held);
      options.notify();
    }
  }

  /** Background: no new requests, late answers dropped; resolves when the release settles. */
  async function suspendNoteLockRequests(): Promise<void> {
    lockRequestsSuspended = true;
    lockRequestGeneration += 1;
    state.pendingNoteLockId = null;
    const held = state.ownedNoteLock;
    if (held) {
      state.ownedNoteLock = null;
      state.noteLocks = removeLock(state.noteLocks, held);
    }
    options.render();
    options.notify();
    if (state.cloudSession && held) await sendRelease(state.cloudSession, held);
  }

  function resumeNoteLockRequests(): void {
    lockRequestsSuspended = false;
  }

  return {
    acquireSelectedNoteLock,
    releaseOwnedNoteLock,
    refreshNoteLocks,
    heartbeatOwnedNoteLock,
    suspendNoteLockRequests,
    resumeNoteLockRequests,
    isSuspended: () => lockRequestsSuspended,
  };
}

export type NoteLockSync = ReturnType<typeof createNoteLockSync>;
