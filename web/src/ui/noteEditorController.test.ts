import { describe, expect, it, vi } from 'vitest';
import { cloudSessionFixture } from '../cloudSession.fixture';
import { deferred, type Deferred } from '../deferred.fixture';
import { makeNote, type NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { noteReadOnlyReason, READ_ONLY_REASONS } from '../render';
import { createInitialState, type AppState } from '../state';
import {
  createNoteEditorController,
  decideCommit,
  isRetryableClassificationFailure,
  NOTE_EDITOR_MESSAGES,
  type ClassifyInput,
  type NoteEditorOptions,
} from './noteEditorController';

const NOW = new Date('2026-03-02T20:00:00.000Z');
const LATER = '2026-03-02T20:10:00.000Z';
const EARLIER = '2026-03-02T19:00:00.000Z';

function baseNote(extra: Partial<NoteRecord> = {}): NoteRecord {
  const note = makeNote('Sound: cue 14 comes in late in scene 3', null, new Date('2026-03-02T18:00:00.000Z'));
  note.id = 'n1';
  return Object.assign(note, extra);
}

interface Setup {
  state: AppState;
  field: HTMLTextAreaElement;
  status: string[];
  sync: { acquireSelectedNoteLock: ReturnType<typeof vi.fn>; releaseOwnedNoteLock: ReturnType<typeof vi.fn>; queueNotePush: ReturnType<typeof vi.fn> };
  renderer: Record<string, ReturnType<typeof vi.fn>>;
  persist: ReturnType<typeof vi.fn>;
  calls: Array<{ input: ClassifyInput; answer: Deferred<Record<string, unknown>>; pushesBefore: number }>;
  deferredRuns: Array<() => void>;
  editor: ReturnType<typeof createNoteEditorController>;
}

function setup(stateFields: Partial<AppState> = {}, overrides: Partial<NoteEditorOptions> = {}): Setup {
  const state = Object.assign(
    createInitialState(),
    { cloudSession: cloudSessionFixture(), capabilities: capabilitiesForRole('member'), notes: [baseNote()] },
    stateFields,
  );
  const field = document.createElement('textarea');
  document.body.replaceChildren(field);
  const status: string[] = [];
  const sync = {
    acquireSelectedNoteLock: vi.fn(async () => undefined),
    releaseOwnedNoteLock: vi.fn(async () => undefined),
    queueNotePush: vi.fn(async () => undefined),
  };
  const renderer = {
    render: vi.fn(),
    renderSelection: vi.fn(),
    renderNotes: vi.fn(),
    renderSelectedNoteTags: vi.fn(),
    renderNoteTagPicker: vi.fn(),
    renderSidePanel: vi.fn(),
  };
  const persist = vi.fn();
  const calls: Setup['calls'] = [];
  const deferredRuns: Array<() => void> = [];
  const editor = createNoteEditorController({
    classifyNote: (_session, input) => {
      const answer = deferred<Record<string, unknown>>();
      calls.push({ input, answer, pushesBefore: sync.queueNotePush.mock.calls.length });
      return answer.promise;
    },
    els: { selectedText: field },
    renderer,
    setPermissionStatus: (message) => status.push(message),
    state,
    sync,
    persist,
    isRequiredUpdateGateActive: () => false,
    requiredUpdateMessage: () => 'Update Vellumark before continuing in this shared notebook.',
    isOnline: () => true,
    now: () => NOW,
    defer: (run) => deferredRuns.push(run),
    ...overrides,
  });
  return { state, field, status, sync, renderer, persist, calls, deferredRuns, editor };
}

// The field as the panel leaves it for the selected note, then typed into.
function typeInto(t: Setup, text: string, noteId = 'n1'): void {
  t.state.selectedNoteId = noteId;
  t.field.dataset.noteId = noteId;
  t.field.value = text;
}

const note = (t: Setup, id = 'n1') => t.state.notes.find((entry) => entry.id === id)!;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('commit rules', () => {
  const context = { readOnly: false, canEdit: true, gateActive: false, gateMessage: 'Update first.' };
  const raw = 'Sound: cue 14';
  const cases: Array<[string, string, Partial<typeof context>, ReturnType<typeof decideCommit>]> = [
    ['a read-only note ignores the field', 'changed', { readOnly: true }, { kind: 'ignore' }],
    ['a role without edit rights puts the text back', 'changed', { canEdit: false }, { kind: 'refuse', message: NOTE_EDITOR_MESSAGES.cannotEdit, restore: true }],
    ['a role without edit rights and no change says nothing', raw, { canEdit: false }, { kind: 'refuse', message: NOTE_EDITOR_MESSAGES.cannotEdit, restore: false }],
    ['the update gate puts the text back', 'changed', { gateActive: true }, { kind: 'refuse', message: 'Update first.', restore: true }],
    ['blank text is refused', '  \n ', {}, { kind: 'refuse', message: NOTE_EDITOR_MESSAGES.blank, restore: true }],
    ['the same text is nothing', raw, {}, { kind: 'unchanged' }],
    ['white space around the text only asks for tags again', ` ${raw}  `, {}, { kind: 'retag' }],
    ['other text is an edit', `${raw} and 15`, {}, { kind: 'edit' }],
  ];
  it.each(cases)('%s', (_label, fieldText, extra, expected) => {
    expect(decideCommit({ ...baseNote(), rawText: raw }, fieldText, { ...context, ...extra })).toEqual(expected);
  });
  it('ignores a commit without a selected note', () => {
    expect(decideCommit(null, 'text', context)).toEqual({ kind: 'ignore' });
  });
});

describe('read-only reasons', () => {
  const future = '2099-01-01T00:00:00.000Z';
  const past = '2001-01-01T00:00:00.000Z';
  const otherLock = (expiresAt: string) => ({ noteId: 'n1', field: 'note', deviceId: 'device-2', deviceLabel: 'Ben', expiresAt });
  const cases: Array<[string, Partial<AppState>, Partial<NoteRecord>, string]> = [
    ['an editable note', {}, {}, ''],
    ['a claim in flight comes first', { pendingNoteLockId: 'n1', noteLocks: [otherLock(future)] }, { completedAt: LATER }, READ_ONLY_REASONS.pending],
    ['a completed note', { noteLocks: [otherLock(future)] }, { completedAt: LATER }, READ_ONLY_REASONS.completed],
    ['another desktop holds the lock', { noteLocks: [otherLock(future)] }, {}, READ_ONLY_REASONS.lockedByOther],
    ['an expired lock is no lock', { noteLocks: [otherLock(past)] }, {}, ''],
    ['this desktop’s own lock', { noteLocks: [{ ...otherLock(future), deviceId: 'device-1' }] }, {}, ''],
    ['a lock on another field', { noteLocks: [{ ...otherLock(future), field: 'title' }] }, {}, ''],
    ['a claim in flight for another note', { pendingNoteLockId: 'n2' }, {}, ''],
    ['a viewer', { capabilities: capabilitiesForRole('viewer') }, {}, READ_ONLY_REASONS.role],
  ];
  it.each(cases)('%s', (_label, stateFields, noteFields, reason) => {
    const state = Object.assign(createInitialState(), { cloudSession: cloudSessionFixture(), capabilities: capabilitiesForRole('member') }, stateFields);
    expect(noteReadOnlyReason(baseNote(noteFields), state)).toBe(reason);
  });
});

describe('selecting and clearing', () => {
  it('claims the lock of an editable note and draws', () => {
    const t = setup({ sidePanelTab: 'team' });
    t.editor.selectNote('n1');
    expect(t.state.selectedNoteId).toBe('n1');
    expect(t.state.sidePanelTab).toBe('notes');
    expect(t.sync.acquireSelectedNoteLock).toHaveBeenCalledWith('n1');
    expect(t.sync.releaseOwnedNoteLock).not.toHaveBeenCalled();
    // The paper's blocks do not read the selection: only the marks and the panel are drawn.
    expect(t.renderer.renderSelection).toHaveBeenCalledTimes(1);
    expect(t.renderer.renderNotes).not.toHaveBeenCalled();
    expect(t.renderer.render).not.toHaveBeenCalled();
  });


  const noClaim: Array<[string, Partial<AppState>, Partial<NoteRecord>, Partial<NoteEditorOptions>]> = [
    ['a completed note', {}, { completedAt: LATER }, {}],
    ['a role without edit rights', { capabilities: capabilitiesForRole('viewer') }, {}, {}],
    ['the update gate', {}, {}, { isRequiredUpdateGateActive: () => true }],
  ];
  it.each(noClaim)('releases instead of claiming for %s', (_label, stateFields, noteFields, overrides) => {
    const t = setup({ ...stateFields, notes: [baseNote(noteFields)] }, overrides);
    t.editor.selectNote('n1');
    expect(t.sync.acquireSelectedNoteLock).not.toHaveBeenCalled();
    expect(t.sync.releaseOwnedNoteLock).toHaveBeenCalledTimes(1);
  });

  it('commits the pending edit before clearing, closes the picker and releases the lock', () => {
    const t = setup({ noteTagPickerOpen: true });
    typeInto(t, 'Sound: cue 14 comes in early');
    t.editor.clearSelectedNote();
    expect(note(t).rawText).toBe('Sound: cue 14 comes in early');
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(1);
    expect(t.state.selectedNoteId).toBeNull();
    expect(t.state.noteTagPickerOpen).toBe(false);
    expect(t.sync.releaseOwnedNoteLock).toHaveBeenCalledTimes(1);
    expect(t.renderer.renderSelection).toHaveBeenCalledTimes(1);
  });

  it('does nothing without a selection', () => {
    const t = setup();
    t.editor.clearSelectedNote();
    expect(t.sync.releaseOwnedNoteLock).not.toHaveBeenCalled();
    expect(t.renderer.render).not.toHaveBeenCalled();
    expect(t.renderer.renderSelection).not.toHaveBeenCalled();
  });
});

describe('claiming a note another desktop lets go', () => {
  const other = { noteId: 'n1', field: 'note', deviceId: 'device-2', expiresAt: '2099-01-01T00:00:00.000Z' };
  const cases: Array<[string, Partial<AppState>, boolean]> = [
    ['the selected note is claimed once the other desktop’s lock is gone', {}, true],
    ['a claim already in flight is left to finish', { pendingNoteLockId: 'n1' }, false],
    ['a role that cannot edit claims nothing', { capabilities: capabilitiesForRole('viewer') }, false],
    ['without a session nothing is claimed', { cloudSession: null }, false],
  ];
  it.each(cases)('%s', (_label, fields, claims) => {
    const t = setup({ selectedNoteId: 'n1', noteLocks: [other] });
    t.editor.handleStateChange();
    Object.assign(t.state, { noteLocks: [] }, fields);
    t.editor.handleStateChange();
    t.editor.handleStateChange();
    expect(t.sync.acquireSelectedNoteLock.mock.calls).toEqual(claims ? [['n1']] : []);
  });

  it('a note that was never held elsewhere is not claimed by a render', () => {
    const t = setup({ selectedNoteId: 'n1' });
    t.editor.handleStateChange();
    expect(t.sync.acquireSelectedNoteLock).not.toHaveBeenCalled();
  });
});

describe('a selection the user did not make', () => {
  const own = (noteId: string) => ({ noteId, field: 'note', deviceId: 'device-1', expiresAt: '2099-01-01T00:00:00.000Z' });
  const other = { noteId: 'n1', field: 'note', deviceId: 'device-2', expiresAt: '2099-01-01T00:00:00.000Z' };

  // A pull that selected the first note, say: the note is claimed once the user
  // goes into its transcript, and not before.
  const claims: Array<[string, Partial<AppState>, Partial<NoteRecord>, boolean]> = [
    ['an unclaimed editable note is claimed', {}, {}, true],
    ['a note whose lock this desktop holds is not claimed again', { noteLocks: [own('n1')], ownedNoteLock: own('n1') }, {}, false],
    ['a claim in flight is left to finish', { pendingNoteLockId: 'n1' }, {}, false],
    ['a note another desktop holds waits for its release', { noteLocks: [other] }, {}, false],
    ['a completed note is never claimed', {}, { completedAt: LATER }, false],
    ['a role that cannot edit claims nothing', { capabilities: capabilitiesForRole('viewer') }, {}, false],
    ['without a session nothing is claimed', { cloudSession: null }, {}, false],
  ];
  it.each(claims)('%s', (_label, fields, noteFields, claimed) => {
    const t = setup({ selectedNoteId: 'n1', notes: [baseNote(noteFields)], ...fields });
    t.editor.bindEvents();
    t.editor.handleStateChange();
    expect(t.sync.acquireSelectedNoteLock).not.toHaveBeenCalled();
    t.field.focus();
    expect(t.sync.acquireSelectedNoteLock.mock.calls).toEqual(claimed ? [['n1']] : []);
  });

  it('asks once per selection: a failed claim leaves the note editable, and going back into it asks nothing', () => {
    const t = setup({ selectedNoteId: 'n1' });
    t.editor.bindEvents();
    t.field.focus();
    t.field.blur();
    t.field.focus();
    expect(t.sync.acquireSelectedNoteLock.mock.calls).toEqual([['n1']]);
  });

  it('a note the user chose was claimed then, and going into its transcript asks nothing more', () => {
    const t = setup();
    t.editor.bindEvents();
    t.editor.selectNote('n1');
    t.field.focus();
    expect(t.sync.acquireSelectedNoteLock.mock.calls).toEqual([['n1']]);
  });

  const strays: Array<[string, Partial<AppState>, boolean]> = [
    ['a lock held for a note no longer selected is let go', { selectedNoteId: 'n1' }, true],
    ['with nothing selected too', { selectedNoteId: null }, true],
    ['the selected note keeps its lock', { selectedNoteId: 'n0' }, false],
    ['a claim in flight is left to settle it', { selectedNoteId: 'n1', pendingNoteLockId: 'n1' }, false],
  ];
  it.each(strays)('%s', (_label, fields, released) => {
    const t = setup({ noteLocks: [own('n0')], ownedNoteLock: own('n0'), ...fields });
    t.editor.handleStateChange();
    expect(t.sync.releaseOwnedNoteLock).toHaveBeenCalledTimes(released ? 1 : 0);
  });
});

describe('committing the transcript', () => {
  it('commits on Return, consumes the key and blurs on the next turn; Shift+Return is a line break', () => {
    const t = setup();
    t.editor.bindEvents();
    typeInto(t, 'Sound: cue 14 is late');
    const shifted = new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, cancelable: true });
    t.field.dispatchEvent(shifted);
    expect(shifted.defaultPrevented).toBe(false);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true });
    t.field.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(note(t).rawText).toBe('Sound: cue 14 is late');
    expect(t.deferredRuns).toHaveLength(1);
  });

  it('commits on blur', () => {
    const t = setup();
    t.editor.bindEvents();
    typeInto(t, 'Props: the letter goes on the table');
    t.field.dispatchEvent(new FocusEvent('blur'));
    expect(note(t).rawText).toBe('Props: the letter goes on the table');
  });

  it('a real edit reparses, moves the revision and edit time, keeps old tags while tagging, queues the push before classifying', () => {
    const t = setup();
    Object.assign(note(t), { tagIds: ['sound'], primaryTagId: 'sound', manualTagIds: ['props'], userTextEditedAt: LATER, contentRevision: 3 });
    typeInto(t, 'Sound: cue 14 late in scene 5 page 12');
    t.editor.commitSelectedNoteEditor();
    const edited = note(t);
    expect(edited.contentRevision).toBe(4);
    // The previous edit time is later than now: the next one is a millisecond after it.
    expect(edited.userTextEditedAt).toBe('2026-03-02T20:10:00.001Z');
    expect(edited.localUpdatedAt).toBe(edited.userTextEditedAt);
    expect(edited.sceneRefs.map((ref) => ref.label)).toEqual(['Scene 5']);
    expect(edited.pageRefs.map((ref) => ref.label)).toEqual(['Page 12']);
    expect(edited.aiTaggingStatus).toBe('tagging');
    expect(edited.tagIds).toEqual(['sound', 'props']);
    expect(t.persist).toHaveBeenCalled();
    expect(t.calls).toHaveLength(1);
    expect(t.calls[0]!.input).toEqual({ rawText: 'Sound: cue 14 late in scene 5 page 12', contentRevision: 4, noteId: 'n1' });
    expect(t.calls[0]!.pushesBefore).toBe(1);
    // Narrow refresh only: the transcript keeps its caret.
    expect(t.renderer.render).not.toHaveBeenCalled();
    expect(t.renderer.renderNotes).toHaveBeenCalled();
    expect(t.renderer.renderSelectedNoteTags).toHaveBeenCalled();
  });

  it('offline or with the session expired, saves and queues without tagging: detected tags go, manual ones stay', () => {
    for (const variant of [{ sessionExpired: true }, {}]) {
      const t = setup(variant, variant.sessionExpired ? {} : { isOnline: () => false });
      Object.assign(note(t), { tagIds: ['sound', 'props'], manualTagIds: ['props'], aiTagging: { departmentTags: [] }, taggingModel: 'm' });
      typeInto(t, 'A note about the fly system');
      t.editor.commitSelectedNoteEditor();
      const edited = note(t);
      expect(edited.aiTaggingStatus).toBe('not_requested');
      expect(edited.aiTagging).toBeNull();
      expect(edited.taggingModel).toBeNull();
      expect(edited.tagIds).toEqual(['props']);
      expect(t.sync.queueNotePush).toHaveBeenCalledTimes(1);
      expect(t.calls).toHaveLength(0);
    }
  });

  it('white space added around the text asks for tags again without a push', () => {
    const t = setup();
    const before = note(t).rawText;
    typeInto(t, `${before}   `);
    t.editor.commitSelectedNoteEditor();
    expect(t.field.value).toBe(before);
    expect(note(t).rawText).toBe(before);
    expect(note(t).aiTaggingStatus).toBe('tagging');
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
    expect(t.calls).toHaveLength(1);
  });

  it('a blank edit puts the stored text back and explains', () => {
    const t = setup();
    const before = note(t).rawText;
    typeInto(t, '   ');
    t.editor.commitSelectedNoteEditor();
    expect(t.field.value).toBe(before);
    expect(t.status).toEqual([NOTE_EDITOR_MESSAGES.blank]);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
  });

  it('a field still showing another note is never committed into the selection', () => {
    const t = setup({ notes: [baseNote(), { ...baseNote(), id: 'n2' }] });
    typeInto(t, 'typed into n1');
    t.state.selectedNoteId = 'n2';
    t.editor.commitSelectedNoteEditor();
    expect(note(t, 'n2').rawText).toBe(baseNote().rawText);
  });

  it('a note locked by another desktop or with a claim in flight is not committed', () => {
    const lock = { noteId: 'n1', field: 'note', deviceId: 'device-2', expiresAt: '2099-01-01T00:00:00.000Z' };
    for (const fields of [{ noteLocks: [lock] }, { pendingNoteLockId: 'n1' }]) {
      const t = setup(fields);
      typeInto(t, 'changed');
      t.editor.commitSelectedNoteEditor();
      expect(note(t).rawText).toBe(baseNote().rawText);
      expect(t.status).toEqual([]);
    }
  });
});

