import { describe, expect, it, vi } from 'vitest';
import { createInitialState } from '../state';
import type { NoteRecord } from '../notes';
import {
  createClipImportSync,
  remoteClipNoteText,
  remoteNotesIntroduceUnknownClips,
  type ClipImportDependencies,
} from './clipImport';

type AnyRecord = Record<string, any>;

function note(id: string, extra: AnyRecord = {}): NoteRecord {
  return { id, rawText: '', body: '', createdAt: '2026-03-04T19:00:00Z', audioUrl: null, source: 'phone', tagIds: [], ...extra } as unknown as NoteRecord;
}

function setup({ clips = [] as AnyRecord[], notes = [] as NoteRecord[], canDownload = true, journal = {} as Record<string, AnyRecord> } = {}) {
  const state = Object.assign(createInitialState(), { cloudSession: { team: { name: 'Hamlet' } }, notes });
  let generation = 1;
  const hooks = {
    markClipPollFailure: vi.fn(),
    markClipPollSuccess: vi.fn(),
    markSyncFailure: vi.fn(),
    markSyncSuccess: vi.fn(),
    onStateChange: vi.fn(),
    onProcessingActivity: vi.fn(),
    updateSyncButton: vi.fn(),
  };
  const deps: ClipImportDependencies = {
    fetchTeamClips: vi.fn(async () => clips),
    downloadClipAudio: vi.fn(async (_session: unknown, id: string) => new Blob([id], { type: 'audio/mp4' })),
    readJournaledAudioClip: vi.fn(async (_session: unknown, id: unknown) => {
      const entry = journal[String(id)];
      if (!entry) throw new Error('Audio clip is not journaled.');
      return { ...entry, audioUrl: `blob:journal-${id}` };
    }),
    mirrorDownloadedAudioClip: vi.fn(async (_session: unknown, input: { clip: AnyRecord }) => ({
      clipId: input.clip.clipId,
      localPath: `/audio/${input.clip.clipId}.m4a`,
    })),
    createObjectUrl: (blob: Blob) => `blob:download-${blob.size}`,
    revokeObjectUrl: vi.fn(),
  };
  const recordStatus = document.createElement('p');
  const sync = createClipImportSync({
    canDownloadClips: () => canDownload,
    els: { recordStatus },
    getSyncGeneration: () => generation,
    hasPendingSharedNoteOperations: () => false,
    isSyncGenerationCurrent: (value) => value === generation,
    renderer: { render: vi.fn() },
    state,
    dependencies: deps,
    log: vi.fn(),
    ...hooks,
  });
  return { state, deps, hooks, sync, recordStatus, moveGeneration: () => (generation += 1) };
}

describe('checking the team clips', () => {
  it('counts the clips whose note lacks audio, leaving clips without a note alone', async () => {
    const t = setup({
      clips: [{ clipId: 'c1' }, { clipId: 'c2' }, { clipId: 'c3' }, { clipId: 'c4', noteId: 'gone' }],
      notes: [note('n1', { remoteClipId: 'c1' }), note('n2', { remoteClipId: 'c2' }), note('n3', { remoteClipId: 'c3', audioUrl: 'blob:x', remoteClipStatus: 'pending' })],
    });
    expect(await t.sync.checkForServerNotes()).toBe(2);
    expect(t.state.availableClipIds).toEqual(['c1', 'c2']);
    expect(t.recordStatus.textContent).toBe('2 new notes available.');
    expect(t.hooks.markClipPollSuccess).toHaveBeenCalledTimes(1);
    expect(t.hooks.markSyncSuccess).toHaveBeenCalledTimes(1);
    expect(t.deps.downloadClipAudio).not.toHaveBeenCalled();
  });

  it('shares one request between two checks of the same generation', async () => {
    const t = setup({ clips: [] });
    const [a, b] = await Promise.all([t.sync.checkForServerNotes(), t.sync.checkForServerNotes({ silent: true })]);
    expect([a, b]).toEqual([0, 0]);
    expect(t.deps.fetchTeamClips).toHaveBeenCalledTimes(1);
    expect(t.recordStatus.textContent).toBe('No new phone clips.');
  });

  it('drops a list that arrives after the sync generation moved', async () => {
    const t = setup({ clips: [{ clipId: 'c1' }], notes: [note('n1', { remoteClipId: 'c1' })] });
    const check = t.sync.checkForServerNotes();
    t.moveGeneration();
    expect(await check).toBe(0);
    expect(t.state.latestServerClips).toEqual([]);
    expect(t.hooks.updateSyncButton).not.toHaveBeenCalled();
  });

  it('empties the lists when the role may not download clips', async () => {
    const t = setup({ canDownload: false });
    t.state.latestServerClips = [{ clipId: 'old' }];
    t.state.availableClipIds = ['old'];
    expect(await t.sync.checkForServerNotes()).toBe(0);
    expect(t.state.latestServerClips).toEqual([]);
    expect(t.state.availableClipIds).toEqual([]);
    expect(t.recordStatus.textContent).toBe('Phone clip downloads are not enabled for this role.');
    expect(t.deps.fetchTeamClips).not.toHaveBeenCalled();
  });

  it.each([
    [true, 'markClipPollFailure'],
    [false, 'markSyncFailure'],
  ] as const)('reports a failed list (silent %s) through %s', async (silent, hook) => {
    const t = setup();
    const error = new Error('Could not reach Vellumark while checking audio clips.');
    vi.mocked(t.deps.fetchTeamClips).mockRejectedValueOnce(error);
    expect(await t.sync.checkForServerNotes({ silent })).toBe(0);
    if (hook === 'markSyncFailure') expect(t.hooks.markSyncFailure).toHaveBeenCalledWith(error, 'Could not load phone clips.');
    else expect(t.hooks.markClipPollFailure).toHaveBeenCalledWith(error);
  });
});

