import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeFetch, TEST_SESSION, type FakeStep } from './fakeFetch';
import { NoteSyncConflictError, PermissionSyncError, isSessionExpiredError } from './shared';
import {
  acquireNoteLock,
  classifyTeamNote,
  deleteTeamNote,
  fetchAllTeamNotes,
  fetchNoteLocks,
  releaseNoteLock,
  saveTeamNote,
  sharedNotePayload,
} from './notesClient';
import { uploadAudioClip } from './clipsClient';
import { deleteTeamTag, saveTeamTag } from './tagsClient';
import { createTeamMember, deleteTeamMember } from './teamClient';
import {
  MessagesUnavailableError,
  fetchMessageThread,
  fetchMessageThreads,
  replyToMessageThread,
  updateMessageThreadParticipant,
} from './messagesClient';

function install(steps: FakeStep[]) {
  const fake = createFakeFetch(steps);
  vi.stubGlobal('fetch', fake.fetch);
  return fake;
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const expired = { status: 401, body: { code: 'session_expired', error: 'Token revoked by admin.', message: 'Token revoked by admin.' } };

describe('status rules of team calls', () => {
  it.each([
    ['the lock list', () => fetchNoteLocks(TEST_SESSION)],
    ['a note save', () => saveTeamNote(TEST_SESSION, { id: 'n1', rawText: 'x' })],
    ['a message reply', () => replyToMessageThread(TEST_SESSION, 't1', { clientMutationId: 'm1', message: 'hi' })],
    ['a tag save', () => saveTeamTag(TEST_SESSION, { id: 'sound', name: 'Sound' })],
  ])('a 401 from %s is a session expiry that keeps the service text', async (_label, call) => {
    install([expired]);
    const error = await call().catch((e: unknown) => e);
    expect(isSessionExpiredError(error)).toBe(true);
    expect((error as { serverMessage: string }).serverMessage).toBe('Token revoked by admin.');
  });

  it('an ordinary failure takes the message, else the error text, else the fallback', async () => {
    install([
      { status: 400, body: { message: 'From message.', error: 'From error.' } },
      { status: 400, body: { error: 'From error.' } },
      { status: 404, raw: '<html>not json</html>' },
    ]);
    const messages = [];
    for (let i = 0; i < 3; i += 1) messages.push(await fetchNoteLocks(TEST_SESSION).catch((e: Error) => e.message));
    expect(messages).toEqual(['From message.', 'From error.', 'Could not load note locks.']);
  });

  it('a 403 on a note save is a permission rejection naming the capability', async () => {
    install([{ status: 403, body: { requiredCapability: 'canEditNotes' } }]);
    const error = await saveTeamNote(TEST_SESSION, { id: 'n1' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PermissionSyncError);
    expect(error).toMatchObject({ message: 'This role cannot save this note.', requiredCapability: 'canEditNotes' });
  });

  it('a 409 with a tombstone note is a conflict carrying the deleted server note', async () => {
    const tombstone = { noteId: 'n1', version: 4, deletedAt: '2026-03-04T19:05:00.000Z' };
    install([{ status: 409, body: { error: 'This note changed.', conflict: { serverVersion: 4 }, note: tombstone } }]);
    const error = (await saveTeamNote(TEST_SESSION, { id: 'n1' }).catch((e: unknown) => e)) as NoteSyncConflictError;
    expect(error).toBeInstanceOf(NoteSyncConflictError);
    expect(error.message).toBe('This note changed.');
    expect(error.note?.deletedAt).toBe('2026-03-04T19:05:00.000Z');
    expect(error.conflict).toEqual({ serverVersion: 4 });
  });

  it('a save answer without the note is a failure', async () => {
    install([{ status: 200, body: {} }]);
    await expect(saveTeamNote(TEST_SESSION, { id: 'n1' })).rejects.toThrow('Server did not return the saved note.');
  });

  it('a tag conflict is recognisable by name and status', async () => {
    install([{ status: 409, body: { tag: { id: 'sound', version: 3 } } }]);
    const error = await saveTeamTag(TEST_SESSION, { id: 'sound' }).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: 'TagSyncConflictError', status: 409, message: 'This tag changed on another desktop.' });
  });

  it('a full team is reported with its code and capacity', async () => {
    install([{ status: 409, body: { code: 'team_member_limit_reached', message: 'The team is full.', capacity: { maxMembers: 3 } } }]);
    const error = await createTeamMember(TEST_SESSION, { displayName: 'A', memberCategory: 'adult_staff', role: 'member' }).catch(
      (e: unknown) => e,
    );
    expect(error).toMatchObject({ message: 'The team is full.', code: 'team_member_limit_reached', capacity: { maxMembers: 3 } });
  });

  it('a member delete must be confirmed', async () => {
    install([{ status: 200, body: {} }]);
    await expect(deleteTeamMember(TEST_SESSION, 'm1')).rejects.toThrow('Server did not confirm the deleted team member.');
  });
});

