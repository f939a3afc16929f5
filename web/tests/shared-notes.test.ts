// Two desktops of one team sharing notes through the real local team service: what
// one types the other pulls, a stale edit comes back as a conflict with the server's
// text, one desktop's edit lock blocks the other, and a delete reaches everyone.
// The sync controllers run here without windows; their requests are the real ones.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudSessionFromAnswer } from '../src/api';
import { makeNote, type NoteRecord } from '../src/notes';
import { createInitialState } from '../src/state';
import { createSyncController } from '../src/sync';
import { call, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';

const binary = serviceBinary();

const TEAM = 'Shared Notes Production';
const OWNER = 'Dana Director';
const PASSWORD = 'opening-night-2026';

interface Desktop {
  state: any;
  sync: ReturnType<typeof createSyncController>;
  status: () => string;
  note: (id: string) => NoteRecord | undefined;
}

async function openDesktop(service: LocalTeamService, deviceId: string): Promise<Desktop> {
  const answer = await call(service.baseUrl, 'POST', '/teams/login', {
    deviceId,
    // The member signs in by name; the service shows it as the device's label.
    deviceLabel: OWNER,
    password: PASSWORD,
    productionTeam: TEAM,
  });
  const state = createInitialState() as any;
  state.cloudSession = cloudSessionFromAnswer(answer, OWNER, service.baseUrl);
  state.capabilities = state.cloudSession.capabilities;
  state.currentMember = state.cloudSession.member;
  state.notes = [];
  const sync = createSyncController({ state, isAppActive: () => true, logger: { warn: () => undefined } });
  return {
    state,
    sync,
    status: () => state.cloudStatus,
    note: (id) => state.notes.find((note: NoteRecord) => note.id === id),
  };
}

function edit(desktop: Desktop, id: string, text: string): NoteRecord {
  const note = desktop.note(id)!;
  note.rawText = text;
  note.body = text;
  note.contentRevision = (note.contentRevision ?? 1) + 1;
  return note;
}

describe('shared notes between two desktops', () => {
  let service: LocalTeamService;
  let a: Desktop;
  let b: Desktop;
  let noteId = '';

  beforeAll(async () => {
    if (!binary) throw new Error('cannot run here: no team service build (set VM_BUILD_DIR to a build with vellumark-team-service)');
    service = await startTeamServiceProcess(binary, TEAM, OWNER, PASSWORD);
    a = await openDesktop(service, 'desktop-a');
    b = await openDesktop(service, 'desktop-b');
  });

  afterAll(async () => {
    a?.sync.stopClipPolling();
    b?.sync.stopClipPolling();
    await service?.stop();
  });

  it('brings a note typed on one desktop to the other', async () => {
    const note = makeNote('Lighting: fade the wash slower in scene 3 page 12', null, new Date());
    noteId = note.id;
    a.state.notes = [note];
    await a.sync.queueNotePush(note);
    expect(a.state.pendingNotePushIds).toEqual([]);
    expect(a.note(noteId)?.remoteNoteVersion).toBeGreaterThan(0);

    await b.sync.syncSharedNotes();
    expect(b.note(noteId)?.rawText).toBe('Lighting: fade the wash slower in scene 3 page 12');
    expect(b.note(noteId)?.remoteNoteVersion).toBe(a.note(noteId)?.remoteNoteVersion);
    expect(b.state.syncLastError).toBe('');
  });

  it('pulls the other desktop edit, and shows a stale edit as a conflict with the server text', async () => {
    await b.sync.queueNotePush(edit(b, noteId, 'Lighting: fade the wash over ten counts'));
    expect(b.state.pendingNotePushIds).toEqual([]);

    // A edits its older copy before pulling: the service refuses it as stale.
    await a.sync.queueNotePush(edit(a, noteId, 'Lighting: snap the wash out'));
    expect(a.status()).toBe('Edit skipped because another device has a newer version.');
    expect(a.note(noteId)?.rawText).toBe('Lighting: fade the wash over ten counts');
    expect(a.note(noteId)?.syncConflict).toMatchObject({ localText: 'Lighting: snap the wash out' });
    expect(a.state.pendingNotePushIds).toEqual([]);
  });

  it('blocks the second desktop while the first holds the edit lock', async () => {
    a.state.selectedNoteId = noteId;
    await a.sync.acquireSelectedNoteLock(noteId);
    expect(a.status()).toBe('Note locked for editing.');
    expect(a.state.ownedNoteLock).toMatchObject({ noteId, deviceId: 'desktop-a' });

    b.state.selectedNoteId = noteId;
    await b.sync.acquireSelectedNoteLock(noteId);
    expect(b.state.ownedNoteLock).toBeNull();
    expect(b.status()).toBe(`${OWNER} is editing this note.`);

    await a.sync.releaseOwnedNoteLock();
    await b.sync.refreshNoteLocks();
    expect(b.state.noteLocks.filter((lock: any) => lock.noteId === noteId)).toEqual([]);
  });

  it('removes a deleted note from the other desktop', async () => {
    const deleting = a.sync.queueNoteDelete(noteId);
    a.state.notes = a.state.notes.filter((note: NoteRecord) => note.id !== noteId);
    await deleting;
    expect(a.state.pendingNoteDeleteIds).toEqual([]);
    await b.sync.syncSharedNotes();
    expect(b.note(noteId)).toBeUndefined();
  });
});