describe('bringing notes up to date with their clips', () => {
  it('attaches journaled audio first and downloads and journals the rest', async () => {
    const t = setup({
      clips: [
        { clipId: 'c1', transcriptionStatus: 'done', transcriptText: 'Props: chair' },
        // Named by the service's note id: the note has not learnt its clip id yet.
        { clipId: 'c2', noteId: 'r2', deviceLabel: 'Ava iPhone', contentType: 'audio/mp4', uploadedAt: '2026-03-04T19:01:00Z' },
      ],
      notes: [note('n1', { remoteClipId: 'c1', rawText: 'Props: chair' }), note('n2', { remoteNoteId: 'r2' })],
      journal: { c1: { clipId: 'c1', localPath: '/audio/c1.m4a' } },
    });
    expect(await t.sync.checkForServerNotes({ autoDownload: true, silent: true })).toBe(2);
    const [n1, n2] = t.state.notes as AnyRecord[];
    expect(n1).toMatchObject({ audioUrl: 'blob:journal-c1', localAudioClipId: 'c1', localAudioPath: '/audio/c1.m4a', remoteClipStatus: 'done' });
    expect(t.deps.downloadClipAudio).toHaveBeenCalledTimes(1);
    expect(t.deps.mirrorDownloadedAudioClip).toHaveBeenCalledWith(t.state.cloudSession, expect.objectContaining({ noteId: 'n2' }));
    expect(n2).toMatchObject({
      remoteClipId: 'c2',
      remoteDeviceLabel: 'Ava iPhone',
      audioUrl: 'blob:download-2',
      localAudioClipId: 'c2',
      localAudioPath: '/audio/c2.m4a',
      remoteClipStatus: 'pending',
      remoteClipUploadedAt: '2026-03-04T19:01:00Z',
    });
    expect(t.state.availableClipIds).toEqual([]);
    expect(t.recordStatus.textContent).toBe('Synced 2 notes.');
    expect(t.state.syncBusy).toBe(false);
  });

  it('never downloads expired audio, only copies its expiry', async () => {
    const t = setup({
      clips: [{ clipId: 'c1', audioExpired: true, purgeAfter: '2026-03-01T00:00:00Z' }],
      notes: [note('n1', { remoteClipId: 'c1', remoteClipStatus: 'pending' })],
    });
    expect(await t.sync.checkForServerNotes({ autoDownload: true })).toBe(0);
    expect(t.deps.downloadClipAudio).not.toHaveBeenCalled();
    expect(t.deps.readJournaledAudioClip).not.toHaveBeenCalled();
    expect((t.state.notes[0] as AnyRecord).audioExpiredAt).toBe('2026-03-01T00:00:00Z');
  });

  it('keeps a finished transcript "done" when a late list still says "transcribing"', async () => {
    const t = setup({
      clips: [{ clipId: 'c1', transcriptionStatus: 'transcribing', transcribedAt: '2026-03-04T19:02:00Z' }],
      notes: [note('n1', { remoteClipId: 'c1', remoteClipStatus: 'done', rawText: 'Lights: warmer', audioUrl: 'blob:a' })],
    });
    await t.sync.checkForServerNotes({ autoDownload: true, silent: true });
    expect(t.state.notes[0]).toMatchObject({ remoteClipStatus: 'done', remoteClipTranscribedAt: '2026-03-04T19:02:00Z' });
  });

  it('ignores clips of deleted notes', async () => {
    const t = setup({ clips: [{ clipId: 'c1' }], notes: [note('n1', { remoteClipId: 'c1' })] });
    t.state.deletedClipIds = ['c1'];
    expect(await t.sync.checkForServerNotes({ autoDownload: true })).toBe(0);
    expect(t.deps.downloadClipAudio).not.toHaveBeenCalled();
  });

  it('stops a download run at a failed clip, keeping the notes already updated', async () => {
    const t = setup({
      clips: [{ clipId: 'c1' }, { clipId: 'c2' }],
      notes: [note('n1', { remoteClipId: 'c1' }), note('n2', { remoteClipId: 'c2' })],
    });
    vi.mocked(t.deps.downloadClipAudio)
      .mockResolvedValueOnce(new Blob(['a']))
      .mockRejectedValueOnce(new Error('Could not download audio clip.'));
    expect(await t.sync.downloadAvailableNotes()).toBe(1);
    expect(t.state.notes[0].audioUrl).toBe('blob:download-1');
    expect(t.state.notes[1].audioUrl).toBeNull();
    expect(t.hooks.markSyncFailure).toHaveBeenCalledWith(expect.any(Error), 'Could not download new notes.');
    expect(t.state.syncBusy).toBe(false);
  });

  it('keeps downloaded audio for this run when journaling it fails', async () => {
    const t = setup({ clips: [{ clipId: 'c1' }], notes: [note('n1', { remoteClipId: 'c1' })] });
    vi.mocked(t.deps.mirrorDownloadedAudioClip).mockRejectedValueOnce(new Error('disk full'));
    expect(await t.sync.downloadAvailableNotes()).toBe(1);
    expect(t.state.notes[0]).toMatchObject({ audioUrl: 'blob:download-2' });
    expect(t.recordStatus.textContent).toBe('Downloaded 1 note.');
  });

  it('gives notes their journaled audio at start-up', async () => {
    const t = setup({
      notes: [note('n1', { localAudioClipId: 'desktop-audio-n1', source: 'desktop' }), note('n2', { remoteClipId: 'c2' }), note('n3', { source: 'desktop', remoteClipId: 'c3' })],
      journal: { 'desktop-audio-n1': { clipId: 'desktop-audio-n1', localPath: '/a/1.wav' }, c2: { clipId: 'c2', localPath: '/a/2.m4a' } },
    });
    expect(await t.sync.hydrateLocalAudioForNotes({ silent: true })).toBe(2);
    expect(t.state.notes.map((n) => n.audioUrl)).toEqual(['blob:journal-desktop-audio-n1', 'blob:journal-c2', null]);
  });
});

describe('clip helpers', () => {
  it.each([
    [[{ audioClipId: ' c9 ' }], true],
    [[{ audioClipId: 'c1' }], false],
    [[{ audioClipId: '' }, {}], false],
  ])('remote notes %j introduce unknown clips: %s', (remote, expected) => {
    expect(remoteNotesIntroduceUnknownClips(remote, [{ remoteClipId: 'c1 ' }])).toBe(expected);
  });

  it('writes the phone placeholder', () => {
    expect(remoteClipNoteText({ transcriptText: 'Sound: louder' })).toBe('Sound: louder');
    expect(remoteClipNoteText({ deviceLabel: ' Ava ', localCreatedAt: new Date(2026, 2, 4, 19, 5).toISOString() }, 'en-US')).toBe(
      'Phone note from Ava at Mar 4, 7:05 PM. Audio saved. Waiting for transcription.',
    );
  });
});