describe('note locks', () => {
  it('a 423 on acquire reports the holder without failing', async () => {
    const lock = { noteId: 'n1', field: 'note', deviceId: 'desktop-b', deviceLabel: 'Sam', expiresAt: '2026-03-04T19:05:30.000Z' };
    const fake = install([{ status: 423, body: { lock, error: 'This note is being edited on another desktop.' } }]);
    await expect(acquireNoteLock(TEST_SESSION, 'n 1')).resolves.toEqual({ blocked: true, lock });
    expect(fake.calls[0]).toMatchObject({ method: 'PUT', url: 'https://service.test/teams/team%2F1/notes/n%201/lock', body: { field: 'note' } });
  });

  it('a release sends the field as a query and no body', async () => {
    const fake = install([{ status: 200, body: { released: true } }]);
    await releaseNoteLock(TEST_SESSION, 'n1');
    expect(fake.calls[0]).toMatchObject({ method: 'DELETE', url: 'https://service.test/teams/team%2F1/notes/n1/lock?field=note', body: undefined });
  });
});

describe('fetchAllTeamNotes', () => {
  it('pages by cursor inside the window of the first page and keeps the last tags', async () => {
    const fake = install([
      {
        status: 200,
        body: {
          notes: [{ noteId: 'a' }, null],
          tags: [{ id: 'sound' }],
          team: { projectTitle: 'Othello' },
          hasMore: true,
          nextCursor: { noteId: 'a', updatedAt: '2026-03-04T10:00:00.000Z' },
          serverTime: '2026-03-04T12:00:00.000Z',
        },
      },
      { status: 200, body: { notes: [{ noteId: 'b' }], tags: [{ id: 'props' }], hasMore: false, serverTime: '' } },
    ]);
    const result = await fetchAllTeamNotes(TEST_SESSION, { since: '2026-03-04T09:00:00.000Z' });

    expect(result.notes.map((n) => n.noteId)).toEqual(['a', 'b']);
    expect(result).toMatchObject({
      hasMore: false,
      nextCursor: null,
      serverTime: '2026-03-04T12:00:00.000Z',
      syncWindowUpperBound: '2026-03-04T12:00:00.000Z',
      tags: [{ id: 'props' }],
      team: { projectTitle: 'Othello' },
    });
    const first = new URL(fake.calls[0]!.url);
    const second = new URL(fake.calls[1]!.url);
    expect([...first.searchParams.keys()]).toEqual([]);
    expect(Object.fromEntries(second.searchParams)).toEqual({
      syncWindowUpperBound: '2026-03-04T12:00:00.000Z',
      cursorUpdatedAt: '2026-03-04T10:00:00.000Z',
      cursorNoteId: 'a',
    });
    expect(fake.calls.map((c) => c.headers.get('X-Vellumark-Notes-Since'))).toEqual([
      '2026-03-04T09:00:00.000Z',
      '2026-03-04T09:00:00.000Z',
    ]);
  });

  it('a full pull sends no lower bound', async () => {
    const fake = install([{ status: 200, body: { notes: [], hasMore: false, serverTime: 't' } }]);
    await fetchAllTeamNotes(TEST_SESSION);
    expect(fake.calls[0]!.headers.has('X-Vellumark-Notes-Since')).toBe(false);
  });

  it('gives up after a thousand pages instead of paging forever', async () => {
    const page = { status: 200, body: { notes: [], hasMore: true, nextCursor: { noteId: 'a', updatedAt: 't' } } };
    const fake = install(Array.from({ length: 1001 }, () => page));
    await expect(fetchAllTeamNotes(TEST_SESSION)).rejects.toThrow(
      'Could not finish loading shared notes. Too many note pages were returned.',
    );
    expect(fake.calls).toHaveLength(1000);
  });

  it('fails when the service says there is more without a usable cursor', async () => {
    install([{ status: 200, body: { notes: [], hasMore: true, nextCursor: { noteId: 'a', updatedAt: ' ' } } }]);
    await expect(fetchAllTeamNotes(TEST_SESSION)).rejects.toThrow('Server reported more notes without a note cursor.');
  });
});

