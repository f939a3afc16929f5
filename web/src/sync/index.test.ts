import { afterEach, describe, expect, it, vi } from 'vitest';
import { NoteSyncConflictError, PermissionSyncError, SessionExpiredError } from '../api';
import { makeNote, type NoteRecord } from '../notes';
import { createInitialState } from '../state';
import { createSyncController, type SyncApi } from './index';
import { deferred } from '../deferred.fixture';

const TAGS = [
  { id: 'lighting', name: 'Lighting', aliases: [], color: 'gold', assignedTeamMembers: [] },
  { id: 'sound', name: 'Sound', aliases: [], color: 'blue', assignedTeamMembers: [] },
];
const T1 = '2026-03-01T10:00:00.000Z';
const T2 = '2026-03-01T11:00:00.000Z';
const T3 = '2026-03-01T12:00:00.000Z';
const ALL_CAPS = {
  canCreateNotes: true,
  canEditNotes: true,
  canCompleteNotes: true,
  canRestoreNotes: true,
  canDeleteNotes: true,
  canDownloadClips: true,
  canUseDesktop: true,
};

/** The server's answer to a save: the note as sent, versioned and stamped. */
function savedAs(note: NoteRecord, version: number, syncedAt = T2) {
  return {
    noteId: note.id,
    version,
    syncedAt,
    rawText: note.rawText,
    body: note.body,
    tagIds: note.tagIds,
    manualTagIds: note.manualTagIds,
    suppressedTagIds: note.suppressedTagIds,
    primaryTagId: note.primaryTagId,
    contentRevision: note.contentRevision,
    departmentCompletion: note.departmentCompletion ?? null,
    completedAt: note.completedAt,
    completedBy: note.completedBy,
    pageRefs: note.pageRefs,
    sceneRefs: note.sceneRefs,
    source: note.source,
    submitterName: 'Ana',
  };
}

function rig(setup: { sessionExpired?: boolean; capabilities?: Record<string, boolean>; store?: boolean } = {}) {
  const state = createInitialState() as any;
  state.cloudSession = { deviceId: 'me', team: { id: 't1', name: 'Crew' }, sessionToken: 'x' };
  state.capabilities = setup.capabilities ?? ALL_CAPS;
  state.tags = TAGS;
  state.notes = [];
  state.sessionExpired = setup.sessionExpired ?? false;
  const stored = new Map<string, any>();
  const store = {
    load: vi.fn(async () =>
      [...stored.values()].map((envelope) => ({ id: envelope.id, operationJson: JSON.stringify(envelope.operation) })),
    ),
    save: vi.fn(async (envelope: any) => {
      stored.set(envelope.id, envelope);
      return { ok: true };
    }),
    remove: vi.fn(async (id: string) => {
      stored.delete(id);
      return { ok: true };
    }),
  };
  const api = {
    saveTeamNote: vi.fn(async (_session: unknown, note: any) => savedAs(note, (note.remoteNoteVersion ?? 0) + 1)),
    deleteTeamNote: vi.fn(async (_session: unknown, noteId: string) => ({ noteId, deletedAt: T2, version: 9 })),
    fetchAllTeamNotes: vi.fn(async () => ({ notes: [] as any[], serverTime: T3 })),
    fetchNoteLocks: vi.fn(async () => []),
    acquireNoteLock: vi.fn(async (_s: unknown, noteId: string) => ({ blocked: false, lock: { noteId, field: 'note', deviceId: 'me' } })),
    releaseNoteLock: vi.fn(async () => ({})),
  } satisfies SyncApi;
  const fetchTeamClips = vi.fn(async (): Promise<any[]> => []);
  const tagApi = {
    fetchTeamTags: vi.fn(async () => ({ tags: [] as any[], serverTime: T3 })),
    saveTeamTag: vi.fn(async (_s: unknown, payload: any) => payload),
    deleteTeamTag: vi.fn(async (_s: unknown, id: string) => ({ id, deletedAt: T3 })),
  };
  const onSessionExpired = vi.fn();
  const render = vi.fn();
  const releaseAudioUrl = vi.fn();
  const status = document.createElement('div');
  const sync = createSyncController({
    state,
    els: { recordStatus: status },
    renderer: { render, renderSyncHealth: vi.fn() },
    onStateChange: vi.fn(),
    onSessionExpired,
    syncQueueStore: setup.store === false ? null : store,
    isAppActive: () => true,
    api,
    tagApi,
    logger: { warn: vi.fn() },
    releaseAudioUrl,
    clipImportDependencies: { fetchTeamClips },
    timers: trackedTimers,
  });
  function addNote(text: string, extra: Partial<NoteRecord> = {}): NoteRecord {
    const note = { ...makeNote(text, null, T1, TAGS), ...extra };
    state.notes = [...state.notes, note];
    return note;
  }
  const note = (id: string) => state.notes.find((n: NoteRecord) => n.id === id);
  return { state, store, stored, api, tagApi, sync, onSessionExpired, render, releaseAudioUrl, status, addNote, note, fetchTeamClips };
}

