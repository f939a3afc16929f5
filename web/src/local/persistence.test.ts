import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOCAL_STATE_STORAGE_KEY, loadLocalState } from './localStore';
import type { TagRecord } from '../config';
import {
  changeDepartmentCompletion,
  completionSnapshot,
  applyManualTags,
  makeNote,
  type NoteRecord,
} from '../notes';
import {
  adoptSavedTagDrafts,
  persistenceOwnerForSession,
  flushLocalSave,
  persistState as persistAfterFrame,
  restoreSerializedState,
  SAVED_NOTE_KEYS,
  savedNoteSources,
  restoreState,
  serializedStateBelongsToSession,
  serializeNote,
  serializeState,
  setPersistedStateMirror,
} from './persistence';
import { freshPersistableState as freshState } from './persistence.fixture';


const session = { apiBaseUrl: 'http://svc', team: { id: 't1', name: 'Hamlet' }, member: { id: 'm1', role: 'member' } };

// Saves reach local storage after the next frame; these tests look at once.
function persistState(state: Parameters<typeof persistAfterFrame>[0]) {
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
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('saving', () => {
  it('writes the record with its keys in order and hands it to the mirror', () => {
    const state = freshState();
    state.cloudSession = session;
    state.currentMember = { id: 'm1', displayName: ' Ana ', role: 'member' };
    const note = makeNote('Scene 3: hum on the mics', 'blob:x', new Date('2026-03-01T19:00:00Z'), state.tags);
    note.completionAnimationState = 'completing';
    state.notes = [note];
    const mirror = vi.fn();
    setPersistedStateMirror(mirror);

    const record = persistState(state);
    expect(Object.keys(record)).toEqual([
      'eventDate', 'eventName', 'savedAtUnixMs', 'capabilities', 'collapsedTagSectionIds', 'completionView',
      'currentMember', 'deletedClipIds', 'deletedTagIds', 'hideArchivedMessageThreads', 'messageSoundsMuted',
      'lastSharedNoteSyncAt', 'lastTeamTagSyncAt', 'notes', 'persistenceOwner', 'tagEditorDrafts',
      'pendingNoteDeleteIds', 'pendingNotePushIds', 'sortMode', 'tags', 'sortDefaultVersion',
    ]);
    expect(record.persistenceOwner).toEqual({ teamId: 't1', memberId: 'm1' });
    expect(record.currentMember).toEqual({ displayName: 'Ana', id: 'm1', role: 'member' });
    const saved = (record.notes as Record<string, unknown>[])[0]!;
    expect(saved.createdAt).toBe('2026-03-01T19:00:00.000Z');
    expect(saved).not.toHaveProperty('audioUrl');
    expect(saved).not.toHaveProperty('completionAnimationState');
    expect(saved).not.toHaveProperty('explicitCommands');
    expect(saved).toMatchObject({ aiTaggingStatus: 'not_requested', contentRevision: 1, remoteNoteId: null, serverProcessingOwned: false });
    expect(state.localSnapshotSaved).toBe(true);
    expect(loadLocalState()).toEqual(JSON.parse(JSON.stringify(record)));
    expect(mirror).toHaveBeenCalledWith(record);
  });

  it('reports a refused write without interrupting, and survives a throwing mirror', () => {
    const state = freshState();
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw new Error('storage unavailable');
      },
    });
    setPersistedStateMirror(() => {
      throw new Error('boom');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(() => persistState(state)).not.toThrow();
    expect(state.localSnapshotSaved).toBe(false);
  });

  it('stops offering a record over the quota until it shrinks or time has passed', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const capacity = 6000;
    const setItem = vi.fn((_key: string, value: string) => {
      if (value.length > capacity) throw new DOMException('full', 'QuotaExceededError');
    });
    vi.stubGlobal('localStorage', { getItem: () => null, setItem });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const mirror = vi.fn();
    setPersistedStateMirror(mirror);
    const state = freshState();
    state.tags = [];
    const notes = Array.from({ length: 20 }, (_, i) => makeNote(`note ${i}`, null, new Date(i * 1000), []));
    state.notes = notes;

    persistState(state);
    persistState(state);
    expect(state.localSnapshotSaved).toBe(false);
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(mirror).toHaveBeenCalledTimes(2);

    state.notes = notes.slice(0, 2);
    persistState(state);
    expect(state.localSnapshotSaved).toBe(true);
    expect(setItem).toHaveBeenCalledTimes(2);

    state.notes = notes;
    persistState(state);
    vi.setSystemTime(Date.now() + 31_000);
    persistState(state);
    expect(setItem).toHaveBeenCalledTimes(4);
    expect(state.localSnapshotSaved).toBe(false);
  });

  it('tells whether the save reached local storage once it is written after the frame', () => {
    const state = freshState();
    persistAfterFrame(state);
    expect(state.localSnapshotSaved).toBeNull();
    expect(localStorage.getItem(LOCAL_STATE_STORAGE_KEY)).toBeNull();
    flushLocalSave();
    expect(state.localSnapshotSaved).toBe(true);
    vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => { throw new DOMException('full', 'QuotaExceededError'); } });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    persistAfterFrame(state);
    expect(state.localSnapshotSaved).toBe(true);
    flushLocalSave();
    expect(state.localSnapshotSaved).toBe(false);
  });

  it("keeps the valid drafts of every signed-in owner, not only the current one's", () => {
    const state = freshState();
    state.cloudSession = session;
    const owner = JSON.stringify(['http://svc', 't1', 'm1']);
    const other = JSON.stringify(['http://svc', 't1', 'm2']);
    const base = { id: 'fly', name: 'Fly', color: 'gold' };
    const draft = { owner, id: 'fly', base, nameInput: 'Fly', memberInput: '', color: 'gold', members: [] };
    state.tagEditorDrafts = [
      draft,
      { ...draft, nameInput: 'repeat' },
      { ...draft, owner: other },
      { ...draft, owner: '' },
      { ...draft, id: 'deck' },
      { ...draft, id: 'deck', base: { ...base, id: 'deck' }, members: Array(21).fill('x') },
    ];
    expect(serializeState(state).tagEditorDrafts).toEqual([
      { ...draft, status: 'draft', attempt: null },
      { ...draft, owner: other, status: 'draft', attempt: null },
    ]);
  });

  it("takes for review the drafts of a record that is not the session's, keeping those already held", () => {
    const mine = JSON.stringify(['http://svc', 't1', 'm1']);
    const theirs = JSON.stringify(['http://svc', 't1', 'm2']);
    const base = { id: 'fly', name: 'Fly', color: 'gold' };
    const draft = { owner: mine, id: 'fly', base, nameInput: 'Fly rail', memberInput: '', color: 'gold', members: [], status: 'failed', attempt: base };
    const held = { ...draft, owner: theirs, nameInput: 'held here', status: 'saving' };
    const state = freshState();
    state.tagEditorDrafts = [held];
    const record = { persistenceOwner: { teamId: 't1', memberId: 'm2' }, tagEditorDrafts: [draft, { ...draft, owner: theirs }, { ...draft, owner: 'x', base: null }] };
    expect(adoptSavedTagDrafts(state, record)).toBe(1);
    expect(state.tagEditorDrafts).toEqual([held, { ...draft, status: 'review', attempt: null }]);
    expect(adoptSavedTagDrafts(state, null)).toBe(0);
  });
});

