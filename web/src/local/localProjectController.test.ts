import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOCAL_STATE_STORAGE_KEY } from './localStore';
import { createLocalProjectController, shouldPreferLocalState, type LocalProjectState } from './localProjectController';
import type { CloudSession } from '../api';
import { makeNote } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { flushLocalSave, persistState as persistAfterFrame, restoreSerializedState, setPersistedStateMirror } from './persistence';
import { freshPersistableState } from './persistence.fixture';

const session: CloudSession = {
  apiBaseUrl: 'http://svc',
  sessionToken: 'token-1',
  deviceId: 'device-1',
  team: { id: 't1', name: 'Hamlet', projectTitle: '' },
  member: { id: 'm1', role: 'owner', displayName: 'Ada' },
  capabilities: capabilitiesForRole('owner'),
};
const owner = { teamId: 't1', memberId: 'm1' };

function freshState(): LocalProjectState {
  return { ...freshPersistableState(), localProjectFolder: null, cloudStatus: 'Ready' };
}

const record = (eventName: string, savedAtUnixMs: number | undefined, persistenceOwner: unknown = owner) => ({
  eventName,
  savedAtUnixMs,
  persistenceOwner,
  notes: [{ id: `${eventName}-note`, rawText: `${eventName} note`, createdAt: '2026-03-01T19:00:00Z' }],
});

function fakeNative() {
  return {
    ensureLocalProjectFolder: vi.fn(async (_session: unknown) => ({ path: '/docs/Vellumark/Hamlet' }) as unknown),
    migrateLocalStateToSqlite: vi.fn(async (_session: unknown, _state: unknown) => ({ imported: true }) as unknown),
    saveLocalStateToSqlite: vi.fn(async (_session: unknown, _state: unknown) => ({ ok: true, notesWritten: 1, pendingOperationsWritten: 0, tagsWritten: 11 }) as unknown),
    loadLocalStateFromSqlite: vi.fn(async (_session: unknown) => ({ loaded: false, reason: 'No saved state yet.' }) as unknown),
  };
}

const quietLogger = () => ({ info: vi.fn(), warn: vi.fn() });

// Saves reach local storage after the next frame; these tests look at once.
function persistState(state: LocalProjectState) {
  const record = persistAfterFrame(state);
  flushLocalSave();
  return record;
}

beforeEach(() => {
  flushLocalSave();
  localStorage.clear();
});
afterEach(() => {
  setPersistedStateMirror(null);
  vi.useRealTimers();
});

