import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createNoteActionsController, NOTE_ACTION_MESSAGES, type NoteActionsOptions } from './noteActionsController';
import type { NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState } from '../state';
import { cloudSessionFixture } from '../cloudSession.fixture';

const NOW = Date.parse('2026-03-02T20:00:00Z');

function note(id: string, extra: Partial<NoteRecord> = {}): NoteRecord {
  return {
    id,
    rawText: `note ${id}`,
    body: `note ${id}`,
    createdAt: '2026-03-02T18:00:00.000Z',
    tagIds: [],
    primaryTagId: null,
    manualTagIds: [],
    suppressedTagIds: [],
    sceneRefs: [],
    pageRefs: [],
    completedAt: null,
    completedBy: '',
    ...extra,
  } as NoteRecord;
}

function setup(overrides: Partial<NoteActionsOptions> = {}, stateFields: Partial<AppState> = {}) {
  const state = Object.assign(createInitialState(), { capabilities: capabilitiesForRole('admin') }, stateFields);
  const draft = document.createElement('textarea');
  const status = document.createElement('p');
  const timers: Array<() => void> = [];
  const sync = { queueNotePush: vi.fn(), queueNoteDelete: vi.fn(), releaseOwnedNoteLock: vi.fn() };
  const renderer = { render: vi.fn(), renderSyncHealth: vi.fn() };
  const persist = vi.fn();
  const noteEditorController = { classifyNoteNow: vi.fn() };
  const chooseCompletionDepartments = vi.fn(async (_request: unknown) => null as string[] | null);
  const confirmDestructiveAction = vi.fn(async () => true);
  const deleteClip = vi.fn(async () => null);
  const requireCapability = vi.fn((capability: string, message: string) => {
    if (state.capabilities[capability as keyof typeof state.capabilities]) return true;
    state.cloudStatus = message;
    return false;
  });
  const controller = createNoteActionsController({
    confirmDestructiveAction,
    els: { draftInput: draft, recordStatus: status },
    getSync: () => sync,
    noteEditorController,
    persist,
    renderer,
    requireCapability,
    state,
    chooseCompletionDepartments,
    deleteClip,
    displayName: () => 'Dana',
    now: () => NOW,
    setTimer: (callback) => {
      timers.push(callback);
      return timers.length;
    },
    clearTimer: () => undefined,
    ...overrides,
  });
  return { state, draft, status, timers, sync, renderer, persist, noteEditorController, chooseCompletionDepartments, confirmDestructiveAction, deleteClip, controller };
}

describe('adding notes', () => {
  it('adds the trimmed draft, selects it, saves, queues a push, draws and classifies', () => {
    const t = setup();
    t.draft.value = '  Follow spot late in scene 4  ';
    t.controller.addDraftNote();
    expect(t.state.notes).toHaveLength(1);
    const added = t.state.notes[0]!;
    expect(added.rawText).toBe('Follow spot late in scene 4');
    expect(added.source).toBe('desktop');
    expect(added.sceneRefs.map((ref) => ref.key)).toEqual(['scene-4']);
    expect(t.state.selectedNoteId).toBe(added.id);
    expect(t.draft.value).toBe('');
    expect(t.persist).toHaveBeenCalled();
    expect(t.sync.queueNotePush).toHaveBeenCalledWith(added);
    expect(t.renderer.render).toHaveBeenCalled();
    expect(t.noteEditorController.classifyNoteNow).toHaveBeenCalledWith(added);
    // Without a session there is nobody to tag it.
    expect(added.aiTaggingStatus).not.toBe('tagging');
  });

  it('marks the note as being tagged when a signed-in editor adds it', () => {
    const t = setup({}, { cloudSession: cloudSessionFixture({ sessionToken: 't' }) });
    const added = t.controller.addNoteFromText('Props check')!;
    expect(added.aiTaggingStatus).toBe('tagging');
  });

  it.each([
    ['an empty draft', '   ', 'admin'],
    ['a role that cannot create notes', 'A note', 'viewer'],
  ])('adds nothing for %s', (_name, text, role) => {
    const t = setup({}, { capabilities: capabilitiesForRole(role) });
    t.draft.value = text;
    t.controller.addDraftNote();
    expect(t.state.notes).toEqual([]);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
  });

  it('does not add dictated text twice', () => {
    const t = setup();
    const dictated = t.controller.addNoteFromText('Hold the blackout')!;
    t.state.lastAutoAddedText = 'Hold the blackout';
    t.draft.value = 'Hold the blackout';
    t.controller.addDraftNote();
    expect(t.state.notes).toEqual([dictated]);
    expect(t.draft.value).toBe('');
  });

  it('a recording placeholder is neither pushed nor classified', () => {
    const t = setup();
    t.controller.addNoteFromText('Transcribing...', 'blob:clip', new Date(NOW), { syncNote: false });
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
    expect(t.noteEditorController.classifyNoteNow).not.toHaveBeenCalled();
  });
});