describe('sharedNotePayload', () => {
  const base = { id: 'n1', rawText: 'Cue 4 late', body: 'Cue 4 late', createdAt: '2026-03-04T10:00:00.000Z', localUpdatedAt: '2026-03-04T10:01:00.000Z' };

  it.each([0, -2, 1.5, Number.NaN, '3', undefined])('sends content revision %s as 1', (revision) => {
    expect(sharedNotePayload({ ...base, contentRevision: revision }).contentRevision).toBe(1);
  });

  it('keeps a valid revision and the server version as the base', () => {
    expect(sharedNotePayload({ ...base, contentRevision: 3, remoteNoteVersion: 7 })).toMatchObject({ contentRevision: 3, baseVersion: 7 });
  });

  it('sends optional fields only when the note has them', () => {
    const plain = sharedNotePayload(base);
    for (const key of ['aiTagging', 'aiTaggingStatus', 'pageRefs', 'taggingModel', 'taggingPromptVersion', 'userTextEditedAt']) {
      expect(plain).not.toHaveProperty(key);
    }
    const full = sharedNotePayload({ ...base, aiTagging: null, aiTaggingStatus: 'done', pageRefs: [], taggingModel: 'm', userTextEditedAt: 't' });
    expect(full).toMatchObject({ aiTagging: null, aiTaggingStatus: 'done', pageRefs: [], taggingModel: 'm', userTextEditedAt: 't' });
  });

  it.each([
    [{}, 'desktop', null],
    [{ remoteClipId: 'clip-1' }, 'phone', 'clip-1'],
    [{ remoteClipId: 'clip-1', source: 'desktop' }, 'desktop', 'clip-1'],
  ])('derives the source of %o', (extra, source, clip) => {
    expect(sharedNotePayload({ ...base, ...extra })).toMatchObject({ source, audioClipId: clip });
  });

  it('falls back to the body for the raw text and to now for the update time', () => {
    const now = new Date('2026-03-05T00:00:00.000Z');
    expect(sharedNotePayload({ id: 'n', body: 'only body' }, [], now)).toMatchObject({
      rawText: 'only body',
      clientUpdatedAt: '2026-03-05T00:00:00.000Z',
      baseVersion: null,
    });
  });
});

describe('other writes', () => {
  it('a note delete without a version sends a null base and the delete time', async () => {
    const fake = install([{ status: 200, body: { note: { noteId: 'n1', deletedAt: 'x' } } }]);
    await deleteTeamNote(TEST_SESSION, 'n1', { deletedAt: '2026-03-04T10:00:00.000Z', updatedAt: 'later' });
    expect(fake.calls[0]!.body).toEqual({ baseVersion: null, clientDeletedAt: '2026-03-04T10:00:00.000Z' });
  });

  it('a tag delete without a base version sends only the delete time', async () => {
    const fake = install([{ status: 200, body: { tag: { id: 'sound' } } }, { status: 200, body: { tag: { id: 'sound' } } }]);
    await deleteTeamTag(TEST_SESSION, 'sound', { deletedAt: 'd' });
    await deleteTeamTag(TEST_SESSION, 'sound', { deletedAt: 'd', baseVersion: 2 });
    expect(fake.calls.map((c) => c.body)).toEqual([{ deletedAt: 'd' }, { deletedAt: 'd', baseVersion: 2 }]);
  });

  it('a classification refused for the role says so', async () => {
    install([{ status: 403, body: {} }]);
    await expect(classifyTeamNote(TEST_SESSION, { rawText: 'x' })).rejects.toThrow('This role cannot classify note edits.');
  });
});

