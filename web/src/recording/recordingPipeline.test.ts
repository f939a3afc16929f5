import { describe, expect, it, vi } from 'vitest';
import { SessionExpiredError } from '../api';
import { makeNote, type NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createRecordingPipeline, desktopPlaceholderText, type PipelineClip } from './recordingPipeline';
import { createInitialState, type AppState } from '../state';

const SESSION = { team: { id: 't1', name: 'Hamlet' }, sessionToken: 'token' };
type AnyRecord = Record<string, any>;

function wavClip(extra: Partial<PipelineClip> = {}): PipelineClip {
  return {
    audioUrl: 'blob:clip',
    blob: new Blob([new Uint8Array(128)], { type: 'audio/wav' }),
    createdAt: new Date('2026-03-04T19:05:00'),
    durationSeconds: 3.2,
    transcript: '',
    native: true,
    sampleCount: 153600,
    peakAmplitude: 0.3,
    rmsAmplitude: 0.05,
    ...extra,
  };
}

function setup({ signedIn = true, stateFields = {} as Partial<AppState>, upload = undefined as any } = {}) {
  const state = Object.assign(createInitialState(), {
    capabilities: capabilitiesForRole('admin'),
    cloudSession: signedIn ? SESSION : null,
    localProjectFolder: signedIn ? { path: '/tmp/Hamlet' } : null,
    ...stateFields,
  });
  const journal = new Map<string, AnyRecord>();
  const uploadStatuses: string[] = [];
  const finalizingSeen: number[] = [];
  const deps = {
    journalAudioClip: vi.fn(async (_session: unknown, clip: AnyRecord) => {
      const entry = {
        clipId: clip.clipId,
        contentType: clip.contentType,
        fileName: clip.fileName,
        noteId: clip.noteId,
        localPath: `/tmp/Hamlet/audio/${clip.fileName}`,
        uploadStatus: 'pendingUpload',
        rawRecord: { clipId: clip.clipId },
      };
      journal.set(clip.clipId, entry);
      return entry;
    }),
    readJournaledAudioClip: vi.fn(async (_session: unknown, clipId: unknown) => ({
      blob: new Blob([new Uint8Array(128)], { type: 'audio/wav' }),
      audioUrl: `blob:journal-${clipId}`,
      fileName: journal.get(String(clipId))?.fileName,
    })),
    updateJournaledAudioClip: vi.fn(async (_session: unknown, clip: AnyRecord) => {
      expect(clip.rawRecord).toBeUndefined();
      uploadStatuses.push(clip.uploadStatus);
      journal.set(clip.clipId, { ...clip });
      return { ...clip, rawRecord: {} };
    }),
    loadPendingAudioClipsFromSqlite: vi.fn(async () => [...journal.values()]),
    uploadAudioClip:
      upload ??
      vi.fn(async (_session: unknown, _upload: AnyRecord) => {
        finalizingSeen.push(state.audioFinalizingCount);
        return { clipId: 'server-clip-1', transcriptionStatus: 'queued' };
      }),
    savedDesktopDisplayName: () => 'Sam',
  };
  const sync = { queueNotePush: vi.fn(), checkForServerNotes: vi.fn(async () => 0), markSessionExpired: vi.fn() };
  const renderer = { render: vi.fn(), renderAppUpdateControls: vi.fn() };
  const persist = vi.fn();
  const recordButton = document.createElement('button');
  const recordStatus = document.createElement('p');
  const setPermissionStatus = vi.fn();
  const tasks: Promise<void>[] = [];
  let counter = 0;
  const addNoteFromText = vi.fn((text: string, audioUrl: string | null, createdAt: Date) => {
    const note = makeNote(text, audioUrl, createdAt, state.tags);
    note.id = `n${++counter}`;
    state.notes.push(note);
    return note;
  });
  const log = vi.fn();
  const pipeline = createRecordingPipeline({
    addNoteFromText,
    canRecordNotes: () => Boolean(state.capabilities.canCreateNotes && state.capabilities.canUploadAudio),
    dependencies: deps,
    els: { recordButton, recordStatus },
    onBackgroundTask: (task) => tasks.push(task),
    persist,
    renderer,
    setPermissionStatus,
    state,
    sync,
    log,
  });
  const settle = () => Promise.all(tasks);
  return { state, deps, sync, renderer, pipeline, addNoteFromText, journal, uploadStatuses, finalizingSeen, settle, recordButton, recordStatus, setPermissionStatus, log };
}