describe('saving after edits', () => {
  const at = '2026-03-01T20:00:00.000Z';
  type Edit = (note: NoteRecord, tags: TagRecord[]) => void;
  // Each edit the way the notebook makes it: a field given a new value.
  const edits: [string, Edit][] = [
    ['nothing', () => {}],
    ['the text', (n) => Object.assign(n, { rawText: 'Sound: hum in scene 4', body: 'hum in scene 4', contentRevision: 2, localUpdatedAt: at, userTextEditedAt: at })],
    ['a department completed', (n) => {
      n.completionBase = completionSnapshot(n);
      Object.assign(n, changeDepartmentCompletion(n, 'sound', true, { at, by: 'Ana' }));
    }],
    ['a manual tag added', (n, tags) => {
      n.manualTagIds = [...n.manualTagIds, 'props'];
      applyManualTags(n, tags);
    }],
    ['a detected tag suppressed', (n, tags) => {
      n.suppressedTagIds = ['sound'];
      applyManualTags(n, tags);
    }],
    ['the service copy recorded', (n) => Object.assign(n, { remoteNoteId: n.id, remoteNoteVersion: 5, remoteNoteSyncedAt: at, submitterName: 'Ana', remoteClipStatus: 'done' })],
    ['a new AI result', (n) => Object.assign(n, { aiTagging: { departmentTags: [{ id: 'props', confidence: 0.9 }] }, aiTaggingStatus: 'done', taggingModel: 'm2' })],
    ['a conflict recorded', (n) => (n.syncConflict = { message: 'stale', localText: n.rawText, serverVersion: 6 })],
    ['a field removed', (n) => delete n.remoteNoteVersion],
    ['an undefined field given a value', (n) => (n.syncPermissionIssue = { message: 'no', operation: 'push' })],
    ['the creation instant moved in place', (n) => (n.createdAt as Date).setTime(0)],
    ['the creation instant given as text', (n) => (n.createdAt = '2026-02-01T10:00:00.000Z')],
    ['a date inside a saved map moved in place', (n) => (n.syncConflict as { seenAt: Date }).seenAt.setTime(0)],
    ['a field the record does not keep', (n) => (n.completionAnimationState = 'completing')],
  ];

  function notebook() {
    const state = freshState();
    const notes = ['Sound: hum on the mics', 'Props: the cup is missing'].map((text, i) =>
      makeNote(text, null, new Date(Date.parse('2026-03-01T19:00:00Z') + i), state.tags),
    );
    Object.assign(notes[0]!, {
      tagIds: ['sound'],
      aiTagging: { departmentTags: [{ id: 'sound', confidence: 0.5 }] },
      remoteNoteVersion: 4,
      departmentCompletion: { sound: { completedAt: null, completedBy: '', changedAt: '2026-03-01T19:10:00.000Z' } },
      syncConflict: { message: 'older', seenAt: new Date('2026-03-01T19:30:00Z') },
      syncPermissionIssue: undefined,
    });
    applyManualTags(notes[0]!, state.tags);
    state.notes = notes;
    return state;
  }

  // The notes part of the written text, against a serialisation of every note made afresh.
  function expectFreshlySerialised(state: ReturnType<typeof freshState>): void {
    const text = localStorage.getItem(LOCAL_STATE_STORAGE_KEY)!;
    const fresh = JSON.stringify({ ...JSON.parse(text), notes: state.notes.map(serializeNote) });
    expect(text).toBe(fresh);
  }

  it.each(edits)('writes the same text as a fresh serialisation after editing %s', (_name, edit) => {
    const state = notebook();
    const [edited, untouched] = state.notes as [NoteRecord, NoteRecord];
    const before = persistState(state);
    edit(edited, state.tags);
    const after = persistState(state);
    expectFreshlySerialised(state);
    expect(after.notes).toEqual(JSON.parse(JSON.stringify(state.notes.map(serializeNote))));
    // The note nobody touched is not serialised again.
    expect((after.notes as unknown[])[1]).toBe((before.notes as unknown[])[1]);
    expect(untouched.id).toBe(state.notes[1]!.id);
  });

  it('notices a new value in every field the saved note is built from', () => {
    expect([...SAVED_NOTE_KEYS]).toEqual(Object.keys(serializeNote({} as NoteRecord)));
    expect(Object.keys(savedNoteSources({} as NoteRecord))).toEqual([...SAVED_NOTE_KEYS]);
    const state = notebook();
    const note = state.notes[0]!;
    for (const key of SAVED_NOTE_KEYS) {
      persistState(state);
      (note as Record<string, unknown>)[key] = key === 'createdAt' ? '2026-01-01T00:00:00.000Z' : { changed: key };
      persistState(state);
      expectFreshlySerialised(state);
    }
  });

  it.each([
    ['a tag pushed onto the saved list', (n: NoteRecord) => n.tagIds.push('props')],
    ['an AI result changed inside', (n: NoteRecord) => ((n.aiTagging as { departmentTags: unknown[] }).departmentTags[0] = { id: 'props' })],
    ['a completion record added to the saved map', (n: NoteRecord) => (n.departmentCompletion!.props = { completedAt: at, completedBy: 'Ana' })],
  ])('refuses %s instead of leaving it unsaved', (_name, edit) => {
    const state = notebook();
    persistState(state);
    expect(() => edit(state.notes[0]!)).toThrow(TypeError);
    persistState(state);
    expectFreshlySerialised(state);
  });

  it('writes exactly the JSON of the record it returns, and keeps the record read-only', () => {
    const state = freshState();
    state.notes = [1, 2, 3].map((i) => makeNote(`note ${i}`, null, new Date(i * 1000), state.tags));
    persistState(state);
    const record = persistState(state);
    expect(localStorage.getItem(LOCAL_STATE_STORAGE_KEY)).toBe(JSON.stringify(record));
    expect(Object.isFrozen((record.notes as object[])[0])).toBe(true);
  });
});

