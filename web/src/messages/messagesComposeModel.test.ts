import { describe, expect, it } from 'vitest';
import {
  MessageComposeValidationError,
  activeMessageParticipantIds,
  buildMessageThreadCreatePayload,
  messageParticipantCandidates,
  messageThreadNoteRefs,
  normalizeMessageParticipantCandidates,
  proposedMessageParticipantIds,
  selectedMessageNotes,
  toggleMessageNoteSelection,
  unavailableProposedMessageParticipantCount,
} from './messagesComposeModel';
import { buildMessageChannelCreatePayload, buildMessageChannelRenamePayload, normalizeChannelTitle } from './messagesChannelModel';

const twenty = Array.from({ length: 20 }, (_, i) => `n${i}`);

describe('note selection', () => {
  it.each([
    ['appends a new id', ['a'], ' b ', ['a', 'b']],
    ['removes a selected id', ['a', 'b'], 'a', ['b']],
    ['ignores an empty id but still cleans the list', [' a ', 'a', ''], '  ', ['a']],
    ['leaves a full selection unchanged', twenty, 'n20', twenty],
    ['still removes from a full selection', twenty, 'n3', twenty.filter((id) => id !== 'n3')],
  ])('%s', (_label, selected, id, expected) => {
    expect(toggleMessageNoteSelection(selected, id)).toEqual(expected);
  });

  it('lists selected notes in selection order, skipping missing and deleted ones', () => {
    const notes = [{ id: 'a' }, { id: 'b', deletedAt: '2026-01-01T00:00:00Z' }, { id: 'c' }];
    expect(selectedMessageNotes(notes, ['c', 'gone', 'b', 'a']).map((n) => n.id)).toEqual(['c', 'a']);
  });

  it('refers only to notes the service has a positive whole version for', () => {
    const notes = [
      { id: ' a ', remoteNoteVersion: 3 },
      { id: 'b', remoteNoteVersion: 0 },
      { id: 'c', remoteNoteVersion: 1.5 },
      { id: 'd' },
      { id: 'e', remoteNoteVersion: Number.MAX_SAFE_INTEGER + 1 },
      { id: 'f', remoteNoteVersion: '7' },
      { id: '', remoteNoteVersion: 2 },
    ];
    expect(messageThreadNoteRefs(notes)).toEqual([
      { id: 'a', version: 3 },
      { id: 'f', version: 7 },
    ]);
  });
});

describe('participant candidates', () => {
  const raw = [
    { id: ' m1 ', displayName: '  ', name: 'Ana', role: 'admin' },
    { id: 'm1', displayName: 'Second Ana', role: 'admin' },
    { id: 'm2', display_name: 'Ben', role: '' },
    { id: 'm3', displayName: 'Rec', role: 'recorder' },
    { id: 'm4', role: 'stagehand' },
    { id: '', displayName: 'Nobody' },
    'not a member',
  ];

  it('normalises names and roles, keeps the first of a repeated id and drops roles that may not read messages', () => {
    expect(normalizeMessageParticipantCandidates(raw)).toEqual([
      { id: 'm1', displayName: 'Ana', role: 'admin' },
      { id: 'm2', displayName: 'Ben', role: 'member' },
      // An unknown role is judged as the least privileged role, which may read messages.
      { id: 'm4', displayName: 'Team member', role: 'stagehand' },
    ]);
  });

  it('marks the chosen candidates and keeps only chosen ids that are still candidates', () => {
    expect(messageParticipantCandidates(raw, ['m2', 'm3']).map((c) => [c.id, c.selected])).toEqual([
      ['m1', false],
      ['m2', true],
      ['m4', false],
    ]);
    expect(activeMessageParticipantIds(['m4', 'm3', ' m4', 'm1'], raw)).toEqual(['m4', 'm1']);
  });

  it('proposes the other submitters who can receive messages and counts those who cannot', () => {
    const notes = [
      { submitterMemberId: 'me' },
      { submitterMemberId: 'm2' },
      { submitterMemberId: 'm3' },
      { submitterMemberId: 'm1' },
      { submitterMemberId: 'm2' },
      { submitterMemberId: 'ghost' },
      {},
    ];
    expect(proposedMessageParticipantIds(notes, raw, 'me')).toEqual(['m2', 'm1']);
    expect(unavailableProposedMessageParticipantCount(notes, raw, 'me')).toBe(2);
  });

  it('proposes nobody when every note is the current member\'s own', () => {
    const notes = [{ submitterMemberId: 'm1' }, { submitterMemberId: 'm1' }];
    expect(proposedMessageParticipantIds(notes, raw, 'm1')).toEqual([]);
    expect(unavailableProposedMessageParticipantCount(notes, raw, 'm1')).toBe(0);
  });
});

