import { describe, expect, it, vi } from 'vitest';
import { makeNote, type NoteRecord } from '../notes';
import {
  applyRemoteSyncMetadata,
  handleNoteSyncConflict,
  mergeRemoteNote,
  mergeRemoteNotes,
  remoteNoteMatchesLocal,
  remoteNoteMatchesLocalExceptCompletion,
  remoteNoteToLocalNote,
  remoteNotesNeedTagCatalog,
  shouldRebaseSameRevisionMetadataOverRemote,
  shouldRebaseUserContentOverProcessingRemote,
  type NotebookForMerge,
  type RemoteNote,
} from './remoteNotes';

const TAGS = [
  { id: 'lighting', name: 'Lighting', aliases: [], color: 'gold', assignedTeamMembers: [] },
  { id: 'sound', name: 'Sound', aliases: [], color: 'blue', assignedTeamMembers: [] },
];
const NOW = new Date('2026-03-01T12:00:00.000Z');
const T1 = '2026-03-01T10:00:00.000Z';
const T2 = '2026-03-01T11:00:00.000Z';
const JOB = `text-processing:text-job-${'a'.repeat(32)}`;

function remote(overrides: RemoteNote = {}): RemoteNote {
  return {
    noteId: 'srv-1',
    version: 3,
    syncedAt: T2,
    createdAt: T1,
    rawText: 'Dim the wash on page 12',
    body: 'Dim the wash on page 12',
    tagIds: ['lighting'],
    manualTagIds: [],
    suppressedTagIds: [],
    primaryTagId: 'lighting',
    contentRevision: 1,
    submitterName: ' Ana ',
    deviceLabel: 'Ana-mac',
    pageRefs: [{ key: 'page-12', label: 'Page 12', value: '12' }],
    sceneRefs: [],
    source: 'desktop',
    ...overrides,
  };
}

/** A local note as a pulled remote note makes it, then edited by the test. */
function local(overrides: Partial<NoteRecord> = {}, from: RemoteNote = remote({ syncedAt: T1, version: 2 })): NoteRecord {
  return { ...remoteNoteToLocalNote(from, TAGS, null, [], NOW), ...overrides };
}

function notebook(notes: NoteRecord[], overrides: Partial<NotebookForMerge> = {}): NotebookForMerge {
  return { notes, selectedNoteId: null, pendingNotePushIds: [], pendingNoteDeleteIds: [], tags: TAGS, deletedTagIds: [], ...overrides };
}

describe('remoteNoteToLocalNote', () => {
  it('takes the server identity, version, submitter and sync times', () => {
    const note = remoteNoteToLocalNote(remote({ audioClipId: 'clip-9' }), TAGS, null, [], NOW);
    expect(note).toMatchObject({
      id: 'srv-1',
      remoteNoteId: 'srv-1',
      remoteNoteVersion: 3,
      remoteNoteSyncedAt: T2,
      localUpdatedAt: T2,
      submitterName: 'Ana',
      remoteNoteAuthor: 'Ana',
      remoteClipId: 'clip-9',
      tagIds: ['lighting'],
      primaryTagId: 'lighting',
      aiTaggingStatus: 'not_requested',
      syncConflict: null,
      serverProcessingOwned: false,
    });
  });

  it('falls back to the device label, the sync time and now', () => {
    expect(remoteNoteToLocalNote(remote({ submitterName: '  ' }), TAGS).submitterName).toBe('Ana-mac');
    expect(remoteNoteToLocalNote(remote({ createdAt: undefined }), TAGS).createdAt).toBe(T2);
    expect(remoteNoteToLocalNote(remote({ createdAt: undefined, syncedAt: undefined }), TAGS, null, [], NOW).createdAt).toBe(
      NOW.toISOString(),
    );
  });

  it('leaves out deleted tags, also as primary tag', () => {
    const note = remoteNoteToLocalNote(
      remote({ tagIds: ['sound', 'lighting'], manualTagIds: ['sound'], primaryTagId: 'sound' }),
      TAGS,
      null,
      ['sound'],
    );
    expect(note.tagIds).toEqual(['lighting']);
    expect(note.manualTagIds).toEqual([]);
    expect(note.primaryTagId).toBe('lighting');
  });

  it('takes the page references from the text when the server names one the text does not bear out', () => {
    const note = remoteNoteToLocalNote(remote({ pageRefs: [{ key: 'page-40', label: 'Page 40', value: '40' }] }), TAGS);
    expect(note.pageRefs.map((ref) => ref.key)).toEqual(['page-12']);
  });
});