// Every interval a controller starts is stopped after its test, whichever clock ran it.
const intervals: Array<ReturnType<typeof setInterval>> = [];
const trackedTimers = {
  setInterval: (handler: () => void, ms: number) => {
    const handle = setInterval(handler, ms);
    intervals.push(handle);
    return handle;
  },
  clearInterval: (handle: unknown) => clearInterval(handle as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

afterEach(() => {
  for (const handle of intervals.splice(0)) clearInterval(handle);
  vi.useRealTimers();
});

describe('pushing a local change', () => {
  it('writes the outbox, sends the note and takes the server version', async () => {
    const r = rig();
    const n = r.addNote('Warmer front light');
    await r.sync.queueNotePush(n);
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
    expect(r.note(n.id)).toMatchObject({ remoteNoteVersion: 1, remoteNoteSyncedAt: T2, remoteNoteId: n.id });
    expect(r.state.pendingNotePushIds).toEqual([]);
    expect(r.stored.size).toBe(0);
    expect(r.state.notePushBusy).toBe(false);
  });

  it('leaves the completion animation of its own change running when the answer arrives', async () => {
    const r = rig();
    const n = r.addNote('Sound: cue 4 later', { completionAnimationState: 'completing' });
    await r.sync.queueNotePush(n);
    expect(r.note(n.id)).toMatchObject({ remoteNoteVersion: 1, completionAnimationState: 'completing' });
  });

  it('gives two queued edits of one note distinct local times', async () => {
    const r = rig({ sessionExpired: true });
    const n = r.addNote('Cue 4');
    await r.sync.queueNotePush(n);
    const first = r.note(n.id).localUpdatedAt;
    await r.sync.queueNotePush(n);
    expect(r.note(n.id).localUpdatedAt > first).toBe(true);
  });

  it('pushes again, on the returned version, a note edited while its push was out', async () => {
    const r = rig();
    const n = r.addNote('Version one');
    const answer = deferred<any>();
    r.api.saveTeamNote.mockImplementationOnce(() => answer.promise);
    const pushing = r.sync.queueNotePush(n);
    await vi.waitFor(() => expect(r.api.saveTeamNote).toHaveBeenCalledOnce());
    const sent = { ...r.note(n.id) };
    const edited = r.note(n.id);
    edited.rawText = 'Version two';
    edited.body = 'Version two';
    void r.sync.queueNotePush(edited);
    answer.resolve(savedAs(sent as NoteRecord, 1));
    await pushing;
    await vi.waitFor(() => expect(r.api.saveTeamNote).toHaveBeenCalledTimes(2));
    const second = r.api.saveTeamNote.mock.calls[1]![1];
    expect(second.rawText).toBe('Version two');
    expect(second.remoteNoteVersion).toBe(1);
    await vi.waitFor(() => expect(r.state.pendingNotePushIds).toEqual([]));
    expect(r.note(n.id).rawText).toBe('Version two');
  });

  it('refuses a role that can write no notes', async () => {
    const r = rig({ capabilities: { canUseDesktop: true } });
    const n = r.addNote('Props table');
    await expect(r.sync.queueNotePush(n)).resolves.toBe(false);
    expect(r.status.textContent).toBe('Your role cannot change notes.');
    expect(r.store.save).not.toHaveBeenCalled();
  });

  it('never sends a blank note, and brings the server text back on the next pull', async () => {
    const r = rig();
    const n = r.addNote('  ', { remoteNoteId: 'x', remoteNoteSyncedAt: T1 } as Partial<NoteRecord>);
    r.state.lastSharedNoteSyncAt = T2;
    r.state.pendingNotePushIds = [n.id];
    await r.sync.queueNotePush(n);
    expect(r.api.saveTeamNote).not.toHaveBeenCalled();
    expect(r.state.pendingNotePushIds).toEqual([]);
    expect(r.state.lastSharedNoteSyncAt).toBe('');
    expect(r.note(n.id).remoteNoteSyncedAt).toBe('');
    expect(r.status.textContent).toBe('Blank note was not synced. Add text or delete the note.');
  });

  it('keeps a push in the outbox while the session is expired and sends it after sign-in', async () => {
    const r = rig({ sessionExpired: true });
    const n = r.addNote('Follow spot');
    await r.sync.queueNotePush(n);
    expect(r.api.saveTeamNote).not.toHaveBeenCalled();
    expect([...r.stored.keys()]).toEqual([`pending-note-push:${n.id}`]);
    r.state.pendingNotePushIds = [];
    r.state.sessionExpired = false;
    await r.sync.syncSharedNotes();
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
    expect(r.stored.size).toBe(0);
  });

  it('keeps the change pending and shows the failure when the service cannot be reached', async () => {
    const r = rig();
    const n = r.addNote('Haze level');
    r.api.saveTeamNote.mockRejectedValueOnce(new Error('Could not reach Vellumark while saving this note.'));
    await r.sync.queueNotePush(n);
    expect(r.state.pendingNotePushIds).toEqual([n.id]);
    expect(r.stored.size).toBe(1);
    expect(r.state.syncLastError).toBe('Could not reach Vellumark while saving this note.');
    expect(r.status.textContent).toBe('Could not reach Vellumark while saving this note.');
  });

  it('warns when the outbox cannot be written but still sends the note', async () => {
    const r = rig();
    r.store.save.mockRejectedValueOnce(new Error('disk full'));
    const n = r.addNote('Fog');
    await r.sync.queueNotePush(n);
    expect(r.state.localOutboxWarning).toBe('Local save failed. Keep Vellumark open and retry.');
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
  });
});

describe('a push the service refuses', () => {
  function conflict(server: any) {
    return new NoteSyncConflictError('Shared note conflict.', { serverUpdatedAt: T3, serverVersion: 5 }, server);
  }

  it('counts a 409 whose server note has the same content as done', async () => {
    const r = rig();
    const n = r.addNote('Blackout on cue 12');
    r.api.saveTeamNote.mockImplementationOnce(async (_s, note) => Promise.reject(conflict(savedAs(note, 5, T3))));
    await r.sync.queueNotePush(n);
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
    expect(r.note(n.id)).toMatchObject({ remoteNoteVersion: 5, syncConflict: null });
    expect(r.state.pendingNotePushIds).toEqual([]);
  });

  it('re-pushes a mergeable completion change on the server version', async () => {
    const r = rig();
    const n = r.addNote('Lighting: warm the wash', { tagIds: ['lighting', 'sound'], primaryTagId: 'lighting' });
    n.completionBase = { departmentCompletion: null, completedAt: null, completedBy: '', tagIds: ['lighting', 'sound'] };
    n.departmentCompletion = { lighting: { completedAt: T1, completedBy: 'Me' } };
    n.completionAnimationState = 'completing';
    r.api.saveTeamNote.mockImplementationOnce(async (_s, note) =>
      Promise.reject(conflict({ ...savedAs(note, 5, T3), departmentCompletion: { sound: { completedAt: T2, completedBy: 'Ben' } } })),
    );
    await r.sync.queueNotePush(n);
    await vi.waitFor(() => expect(r.api.saveTeamNote).toHaveBeenCalledTimes(2));
    const second = r.api.saveTeamNote.mock.calls[1]![1];
    expect(second.remoteNoteVersion).toBe(5);
    expect(Object.keys(second.departmentCompletion).sort()).toEqual(['lighting', 'sound']);
    expect(second.completionAnimationState).toBe('completing');
  });

  it('skips an edit that lost to a newer server text and keeps it for review', async () => {
    const r = rig();
    const n = r.addNote('My text');
    r.api.saveTeamNote.mockImplementationOnce(async (_s, note) =>
      Promise.reject(conflict({ ...savedAs(note, 5, T3), rawText: 'Their text', body: 'Their text', contentRevision: 2 })),
    );
    await r.sync.queueNotePush(n);
    expect(r.note(n.id).rawText).toBe('Their text');
    expect(r.note(n.id).syncConflict).toMatchObject({ localText: 'My text', remoteText: 'Their text' });
    expect(r.status.textContent).toBe('Edit skipped because another device has a newer version.');
    expect(r.state.pendingNotePushIds).toEqual([]);
  });

  it('removes a note the service answers with a tombstone', async () => {
    const r = rig();
    const n = r.addNote('Gone elsewhere');
    r.api.saveTeamNote.mockImplementationOnce(async () => Promise.reject(conflict({ noteId: n.id, deletedAt: T3, version: 6 })));
    await r.sync.queueNotePush(n);
    expect(r.note(n.id)).toBeUndefined();
    expect(r.status.textContent).toBe('Deleted note removed from this desktop.');
  });

  it('marks a 403 with a permission issue and does not retry it', async () => {
    const r = rig();
    const n = r.addNote('Not mine');
    r.api.saveTeamNote.mockRejectedValueOnce(new PermissionSyncError('This role cannot save this note.', 'canEditNotes'));
    await r.sync.queueNotePush(n);
    expect(r.note(n.id).syncPermissionIssue).toMatchObject({
      operation: 'edit',
      requiredCapability: 'canEditNotes',
      localSnapshot: { rawText: 'Not mine' },
    });
    expect(r.status.textContent).toBe('Edit not synced: This role cannot save this note.');
    expect(r.state.syncPermissionError).toBe('This role cannot save this note.');
    await r.sync.syncSharedNotes();
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
  });
});

describe('deleting', () => {
  it('replaces a pending push by a delete and sends it', async () => {
    const r = rig();
    const n = r.addNote('Delete me', { remoteNoteVersion: 3 } as Partial<NoteRecord>);
    r.state.pendingNotePushIds = [n.id];
    await r.sync.queueNoteDelete(n.id);
    expect(r.api.deleteTeamNote).toHaveBeenCalledWith(r.state.cloudSession, n.id, expect.objectContaining({ baseVersion: 3 }));
    expect(r.state.pendingNotePushIds).toEqual([]);
    expect(r.state.pendingNoteDeleteIds).toEqual([]);
    expect(r.stored.size).toBe(0);
  });

  it('brings a refused delete back through a complete pull', async () => {
    const r = rig();
    r.state.lastSharedNoteSyncAt = T2;
    r.api.deleteTeamNote.mockRejectedValueOnce(new PermissionSyncError('This role cannot delete this note.'));
    await r.sync.queueNoteDelete('n1');
    expect(r.state.lastSharedNoteSyncAt).toBe('');
    expect(r.status.textContent).toBe('Delete not synced: This role cannot delete this note.');
    expect(r.state.pendingNoteDeleteIds).toEqual([]);
  });

  it('refuses a role without delete rights', async () => {
    const r = rig({ capabilities: { ...ALL_CAPS, canDeleteNotes: false } });
    await r.sync.queueNoteDelete('n1');
    expect(r.status.textContent).toBe('Your role cannot delete notes.');
    expect(r.api.deleteTeamNote).not.toHaveBeenCalled();
  });
});

describe('the sync cycle', () => {
  it('sends deletes, then pushes, then pulls from the overlapping cursor', async () => {
    const r = rig({ sessionExpired: true });
    const n = r.addNote('Local only');
    await r.sync.queueNotePush(n);
    await r.sync.queueNoteDelete('old');
    r.state.sessionExpired = false;
    r.state.lastSharedNoteSyncAt = '2026-03-01T11:00:30.000Z';
    const order: string[] = [];
    r.api.deleteTeamNote.mockImplementation(async (_s, id) => (order.push('delete'), { noteId: id, deletedAt: T2, version: 9 }));
    r.api.saveTeamNote.mockImplementation(async (_s, note) => (order.push('push'), savedAs(note, 1)));
    r.api.fetchAllTeamNotes.mockImplementation(async () => (order.push('pull'), { notes: [], serverTime: T3 }));
    await r.sync.syncSharedNotes();
    expect(order).toEqual(['delete', 'push', 'pull']);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledWith(r.state.cloudSession, { since: '2026-03-01T10:59:30.000Z' });
    expect(r.state.lastSharedNoteSyncAt).toBe(T3);
    expect(r.state.syncActivity).toBe('');
  });

  it('does not pull while a push is stuck, so the pull cannot overwrite it', async () => {
    const r = rig();
    const n = r.addNote('Unsent');
    r.api.saveTeamNote.mockRejectedValue(new Error('offline'));
    await r.sync.syncSharedNotes();
    expect(r.api.fetchAllTeamNotes).not.toHaveBeenCalled();
    expect(r.state.pendingNotePushIds).toEqual([n.id]);
  });

  it('merges pulled notes and drops a pull that arrives after a reset', async () => {
    const r = rig();
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [{ noteId: 'srv-1', version: 1, syncedAt: T2, rawText: 'From the phone', body: 'From the phone', tagIds: [] }],
      serverTime: T3,
    });
    await r.sync.syncSharedNotes();
    expect(r.note('srv-1')?.rawText).toBe('From the phone');

    const answer = deferred<any>();
    r.api.fetchAllTeamNotes.mockImplementationOnce(() => answer.promise);
    const cycle = r.sync.syncSharedNotes({ silent: true });
    await vi.waitFor(() => expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(2));
    r.sync.resetTransientSyncState();
    answer.resolve({ notes: [{ noteId: 'srv-2', version: 1, syncedAt: T3, rawText: 'Late', tagIds: [] }], serverTime: T3 });
    await cycle;
    expect(r.note('srv-2')).toBeUndefined();
  });

  it('enters the expired state once on a 401 and keeps the outbox', async () => {
    const r = rig();
    r.addNote('Keep me');
    r.api.saveTeamNote.mockRejectedValue(new SessionExpiredError('Session expired. Sign in again to resume syncing.'));
    await r.sync.syncSharedNotes();
    await r.sync.syncSharedNotes();
    expect(r.state.sessionExpired).toBe(true);
    expect(r.onSessionExpired).toHaveBeenCalledOnce();
    expect(r.status.textContent).toBe('Session expired. Sign in again to resume syncing.');
    expect(r.stored.size).toBe(1);
  });
});