describe('buildMessageThreadCreatePayload', () => {
  const note = (id: string, remoteNoteVersion?: number) => ({ id, remoteNoteVersion });
  const valid = { message: ' Check the gobo. ', mutationId: 'message-thread:abc', notes: [note('n1', 2)], participantIds: [' m1 ', 'm1', 'm2'] };
  const MESSAGE_LENGTH = 'The message must be between 1 and 4000 characters.';
  const PREPARE = 'The message request could not be prepared. Try again.';
  const SYNCING = 'Wait for every selected note to finish syncing, then try again.';
  const PARTICIPANTS = 'Choose between 1 and 50 message participants.';

  it('builds the payload from trimmed, distinct values', () => {
    expect(buildMessageThreadCreatePayload(valid)).toEqual({
      clientMutationId: 'message-thread:abc',
      message: 'Check the gobo.',
      notes: [{ id: 'n1', version: 2 }],
      participantMemberIds: ['m1', 'm2'],
    });
  });

  it.each([
    ['a message of 4000 characters', { message: 'x'.repeat(4000) }, null],
    ['a message of 4001 characters', { message: 'x'.repeat(4001) }, MESSAGE_LENGTH],
    ['a message of only spaces', { message: '    ' }, MESSAGE_LENGTH],
    ['a mutation id of 128 characters', { mutationId: 'a'.repeat(128) }, null],
    ['a mutation id of 129 characters', { mutationId: 'a'.repeat(129) }, PREPARE],
    ['a mutation id starting with "-"', { mutationId: '-abc' }, PREPARE],
    ['a mutation id with a space inside', { mutationId: 'a b' }, PREPARE],
    ['no notes', { notes: [] }, SYNCING],
    ['a note not yet synced', { notes: [note('n1', 2), note('n2')] }, SYNCING],
    ['21 notes', { notes: Array.from({ length: 21 }, (_, i) => note(`n${i}`, 1)) }, 'Choose no more than 20 notes.'],
    ['no participants', { participantIds: [' ', ''] }, PARTICIPANTS],
    ['51 participants', { participantIds: Array.from({ length: 51 }, (_, i) => `m${i}`) }, PARTICIPANTS],
    ['both an empty message and a bad id (message first)', { message: '', mutationId: '' }, MESSAGE_LENGTH],
  ])('%s', (_label, change, expected) => {
    const build = () => buildMessageThreadCreatePayload({ ...valid, ...change });
    if (expected === null) {
      expect(build).not.toThrow();
      return;
    }
    expect(build).toThrow(MessageComposeValidationError);
    expect(build).toThrow(expected);
  });
});

describe('channel payloads', () => {
  const TITLE = 'Channel names must be between 1 and 80 characters.';

  it.each([
    ['trimmed title', '  Sound  ', 'Sound'],
    ['80 characters', 'x'.repeat(80), 'x'.repeat(80)],
    ['81 characters', 'x'.repeat(81), TITLE],
    ['blank', '   ', TITLE],
    ['not text', 42, TITLE],
  ])('title: %s', (_label, value, expected) => {
    if (expected === TITLE) expect(() => normalizeChannelTitle(value)).toThrow(TITLE);
    else expect(normalizeChannelTitle(value)).toBe(expected);
  });

  it('creates with the title checked first, then the request id, then the members', () => {
    expect(buildMessageChannelCreatePayload({ mutationId: ' message-channel:1 ', participantIds: ['m1', ' m1', 'm2'], title: ' Props ' })).toEqual({
      clientMutationId: 'message-channel:1',
      participantMemberIds: ['m1', 'm2'],
      title: 'Props',
    });
    expect(() => buildMessageChannelCreatePayload({ mutationId: '', participantIds: [], title: '' })).toThrow(TITLE);
    expect(() => buildMessageChannelCreatePayload({ mutationId: ' ', participantIds: [], title: 'Props' })).toThrow(
      'A channel request id is required.',
    );
    expect(() => buildMessageChannelCreatePayload({ mutationId: 'x', participantIds: [' '], title: 'Props' })).toThrow(
      'Choose at least one team member for this channel.',
    );
  });

  it.each([
    [0, true],
    [1734400000000, true],
    [-1, false],
    [1.5, false],
    ['1734400000000', false],
    [undefined, false],
  ])('rename with base version %s accepted: %s', (base, accepted) => {
    const build = () => buildMessageChannelRenamePayload({ baseUpdatedAtMs: base, title: ' Lights ' });
    if (accepted) expect(build()).toEqual({ baseUpdatedAtMs: base, title: 'Lights' });
    else expect(build).toThrow('The current channel version is required.');
  });
});