describe('choosing the copy to restore', () => {
  const sqlite = (r: unknown, extra: Record<string, unknown> = {}) => ({ loaded: true, stateJson: JSON.stringify(r), updatedAtUnixMs: 500, ...extra });
  it.each([
    ['local newer than SQLite', record('L', 2000), sqlite(record('S', 1000)), 'local', 'L'],
    ['equal times go to SQLite', record('L', 1000), sqlite(record('S', 1000)), 'sqlite', 'S'],
    ['SQLite newer', record('L', 1000), sqlite(record('S', 2000)), 'sqlite', 'S'],
    ['SQLite time taken from the host when the record lacks one', record('L', 600), sqlite(record('S', undefined)), 'local', 'L'],
    ['local without a save time never wins', record('L', undefined), sqlite(record('S', 1)), 'sqlite', 'S'],
    ['local belongs to another member', record('L', 9000, { teamId: 't1', memberId: 'm2' }), sqlite(record('S', 1)), 'sqlite', 'S'],
    ['SQLite copy belongs to another team', record('L', 1), sqlite(record('S', 9000, { teamId: 't2', memberId: 'm1' })), 'local', 'L'],
    ['SQLite copy not loaded', record('L', 1), { loaded: false, reason: 'empty' }, 'local', 'L'],
    ['SQLite copy unparsable', record('L', 1), { loaded: true, stateJson: '{broken' }, 'local', 'L'],
    ['SQLite given as parsed localState', null, { loaded: true, localState: record('S', 5) }, 'sqlite', 'S'],
  ])('%s', async (_name, local, answer, source, eventName) => {
    if (local) localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(local));
    const state = freshState();
    const applyCloudSession = vi.fn();
    const render = vi.fn();
    const native = { ...fakeNative(), loadLocalStateFromSqlite: vi.fn(async () => answer as unknown) };
    const controller = createLocalProjectController({ state, native, applyCloudSession, renderer: { render }, logger: quietLogger(), search: '' });
    const outcome = await controller.restoreStateFromSqlite(session);
    expect(outcome.source).toBe(source);
    expect(state.eventName).toBe(eventName);
    expect(state.notes.map((n) => n.id)).toEqual([`${eventName}-note`]);
    expect(state.cloudStatus).toBe(source === 'local' ? 'Local saved state loaded.' : 'Local SQLite state loaded.');
    expect(applyCloudSession).toHaveBeenCalledWith(session);
    expect(render).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the host reason', { loaded: false, reason: 'Database is new.' }, 'Database is new.'],
    ['the default reason', null, 'No saved state belongs to this production team.'],
  ])('falls back without an owned copy, with %s', async (_name, answer, reason) => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1, { teamId: 'other', memberId: 'm1' })));
    const state = freshState();
    const logger = quietLogger();
    const controller = createLocalProjectController({
      state,
      native: { loadLocalStateFromSqlite: async () => answer },
      logger,
      search: '?debugSqliteRead=1',
    });
    expect(await controller.restoreStateFromSqlite(session)).toEqual({ source: null, reason });
    expect(state.notes).toEqual([]);
    expect(state.cloudStatus).toBe(`SQLite fallback: ${reason}`);
    expect(logger.warn).toHaveBeenCalledWith(`SQLite fallback: ${reason}`);
  });

  it('falls back quietly on a load error unless the diagnostic switch is on', async () => {
    const state = freshState();
    const controller = createLocalProjectController({
      state,
      native: { loadLocalStateFromSqlite: async () => Promise.reject(new Error('disk I/O error')) },
      logger: quietLogger(),
      search: '',
    });
    expect(await controller.restoreStateFromSqlite(session)).toEqual({ source: null, reason: 'disk I/O error' });
    expect(state.cloudStatus).toBe('Ready');
  });

  it('still restores the owned local record when the SQLite copy cannot be read', async () => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1)));
    const state = freshState();
    const controller = createLocalProjectController({
      state,
      native: { loadLocalStateFromSqlite: async () => Promise.reject(new SyntaxError('Unexpected token')) },
      logger: quietLogger(),
      search: '',
    });
    expect(await controller.restoreStateFromSqlite(session)).toEqual({ source: 'local', reason: 'Unexpected token' });
    expect(state.notes.map((n) => n.id)).toEqual(['L-note']);
    expect(state.cloudStatus).toBe('Local saved state loaded.');
  });

  it('drops a load that finishes after another member signed in, but not after a renewed session', async () => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1)));
    for (const [next, restored] of [
      [{ ...session, member: { id: 'm2' } }, false],
      [{ ...session, sessionToken: 'renewed' }, true],
    ] as const) {
      const state = freshState();
      state.cloudSession = session;
      const controller = createLocalProjectController({
        state,
        native: {
          loadLocalStateFromSqlite: async () => {
            state.cloudSession = next;
            return null;
          },
        },
        logger: quietLogger(),
        search: '',
      });
      await controller.restoreStateFromSqlite(session);
      expect(state.notes.length > 0).toBe(restored);
    }
  });

  it('restores a save still waiting for its frame, not the record stored before it', async () => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1)));
    const saving = freshState();
    restoreSerializedState(saving, record('L', 1));
    saving.cloudSession = session;
    saving.eventName = 'renamed just now';
    persistAfterFrame(saving);
    const state = freshState();
    const controller = createLocalProjectController({ state, native: fakeNative(), logger: quietLogger(), search: '' });
    expect((await controller.restoreStateFromSqlite(session)).source).toBe('local');
    expect(state.eventName).toBe('renamed just now');
  });

  it('compares save times only when both are known', () => {
    expect(shouldPreferLocalState({ savedAtUnixMs: 2 }, { loaded: true, localState: { savedAtUnixMs: 1 } })).toBe(true);
    expect(shouldPreferLocalState({ savedAtUnixMs: 2 }, { loaded: true, localState: {} })).toBe(false);
    expect(shouldPreferLocalState({}, { updatedAtUnixMs: 1 })).toBe(false);
  });
});