describe('comparing a server note with the local one', () => {
  const base = local({}, remote());

  it.each([
    ['the same note', remote(), true, true],
    ['the same note with differently ordered tags', remote({ tagIds: ['lighting'], manualTagIds: [] }), true, true],
    ['another text', remote({ rawText: 'Dim the wash on page 12 now' }), false, false],
    ['only a completion', remote({ completedAt: T2, completedBy: 'Ben' }), false, true],
  ])('%s', (_case, server, matches, matchesExceptCompletion) => {
    expect(remoteNoteMatchesLocal(server, base)).toBe(matches);
    expect(remoteNoteMatchesLocalExceptCompletion(server, base)).toBe(matchesExceptCompletion);
  });

  it.each([
    ['the same text, revision and choices', {}, remote(), true],
    ['white space only', { rawText: 'Dim  the wash\non page 12' }, remote(), true],
    ['another revision', { contentRevision: 2 }, remote(), false],
    ['another note', {}, remote({ noteId: 'srv-2' }), false],
    ['other manual tags', { manualTagIds: ['sound'] }, remote(), false],
  ])('same-revision metadata rebase with %s', (_case, edits, server, expected) => {
    expect(shouldRebaseSameRevisionMetadataOverRemote({ ...base, ...edits }, server)).toBe(expected);
  });

  const edited = { ...base, contentRevision: 3, userTextEditedAt: T2, rawText: 'Hand edit' };
  it.each([
    ['a processing job over a hand edit', edited, remote({ contentRevision: 2, processingRevision: JOB }), true],
    ['a malformed job name', edited, remote({ contentRevision: 2, processingRevision: 'text-processing:text-job-XYZ' }), false],
    ['a job of the same clip', { ...edited, remoteClipId: 'c1' }, remote({ contentRevision: 2, processingRevision: 'clip:c1', audioClipId: 'c1' }), true],
    ['a job of another clip', { ...edited, remoteClipId: 'c1' }, remote({ contentRevision: 2, processingRevision: JOB, audioClipId: 'c2' }), false],
    ['a newer server revision', edited, remote({ contentRevision: 3, processingRevision: JOB }), false],
    ['no hand edit time', { ...edited, userTextEditedAt: '' }, remote({ contentRevision: 2, processingRevision: JOB }), false],
  ])('user-content rebase over %s', (_case, note, server, expected) => {
    expect(shouldRebaseUserContentOverProcessingRemote(note, server)).toBe(expected);
  });
});

describe('applyRemoteSyncMetadata', () => {
  const doneAt = (by: string, at: string) => ({ completedAt: at, completedBy: by });

  it('keeps local text and completion when preserving, moving only the bookkeeping', () => {
    const note = local({ rawText: 'Local edit', body: 'Local edit', departmentCompletion: { lighting: doneAt('Me', T1) } });
    note.completionBase = { departmentCompletion: null, completedAt: null, completedBy: '', tagIds: ['lighting'] };
    const applied = applyRemoteSyncMetadata(note, remote({ version: 7, submitterName: 'Ben', contentRevision: 4 }), {
      preserveLocalEdits: true,
    });
    expect(applied).toBe(true);
    expect(note).toMatchObject({
      rawText: 'Local edit',
      remoteNoteVersion: 7,
      remoteNoteSyncedAt: T2,
      submitterName: 'Ben',
      contentRevision: 4,
    });
    expect(note.departmentCompletion).toEqual({ lighting: doneAt('Me', T1) });
  });

  it('applies nothing when both sides changed one department in opposite directions', () => {
    const note = local({ departmentCompletion: { lighting: doneAt('Me', T2) } });
    note.completionBase = { departmentCompletion: { lighting: doneAt('Ann', T1) }, completedAt: T1, completedBy: 'Ann', tagIds: ['lighting'] };
    const server = remote({ version: 9, departmentCompletion: { lighting: { completedAt: null, completedBy: '', changedAt: T2 } } });
    expect(applyRemoteSyncMetadata(note, server, { preserveLocalEdits: true })).toBe(false);
    expect(note.remoteNoteVersion).toBe(2);
  });
});