describe('accepting a clip', () => {
  it.each([
    ['a tap under a second', wavClip({ durationSeconds: 0.8 }), 'Tap ignored'],
    ['a clip without samples', wavClip({ durationSeconds: 0, sampleCount: 0, peakAmplitude: 0, rmsAmplitude: 0 }), 'Tap ignored'],
    ['a silent host clip', wavClip({ peakAmplitude: 0.00002, rmsAmplitude: 0.000005 }), 'No microphone signal captured'],
    ['a clip with neither transcript nor audio', wavClip({ audioUrl: '', blob: null, native: false }), 'No audio captured'],
  ])('drops %s', async (_name, clip, status) => {
    const t = setup();
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
    await t.pipeline.handleRecordingComplete(clip);
    expect(t.addNoteFromText).not.toHaveBeenCalled();
    expect(t.state.cloudStatus).toBe(status);
    expect(t.recordStatus.textContent).toBe(status);
    if (clip.audioUrl) expect(revoke).toHaveBeenCalledWith('blob:clip');
    revoke.mockRestore();
  });

  it('refuses a role that may not record', async () => {
    const t = setup({ stateFields: { capabilities: capabilitiesForRole('viewer') } });
    await t.pipeline.handleRecordingComplete(wavClip());
    expect(t.addNoteFromText).not.toHaveBeenCalled();
    expect(t.setPermissionStatus).toHaveBeenCalledWith('Recording is not enabled for this role.');
  });

  it('keeps a clip locally when signed out, with the placeholder text', async () => {
    const t = setup({ signedIn: false });
    await t.pipeline.handleRecordingComplete(wavClip());
    expect(t.addNoteFromText).toHaveBeenCalledWith(
      desktopPlaceholderText(new Date('2026-03-04T19:05:00'), 'Sam'),
      'blob:clip',
      new Date('2026-03-04T19:05:00'),
      { syncNote: false },
    );
    const note = t.state.notes[0];
    expect(note).toMatchObject({
      source: 'desktop',
      serverProcessingOwned: true,
      localAudioClipId: 'desktop-audio-n1',
      remoteClipStatus: 'recorded',
    });
    expect(t.state.cloudStatus).toBe('Audio saved locally');
    expect(t.deps.journalAudioClip).not.toHaveBeenCalled();
    expect(t.deps.uploadAudioClip).not.toHaveBeenCalled();
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
  });

  it('reads the placeholder as the member would see it', () => {
    expect(desktopPlaceholderText(new Date(2026, 2, 4, 19, 5), 'Sam', 'en-US')).toBe(
      'Desktop note from Sam at Mar 4, 7:05 PM. Transcription pending.',
    );
    expect(desktopPlaceholderText(new Date(2026, 2, 4, 19, 5), ' ', 'en-US')).toBe(
      'Desktop note from Mar 4, 7:05 PM. Transcription pending.',
    );
  });
});