describe('a recording whose server note may already exist', () => {
  it('adopts the server note of its clip before pushing, so one clip never makes two notes', async () => {
    const r = rig();
    const n = r.addNote('Spoken note', { remoteClipId: 'clip-7', localAudioPath: '/audio/clip-7.wav' } as Partial<NoteRecord>);
    r.state.pendingNotePushIds = [n.id];
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [
        { noteId: 'srv-7', version: 2, syncedAt: T2, rawText: 'Spoken note', audioClipId: 'clip-7', tagIds: [] },
        { noteId: 'srv-8', version: 1, syncedAt: T2, rawText: 'Unrelated', tagIds: [] },
      ],
      serverTime: T3,
    });
    await r.sync.syncSharedNotes({ reloadQueue: false });
    expect(r.note(n.id)).toBeUndefined();
    expect(r.note('srv-7')).toMatchObject({ remoteClipId: 'clip-7', localAudioPath: '/audio/clip-7.wav' });
    expect(r.api.saveTeamNote.mock.calls.map(([, sent]) => sent.id)).not.toContain(n.id);
  });
});

describe('entry points that refuse', () => {
  it('shows the required-update message instead of syncing', async () => {
    const r = rig();
    const sync = createSyncController({
      state: r.state,
      els: { recordStatus: r.status },
      api: r.api,
      isRequiredUpdateGateActive: () => true,
      requiredUpdateMessage: () => 'Update Vellumark to 2.0 before continuing in this shared notebook.',
    });
    const n = r.addNote('Blocked');
    await expect(sync.queueNotePush(n)).resolves.toBe(false);
    expect(r.status.textContent).toBe('Update Vellumark to 2.0 before continuing in this shared notebook.');
    await sync.syncSharedNotes();
    expect(r.api.fetchAllTeamNotes).not.toHaveBeenCalled();
  });

  it('sends Retry to the sign-in screen while the session is expired', async () => {
    const r = rig({ sessionExpired: true });
    await r.sync.retrySync();
    expect(r.onSessionExpired).toHaveBeenCalledOnce();
    expect(r.api.fetchAllTeamNotes).not.toHaveBeenCalled();
  });
});