describe('deleting notes', () => {
  it('keeps the note when the confirmation is cancelled', async () => {
    const t = setup();
    t.state.notes = [note('a')];
    t.confirmDestructiveAction.mockResolvedValueOnce(false);
    await t.controller.deleteNote('a');
    expect(t.state.notes).toHaveLength(1);
  });

  it.each([
    ['never synced', {}, false, DELETE_SHARED_TEXT()],
    ['seen by the service', { remoteNoteId: 'a' }, true, DELETE_SHARED_TEXT()],
    ['with server audio', { remoteNoteSyncedAt: '2026-03-02T19:00:00Z', remoteClipId: 'clip-1' }, true, DELETE_AUDIO_TEXT()],
  ])('a note %s: queues a server delete %s', async (_name, fields, queued, body) => {
    const t = setup({}, { cloudSession: cloudSessionFixture({ sessionToken: 't' }) });
    t.state.notes = [note('a', fields), note('b')];
    t.state.selectedNoteId = 'a';
    await t.controller.deleteNote('a');
    expect(t.confirmDestructiveAction).toHaveBeenCalledWith({ title: 'Delete this note?', actionLabel: 'Delete note', body });
    expect(t.state.notes.map((n) => n.id)).toEqual(['b']);
    expect(t.sync.queueNoteDelete).toHaveBeenCalledTimes(queued ? 1 : 0);
    expect(t.state.selectedNoteId).toBeNull();
    expect(t.sync.releaseOwnedNoteLock).toHaveBeenCalled();
    if ('remoteClipId' in fields) {
      expect(t.state.deletedClipIds).toEqual(['clip-1']);
      expect(t.deleteClip).toHaveBeenCalledWith(t.state.cloudSession, 'clip-1');
    }
  });

  it('reports a failed audio deletion only for a note the service never saw', async () => {
    const t = setup({ deleteClip: vi.fn(async () => Promise.reject(new Error('Could not reach Vellumark.'))) }, {
      cloudSession: cloudSessionFixture({ sessionToken: 't' }),
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    t.state.notes = [note('a', { remoteClipId: 'clip-1' })];
    await t.controller.deleteNote('a');
    await Promise.resolve();
    await Promise.resolve();
    expect(t.state.syncLastError).toBe('Could not reach Vellumark.');
    expect(t.status.textContent).toBe('Could not reach Vellumark.');
  });

  it('refuses a note locked on another desktop', async () => {
    const t = setup({}, {
      cloudSession: cloudSessionFixture({ deviceId: 'mine' }),
      noteLocks: [{ noteId: 'a', field: 'note', deviceId: 'other', expiresAt: new Date(Date.now() + 60_000).toISOString() }],
    });
    t.state.notes = [note('a')];
    await t.controller.deleteNote('a');
    expect(t.confirmDestructiveAction).not.toHaveBeenCalled();
    expect(t.status.textContent).toBe(NOTE_ACTION_MESSAGES.lockedElsewhere);
    expect(t.state.notes).toHaveLength(1);
  });
});

function DELETE_SHARED_TEXT() {
  return 'This permanently deletes the note from the shared server. It cannot be undone.';
}
function DELETE_AUDIO_TEXT() {
  return 'This permanently deletes the note, transcript, tags, and attached audio. It cannot be undone.';
}

describe('completing and reopening', () => {
  let t: ReturnType<typeof setup>;
  beforeEach(() => {
    t = setup();
  });

  it('completes a one-department note without asking, animates, then lets it leave the to-do view', async () => {
    t.state.notes = [note('a', { tagIds: ['sound'], primaryTagId: 'sound' })];
    t.state.selectedNoteId = 'a';
    await t.controller.toggleNoteComplete('a');
    const a = t.state.notes[0]!;
    expect(t.chooseCompletionDepartments).not.toHaveBeenCalled();
    expect(a.departmentCompletion).toEqual({ sound: { completedAt: new Date(NOW).toISOString(), completedBy: 'Dana' } });
    expect(a.completionBase).toMatchObject({ completedAt: null, tagIds: ['sound'] });
    expect(a).toMatchObject({ completionAnimationState: 'completing', completionAnimationStartedAt: NOW, completionAnimationTagIds: ['sound'] });
    expect(t.sync.queueNotePush).toHaveBeenCalledWith(a);
    // A second click while it animates does nothing.
    await t.controller.toggleNoteComplete('a');
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(1);
    t.timers[0]!();
    expect(a.completionAnimationState).toBe('');
    expect(t.state.selectedNoteId).toBeNull();
  });

  it('completes an untagged note as a whole', async () => {
    t.state.notes = [note('a')];
    await t.controller.toggleNoteComplete('a');
    expect(t.state.notes[0]!.completedAt).toBe(new Date(NOW).toISOString());
  });

  it('asks which departments of a two-department note, and changes only those', async () => {
    t.state.notes = [note('a', { tagIds: ['sound', 'lighting'], primaryTagId: 'sound' })];
    t.chooseCompletionDepartments.mockResolvedValueOnce(['sound']);
    await t.controller.toggleNoteComplete('a');
    const request = t.chooseCompletionDepartments.mock.calls[0]![0] as unknown as { departments: { id: string }[]; complete: boolean };
    expect(request.complete).toBe(true);
    expect(request.departments.map((d) => d.id)).toEqual(['sound', 'lighting']);
    const a = t.state.notes[0]!;
    expect(Object.keys(a.departmentCompletion ?? {})).toEqual(['sound']);
    expect(a.completedAt).toBeNull();
    expect(a.completionAnimationTagIds).toEqual(['sound']);
  });

  it.each([
    ['nothing chosen', null, (n: NoteRecord) => n],
    ['the text changed meanwhile', ['sound'], (n: NoteRecord) => Object.assign(n, { rawText: 'edited elsewhere' })],
    [
      'the department was completed elsewhere',
      ['sound'],
      (n: NoteRecord) => Object.assign(n, { departmentCompletion: { sound: { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Bo' } } }),
    ],
  ])('changes nothing when %s', async (name, answer, meanwhile) => {
    t.state.notes = [note('a', { tagIds: ['sound', 'lighting'], primaryTagId: 'sound' })];
    let changedElsewhere = '';
    t.chooseCompletionDepartments.mockImplementationOnce(async () => {
      changedElsewhere = JSON.stringify(meanwhile(t.state.notes[0]!));
      return answer;
    });
    await t.controller.toggleNoteComplete('a');
    expect(JSON.stringify(t.state.notes[0])).toBe(changedElsewhere);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
    if (name !== 'nothing chosen') expect(t.status.textContent).toBe(NOTE_ACTION_MESSAGES.completionChanged);
  });

  it('stops silently when the session changed while the dialog was open', async () => {
    t.state.cloudSession = cloudSessionFixture({ sessionToken: 'one' });
    t.state.notes = [note('a', { tagIds: ['sound', 'lighting'] })];
    t.chooseCompletionDepartments.mockImplementationOnce(async () => {
      t.state.cloudSession = cloudSessionFixture({ sessionToken: 'two' });
      return ['sound'];
    });
    await t.controller.toggleNoteComplete('a');
    expect(t.state.notes[0]!.departmentCompletion ?? null).toBeNull();
    expect(t.status.textContent).toBe('');
  });

  it('reopens in the completed view and clears the selection; in the to-do view keeps it', async () => {
    const completed = { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Bo' };
    t.state.notes = [note('a', { tagIds: ['sound'], departmentCompletion: { sound: completed }, completedAt: completed.completedAt })];
    t.state.completionView = 'completed';
    t.state.selectedNoteId = 'a';
    await t.controller.toggleNoteComplete('a');
    expect(t.state.notes[0]!.completedAt).toBeNull();
    expect(t.state.notes[0]!.departmentCompletion).toEqual({
      sound: { completedAt: null, completedBy: '', changedAt: new Date(NOW).toISOString() },
    });
    expect(t.state.selectedNoteId).toBeNull();
    expect(t.timers).toEqual([]);

    t.state.notes = [note('b', { tagIds: ['sound'], departmentCompletion: { sound: completed }, completedAt: completed.completedAt })];
    t.state.completionView = 'todo';
    await t.controller.toggleNoteComplete('b');
    expect(t.state.selectedNoteId).toBe('b');
  });

  it.each([
    ['viewer', 'todo', NOTE_ACTION_MESSAGES.cannotComplete],
    ['viewer', 'completed', NOTE_ACTION_MESSAGES.cannotRestore],
  ] as const)('a %s in the %s view is refused', async (role, view, message) => {
    const refused = setup({}, { capabilities: capabilitiesForRole(role), completionView: view });
    refused.state.notes = [note('a', { tagIds: ['sound'] })];
    await refused.controller.toggleNoteComplete('a');
    expect(refused.state.cloudStatus).toBe(message);
    expect(refused.sync.queueNotePush).not.toHaveBeenCalled();
  });
});

describe('conflicts', () => {
  it('keeps the server version without sending anything', () => {
    const t = setup();
    t.state.notes = [note('a', { syncConflict: { message: 'stale' } })];
    t.state.selectedNoteId = 'a';
    t.controller.keepSelectedConflictServerVersion();
    expect(t.state.notes[0]!.syncConflict).toBeNull();
    expect(t.status.textContent).toBe(NOTE_ACTION_MESSAGES.serverKept);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
  });

  it('re-applies the skipped edit and pushes it', () => {
    const t = setup();
    t.state.notes = [
      note('a', {
        rawText: 'server text',
        body: 'server text',
        remoteNoteId: 'a',
        syncConflict: { localSnapshot: { rawText: 'Scene 7 my edit', manualTagIds: ['props'], source: 'desktop' } },
      }),
    ];
    t.state.selectedNoteId = 'a';
    t.controller.useSelectedConflictLocalVersion();
    const a = t.state.notes[0]!;
    expect(a).toMatchObject({ rawText: 'Scene 7 my edit', syncConflict: null, aiTaggingStatus: 'not_requested', remoteNoteId: 'a' });
    expect(a.sceneRefs.map((ref) => ref.key)).toEqual(['scene-7']);
    expect(a.tagIds).toContain('props');
    expect(t.state.completionView).toBe('todo');
    expect(t.sync.queueNotePush).toHaveBeenCalledWith(a);
    expect(t.status.textContent).toBe(NOTE_ACTION_MESSAGES.skippedRestored);
  });
});