describe('start-up restore of preferences', () => {
  it.each([
    [{ sortMode: 'number', sortDefaultVersion: 2 }, 'submitter'],
    [{ sortMode: 'number' }, 'tag'],
    [{ sortMode: 'scene', sortDefaultVersion: 1 }, 'tag'],
    [{ sortMode: 'page', sortDefaultVersion: 3 }, 'page'],
    [{ sortMode: 'bogus', sortDefaultVersion: 2 }, 'tag'],
  ])('%j gives sort mode %s', (record, sortMode) => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record));
    const state = freshState();
    expect(restoreState(state)).toBe(true);
    expect(state.sortMode).toBe(sortMode);
  });

  it('restores preferences but never notes or identity', () => {
    localStorage.setItem(
      LOCAL_STATE_STORAGE_KEY,
      JSON.stringify({
        collapsedTagSectionIds: ['sound', 3, 'submitter:x'],
        completionView: 'completed',
        hideArchivedMessageThreads: true,
        messageSoundsMuted: true,
        notes: [{ id: 'n', rawText: 'x' }],
        currentMember: { id: 'm9' },
      }),
    );
    const state = freshState();
    restoreState(state);
    expect(state).toMatchObject({
      collapsedTagSectionIds: ['sound', 'submitter:x'],
      completionView: 'completed',
      messages: { hideResolvedThreads: true },
      messageSoundsMuted: true,
      notes: [],
      currentMember: null,
    });
  });

  it.each(['not json', '[1,2]', '42', ''])('reads %j as no record', (text) => {
    localStorage.setItem(LOCAL_STATE_STORAGE_KEY, text);
    expect(restoreState(freshState())).toBe(false);
  });
});