describe('phone clips', () => {
  it('shows a calm warning from the third silent check failure in a row, and clears it on success', async () => {
    const r = rig();
    r.fetchTeamClips.mockRejectedValue(new Error('Could not reach Vellumark while checking audio clips.'));
    for (const expected of ['', '', 'Phone clip check is retrying. Existing notes are safe.']) {
      await r.sync.checkForServerNotes({ silent: true });
      expect(r.state.clipPollWarning).toBe(expected);
    }
    expect(r.state.clipPollFailureCount).toBe(3);
    r.fetchTeamClips.mockResolvedValue([]);
    await r.sync.checkForServerNotes({ silent: true });
    expect([r.state.clipPollWarning, r.state.clipPollFailureCount]).toEqual(['', 0]);
  });

  it('checks the clips when a pulled note brings a clip this desktop does not know', async () => {
    const r = rig();
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [{ noteId: 'srv-9', version: 1, syncedAt: T2, rawText: 'From a phone', audioClipId: 'clip-9', tagIds: [] }],
      serverTime: T3,
    });
    await r.sync.syncSharedNotes();
    await vi.waitFor(() => expect(r.fetchTeamClips).toHaveBeenCalledOnce());
    await r.sync.syncSharedNotes();
    expect(r.fetchTeamClips).toHaveBeenCalledOnce();
  });
});

