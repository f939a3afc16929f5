// From a finished clip to a note the service will fill in: taps and silent captures
// are dropped, a placeholder note appears at once, the audio is journaled before any
// network work, then uploaded under the note's own clip id (so a retry is recognised
// by the service, not stored twice). Clips whose upload did not finish are resumed from
// the journal after a restart, a wake or a new sign-in.
import * as nativeBridge from '../local';
import { uploadAudioClip, savedDesktopDisplayName, isSessionExpiredError, type CloudSession } from '../api';
import type { AppState } from '../state';
import type { NoteRecord } from '../notes';
import { textOf } from '../utils';

export const MIN_CLOUD_RECORDING_SECONDS = 1;
export const SILENT_NATIVE_PEAK_AMPLITUDE = 0.00003;
export const SILENT_NATIVE_RMS_AMPLITUDE = 0.00001;

export const PIPELINE_STATUS = Object.freeze({
  notEnabled: 'Recording is not enabled for this role.',
  tapIgnored: 'Tap ignored',
  silent: 'No microphone signal captured',
  noAudio: 'No audio captured',
  captured: 'Captured',
  savedLocally: 'Audio saved locally',
  uploading: 'Uploading audio...',
  journalFailed: 'Audio journal failed; uploading from memory.',
  uploaded: 'Audio uploaded. Transcription will finish shortly.',
  uploadingSaved: 'Uploading saved audio...',
  savedUploaded: 'Saved audio uploaded. Transcription will finish shortly.',
  retryAfterSignIn: 'Saved audio will retry after sign-in.',
  transcriptionFailed: 'Desktop transcription failed.',
  resumeFailed: 'Could not resume saved audio.',
});

type AnyRecord = Record<string, unknown>;

export interface PipelineDependencies {
  journalAudioClip: (session: unknown, clip: AnyRecord) => Promise<AnyRecord | null>;
  readJournaledAudioClip: (session: unknown, clipId: unknown) => Promise<AnyRecord | null>;
  updateJournaledAudioClip: (session: unknown, clip: AnyRecord) => Promise<AnyRecord | null>;
  loadPendingAudioClipsFromSqlite: (session: unknown) => Promise<AnyRecord[]>;
  uploadAudioClip: typeof uploadAudioClip;
  savedDesktopDisplayName: () => string;
}

const defaultDependencies: PipelineDependencies = {
  journalAudioClip: nativeBridge.journalAudioClip,
  readJournaledAudioClip: nativeBridge.readJournaledAudioClip,
  updateJournaledAudioClip: nativeBridge.updateJournaledAudioClip,
  loadPendingAudioClipsFromSqlite: nativeBridge.loadPendingAudioClipsFromSqlite,
  uploadAudioClip,
  savedDesktopDisplayName,
};

export interface PipelineClip {
  audioUrl?: string | null;
  blob?: Blob | null;
  createdAt?: Date | string | number | null;
  durationSeconds?: number;
  transcript?: string;
  native?: boolean;
  sampleCount?: number;
  peakAmplitude?: number;
  rmsAmplitude?: number;
  [field: string]: unknown;
}