describe('ownership', () => {
  it.each([
    ['matching owner', { persistenceOwner: { teamId: 't1', memberId: 'm1' } }, {}, true],
    ['another member', { persistenceOwner: { teamId: 't1', memberId: 'm2' } }, {}, false],
    ['another team', { persistenceOwner: { teamId: 't2', memberId: 'm1' } }, {}, false],
    ['half an owner', { persistenceOwner: { teamId: 't1' } }, {}, false],
    ['legacy, same member', { currentMember: { id: 'm1' } }, {}, true],
    ['legacy refused', { currentMember: { id: 'm1' } }, { allowLegacy: false }, false],
    ['legacy, other member', { currentMember: { id: 'm2' } }, {}, false],
    ['no record', null, {}, false],
  ])('%s', (_name, record, options, expected) => {
    expect(serializedStateBelongsToSession(record, session, options)).toBe(expected);
  });

  it('needs a session with team and member ids', () => {
    expect(persistenceOwnerForSession({ team: { id: ' t1 ' }, member: { id: 'm1' } })).toEqual({ teamId: 't1', memberId: 'm1' });
    expect(persistenceOwnerForSession({ team: { id: 't1' }, member: { id: '  ' } })).toBeNull();
    expect(serializedStateBelongsToSession({ currentMember: { id: '' } }, { team: {}, member: {} })).toBe(false);
  });
});

