// The client layer against the local team service: what a signed-in desktop sends
// and how the service's answers come back as results and typed errors.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  NoteSyncConflictError,
  PermissionSyncError,
  acceptTeamInvite,
  acquireNoteLock,
  activatePasswordReset,
  classifyTeamNote,
  cloudSessionFromAnswer,
  deleteTeamNote,
  deleteTeamTag,
  fetchAllTeamNotes,
  fetchNoteLocks,
  fetchTeamTags,
  isSessionExpiredError,
  releaseNoteLock,
  requestIdentityRecovery,
  requestPasswordReset,
  saveTeamNote,
  saveTeamTag,
  type CloudSession,
} from '../src/api';
import { API_BASE_URL } from '../src/cloudConfig';
import { addMember, call, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';

const binary = serviceBinary();

function localNote(id: string, text: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    rawText: text,
    body: text,
    createdAt: '2026-03-04T19:05:00.000Z',
    localUpdatedAt: '2026-03-04T19:05:00.000Z',
    tagIds: [],
    manualTagIds: [],
    suppressedTagIds: [],
    primaryTagId: null,
    sceneRefs: [],
    contentRevision: 1,
    source: 'desktop',
    ...extra,
  };
}

describe('service calls against the local team service', () => {
  let service: LocalTeamService;
  let deskA: CloudSession;
  let deskB: CloudSession;

  async function signInDevice(name: string, password: string, deviceId: string) {
    const answer = await call(service.baseUrl, 'POST', '/teams/login', {
      deviceId,
      deviceLabel: name,
      password,
      productionTeam: service.teamName,
    });
    return cloudSessionFromAnswer(answer, name, service.baseUrl);
  }

  beforeAll(async () => {
    if (!binary) throw new Error('cannot run here: no team service build (set VM_BUILD_DIR to a build with vellumark-team-service)');
    service = await startTeamServiceProcess(binary);
    deskA = cloudSessionFromAnswer(service.owner, service.ownerName, service.baseUrl);
    deskB = await signInDevice(service.ownerName, 'opening-night-2026', 'desktop-second');
  });

  afterAll(async () => {
    await service?.stop();
  });

  it('saves notes and pulls them back through several keyset pages', async () => {
    const ids = ['1772651100000-a1', '1772651100001-b2', '1772651100002-c3'];
    for (const [i, id] of ids.entries()) {
      const saved = await saveTeamNote(deskA, localNote(id, `Cue ${i + 1} is late`, { contentRevision: 0 }));
      expect(saved).toMatchObject({ noteId: id, version: 1, contentRevision: 1, rawText: `Cue ${i + 1} is late` });
    }
    const pulled = await fetchAllTeamNotes(deskB, { limit: 2 });
    expect(pulled.notes.map((n) => n.noteId)).toEqual(expect.arrayContaining(ids));
    expect(pulled.hasMore).toBe(false);
    expect(pulled.serverTime).toBe(pulled.syncWindowUpperBound);
    expect(pulled.tags?.length).toBeGreaterThan(0);

    const since = await fetchAllTeamNotes(deskB, { since: pulled.serverTime });
    expect(since.notes.map((n) => n.noteId)).not.toContain(ids[0]);
  });

  it('a stale save and a save over a deleted note come back as conflicts carrying the server note', async () => {
    const id = '1772651200000-d4';
    await saveTeamNote(deskA, localNote(id, 'Props: spare goblet'));
    await saveTeamNote(deskB, localNote(id, 'Props: two spare goblets', { remoteNoteVersion: 1 }));

    const stale = await saveTeamNote(deskA, localNote(id, 'Props: goblet', { remoteNoteVersion: 1 })).catch((e: unknown) => e);
    expect(stale).toBeInstanceOf(NoteSyncConflictError);
    expect(stale).toMatchObject({ conflict: { serverVersion: 2 }, note: { rawText: 'Props: two spare goblets', version: 2 } });

    const tombstone = await deleteTeamNote(deskB, id, { baseVersion: 2, deletedAt: new Date().toISOString() });
    expect(tombstone.deletedAt).toBeTruthy();
    const deleted = (await saveTeamNote(deskA, localNote(id, 'Props: goblet', { remoteNoteVersion: 2 })).catch(
      (e: unknown) => e,
    )) as NoteSyncConflictError;
    expect(deleted).toBeInstanceOf(NoteSyncConflictError);
    expect(deleted.note?.deletedAt).toBeTruthy();
  });

  it('a lock held by one desktop blocks the other without an error until it is released', async () => {
    const id = '1772651300000-e5';
    expect(await acquireNoteLock(deskA, id)).toMatchObject({ blocked: false, lock: { noteId: id, deviceId: deskA.deviceId } });
    const blocked = await acquireNoteLock(deskB, id);
    expect(blocked).toMatchObject({ blocked: true, lock: { deviceId: deskA.deviceId, field: 'note' } });
    expect((await fetchNoteLocks(deskB)).map((lock) => lock.noteId)).toContain(id);

    await releaseNoteLock(deskA, id);
    expect(await acquireNoteLock(deskB, id)).toMatchObject({ blocked: false, lock: { deviceId: 'desktop-second' } });
    await releaseNoteLock(deskB, id);
  });

  it('tags save with a version and delete to a tombstone', async () => {
    const { tags } = await fetchTeamTags(deskA);
    expect(tags.map((t) => t.id)).toContain('lighting');
    const saved = await saveTeamTag(deskA, {
      id: 'pyro',
      name: 'Pyro',
      aliases: ['flash pot'],
      assignedTeamMember: '',
      assignedTeamMembers: [],
      color: 'crimson',
      prefixOnly: false,
      updatedAt: new Date().toISOString(),
    });
    expect(saved).toMatchObject({ id: 'pyro', version: 1 });
    const removed = await deleteTeamTag(deskA, 'pyro', { baseVersion: saved.version as number });
    expect(removed.deletedAt).toBeTruthy();
  });

  it('classification answers with the tagging result', async () => {
    const answer = await classifyTeamNote(deskA, { noteId: '1772651100000-a1', rawText: 'Lighting: the follow spot is late', contentRevision: 2 });
    expect(answer).toMatchObject({ contentRevision: 2 });
    expect(typeof answer.taggingStatus).toBe('string');
  });

  it('an unknown token is a session expiry that keeps the service text', async () => {
    const error = await fetchNoteLocks({ ...deskA, sessionToken: 'f'.repeat(64) }).catch((e: unknown) => e);
    expect(isSessionExpiredError(error)).toBe(true);
    expect((error as { serverMessage: string }).serverMessage).toBe('Session expired. Sign in again to resume syncing.');
  });

  it('a viewer saving a note is refused with the capability it lacks', async () => {
    await addMember(service, 'Vic Viewer', 'viewer', 'read-only-2026');
    const viewer = await signInDevice('Vic Viewer', 'read-only-2026', 'desktop-viewer');
    const error = await saveTeamNote(viewer, localNote('1772651400000-f6', 'Sound: cue 9')).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PermissionSyncError);
    expect(error).toMatchObject({ requiredCapability: 'canCreateNotes' });
  });

  it('account calls show the service text of a refusal and its neutral answer', async () => {
    // The account calls go to the built-in service address; send them to this one.
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) =>
      realFetch(String(input).replace(API_BASE_URL, service.baseUrl), init),
    );
    try {
      await expect(requestPasswordReset('not-an-address')).rejects.toThrow('Enter a valid email address.');
      await expect(requestIdentityRecovery('nobody@example.test')).resolves.toMatchObject({ ok: true });
      await expect(activatePasswordReset({ token: 'f'.repeat(64), password: 'long-enough-password' })).rejects.toThrow(
        'This password reset link is no longer valid. Request a new one.',
      );
      await expect(acceptTeamInvite('f'.repeat(64))).rejects.toThrow(
        'This invite link is no longer valid. Ask your team admin for a new invite.',
      );
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