describe('uploadAudioClip', () => {
  const audio = new Uint8Array([1, 2, 3, 4]);

  it('sends the client clip id as the idempotency key', async () => {
    const fake = install([{ status: 201, body: { clip: { clipId: 'clip-9', transcriptionStatus: 'pending' } } }]);
    const clip = await uploadAudioClip(TEST_SESSION, {
      audio,
      contentType: 'audio/wav',
      clientClipId: ' journal-1 ',
      durationSeconds: 2.5,
      localCreatedAt: '2026-03-04T10:00:00.000Z',
      noteId: 'n1',
    });
    expect(clip).toEqual({ clipId: 'clip-9', transcriptionStatus: 'pending' });
    const headers = fake.calls[0]!.headers;
    expect(Object.fromEntries([...headers].map(([k, v]) => [k.toLowerCase(), v]))).toMatchObject({
      'idempotency-key': 'journal-1',
      'x-vellumark-client-clip-id': 'journal-1',
      'x-vellumark-clip-size-bytes': '4',
      'x-vellumark-duration-seconds': '2.5',
      'x-vellumark-file-name': 'desktop-note-2026-03-04T10-00-00-000Z.wav',
      'x-vellumark-note-id': 'n1',
      'content-type': 'audio/wav',
    });
  });

  it('an upload without a clip id has no idempotency headers and a NaN duration is sent as 0', async () => {
    const fake = install([{ status: 201, body: { clip: {} } }]);
    await uploadAudioClip(TEST_SESSION, { audio, durationSeconds: Number.NaN });
    const headers = fake.calls[0]!.headers;
    expect(headers.has('Idempotency-Key')).toBe(false);
    expect(headers.has('X-Vellumark-Client-Clip-Id')).toBe(false);
    expect(headers.has('X-Vellumark-Note-Id')).toBe(false);
    expect(headers.get('X-Vellumark-Duration-Seconds')).toBe('0');
    expect(headers.get('Content-Type')).toBe('audio/webm');
  });
});

describe('messages', () => {
  const cached = { id: 't1', historyVersion: '12', messages: [{ id: 'm1' }] };

  it('a 404 on the thread list means messages are switched off', async () => {
    install([{ status: 404, body: { error: 'messages_disabled' } }]);
    await expect(fetchMessageThreads(TEST_SESSION)).rejects.toBeInstanceOf(MessagesUnavailableError);
  });

  it('failures carry the machine code, status and body', async () => {
    const body = { error: 'thread_changed', message: 'This message thread changed. Review it and try again.' };
    install([{ status: 409, body }]);
    const error = await replyToMessageThread(TEST_SESSION, 't1', { clientMutationId: 'x', message: 'y' }).catch((e: unknown) => e);
    expect(error).toMatchObject({ message: body.message, status: 409, code: 'thread_changed', details: body });
  });

  it.each([
    ['blank thread id', () => fetchMessageThread(TEST_SESSION, '  '), 'Select a message thread.'],
    ['blank member id', () => updateMessageThreadParticipant(TEST_SESSION, 't1', ' ', 'removed'), 'Choose a team member.'],
  ])('a %s is refused before any request', async (_label, call, message) => {
    const fake = install([]);
    await expect(call()).rejects.toThrow(message);
    expect(fake.calls).toHaveLength(0);
  });

  it('an unchanged history reuses the cached messages', async () => {
    const fake = install([{ status: 200, body: { thread: { id: 't1', historyVersion: '12', messagesUnchanged: true } } }]);
    const answer = await fetchMessageThread(TEST_SESSION, 't1', cached);
    expect(fake.calls[0]!.headers.get('X-Vellumark-Messages-Version')).toBe('12');
    expect(answer.thread).toMatchObject({ messages: [{ id: 'm1' }] });
  });

  it('an unchanged answer for another version asks again without a version', async () => {
    const fake = install([
      { status: 200, body: { thread: { id: 't1', historyVersion: '13', messagesUnchanged: true } } },
      { status: 200, body: { thread: { id: 't1', historyVersion: '13', messages: [{ id: 'm1' }, { id: 'm2' }] } } },
    ]);
    const answer = await fetchMessageThread(TEST_SESSION, 't1', cached);
    expect(fake.calls.map((c) => c.headers.get('X-Vellumark-Messages-Version'))).toEqual(['12', null]);
    expect((answer.thread as { messages: unknown[] }).messages).toHaveLength(2);
  });

  it.each([
    ['a cache of another thread', { ...cached, id: 't2' }],
    ['a version that is not all digits', { ...cached, historyVersion: '12a' }],
    ['a cache without messages', { id: 't1', historyVersion: '12' }],
  ])('sends no version for %s, and an unchanged answer then fails', async (_label, cache) => {
    const fake = install([{ status: 200, body: { thread: { id: 't1', messagesUnchanged: true } } }]);
    await expect(fetchMessageThread(TEST_SESSION, 't1', cache)).rejects.toThrow(
      'Could not load the complete message history. Please try again.',
    );
    expect(fake.calls[0]!.headers.has('X-Vellumark-Messages-Version')).toBe(false);
  });

  it('a detail for another thread is refused', async () => {
    install([{ status: 200, body: { thread: { id: 't9', messages: [] } } }]);
    await expect(fetchMessageThread(TEST_SESSION, 't1')).rejects.toThrow('Could not load the complete message history. Please try again.');
  });
});