describe('full restore', () => {
  const savedNote = (fields: Record<string, unknown>) => ({ id: 'n1', rawText: 'Props: the cup is missing', createdAt: '2026-03-01T19:00:00.000Z', ...fields });

  it('revives notes, drops broken ones and prunes pending pushes', () => {
    const state = freshState();
    const before = Date.now();
    restoreSerializedState(state, {
      eventName: 'Hamlet',
      eventDate: 'a saved day',
      pendingNotePushIds: ['n1', 'gone', 'n3'],
      pendingNoteDeleteIds: [{ noteId: 'x', baseVersion: 2, clientDeletedAt: 'then' }, 'legacy-id'],
      notes: [
        savedNote({ tagIds: ['props'], primaryTagId: 'props', manualTagIds: ['sound', 'sound'], contentRevision: -4, completionAnimationState: 'completing' }),
        { id: 'n2' },
        { rawText: 'no id' },
        'junk',
        savedNote({ id: 'n3', rawText: '', body: 'from the body', createdAt: 'yesterday-ish' }),
      ],
    });
    expect(state.notes.map((n) => n.id)).toEqual(['n1', 'n3']);
    const [first, second] = state.notes;
    expect(first).toMatchObject({
      body: 'Props: the cup is missing',
      tagIds: ['props', 'sound'],
      primaryTagId: 'props',
      manualTagIds: ['sound'],
      contentRevision: 1,
      completionAnimationState: '',
      audioUrl: null,
      createdAt: new Date('2026-03-01T19:00:00.000Z'),
    });
    expect(second!.rawText).toBe('from the body');
    expect((second!.createdAt as Date).getTime()).toBeGreaterThanOrEqual(before);
    expect(state.pendingNotePushIds).toEqual(['n1', 'n3']);
    expect(state.pendingNoteDeleteIds).toEqual([{ noteId: 'x', baseVersion: 2, clientDeletedAt: 'then' }, 'legacy-id']);
    expect(state.eventName).toBe('Hamlet');
    expect(state.eventDate).not.toBe('a saved day');
  });

  it('takes retired tags off restored notes', () => {
    const state = freshState();
    restoreSerializedState(state, {
      notes: [savedNote({ tagIds: ['blocking', 'props'], primaryTagId: 'blocking', manualTagIds: ['line-note'], suppressedTagIds: ['music-director'] })],
    });
    expect(state.notes[0]).toMatchObject({ tagIds: ['props'], primaryTagId: 'props', manualTagIds: [], suppressedTagIds: [] });
  });

  it('re-applies a saved AI result and keeps saved tags over it', () => {
    const state = freshState();
    restoreSerializedState(state, {
      notes: [
        savedNote({ aiTagging: { departmentTags: [{ id: 'props', confidence: 0.5 }] } }),
        savedNote({ id: 'n2', tagIds: ['sound'], primaryTagId: 'lighting', aiTagging: { departmentTags: [{ id: 'props', confidence: 0.5 }] } }),
      ],
    });
    expect(state.notes[0]).toMatchObject({ body: 'The cup is missing', tagIds: ['props'], primaryTagId: 'props', pageRefs: [] });
    expect(state.notes[1]).toMatchObject({ tagIds: ['sound'], primaryTagId: 'sound' });
  });

  it('merges the saved catalog with the defaults and restores member and capabilities', () => {
    const state = freshState();
    restoreSerializedState(state, {
      tags: [{ id: 'sound', name: 'Sound', aliases: ['sfx'], color: 'blue' }, { id: 'blocking', name: 'Blocking' }],
      deletedTagIds: ['props'],
      currentMember: { id: 'm1', displayName: 'Ana', role: 'member' },
      capabilities: { canManageTeam: true, canDeleteNotes: 'yes' },
      tagEditorDrafts: [{ owner: 'o', id: 'fly', base: { id: 'fly', name: 'Fly', color: 'gold' }, nameInput: '', memberInput: '', color: 'gold', members: [], status: 'saving', attempt: { id: 'fly', name: 'Fly2', color: 'gold' } }],
    });
    expect(state.tags.map((t) => t.id)).not.toContain('props');
    expect(state.tags.map((t) => t.id)).not.toContain('blocking');
    expect(state.tags.find((t) => t.id === 'sound')!.aliases[0]).toBe('sfx');
    expect(state.deletedTagIds).toEqual(['props']);
    expect(state.currentMember).toEqual({ id: 'm1', displayName: 'Ana', role: 'member' });
    expect(state.capabilities.canManageTeam).toBe(true);
    expect(state.tagEditorDrafts).toEqual([expect.objectContaining({ id: 'fly', status: 'review', attempt: null })]);
  });

  it('round-trips a saved notebook', () => {
    const state = freshState();
    state.cloudSession = session;
    const note = makeNote('Lighting: Scene 4 page 12 gobo', null, new Date('2026-03-01T19:00:00Z'), state.tags);
    Object.assign(note, { manualTagIds: ['lighting'], remoteNoteVersion: 3, localUpdatedAt: '2026-03-01T19:05:00.000Z' });
    state.notes = [note];
    const record = JSON.parse(JSON.stringify(serializeState(state)));
    const restored = freshState();
    restoreSerializedState(restored, record);
    const { audioUrl, explicitCommand, explicitCommands, completionAnimationState, ...kept } = note;
    expect(restored.notes[0]).toMatchObject({ ...kept, tagIds: ['lighting'], primaryTagId: 'lighting' });
  });
});