describe('handleNoteSyncConflict', () => {
  const error = { message: 'Shared note conflict.', conflict: { serverUpdatedAt: T2, serverVersion: 5 } };

  it('shows the server version and keeps the skipped edit for review', () => {
    const note = local({ rawText: 'My edit', body: 'My edit', audioUrl: 'blob:a' });
    const after = handleNoteSyncConflict(note, { ...error, note: remote({ noteId: note.id, rawText: 'Their edit' }) }, { tags: TAGS });
    expect(after.rawText).toBe('Their edit');
    expect(after.id).toBe(note.id);
    expect(after.audioUrl).toBe('blob:a');
    expect(after.syncConflict).toMatchObject({
      localText: 'My edit',
      remoteText: 'Their edit',
      message: 'Shared note conflict.',
      serverUpdatedAt: T2,
      serverVersion: 5,
    });
  });

  it('keeps the local text visible when the answer has no server note', () => {
    const note = local({ rawText: 'My edit' });
    const after = handleNoteSyncConflict(note, { message: 'x', conflict: null }, { tags: TAGS, now: NOW });
    expect(after.rawText).toBe('My edit');
    expect(after.syncConflict).not.toHaveProperty('remoteSnapshot');
    expect(after.syncConflict).toMatchObject({ serverUpdatedAt: NOW.toISOString(), serverVersion: null });
  });
});