export interface RecordingPipelineOptions {
  addNoteFromText: (
    text: string,
    audioSource: string | null,
    createdAt: Date,
    options: { syncNote?: boolean },
  ) => NoteRecord | undefined;
  canRecordNotes: () => boolean;
  dependencies?: Partial<PipelineDependencies>;
  els: { recordButton?: HTMLElement | null; quickRecordButton?: HTMLElement | null; recordStatus?: HTMLElement | null };
  onBackgroundTask?: (task: Promise<void>) => unknown;
  persist: () => unknown;
  renderer: { render?: () => unknown; renderAppUpdateControls?: () => unknown };
  setPermissionStatus: (message: string) => unknown;
  state: AppState;
  sync: {
    queueNotePush?: (note: NoteRecord) => unknown;
    checkForServerNotes?: (options: { autoDownload: boolean; silent: boolean }) => unknown;
    markSessionExpired?: () => unknown;
  };
  log?: (message: string, detail?: unknown) => void;
  now?: () => number;
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

/** A 401 from the client, or a host or service error that says so in words. */
export function isUnauthorizedError(error: unknown): boolean {
  return isSessionExpiredError(error) || /unauthorized/i.test(errorMessage(error));
}

export function isSilentNativeClip(clip: PipelineClip): boolean {
  if (!clip.native) return false;
  const samples = Number(clip.sampleCount);
  const peak = Number(clip.peakAmplitude);
  const rms = Number(clip.rmsAmplitude);
  // A clip without samples is not silence: it is too short, and the duration rule says so.
  if (!(samples > 0) || !Number.isFinite(peak) || !Number.isFinite(rms)) return false;
  return peak <= SILENT_NATIVE_PEAK_AMPLITUDE && rms <= SILENT_NATIVE_RMS_AMPLITUDE;
}

export function audioFileExtension(contentType: string): string {
  const type = contentType.toLowerCase();
  if (type.includes('wav')) return 'wav';
  if (type.includes('mp4') || type.includes('m4a')) return 'm4a';
  if (type.includes('ogg')) return 'ogg';
  return 'webm';
}

export function desktopClipIdForNote(note: NoteRecord): string {
  const id = typeof note.localAudioClipId === 'string' ? note.localAudioClipId.trim() : '';
  return id || `desktop-audio-${note.id}`;
}

function validDate(value: unknown): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const date = value instanceof Date ? value : new Date(value as string | number);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function desktopPlaceholderText(createdAt: Date, displayName: string, locale?: string): string {
  const when = createdAt.toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  const name = displayName.trim();
  return `Desktop note from ${name ? `${name} at ` : ''}${when}. Transcription pending.`;
}

export function createRecordingPipeline(options: RecordingPipelineOptions) {
  const { state, els, renderer, sync } = options;
  const deps: PipelineDependencies = { ...defaultDependencies, ...(options.dependencies ?? {}) };
  const log = options.log ?? ((message: string, detail?: unknown) => console.warn(message, detail));
  const now = options.now ?? Date.now;

  // The session can end while a recording uploads in the background.
  function signedInSession(): CloudSession {
    if (!state.cloudSession) throw new Error('Sign in again to upload this recording.');
    return state.cloudSession;
  }

  function recordButtonActive(): boolean {
    return Boolean(
      els.recordButton?.classList.contains('recording') || els.quickRecordButton?.classList.contains('recording'),
    );
  }

  // A new capture's "Recording" stays on the line; the message is still kept.
  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (!recordButtonActive() && els.recordStatus) els.recordStatus.textContent = message;
  }

  function render(): void {
    renderer.render?.();
  }

  function persist(): void {
    options.persist();
  }

  function revoke(url: unknown): void {
    if (typeof url !== 'string' || !url) return;
    try {
      URL.revokeObjectURL(url);
    } catch (error) {
      log('Could not release recorded audio.', error);
    }
  }