describe('preparing the project folder', () => {
  it.each([
    ['no saved record', null, 'Untitled Project'],
    ['a record of another member', record('L', 1, { teamId: 't1', memberId: 'm2' }), 'Untitled Project'],
    ["the member's own record", record('L', 1), 'L'],
  ])('without the desktop host restores only from local storage: %s', async (_name, local, eventName) => {
    if (local) localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(local));
    const state = freshState();
    const persist = vi.fn();
    const applyCloudSession = vi.fn();
    const controller = createLocalProjectController({ state, persistState: persist, applyCloudSession, logger: quietLogger(), search: '' });
    expect(await controller.prepareLocalProjectFolder(session)).toBeNull();
    expect(state.eventName).toBe(eventName);
    expect(applyCloudSession).toHaveBeenCalledTimes(eventName === 'L' ? 1 : 0);
    expect(state.cloudStatus).toBe('Ready');
    expect(state.localProjectFolder).toBeNull();
    expect(persist).not.toHaveBeenCalled();
  });

  it('keeps the folder, migrates the owned local record, restores and saves', async () => {
    const local = record('L', 1);
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(local));
    const state = freshState();
    state.cloudSession = session;
    const native = fakeNative();
    const persist = vi.fn();
    const controller = createLocalProjectController({ state, native, persistState: persist, logger: quietLogger(), search: '' });
    expect(await controller.prepareLocalProjectFolder(session)).toEqual({ path: '/docs/Vellumark/Hamlet' });
    expect(state.localProjectFolder).toEqual({ path: '/docs/Vellumark/Hamlet' });
    expect(native.migrateLocalStateToSqlite).toHaveBeenCalledWith(session, local);
    expect(state.eventName).toBe('L');
    expect(persist).toHaveBeenCalledWith(state);
  });

  // Member m1 left a tag draft, m2 signed in here and saved; m1 signs in again.
  it.each([
    ['with the desktop host', fakeNative()],
    ['without it', { ...fakeNative(), ensureLocalProjectFolder: vi.fn(async () => null) }],
  ])("a member's tag draft in another member's record comes back for review %s", async (_label, native) => {
    const mine = JSON.stringify(['http://svc', 't1', 'm1']);
    const base = { id: 'fly', name: 'Fly', color: 'gold' };
    const draft = { owner: mine, id: 'fly', base, nameInput: 'Fly rail', memberInput: '', color: 'teal', members: [], status: 'saving', attempt: base };
    localStorage.setItem(
      LOCAL_STATE_STORAGE_KEY,
      JSON.stringify({ ...record('Theirs', 1, { teamId: 't1', memberId: 'm2' }), tagEditorDrafts: [draft] }),
    );
    const state = freshState();
    state.cloudSession = session;
    await createLocalProjectController({ state, native, persistState: vi.fn(), logger: quietLogger(), search: '' }).prepareLocalProjectFolder(session);
    expect(state.eventName).not.toBe('Theirs');
    expect(state.tagEditorDrafts).toEqual([{ ...draft, status: 'review', attempt: null }]);
  });

  it('does not migrate a record of another owner and survives a failed migration', async () => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1, { teamId: 'x', memberId: 'y' })));
    const native = fakeNative();
    const state = freshState();
    await createLocalProjectController({ state, native, persistState: vi.fn(), logger: quietLogger(), search: '' }).prepareLocalProjectFolder(session);
    expect(native.migrateLocalStateToSqlite).not.toHaveBeenCalled();

    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record('L', 1)));
    native.migrateLocalStateToSqlite.mockRejectedValueOnce(new Error('locked'));
    const logger = quietLogger();
    const persist = vi.fn();
    await createLocalProjectController({ state, native, persistState: persist, logger, search: '' }).prepareLocalProjectFolder(session);
    expect(logger.warn).toHaveBeenCalledWith('Local SQLite mirror could not be prepared.', expect.any(Error));
    expect(persist).toHaveBeenCalled();
  });

  it.each([
    [new Error('Documents folder is read-only.'), 'Documents folder is read-only.'],
    [{}, 'Could not prepare local project folder.'],
  ])('reports a folder failure %#', async (failure, message) => {
    const state = freshState();
    const controller = createLocalProjectController({
      state,
      native: { ensureLocalProjectFolder: () => Promise.reject(failure) },
      els: { recordStatus: { textContent: '' } },
      logger: quietLogger(),
      search: '',
    });
    expect(await controller.prepareLocalProjectFolder(session)).toBeNull();
    expect(state.cloudStatus).toBe(message);
  });
});