describe('classification answers', () => {
  const answer = (revision: number, tags: string[], extra: Record<string, unknown> = {}) => ({
    contentRevision: revision,
    taggingStatus: 'done',
    aiTagging: { departmentTags: tags.map((id) => ({ id, confidence: 0.9, reason: 'r' })) },
    taggingModel: 'keyword-classifier-1',
    taggingPromptVersion: 'keywords-1',
    ...extra,
  });

  it('two quick edits: only the answer for the second revision is applied, whatever the order', async () => {
    const t = setup();
    typeInto(t, 'Lighting: the wash is too warm');
    t.editor.commitSelectedNoteEditor();
    typeInto(t, 'Props: the chair is missing');
    t.editor.commitSelectedNoteEditor();
    expect(t.calls.map((call) => call.input.contentRevision)).toEqual([2, 3]);
    t.calls[1]!.answer.resolve(answer(3, ['props']));
    await flush();
    t.calls[0]!.answer.resolve(answer(2, ['lighting']));
    await flush();
    expect(note(t).tagIds).toEqual(['props']);
    expect(note(t).aiTaggingStatus).toBe('done');
    expect(note(t).taggingModel).toBe('keyword-classifier-1');
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(3);
  });

  it('of two requests for the same text and revision, only the newer one counts', async () => {
    const t = setup();
    const raw = note(t).rawText;
    typeInto(t, `${raw} `);
    t.editor.commitSelectedNoteEditor();
    typeInto(t, ` ${raw}`);
    t.editor.commitSelectedNoteEditor();
    expect(t.calls.map((call) => call.input.contentRevision)).toEqual([1, 1]);
    t.calls[0]!.answer.resolve(answer(1, ['lighting']));
    await flush();
    expect(note(t).aiTaggingStatus).toBe('tagging');
    t.calls[1]!.answer.resolve(answer(1, ['sound']));
    await flush();
    expect(note(t).tagIds).toEqual(['sound']);
  });

  const ignored: Array<[string, (t: Setup) => void, Record<string, unknown>]> = [
    ['an answer for another revision', () => undefined, answer(7, ['props'])],
    ['an answer after note sync already brought the result', (t) => (note(t).aiTaggingStatus = 'done'), answer(2, ['props'])],
    ['an answer for text changed meanwhile by sync', (t) => (note(t).rawText = 'other text'), answer(2, ['props'])],
    ['an answer for a deleted note', (t) => (t.state.notes = []), answer(2, ['props'])],
  ];
  it.each(ignored)('ignores %s', async (_label, meanwhile, reply) => {
    const t = setup();
    typeInto(t, 'Props: the chair is missing');
    t.editor.commitSelectedNoteEditor();
    meanwhile(t);
    const pushes = t.sync.queueNotePush.mock.calls.length;
    t.calls[0]!.answer.resolve(reply);
    await flush();
    expect(t.sync.queueNotePush.mock.calls.length).toBe(pushes);
    expect(note(t)?.tagIds ?? []).not.toContain('props');
  });

  it('a queued answer leaves the tags and waits for the shared note', async () => {
    const t = setup();
    note(t).tagIds = ['sound'];
    typeInto(t, 'Sound: cue 15 is late');
    t.editor.commitSelectedNoteEditor();
    t.calls[0]!.answer.resolve({ contentRevision: 2, queued: true, taggingStatus: 'pending' });
    await flush();
    expect(note(t).aiTaggingStatus).toBe('pending');
    expect(note(t).tagIds).toEqual(['sound']);
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(1);
  });

  it('keeps earlier tags the text still names and drops the ones it no longer supports', async () => {
    const t = setup();
    Object.assign(note(t), { tagIds: ['sound', 'lighting'] });
    typeInto(t, 'Sound cue 14 is late; props table is wrong');
    t.editor.commitSelectedNoteEditor();
    t.calls[0]!.answer.resolve(answer(2, ['props']));
    await flush();
    expect(note(t).tagIds).toEqual(['props', 'sound']);
  });

  const failures: Array<[string, unknown, string, string[]]> = [
    ['a network failure waits as pending', new TypeError('Failed to fetch'), 'pending', []],
    ['a timeout waits as pending', new Error('Could not reach Vellumark: the request timed out.'), 'pending', []],
    ['a refusal fails and says so', new Error('This role cannot classify note edits.'), 'failed', ['This role cannot classify note edits.']],
    ['a failure without text fails with the default', new Error(''), 'failed', [NOTE_EDITOR_MESSAGES.taggingUnavailable]],
  ];
  it.each(failures)('%s', async (_label, error, status, messages) => {
    const t = setup();
    typeInto(t, 'Props: the chair is missing');
    t.editor.commitSelectedNoteEditor();
    t.calls[0]!.answer.reject(error);
    await flush();
    expect(note(t).aiTaggingStatus).toBe(status);
    expect(note(t).aiTagging).toBeNull();
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(2);
    expect(t.status).toEqual(messages);
  });

  it('tells retryable failures by kind and by message', () => {
    expect(isRetryableClassificationFailure(new TypeError('x'))).toBe(true);
    expect(isRetryableClassificationFailure(new Error('Load failed'))).toBe(true);
    expect(isRetryableClassificationFailure(new Error('Request cancelled'))).toBe(true);
    expect(isRetryableClassificationFailure(new Error('Invalid note'))).toBe(false);
  });
});