describe('journal and upload of a new clip', () => {
  it('journals before uploading, uploads under the note clip id and asks for a refresh', async () => {
    const t = setup();
    await t.pipeline.handleRecordingComplete(wavClip());
    expect(t.state.audioFinalizingCount).toBe(1);
    await t.settle();
    const note = t.state.notes[0];
    expect(t.deps.journalAudioClip).toHaveBeenCalledWith(
      SESSION,
      expect.objectContaining({
        clipId: 'desktop-audio-n1',
        contentType: 'audio/wav',
        fileName: 'desktop-audio-n1.wav',
        noteId: 'n1',
        durationSeconds: 3.2,
      }),
    );
    const [, upload] = t.deps.uploadAudioClip.mock.calls[0] as [unknown, AnyRecord];
    expect(upload).toMatchObject({
      clientClipId: 'desktop-audio-n1',
      fileName: 'desktop-audio-n1.wav',
      noteId: 'n1',
      durationSeconds: 3.2,
      contentType: 'audio/wav',
      localCreatedAt: new Date('2026-03-04T19:05:00').toISOString(),
    });
    expect(t.finalizingSeen).toEqual([1]);
    expect(t.uploadStatuses).toEqual(['uploading', 'uploaded']);
    expect(t.journal.get('desktop-audio-n1')).toMatchObject({ remoteClipId: 'server-clip-1', transcriptionStatus: 'queued' });
    expect(note).toMatchObject({
      localAudioPath: '/tmp/Hamlet/audio/desktop-audio-n1.wav',
      remoteClipId: 'server-clip-1',
      remoteClipStatus: 'queued',
      remoteDeviceLabel: 'Sam',
    });
    expect(t.state.cloudStatus).toBe('Audio uploaded. Transcription will finish shortly.');
    expect(t.sync.checkForServerNotes).toHaveBeenCalledWith({ autoDownload: true, silent: true });
    expect(t.state.audioFinalizingCount).toBe(0);
    expect(t.renderer.renderAppUpdateControls).toHaveBeenCalledTimes(2);
  });

  it('uploads from memory when the journal write fails', async () => {
    const t = setup();
    t.deps.journalAudioClip.mockRejectedValueOnce(new Error('disk full'));
    const statuses: string[] = [];
    t.deps.uploadAudioClip.mockImplementationOnce(async () => {
      statuses.push(t.state.cloudStatus);
      return { clipId: 'server-clip-1' };
    });
    await t.pipeline.handleRecordingComplete(wavClip());
    await t.settle();
    expect(t.log).toHaveBeenCalledWith('Could not journal desktop audio before upload.', expect.any(Error));
    expect(statuses).toEqual(['Uploading audio...']);
    expect(t.uploadStatuses).toEqual([]);
    expect(t.state.notes[0]).toMatchObject({ remoteClipId: 'server-clip-1', remoteClipStatus: 'pending' });
  });

  it('pauses for sign-in on a 401 without marking anything failed', async () => {
    const t = setup({ upload: vi.fn(async () => Promise.reject(new SessionExpiredError())) });
    await t.pipeline.handleRecordingComplete(wavClip());
    await t.settle();
    expect(t.state.notes[0].remoteClipStatus).toBe('recorded');
    expect(t.journal.get('desktop-audio-n1')?.uploadStatus).toBe('recorded');
    expect(t.sync.markSessionExpired).toHaveBeenCalledTimes(1);
    expect(t.state.cloudStatus).toBe('Saved audio will retry after sign-in.');
    expect(t.state.audioFinalizingCount).toBe(0);
  });

  it('marks the note and the entry failed on any other error', async () => {
    const t = setup({ upload: vi.fn(async () => Promise.reject(new Error('Could not upload desktop audio.'))) });
    await t.pipeline.handleRecordingComplete(wavClip());
    await t.settle();
    expect(t.state.notes[0].remoteClipStatus).toBe('failed');
    expect(t.journal.get('desktop-audio-n1')).toMatchObject({
      uploadStatus: 'uploadFailed',
      error: 'Could not upload desktop audio.',
    });
    expect(t.state.cloudStatus).toBe('Could not upload desktop audio.');
    expect(t.state.audioFinalizingCount).toBe(0);
  });

  it('leaves a new capture\'s "Recording" on the status line', async () => {
    const t = setup();
    t.recordStatus.textContent = 'Recording';
    t.recordButton.classList.add('recording');
    await t.pipeline.handleRecordingComplete(wavClip());
    await t.settle();
    expect(t.recordStatus.textContent).toBe('Recording');
    expect(t.state.cloudStatus).toBe('Audio uploaded. Transcription will finish shortly.');
  });
});