describe('SQLite mirror', () => {
  function mirrored(native = fakeNative()) {
    vi.useFakeTimers();
    const state = freshState();
    state.cloudSession = session;
    state.localProjectFolder = { path: '/p' };
    const logger = quietLogger();
    const controller = createLocalProjectController({ state, native, logger, search: '?debugSqliteMirror' });
    controller.bindPersistenceMirror();
    return { state, native, logger, controller };
  }

  it('writes ten saves within 200 ms once, 250 ms after the last, with the last record', async () => {
    const { state, native } = mirrored();
    for (let i = 0; i < 10; i += 1) {
      state.eventName = `title ${i}`;
      persistState(state);
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(249 - 20);
    expect(native.saveLocalStateToSqlite).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(1);
    expect(native.saveLocalStateToSqlite.mock.calls[0]).toEqual([session, expect.objectContaining({ eventName: 'title 9' })]);
  });

  it('keeps one write in flight and flushes the newest queued record when it settles', async () => {
    let settle: (value: unknown) => void = () => {};
    const native = fakeNative();
    native.saveLocalStateToSqlite.mockImplementationOnce(() => new Promise((resolve) => (settle = resolve)));
    const { state } = mirrored(native);
    state.eventName = 'first';
    persistState(state);
    await vi.advanceTimersByTimeAsync(250);
    state.eventName = 'second';
    persistState(state);
    state.eventName = 'third';
    persistState(state);
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(1);
    settle({ ok: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(2);
    expect(native.saveLocalStateToSqlite.mock.calls[1]![1]).toMatchObject({ eventName: 'third' });
  });

  it('logs a failed write, does not retry it, and writes again on the next save', async () => {
    const native = fakeNative();
    native.saveLocalStateToSqlite.mockRejectedValueOnce(new Error('disk full'));
    const { state, logger } = mirrored(native);
    persistState(state);
    await vi.advanceTimersByTimeAsync(5000);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(1);
    expect(logger.warn).toHaveBeenCalledWith('Local SQLite mirror write failed.', expect.any(Error));
    persistState(state);
    await vi.advanceTimersByTimeAsync(250);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(2);
    expect(logger.info).toHaveBeenCalledWith('Local SQLite mirror write verified.', { notesWritten: 1, pendingOperationsWritten: 0, tagsWritten: 11 });
  });

  // A large notebook saved again on every clip check or lock refresh would hold the
  // page for seconds each time; the same content is not written twice.
  it.each([
    ['nothing changed', (_s: LocalProjectState) => undefined, 1],
    ['only the pull cursors moved', (s: LocalProjectState) => ((s.lastSharedNoteSyncAt = '2026-03-01T19:05:00Z'), (s.lastTeamTagSyncAt = '2026-03-01T19:05:00Z')), 1],
    ['a note edited', (s: LocalProjectState) => (s.notes = [{ ...s.notes[0]!, rawText: 'Sound: cue 12 early' }, s.notes[1]!]), 2],
    ['a note added', (s: LocalProjectState) => (s.notes = [...s.notes, { ...makeNote('Props: lantern', null, new Date(), s.tags), id: 'n3' }]), 2],
    ['the title changed', (s: LocalProjectState) => (s.eventName = 'Macbeth'), 2],
    ['a push queued', (s: LocalProjectState) => (s.pendingNotePushIds = ['n1']), 2],
  ])('after a written save, a save with %s is written %i time(s) in all', async (_name, change, writes) => {
    const { state, native } = mirrored();
    const note = (id: string, text: string) => ({ ...makeNote(text, null, new Date(), state.tags), id });
    state.notes = [note('n1', 'Sound: cue 12 late'), note('n2', 'Lighting: warmer wash')];
    persistState(state);
    await vi.advanceTimersByTimeAsync(250);
    change(state);
    persistState(state);
    await vi.advanceTimersByTimeAsync(250);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(writes);
  });

  it('writes the same content again after a sign-in opened the project anew', async () => {
    const { state, native, controller } = mirrored();
    persistState(state);
    await vi.advanceTimersByTimeAsync(250);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(1);
    // Opening the project saves the notebook into its database, unchanged as it is.
    await controller.prepareLocalProjectFolder(session);
    await vi.advanceTimersByTimeAsync(250);
    expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['without a session', (s: LocalProjectState) => (s.cloudSession = null)],
    ['after the session expired', (s: LocalProjectState) => (s.sessionExpired = true)],
    ['without a project folder', (s: LocalProjectState) => (s.localProjectFolder = null)],
  ])('queues nothing %s', async (_name, change) => {
    const { state, native } = mirrored();
    change(state);
    persistState(state);
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.saveLocalStateToSqlite).not.toHaveBeenCalled();
    expect(state.localSnapshotSaved).toBe(true);
  });
});

describe('a local storage too small for the notebook', () => {
  it('keeps every save in SQLite, warns once per run of refusals, and restores the newer SQLite copy', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-03-01T19:00:00Z') });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let held: string | null = null;
    let capacity = Number.POSITIVE_INFINITY;
    vi.stubGlobal('localStorage', {
      getItem: () => held,
      setItem: (_key: string, value: string) => {
        if (value.length > capacity) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        held = value;
      },
      removeItem: () => (held = null),
    });
    let sqliteJson = '';
    const native = fakeNative();
    native.saveLocalStateToSqlite.mockImplementation(async (_session, saved) => {
      sqliteJson = JSON.stringify(saved);
      return { ok: true };
    });
    native.loadLocalStateFromSqlite.mockImplementation(async () => ({ loaded: true, stateJson: sqliteJson, updatedAtUnixMs: Date.now() }));
    const state = freshState();
    state.cloudSession = session;
    state.localProjectFolder = { path: '/p' };
    const controller = createLocalProjectController({ state, native, logger: quietLogger(), search: '' });
    controller.bindPersistenceMirror();
    const note = (id: string, text: string) => ({ ...makeNote(text, null, new Date(), state.tags), id });
    try {
      state.notes = [note('first', 'Sound: hum on the mics')];
      persistState(state);
      expect(state.localSnapshotSaved).toBe(true);
      capacity = held!.length + 100;
      await vi.advanceTimersByTimeAsync(1000);

      // The notebook outgrows the storage: every save is refused, and every one reaches SQLite.
      state.notes = [...state.notes, note('second', `Props: ${'the cup is missing '.repeat(20)}`)];
      for (const title of ['one', 'two', 'three']) {
        state.eventName = title;
        persistState(state);
        expect(state.localSnapshotSaved).toBe(false);
      }
      await vi.advanceTimersByTimeAsync(250);
      expect(native.saveLocalStateToSqlite).toHaveBeenCalledTimes(2);
      expect(JSON.parse(sqliteJson)).toMatchObject({ eventName: 'three', notes: [{ id: 'first' }, { id: 'second' }] });
      expect(warn).toHaveBeenCalledTimes(1);
      expect(warn.mock.calls[0]![0]).toMatch(/^Local storage is full/);
      // The last record that fitted is still there for the preferences at start-up.
      expect(JSON.parse(held!).notes.map((n: { id: string }) => n.id)).toEqual(['first']);

      // A save that fits ends the run; the next refusal is a new one and is logged.
      const kept = state.notes;
      state.notes = kept.slice(0, 1);
      persistState(state);
      expect(state.localSnapshotSaved).toBe(true);
      state.notes = kept;
      await vi.advanceTimersByTimeAsync(31_000);
      persistState(state);
      expect(warn).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(1000);

      // After a restart the SQLite copy is newer than the stale local record and wins.
      const restarted = freshState();
      const outcome = await createLocalProjectController({ state: restarted, native, logger: quietLogger(), search: '' }).restoreStateFromSqlite(session);
      expect(outcome.source).toBe('sqlite');
      expect(restarted.notes.map((n) => n.id)).toEqual(['first', 'second']);
    } finally {
      vi.unstubAllGlobals();
      warn.mockRestore();
    }
  });
});