describe('mergeRemoteNote', () => {
  it.each([
    ['older', '2026-03-01T10:30:00.000Z'],
    ['equal', T2],
  ])('changes nothing for a pulled note %s than the one merged before', (_case, syncedAt) => {
    const book = notebook([local({}, remote())]);
    const result = mergeRemoteNote(book, remote({ syncedAt, rawText: 'Other' }));
    expect(result.changed).toBe(false);
    expect(book.notes[0]!.rawText).toBe('Dim the wash on page 12');
  });

  it('leaves a conflict alone until a version newer than its server time arrives', () => {
    const conflicted = local({ remoteNoteSyncedAt: '', syncConflict: { serverUpdatedAt: T2 } });
    const book = notebook([conflicted]);
    expect(mergeRemoteNote(book, remote({ syncedAt: T2 })).changed).toBe(false);
    expect(book.notes[0]!.syncConflict).toEqual({ serverUpdatedAt: T2 });
    expect(mergeRemoteNote(book, remote({ syncedAt: '2026-03-01T11:30:00.000Z' })).changed).toBe(true);
    expect(book.notes[0]!.syncConflict).toBeNull();
  });

  it('re-keys a local recording placeholder to the server note of its clip', () => {
    const placeholder = { ...makeNote('Recording...', 'blob:rec', T1, TAGS), remoteClipId: 'clip-1' };
    const book = notebook([placeholder], {
      selectedNoteId: placeholder.id,
      pendingNotePushIds: [placeholder.id, 'other'],
      pendingNoteDeleteIds: [{ noteId: placeholder.id, baseVersion: null, clientDeletedAt: T1 }],
    });
    const result = mergeRemoteNote(book, remote({ audioClipId: 'clip-1', rawText: 'Transcript' }));
    expect(result.changed).toBe(true);
    expect(book.notes).toHaveLength(1);
    expect(book.notes[0]).toMatchObject({ id: 'srv-1', rawText: 'Transcript', audioUrl: 'blob:rec', remoteClipId: 'clip-1' });
    expect(book.selectedNoteId).toBe('srv-1');
    expect(book.pendingNotePushIds).toEqual(['other']);
    expect(book.pendingNoteDeleteIds).toEqual([]);
    expect(result.supersededOperationIds).toEqual([
      `pending-note-push:${placeholder.id}`,
      `pending-note-delete:${placeholder.id}`,
    ]);
  });

  it('leaves a clip match that already belongs to another server note alone', () => {
    const owned = local({ remoteClipId: 'clip-1' }, remote({ noteId: 'srv-0', syncedAt: T1 }));
    const book = notebook([owned]);
    expect(mergeRemoteNote(book, remote({ audioClipId: 'clip-1' }))).toEqual({ changed: false, supersededOperationIds: [] });
    expect(book.notes).toEqual([owned]);
  });

  it('collapses a clip duplicate into the identity match, keeping the duplicate audio', () => {
    const release = vi.fn();
    const identity = local();
    const duplicate = { ...makeNote('Recording...', 'blob:dup', T1, TAGS), remoteClipId: 'clip-1', localAudioPath: '/audio/c1.wav' };
    const book = notebook([identity, duplicate], { selectedNoteId: duplicate.id });
    const result = mergeRemoteNote(book, remote({ audioClipId: 'clip-1' }), { releaseAudioUrl: release });
    expect(result.changed).toBe(true);
    expect(book.notes).toHaveLength(1);
    expect(book.notes[0]).toMatchObject({ id: 'srv-1', audioUrl: 'blob:dup', localAudioPath: '/audio/c1.wav' });
    expect(book.selectedNoteId).toBe('srv-1');
    expect(release).not.toHaveBeenCalled();
  });

  it('keeps the local text, completion and tags of a note with a pending push', () => {
    const edited = local({ rawText: 'Local text', body: 'Local text', manualTagIds: ['sound'], tagIds: ['lighting', 'sound'], completedAt: T1, completedBy: 'Me' });
    const book = notebook([edited], { pendingNotePushIds: [edited.id] });
    const result = mergeRemoteNote(book, remote({ version: 8, submitterName: 'Ben', processingRevision: JOB, contentRevision: 2 }));
    expect(result.changed).toBe(false);
    expect(book.notes[0]).toMatchObject({
      rawText: 'Local text',
      manualTagIds: ['sound'],
      tagIds: ['lighting', 'sound'],
      completedAt: T1,
      remoteNoteVersion: 8,
      remoteNoteSyncedAt: T2,
      submitterName: 'Ben',
      processingRevision: JOB,
      contentRevision: 2,
      localUpdatedAt: edited.localUpdatedAt,
    });
  });

  it('removes a note on a tombstone, releasing its audio and the selection', () => {
    const release = vi.fn();
    const doomed = local({ audioUrl: 'blob:x' });
    const book = notebook([doomed], { selectedNoteId: doomed.id });
    expect(mergeRemoteNote(book, remote({ deletedAt: T2 }), { releaseAudioUrl: release }).changed).toBe(true);
    expect(book.notes).toEqual([]);
    expect(book.selectedNoteId).toBeNull();
    expect(release).toHaveBeenCalledWith('blob:x');
  });

  it('adds an unknown note and selects it when nothing is selected', () => {
    const book = notebook([]);
    expect(mergeRemoteNote(book, remote()).changed).toBe(true);
    expect(book.selectedNoteId).toBe('srv-1');
    expect(mergeRemoteNote(book, remote({ deletedAt: T2, noteId: 'never-seen' })).changed).toBe(false);
  });
});