describe('the active poll while the service is processing', () => {
  it('pulls every 1.5 s instead of every 5 s while a note is being tagged, and stops when it is done', async () => {
    vi.useFakeTimers();
    const r = rig();
    r.sync.startClipPolling();
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [{ noteId: 'srv-1', version: 1, syncedAt: T2, rawText: 'Typed on a phone', aiTaggingStatus: 'pending', tagIds: [] }],
      serverTime: T3,
    });
    // The poll starts inside this cycle, which its first run folds into.
    await r.sync.syncSharedNotes({ silent: true });
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(3);

    r.note('srv-1').aiTaggingStatus = 'done';
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(3);
    // Back on the 5-second cadence.
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(4);
    r.sync.stopClipPolling();
  });

  it('gives up 15 s after the last pull when the service stops answering', async () => {
    vi.useFakeTimers();
    const r = rig({ capabilities: { ...ALL_CAPS, canDownloadClips: false } });
    r.addNote('Still tagging', { aiTaggingStatus: 'tagging', remoteNoteSyncedAt: T1 } as Partial<NoteRecord>);
    await r.sync.syncSharedNotes({ silent: true });
    r.api.fetchAllTeamNotes.mockRejectedValue(new Error('offline'));
    await vi.advanceTimersByTimeAsync(16_500);
    const calls = r.api.fetchAllTeamNotes.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(r.api.fetchAllTeamNotes.mock.calls.length).toBe(calls);
  });
});

