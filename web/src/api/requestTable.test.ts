// Every call's retry delays, per-attempt timeout, unreachable message and log label,
// checked by letting every attempt time out: the elapsed time is three timeouts plus
// the two delays.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeFetch, TEST_SESSION } from './fakeFetch';
import { NetworkRequestError } from './shared';
import * as auth from './authClient';
import * as notes from './notesClient';
import * as clips from './clipsClient';
import * as tags from './tagsClient';
import * as team from './teamClient';
import * as messages from './messagesClient';

const S = TEST_SESSION;
const ACCOUNT = 'Could not reach Vellumark. Check the internet connection and try again.';
const LOADING = 'Could not reach Vellumark while loading messages.';
const META = [750, 1500];
const CLIP = [1000, 3000];
const SIGN_IN = [450, 1200];

type Row = [label: string, call: () => Promise<unknown>, message: string, delays: number[], timeout: number];

const ROWS: Row[] = [
  ['Network request', () => auth.loginTeam({ displayName: 'Sam', password: 'p', teamName: 'T' }), ACCOUNT, SIGN_IN, 30000],
  ['Network request', () => auth.requestIdentityRecovery('a@b.test'), ACCOUNT, SIGN_IN, 30000],
  ['Network request', () => auth.requestPasswordReset('a@b.test'), ACCOUNT, SIGN_IN, 30000],
  ['Network request', () => auth.acceptTeamInvite('tok'), ACCOUNT, SIGN_IN, 30000],
  ['Network request', () => auth.activateTeamInvite({ token: 'tok', password: 'p' }), ACCOUNT, SIGN_IN, 30000],
  ['Network request', () => auth.activatePasswordReset({ token: 'tok', password: 'p' }), ACCOUNT, SIGN_IN, 30000],
  ['Shared notes list request', () => notes.fetchTeamNotes(S), 'Could not reach Vellumark while loading shared notes.', META, 30000],
  ['Shared note classify request', () => notes.classifyTeamNote(S, { rawText: 'x' }), 'Could not reach Vellumark while organizing this note.', META, 45000],
  ['Note locks list request', () => notes.fetchNoteLocks(S), 'Could not reach Vellumark while checking note locks.', META, 30000],
  ['Note lock acquire request', () => notes.acquireNoteLock(S, 'n'), 'Could not reach Vellumark while locking this note.', META, 30000],
  ['Note lock release request', () => notes.releaseNoteLock(S, 'n'), 'Could not reach Vellumark while releasing this note.', META, 30000],
  ['Shared note save request', () => notes.saveTeamNote(S, { id: 'n' }), 'Could not reach Vellumark while saving this note.', META, 30000],
  ['Shared note delete request', () => notes.deleteTeamNote(S, 'n'), 'Could not reach Vellumark while deleting this note.', META, 30000],
  ['Audio clip list request', () => clips.fetchTeamClips(S), 'Could not reach Vellumark while checking audio clips.', CLIP, 30000],
  ['Audio download request', () => clips.downloadClipAudio(S, 'c'), 'Could not reach Vellumark while downloading audio.', CLIP, 60000],
  ['Audio delete request', () => clips.deleteAudioClip(S, 'c'), 'Could not reach Vellumark while deleting audio.', CLIP, 30000],
  [
    'Audio upload request',
    () => clips.uploadAudioClip(S, { audio: new Uint8Array(2) }),
    'Could not reach Vellumark while uploading audio. The clip is saved locally and will retry.',
    CLIP,
    60000,
  ],
  ['Team tags list request', () => tags.fetchTeamTags(S), 'Could not reach Vellumark while loading team tags.', META, 30000],
  ['Team tag save request', () => tags.saveTeamTag(S, { id: 't' }), 'Could not reach Vellumark while saving this tag.', META, 30000],
  ['Team tag delete request', () => tags.deleteTeamTag(S, 't'), 'Could not reach Vellumark while deleting this tag.', META, 30000],
  ['Team metadata request', () => team.fetchTeamMetadata(S), 'Could not reach Vellumark while loading project settings.', META, 30000],
  ['Team metadata update request', () => team.updateTeamMetadata(S, { projectTitle: 'x' }), 'Could not reach Vellumark while updating project settings.', META, 30000],
  ['Team members list request', () => team.fetchTeamMembers(S), 'Could not reach Vellumark while loading team members.', META, 30000],
  [
    'Team member create request',
    () => team.createTeamMember(S, { displayName: 'a', memberCategory: 'adult_staff', role: 'member' }),
    'Could not reach Vellumark while saving this team member.',
    META,
    30000,
  ],
  [
    'Team invite create request',
    () => team.createTeamInvite(S, { displayName: 'a', email: 'a@b.test', memberCategory: 'adult_staff', role: 'member' }),
    'Could not reach Vellumark while sending this team invite.',
    META,
    30000,
  ],
  ['Team member update request', () => team.updateTeamMember(S, 'm', { role: 'viewer' }), 'Could not reach Vellumark while updating this team member.', META, 30000],
  ['Team member delete request', () => team.deleteTeamMember(S, 'm'), 'Could not reach Vellumark while deleting this team member.', META, 30000],
  ['Team usage request', () => team.fetchTeamUsage(S), 'Could not reach Vellumark while loading team usage.', META, 30000],
  ['Message thread list', () => messages.fetchMessageThreads(S), LOADING, META, 30000],
  ['Message thread detail', () => messages.fetchMessageThread(S, 't'), LOADING, META, 30000],
  ['Message participant candidates', () => messages.fetchMessageParticipantCandidates(S), LOADING, META, 30000],
  [
    'Message thread creation',
    () => messages.createMessageThread(S, { clientMutationId: 'm', message: 'x', notes: [], participantMemberIds: [] }),
    'Could not reach Vellumark while sending this message. Your draft is still here.',
    META,
    30000,
  ],
  [
    'Message channel creation',
    () => messages.createMessageChannel(S, { clientMutationId: 'm', participantMemberIds: [], title: 'x' }),
    'Could not reach Vellumark while creating this channel. Your choices are still here.',
    META,
    30000,
  ],
  ['Message channel rename', () => messages.renameMessageChannel(S, 't', { baseUpdatedAtMs: 1, title: 'x' }), 'Could not reach Vellumark while renaming this channel.', META, 30000],
  [
    'Message thread reply',
    () => messages.replyToMessageThread(S, 't', { clientMutationId: 'm', message: 'x' }),
    'Could not reach Vellumark while sending this reply. Your draft is still here.',
    META,
    30000,
  ],
  ['Message thread read state', () => messages.markMessageThreadRead(S, 't', 'm'), 'Could not reach Vellumark while marking this message as read.', META, 30000],
  [
    'Message thread status',
    () => messages.updateMessageThreadStatus(S, 't', { baseUpdatedAtMs: 1, status: 'resolved' }),
    'Could not reach Vellumark while updating this message thread.',
    META,
    30000,
  ],
  ['Message thread typing presence', () => messages.updateMessageThreadTyping(S, 't', true), 'Could not update message typing presence.', META, 30000],
  ['Message thread deletion', () => messages.deleteMessageThread(S, 't', 1), 'Could not reach Vellumark while deleting this archived thread.', META, 30000],
  [
    'Message participant update',
    () => messages.updateMessageThreadParticipant(S, 't', 'm', 'removed'),
    'Could not reach Vellumark while updating this conversation.',
    META,
    30000,
  ],
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('request settings of every call', () => {
  it.each(ROWS)('%s', async (label, call, message, delays, timeout) => {
    const fake = createFakeFetch([{ hang: true }, { hang: true }, { hang: true }]);
    vi.stubGlobal('fetch', fake.fetch);
    const outcome = call().catch((error: unknown) => error);
    await vi.runAllTimersAsync();
    const error = (await outcome) as NetworkRequestError;
    expect(error).toBeInstanceOf(NetworkRequestError);
    expect({ message: error.message, logLabel: error.logLabel, attempts: error.attempts, elapsedMs: error.elapsedMs }).toEqual({
      message,
      logLabel: label,
      attempts: 3,
      elapsedMs: 3 * timeout + delays[0]! + delays[1]!,
    });
  });
});