describe('remoteNotesNeedTagCatalog', () => {
  it.each([
    ['known tags', { tagIds: ['lighting'] }, false],
    ['a deleted tag', { suppressedTagIds: ['gone'] }, false],
    ['an unknown tag', { manualTagIds: ['props'] }, true],
    ['an unknown primary tag', { primaryTagId: 'props' }, true],
  ])('with %s', (_case, note, expected) => {
    expect(remoteNotesNeedTagCatalog([note], TAGS, ['gone'])).toBe(expected);
  });
});

describe('mergeRemoteNotes', () => {
  // A notebook and a pull that touch every path of the one-by-one merge: new notes,
  // newer and older versions, a pending local edit, a tombstone, a clip placeholder
  // re-keyed to its server note, a clip already owned by another note, a clip
  // duplicate, and a note that arrives twice in one pull.
  function scene() {
    const kept = local({}, remote({ noteId: 'srv-1', syncedAt: T1 }));
    const older = local({}, remote({ noteId: 'srv-2', syncedAt: T2 }));
    const pending = local({ rawText: 'Local text', body: 'Local text' }, remote({ noteId: 'srv-3', syncedAt: T1 }));
    const doomed = local({}, remote({ noteId: 'srv-4', syncedAt: T1 }));
    const placeholder = { ...makeNote('Recording...', 'blob:rec', T1, TAGS), id: 'local-rec', remoteClipId: 'clip-1' };
    const owned = local({ remoteClipId: 'clip-2' }, remote({ noteId: 'srv-5', syncedAt: T1 }));
    const identity = local({}, remote({ noteId: 'srv-6', syncedAt: T1 }));
    const duplicate = { ...makeNote('Recording...', 'blob:dup', T1, TAGS), id: 'local-dup', remoteClipId: 'clip-3' };
    const book = () =>
      notebook([kept, older, pending, doomed, placeholder, owned, identity, duplicate].map((note) => ({ ...note })), {
        pendingNotePushIds: [pending.id, placeholder.id],
      });
    const later = '2026-03-01T11:30:00.000Z';
    const pull = [
      remote({ noteId: 'srv-1', syncedAt: later, rawText: 'Newer text' }),
      remote({ noteId: 'srv-2', syncedAt: T1, rawText: 'Stale text' }),
      remote({ noteId: 'srv-3', syncedAt: later, version: 9 }),
      remote({ noteId: 'srv-4', syncedAt: later, deletedAt: later }),
      remote({ noteId: 'srv-7', audioClipId: 'clip-1', rawText: 'Transcript' }),
      remote({ noteId: 'srv-8', audioClipId: 'clip-2' }),
      remote({ noteId: 'srv-6', audioClipId: 'clip-3', syncedAt: later }),
      remote({ noteId: 'srv-9', rawText: 'Brand new' }),
      remote({ noteId: 'srv-9', syncedAt: later, rawText: 'Brand new, edited' }),
      remote({ noteId: '' }),
    ];
    return { book, pull };
  }

  it('ends exactly where merging the notes one by one ends', () => {
    const { book, pull } = scene();
    const one = book();
    const oneByOne = pull.map((note) => mergeRemoteNote(one, note, { now: NOW }));
    const all = book();
    const batch = mergeRemoteNotes(all, pull, { now: NOW });
    expect(all).toEqual(one);
    expect(batch.changed).toBe(oneByOne.some((result) => result.changed));
    expect(batch.supersededOperationIds).toEqual(oneByOne.flatMap((result) => result.supersededOperationIds));
    expect(all.notes.map((note) => note.id)).toEqual(['srv-1', 'srv-2', 'srv-3', 'srv-7', 'srv-5', 'srv-6', 'srv-9']);
  });

  it('leaves the notebook array alone when nothing changes', () => {
    const book = notebook([local({}, remote())]);
    const before = book.notes;
    expect(mergeRemoteNotes(book, [remote({ rawText: 'Same time, other text' })]).changed).toBe(false);
    expect(book.notes).toBe(before);
  });
});