describe('the phone-clip download button', () => {
  it.each([
    ['clips available', {}, 2, false, 'Download new notes (2)', true],
    ['no clips', {}, 0, true, 'Download new notes', false],
    ['a download running', { syncBusy: true }, 2, true, 'Checking...', false],
    ['an expired session', { sessionExpired: true }, 2, true, 'Sign in to sync', false],
    ['a role without clip downloads', { capabilities: { ...ALL_CAPS, canDownloadClips: false } }, 2, true, 'Phone clips unavailable', false],
  ])('with %s', (_case, fields, available, disabled, label, highlighted) => {
    const r = rig();
    const button = document.createElement('button');
    Object.assign(r.state, fields, { availableClipIds: Array.from({ length: available }, (_, i) => `c${i}`) });
    createSyncController({ state: r.state, els: { syncClipsButton: button }, api: r.api }).updateSyncButton();
    expect([button.disabled, button.textContent, button.classList.contains('has-new-notes')]).toEqual([disabled, label, highlighted]);
  });
});

describe('outbox replay', () => {
  it('restores pending pushes and deletes, dropping pushes of notes no longer here', async () => {
    const r = rig();
    const kept = r.addNote('Still here');
    r.stored.set('a', { id: 'a', operation: { type: 'pushNote', noteId: kept.id } });
    r.stored.set('b', { id: 'b', operation: { type: 'pushNote', noteId: 'vanished' } });
    r.stored.set('c', { id: 'c', operation: { type: 'deleteNote', noteId: 'gone', clientDeletedAt: T1, baseVersion: 2 } });
    await r.sync.restoreQueuedSyncOperations();
    expect(r.state.pendingNotePushIds).toEqual([kept.id]);
    expect(r.state.pendingNoteDeleteIds).toMatchObject([{ noteId: 'gone', baseVersion: 2 }]);
    expect(r.store.remove).toHaveBeenCalledWith('b');
    expect(r.sync.hasPendingSharedNoteOperations()).toBe(true);
  });

  it('leaves the pending lists as they are when the load fails', async () => {
    const r = rig();
    r.state.pendingNotePushIds = ['x'];
    r.store.load.mockRejectedValueOnce(new Error('Could not open the local database.'));
    await r.sync.restoreQueuedSyncOperations();
    expect(r.state.pendingNotePushIds).toEqual(['x']);
    expect(r.status.textContent).toBe('Could not open the local database.');
  });

  it('rewrites the outbox on retry after a failed write', async () => {
    const r = rig();
    const n = r.addNote('Retry me');
    r.state.pendingNotePushIds = [n.id];
    r.state.localOutboxWarning = 'Local save failed. Keep Vellumark open and retry.';
    r.api.saveTeamNote.mockRejectedValue(new Error('offline'));
    await r.sync.retrySync();
    expect(r.stored.has(`pending-note-push:${n.id}`)).toBe(true);
    expect(r.state.localOutboxWarning).toBe('');
  });
});