describe('catch-up and new-note classification', () => {
  it('asks for every note waiting for tags or never given any, completed notes only by the second rule', () => {
    const t = setup({
      notes: [
        baseNote({ id: 'waiting', aiTaggingStatus: 'tagging', tagIds: ['sound'] }),
        baseNote({ id: 'never', aiTaggingStatus: 'not_requested' }),
        baseNote({ id: 'done', aiTaggingStatus: 'done', tagIds: ['sound'] }),
        baseNote({ id: 'manual', aiTaggingStatus: 'not_requested', manualTagIds: ['props'], tagIds: ['props'] }),
        baseNote({ id: 'completed-waiting', aiTaggingStatus: 'pending', tagIds: ['sound'], completedAt: EARLIER }),
        baseNote({ id: 'completed-never', completedAt: EARLIER }),
        baseNote({ id: 'empty', rawText: '  ' }),
      ],
    });
    expect(t.editor.classifyPendingNotes()).toBe(3);
    expect(t.calls.map((call) => call.input.noteId)).toEqual(['waiting', 'never', 'completed-never']);
  });

  it('asks nothing when classification is not possible', () => {
    const t = setup({ cloudSession: null });
    expect(t.editor.classifyPendingNotes()).toBe(0);
    expect(t.editor.classifyNoteNow('n1')).toBe(false);
  });

  it('classifies a new note once, marking it tagging', () => {
    const t = setup();
    expect(t.editor.classifyNoteNow('n1')).toBe(true);
    expect(note(t).aiTaggingStatus).toBe('tagging');
    note(t).aiTagging = { departmentTags: [] };
    expect(t.editor.classifyNoteNow(note(t))).toBe(false);
    expect(t.calls).toHaveLength(1);
  });
});