  function beginFinalizing(): () => void {
    state.audioFinalizingCount += 1;
    renderer.renderAppUpdateControls?.();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      state.audioFinalizingCount = Math.max(0, state.audioFinalizingCount - 1);
      renderer.renderAppUpdateControls?.();
    };
  }

  async function updateEntry(entry: AnyRecord, changes: AnyRecord): Promise<AnyRecord> {
    const { rawRecord: _raw, ...rest } = entry;
    const merged = { ...rest, ...changes, updatedAtUnixMs: now() };
    const answer = await deps.updateJournaledAudioClip(state.cloudSession, merged);
    return answer ?? merged;
  }

  // Marking a failure must not fail in turn: the note's state is already set.
  async function updateEntryAfterFailure(entry: AnyRecord, changes: AnyRecord): Promise<AnyRecord> {
    try {
      return await updateEntry(entry, changes);
    } catch (error) {
      log('Could not update the audio journal.', error);
      return entry;
    }
  }

  function requestProcessingRefresh(): void {
    void (async () => {
      try {
        await sync.checkForServerNotes?.({ autoDownload: true, silent: true });
      } catch (error) {
        if (isUnauthorizedError(error)) sync.markSessionExpired?.();
        else log('Could not refresh server clip processing state.', error);
      }
    })();
  }

  async function deferForSignIn(note: NoteRecord, entry: AnyRecord | null, error: unknown): Promise<void> {
    const hasRemoteClip = Boolean(note.remoteClipId || entry?.remoteClipId);
    note.remoteClipStatus = hasRemoteClip ? 'pending' : 'recorded';
    if (entry) {
      await updateEntryAfterFailure(entry, {
        error: errorMessage(error) || 'Audio upload paused until sign-in recovers.',
        uploadStatus: hasRemoteClip ? 'uploaded' : 'recorded',
      });
    }
    setStatus(PIPELINE_STATUS.retryAfterSignIn);
    render();
    persist();
    sync.markSessionExpired?.();
  }

  async function markFailed(note: NoteRecord, entry: AnyRecord | null, error: unknown, fallback: string) {
    const message = errorMessage(error);
    note.remoteClipStatus = 'failed';
    if (entry) {
      await updateEntryAfterFailure(entry, {
        error: message || fallback,
        uploadStatus: entry.remoteClipId ? 'transcriptionFailed' : 'uploadFailed',
      });
    }
  }

  function storeUploadAnswer(note: NoteRecord, answer: AnyRecord): void {
    if (answer.clipId) note.remoteClipId = String(answer.clipId);
    note.remoteClipStatus = answer.transcriptionStatus || 'pending';
    note.remoteDeviceLabel = deps.savedDesktopDisplayName();
  }

  async function readJournal(clipId: unknown): Promise<AnyRecord | null> {
    try {
      return await deps.readJournaledAudioClip(state.cloudSession, clipId);
    } catch (error) {
      log('Could not read journaled audio.', error);
      return null;
    }
  }

  // ---- A clip just captured ----

  async function processDesktopRecordingInBackground(note: NoteRecord, clip: PipelineClip): Promise<void> {
    const release = beginFinalizing();
    let entry: AnyRecord | null = null;
    let read: AnyRecord | null = null;
    try {
      const clipId = desktopClipIdForNote(note);
      const blob = clip.blob ?? null;
      const contentType = blob?.type || 'audio/wav';
      const fileName = `${clipId}.${audioFileExtension(contentType)}`;
      const createdAt = validDate(clip.createdAt) ?? validDate(note.createdAt) ?? new Date(now());
      const durationSeconds = Number(clip.durationSeconds) || 0;

      if (state.cloudSession && state.localProjectFolder && blob) {
        try {
          entry = await deps.journalAudioClip(state.cloudSession, {
            blob,
            clipId,
            contentType,
            createdAt,
            durationSeconds,
            fileName,
            noteId: note.id,
          });
        } catch (error) {
          log('Could not journal desktop audio before upload.', error);
          setStatus(PIPELINE_STATUS.journalFailed);
          entry = null;
        }
      }
      if (entry) {
        note.localAudioClipId = entry.clipId || clipId;
        if (entry.localPath) note.localAudioPath = entry.localPath;
        note.remoteClipStatus = 'recorded';
        render();
        persist();
      }

      try {
        setStatus(PIPELINE_STATUS.uploading);
        if (entry) {
          entry = await updateEntry(entry, { uploadStatus: 'uploading' });
          read = await readJournal(entry.clipId || clipId);
        }
        const audio = read?.blob instanceof Blob ? read.blob : blob;
        if (!audio) throw new Error('The recorded audio is missing.');
        const answer = await deps.uploadAudioClip(signedInSession(), {
          audio,
          clientClipId: clipId,
          contentType: (audio as Blob).type || contentType,
          durationSeconds,
          fileName: textOf(read?.fileName) || textOf(entry?.fileName) || fileName,
          localCreatedAt: createdAt.toISOString(),
          noteId: note.id,
        });
        revoke(read?.audioUrl);
        read = null;
        storeUploadAnswer(note, answer);
        if (entry) {
          entry = await updateEntry(entry, {
            remoteClipId: answer.clipId || entry.remoteClipId || '',
            transcriptionStatus: answer.transcriptionStatus || 'pending',
            uploadStatus: 'uploaded',
          });
        }
        render();
        persist();
        setStatus(PIPELINE_STATUS.uploaded);
        requestProcessingRefresh();
      } catch (error) {
        if (isUnauthorizedError(error)) {
          await deferForSignIn(note, entry, error);
          return;
        }
        log('Desktop audio processing failed.', error);
        await markFailed(note, entry, error, 'Desktop audio processing failed.');
        setStatus(errorMessage(error) || PIPELINE_STATUS.transcriptionFailed);
        render();
        persist();
      }
    } finally {
      revoke(read?.audioUrl);
      release();
    }
  }

  async function handleRecordingComplete(clip: PipelineClip): Promise<void> {
    if (!options.canRecordNotes()) {
      revoke(clip.audioUrl);
      options.setPermissionStatus(PIPELINE_STATUS.notEnabled);
      return;
    }
    if (!(Number(clip.durationSeconds) >= MIN_CLOUD_RECORDING_SECONDS)) {
      revoke(clip.audioUrl);
      setStatus(PIPELINE_STATUS.tapIgnored);
      return;
    }
    if (isSilentNativeClip(clip)) {
      revoke(clip.audioUrl);
      setStatus(PIPELINE_STATUS.silent);
      return;
    }
    const transcript = String(clip.transcript ?? '').trim();
    const audioUrl = typeof clip.audioUrl === 'string' ? clip.audioUrl : '';
    const hasAudio = Boolean(audioUrl || (clip.blob && clip.blob.size > 0));
    if (!transcript && !hasAudio) {
      setStatus(PIPELINE_STATUS.noAudio);
      return;
    }

    const createdAt = validDate(clip.createdAt) ?? new Date(now());
    const text = transcript || desktopPlaceholderText(createdAt, deps.savedDesktopDisplayName());
    const note = options.addNoteFromText(text, audioUrl || null, createdAt, { syncNote: false });
    if (!note) return;

    note.source = 'desktop';
    note.serverProcessingOwned = hasAudio;
    note.localAudioClipId = desktopClipIdForNote(note);
    note.remoteClipStatus = transcript ? 'done' : 'recorded';
    render();
    persist();

    if (!state.cloudSession || !hasAudio) {
      setStatus(transcript ? PIPELINE_STATUS.captured : PIPELINE_STATUS.savedLocally);
      if (!hasAudio) void sync.queueNotePush?.(note);
      return;
    }
    const task = processDesktopRecordingInBackground(note, clip);
    if (options.onBackgroundTask) options.onBackgroundTask(task);
    else task.catch((error) => log('Desktop audio processing failed.', error));
  }

  // ---- Clips left in the journal ----

  async function processJournaledEntry(note: NoteRecord, start: AnyRecord): Promise<void> {
    let entry = start;
    let read: AnyRecord | null = null;
    try {
      if (!entry.remoteClipId) {
        setStatus(PIPELINE_STATUS.uploadingSaved);
        entry = await updateEntry(entry, { uploadStatus: 'uploading' });
        const clipId = textOf(entry.clipId) || textOf(note.localAudioClipId) || desktopClipIdForNote(note);
        read = await readJournal(clipId);
        const saved = read?.blob instanceof Blob ? read.blob : null;
        if (!saved) throw new Error('The saved audio could not be read from this computer.');
        const createdAt = validDate(entry.createdAt) ?? validDate(note.createdAt) ?? new Date(now());
        const answer = await deps.uploadAudioClip(signedInSession(), {
          audio: saved,
          clientClipId: clipId,
          contentType: saved.type || textOf(entry.contentType) || 'audio/wav',
          durationSeconds: Number(entry.durationSeconds) || 0,
          fileName: textOf(read?.fileName) || textOf(entry.fileName),
          localCreatedAt: createdAt.toISOString(),
          noteId: note.id,
        });
        storeUploadAnswer(note, answer);
        entry = await updateEntry(entry, {
          remoteClipId: answer.clipId || '',
          transcriptionStatus: answer.transcriptionStatus || 'pending',
          uploadStatus: 'uploaded',
        });
        persist();
      }
      if (note.remoteClipStatus === 'done' || entry.transcriptionStatus === 'done') {
        await updateEntry(entry, { uploadStatus: 'done' });
        return;
      }
      if (!note.remoteClipId && entry.remoteClipId) note.remoteClipId = entry.remoteClipId;
      note.remoteClipStatus = 'pending';
      entry = await updateEntry(entry, { transcriptionStatus: 'pending', uploadStatus: 'uploaded' });
      setStatus(PIPELINE_STATUS.savedUploaded);
      render();
      persist();
      requestProcessingRefresh();
    } catch (error) {
      if (isUnauthorizedError(error)) {
        await deferForSignIn(note, entry, error);
        return;
      }
      log('Could not resume saved audio.', error);
      await markFailed(note, entry, error, PIPELINE_STATUS.resumeFailed);
      setStatus(errorMessage(error) || PIPELINE_STATUS.resumeFailed);
      persist();
    } finally {
      revoke(read?.audioUrl);
    }
  }

  async function resumeJournaledAudioClips(): Promise<void> {
    if (!state.cloudSession || state.sessionExpired || !state.localProjectFolder) return;
    let entries: AnyRecord[];
    try {
      entries = await deps.loadPendingAudioClipsFromSqlite(state.cloudSession);
    } catch (error) {
      log('Could not load pending audio journal.', error);
      return;
    }
    for (const entry of entries) {
      const note = state.notes.find(
        (candidate) =>
          (entry.noteId && candidate.id === entry.noteId) ||
          (entry.clipId && candidate.localAudioClipId === entry.clipId),
      );
      if (!note) continue;
      if (!note.localAudioClipId && entry.clipId) note.localAudioClipId = entry.clipId;
      if (!note.localAudioPath && entry.localPath) note.localAudioPath = entry.localPath;
      if (!note.remoteClipId && entry.remoteClipId) note.remoteClipId = entry.remoteClipId;
      if (entry.uploadStatus === 'done' || entry.uploadStatus === 'ignored') continue;
      if (!note.userTextEditedAt) note.serverProcessingOwned = true;
      await processJournaledEntry(note, entry);
    }
  }

  return { handleRecordingComplete, processDesktopRecordingInBackground, resumeJournaledAudioClips };
}