describe('the full refresh', () => {
  it('replaces the notebook by the listing, keeping pending local edits and releasing dropped audio', async () => {
    const r = rig();
    const pending = r.addNote('Edited here', { remoteNoteId: 'srv-1', remoteNoteVersion: 1 } as Partial<NoteRecord>);
    r.state.pendingNotePushIds = [pending.id];
    r.addNote('Unlisted', { audioUrl: 'blob:old' } as Partial<NoteRecord>);
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [
        { noteId: 'srv-1', version: 4, syncedAt: T2, rawText: 'Server text', tagIds: [] },
        { noteId: 'srv-2', version: 1, syncedAt: T2, rawText: 'Other note', tagIds: [] },
        { noteId: 'srv-3', version: 2, syncedAt: T2, deletedAt: T2 },
      ],
      serverTime: T3,
    });
    await r.sync.refreshSharedNotebookFromServer();
    expect(r.state.notes.map((n: NoteRecord) => n.rawText)).toEqual(['Edited here', 'Other note']);
    expect(r.state.notes[0].remoteNoteVersion).toBe(4);
    expect(r.releaseAudioUrl).toHaveBeenCalledWith('blob:old');
    expect(r.state.lastSharedNoteSyncAt).toBe(T3);
    expect(r.status.textContent).toBe('Synced 2 shared notes.');
  });

  it.each([
    [[], 'Notebook synced.'],
    [[{ noteId: 'srv-1', version: 1, syncedAt: T2, rawText: 'One', tagIds: [] }], 'Synced 1 shared note.'],
  ])('reports the count of %j', async (listing, message) => {
    const r = rig();
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({ notes: listing, serverTime: T3 });
    await r.sync.refreshSharedNotebookFromServer();
    expect(r.status.textContent).toBe(message);
  });
});

describe('polling', () => {
  it('runs the note poll every 5 s and refreshes locks at the cadence of the situation', async () => {
    vi.useFakeTimers();
    const r = rig();
    r.sync.startClipPolling();
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.api.fetchNoteLocks).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(1);
    expect(r.api.fetchNoteLocks).toHaveBeenCalledTimes(1);
    r.state.selectedNoteId = 'x';
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.api.fetchNoteLocks).toHaveBeenCalledTimes(2);
    r.sync.stopClipPolling();
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(1);
  });

  it('releases the held lock in the background and resumes after that release', async () => {
    vi.useFakeTimers();
    const r = rig();
    r.state.selectedNoteId = 'n1';
    await r.sync.acquireSelectedNoteLock('n1');
    r.sync.startClipPolling();
    await r.sync.suspendBackgroundNetwork();
    expect(r.api.releaseNoteLock).toHaveBeenCalledOnce();
    expect(r.state.ownedNoteLock).toBeNull();
    await vi.advanceTimersByTimeAsync(10000);
    expect(r.api.fetchAllTeamNotes).not.toHaveBeenCalled();
    await expect(r.sync.resumeForegroundNetwork()).resolves.toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledTimes(1);
    r.sync.stopClipPolling();
  });
});

describe('what a pull brings besides notes', () => {
  const remote = (noteId: string, extra: Record<string, unknown> = {}) => ({
    noteId,
    version: 1,
    syncedAt: T2,
    createdAt: T1,
    rawText: 'Check the cue light',
    body: 'Check the cue light',
    tagIds: [],
    ...extra,
  });

  it('applies the team title, merges pulled tags and fetches the catalog for a tag it lacks', async () => {
    const r = rig();
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({
      notes: [remote('n1', { tagIds: ['wardrobe'] })],
      serverTime: T3,
      team: { id: 't1', name: 'Crew', projectTitle: 'Into the Woods' },
      tags: [{ ...TAGS[1], color: 'rose', updatedAt: T3 }],
    } as any);
    r.tagApi.fetchTeamTags.mockResolvedValueOnce({
      tags: [TAGS[0], { ...TAGS[1], color: 'rose' }, { id: 'wardrobe', name: 'Wardrobe', aliases: [], color: 'violet', assignedTeamMembers: [] }],
      serverTime: T3,
    });
    await r.sync.syncSharedNotes({ silent: true });
    expect(r.state.eventName).toBe('Into the Woods');
    expect(r.state.cloudSession.team.projectTitle).toBe('Into the Woods');
    expect(r.state.tags.find((tag: any) => tag.id === 'sound').color).toBe('rose');
    expect(r.tagApi.fetchTeamTags).toHaveBeenCalledWith(expect.anything(), { since: '' });
    expect(r.state.tags.map((tag: any) => tag.id)).toContain('wardrobe');
    expect(r.state.teamTagCatalogReady).toBe(true);
  });

  it('does not fetch the catalog when every named tag is known or deleted', async () => {
    const r = rig();
    r.state.deletedTagIds = ['props'];
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({ notes: [remote('n1', { tagIds: ['sound'], primaryTagId: 'props' })], serverTime: T3 } as any);
    await r.sync.syncSharedNotes({ silent: true });
    expect(r.tagApi.fetchTeamTags).not.toHaveBeenCalled();
  });

  it('the full refresh applies the title too and keeps a blank title from the service out', async () => {
    const r = rig();
    r.state.eventName = 'Hamlet';
    r.api.fetchAllTeamNotes.mockResolvedValueOnce({ notes: [remote('n1')], serverTime: T3, team: { projectTitle: '  ' } } as any);
    await r.sync.refreshSharedNotebookFromServer();
    expect(r.state.eventName).toBe('Hamlet');
    expect(r.status.textContent).toBe('Synced 1 shared note.');
  });
});

