import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOCAL_STATE_STORAGE_KEY, loadLocalState } from './localStore';
import { makeNote, type NoteRecord } from './notes';
import {
  persistenceOwnerForSession,
  persistState,
  restoreSerializedState,
  restoreState,
  serializedStateBelongsToSession,
  serializeNote,
  serializeState,
  setPersistedStateMirror,
} from './persistence';
import { freshPersistableState as freshState } from './persistence.fixture';


const session = { apiBaseUrl: 'http://svc', team: { id: 't1', name: 'Hamlet' }, member: { id: 'm1', role: 'member' } };

beforeEach(() => localStorage.clear());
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

  it('keeps only valid drafts of the current owner', () => {
    const state = freshState();
    state.cloudSession = session;
    const owner = JSON.stringify(['http://svc', 't1', 'm1']);
    const base = { id: 'fly', name: 'Fly', color: 'gold' };
    const draft = { owner, id: 'fly', base, nameInput: 'Fly', memberInput: '', color: 'gold', members: [] };
    state.tagEditorDrafts = [
      draft,
      { ...draft, nameInput: 'repeat' },
      { ...draft, owner: 'someone else' },
      { ...draft, id: 'deck' },
      { ...draft, id: 'deck', base: { ...base, id: 'deck' }, members: Array(21).fill('x') },
    ];
    expect(serializeState(state).tagEditorDrafts).toEqual([{ ...draft, status: 'draft', attempt: null }]);
  });
});

describe('saving after edits', () => {
  type Edit = (note: NoteRecord) => void;
  const edits: [string, Edit][] = [
    ['a tag pushed onto the live list', (n) => n.tagIds.push('sound')],
    ['a field replaced', (n) => (n.rawText = 'changed text')],
    ['a nested AI result changed in place', (n) => ((n.aiTagging as { departmentTags: unknown[] }).departmentTags[0] = { id: 'props' })],
    ['a completion record added in place', (n) => (n.departmentCompletion!.sound = { completedAt: '2026-03-01T20:00:00.000Z', completedBy: 'Ana' })],
    ['a field removed', (n) => delete n.remoteNoteVersion],
    ['a creation instant moved', (n) => (n.createdAt as Date).setTime(0)],
    ['an undefined value turned into a value', (n) => (n.syncConflict = { message: 'stale' })],
  ];
  it.each(edits)('writes %s', (_name, edit) => {
    const state = freshState();
    const note = makeNote('Scene 3: hum on the mics', null, new Date('2026-03-01T19:00:00Z'), state.tags);
    Object.assign(note, { aiTagging: { departmentTags: [{ id: 'sound' }] }, departmentCompletion: {}, remoteNoteVersion: 4, syncConflict: undefined });
    state.notes = [note];
    persistState(state);
    edit(note);
    const record = persistState(state);
    const expected = JSON.parse(JSON.stringify(serializeNote(note)));
    expect(record.notes).toEqual([expected]);
    expect((loadLocalState()!.notes as unknown[])[0]).toEqual(expected);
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