describe('resuming journaled clips', () => {
  function journaledNote(t: ReturnType<typeof setup>, id: string, extra: Partial<NoteRecord> = {}): NoteRecord {
    const note = makeNote('Desktop note from Sam. Transcription pending.', null, new Date(0), t.state.tags);
    Object.assign(note, { id, ...extra });
    t.state.notes.push(note);
    return note;
  }

  it('uploads an entry without a remote clip under its own clip id', async () => {
    const t = setup();
    const note = journaledNote(t, 'n7');
    t.journal.set('desktop-audio-n7', { clipId: 'desktop-audio-n7', noteId: 'n7', fileName: 'desktop-audio-n7.wav', localPath: '/a/desktop-audio-n7.wav', uploadStatus: 'recorded', rawRecord: {} });
    await t.pipeline.resumeJournaledAudioClips();
    const [, upload] = t.deps.uploadAudioClip.mock.calls[0] as [unknown, AnyRecord];
    expect(upload.clientClipId).toBe('desktop-audio-n7');
    expect(note).toMatchObject({ localAudioClipId: 'desktop-audio-n7', localAudioPath: '/a/desktop-audio-n7.wav', remoteClipId: 'server-clip-1', remoteClipStatus: 'pending', serverProcessingOwned: true });
    expect(t.journal.get('desktop-audio-n7')).toMatchObject({ uploadStatus: 'uploaded', transcriptionStatus: 'pending' });
    expect(t.state.cloudStatus).toBe('Saved audio uploaded. Transcription will finish shortly.');
    expect(t.sync.checkForServerNotes).toHaveBeenCalledTimes(1);
  });

  it('only re-queries processing for an entry that already has a remote clip', async () => {
    const t = setup();
    const note = journaledNote(t, 'n8', { userTextEditedAt: '2026-03-04T19:06:00Z' });
    t.journal.set('desktop-audio-n8', { clipId: 'desktop-audio-n8', noteId: 'n8', remoteClipId: 'server-8', uploadStatus: 'uploadFailed', rawRecord: {} });
    await t.pipeline.resumeJournaledAudioClips();
    expect(t.deps.uploadAudioClip).not.toHaveBeenCalled();
    expect(note).toMatchObject({ remoteClipId: 'server-8', remoteClipStatus: 'pending' });
    expect(note.serverProcessingOwned).toBeUndefined();
    expect(t.sync.checkForServerNotes).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the note was deleted', 'gone', 'recorded', undefined],
    ['the entry is done', 'n9', 'done', undefined],
    ['the entry was ignored', 'n9', 'ignored', undefined],
  ])('leaves an entry alone when %s', async (_name, noteId, uploadStatus) => {
    const t = setup();
    journaledNote(t, 'n9');
    t.journal.set('desktop-audio-x', { clipId: 'desktop-audio-x', noteId, uploadStatus, rawRecord: {} });
    await t.pipeline.resumeJournaledAudioClips();
    expect(t.deps.uploadAudioClip).not.toHaveBeenCalled();
    expect(t.deps.updateJournaledAudioClip).not.toHaveBeenCalled();
  });

  it('marks an entry done once its transcript has arrived', async () => {
    const t = setup();
    journaledNote(t, 'n10', { remoteClipId: 'server-10', remoteClipStatus: 'done' });
    t.journal.set('desktop-audio-n10', { clipId: 'desktop-audio-n10', noteId: 'n10', remoteClipId: 'server-10', uploadStatus: 'uploaded', rawRecord: {} });
    await t.pipeline.resumeJournaledAudioClips();
    expect(t.uploadStatuses).toEqual(['done']);
    expect(t.sync.checkForServerNotes).not.toHaveBeenCalled();
  });

  it('pauses on a 401 and keeps the entry for the next resume', async () => {
    const t = setup({ upload: vi.fn(async () => Promise.reject(new Error('Unauthorized'))) });
    const note = journaledNote(t, 'n11');
    t.journal.set('desktop-audio-n11', { clipId: 'desktop-audio-n11', noteId: 'n11', uploadStatus: 'uploading', rawRecord: {} });
    await t.pipeline.resumeJournaledAudioClips();
    expect(note.remoteClipStatus).toBe('recorded');
    expect(t.journal.get('desktop-audio-n11')).toMatchObject({ uploadStatus: 'recorded', error: 'Unauthorized' });
    expect(t.sync.markSessionExpired).toHaveBeenCalledTimes(1);
  });

  it('does nothing when signed out or expired', async () => {
    const t = setup({ stateFields: { sessionExpired: true } });
    await t.pipeline.resumeJournaledAudioClips();
    expect(t.deps.loadPendingAudioClipsFromSqlite).not.toHaveBeenCalled();
  });
});