describe('saving the project title', () => {
  function titleRig(capabilities: Record<string, boolean> = { ...ALL_CAPS, canManageTeam: true }) {
    const r = rig({ capabilities });
    const updateTeamMetadata = vi.fn(async (_s: unknown, patch: { projectTitle: string }) => ({ id: 't1', name: 'Crew', ...patch }));
    (r.api as any).updateTeamMetadata = updateTeamMetadata;
    return { ...r, updateTeamMetadata };
  }

  it('sends a changed title and shows it synced', async () => {
    const r = titleRig();
    // The controller reads its api once; a fresh one takes the stub.
    const sync = createSyncController({ state: r.state, els: { recordStatus: r.status }, api: { ...r.api }, logger: { warn: vi.fn() } });
    await expect(sync.saveProjectTitle('  Into the Woods ')).resolves.toBe(true);
    expect(r.updateTeamMetadata).toHaveBeenCalledWith(expect.anything(), { projectTitle: 'Into the Woods' });
    expect(r.state.eventName).toBe('Into the Woods');
    expect(r.status.textContent).toBe('Project title synced.');
    await expect(sync.saveProjectTitle('Into the Woods')).resolves.toBe(false);
    expect(r.updateTeamMetadata).toHaveBeenCalledOnce();
  });

  it.each([
    ['a role without team management', { ...ALL_CAPS }, 'Your role cannot change project settings.'],
  ])('refuses %s', async (_name, capabilities, message) => {
    const r = titleRig(capabilities);
    const sync = createSyncController({ state: r.state, els: { recordStatus: r.status }, api: { ...r.api }, logger: { warn: vi.fn() } });
    await expect(sync.saveProjectTitle('Into the Woods')).resolves.toBe(false);
    expect(r.status.textContent).toBe(message);
    expect(r.updateTeamMetadata).not.toHaveBeenCalled();
  });

  it('reports a failed save', async () => {
    const r = titleRig();
    r.updateTeamMetadata.mockRejectedValueOnce(new Error(''));
    const sync = createSyncController({ state: r.state, els: { recordStatus: r.status }, api: { ...r.api }, logger: { warn: vi.fn() } });
    await expect(sync.saveProjectTitle('Into the Woods')).resolves.toBe(false);
    expect(r.state.syncLastError).toBe('Could not sync project title.');
  });
});

describe('the first cycle after sign-in', () => {
  it('flushes but leaves the complete listing to the full refresh when there is no cursor', async () => {
    const r = rig();
    const n = r.addNote('Spike mark for the bench');
    await r.sync.syncSharedNotes({ silent: true, reloadQueue: false, incrementalOnly: true });
    expect(r.api.saveTeamNote).toHaveBeenCalledOnce();
    expect(r.note(n.id).remoteNoteVersion).toBe(1);
    expect(r.api.fetchAllTeamNotes).not.toHaveBeenCalled();
  });

  it('pulls the changes since the cursor when there is one', async () => {
    const r = rig();
    r.state.lastSharedNoteSyncAt = T2;
    await r.sync.syncSharedNotes({ silent: true, reloadQueue: false, incrementalOnly: true });
    expect(r.api.fetchAllTeamNotes).toHaveBeenCalledWith(expect.anything(), { since: '2026-03-01T10:59:00.000Z' });
  });
});
