// The desktop's side of the team's voice clips: lists them, gives the notes that belong
// to them their audio (from the local journal when it is there, else downloaded and
// then journaled), and copies the service's processing state onto those notes. It never
// creates a note: notes arrive through shared-note sync, and a clip whose note has not
// arrived yet is left for the next check.
import { downloadClipAudio, fetchTeamClips } from '../api';
import { mirrorDownloadedAudioClip, readJournaledAudioClip } from '../local';
import type { NoteRecord } from '../notes';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- loose service records until the composed sync controller types them (issue 15)
type AnyRecord = Record<string, any>;

export const CLIP_IMPORT_MESSAGES = Object.freeze({
  notEnabled: 'Phone clip downloads are not enabled for this role.',
  checking: 'Checking phone clips...',
  organizing: 'Organizing notes...',
  noNewClips: 'No new phone clips.',
  loadFailed: 'Could not load phone clips.',
  downloadFailed: 'Could not download new notes.',
});

// A transcript the note already holds never steps back to one of these.
const UNFINISHED_TRANSCRIPTION = new Set([
  'not_requested',
  'pending',
  'queued',
  'recorded',
  'retrying',
  'running',
  'transcribing',
  'uploaded',
  'waiting',
]);

const TIMING_FIELDS: ReadonlyArray<[string, string]> = [
  ['uploadedAt', 'remoteClipUploadedAt'],
  ['transcribedAt', 'remoteClipTranscribedAt'],
  ['taggedAt', 'remoteClipTaggedAt'],
];

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function rawText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function firstText(...values: unknown[]): string {
  for (const value of values) if (text(value)) return value as string;
  return '';
}

function clipId(clip: AnyRecord): string {
  return clip?.clipId === null || clip?.clipId === undefined ? '' : String(clip.clipId).trim();
}

/** The id the note's audio is journaled under: its own clip id, or a phone clip's id. */
export function journalClipIdForNote(note: AnyRecord): string {
  return text(note.localAudioClipId) || (note.source === 'phone' ? text(note.remoteClipId) : '');
}

/** True when a pulled shared note points at a clip no local note knows yet. */
export function remoteNotesIntroduceUnknownClips(remoteNotes: unknown[], localNotes: AnyRecord[]): boolean {
  const known = new Set(localNotes.map((note) => text(note.remoteClipId)).filter(Boolean));
  return (remoteNotes ?? []).some((remote) => {
    const id = text((remote as AnyRecord | null)?.audioClipId);
    return id !== '' && !known.has(id);
  });
}

export function remoteClipNoteText(clip: AnyRecord, locale?: string): string {
  const transcript = text(clip.transcriptText);
  if (transcript) return transcript;
  const label = text(clip.deviceLabel);
  const when = new Date(firstText(clip.localCreatedAt, clip.uploadedAt) || Date.now());
  const time = Number.isNaN(when.getTime()) ? new Date() : when;
  const formatted = time.toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  return `Phone note from ${label ? `${label} at ` : ''}${formatted}. Audio saved. Waiting for transcription.`;
}

export function clipAudioExpired(clip: AnyRecord): boolean {
  return clip.audioExpired === true || text(clip.status).toLowerCase() === 'expired' || text(clip.audioExpiredAt) !== '';
}

export function clipAudioExpiryTime(clip: AnyRecord): string {
  if (!clipAudioExpired(clip)) return '';
  return firstText(clip.audioExpiredAt, clip.purgeAfter, clip.uploadedAt);
}

export function nextClipTranscriptionStatus(clip: AnyRecord, note: AnyRecord): string {
  const reported = text(clip.transcriptionStatus);
  const finished = text(note.remoteClipStatus) === 'done' && rawText(note.rawText).trim() !== '';
  if (finished && UNFINISHED_TRANSCRIPTION.has(reported.toLowerCase())) return 'done';
  return reported || text(note.remoteClipStatus) || 'pending';
}

function noteHasLocalAudio(note: AnyRecord): boolean {
  return Boolean(text(note.audioUrl) || text(note.localAudioPath) || text(note.localAudioClipId));
}

function timingChanged(clip: AnyRecord, note: AnyRecord): boolean {
  return TIMING_FIELDS.some(
    ([clipKey, noteKey]) => clipKey in clip && rawText(clip[clipKey]) !== rawText(note[noteKey]),
  );
}

function processingMetadataChanged(clip: AnyRecord, note: AnyRecord): boolean {
  return (
    clipAudioExpiryTime(clip) !== rawText(note.audioExpiredAt) ||
    nextClipTranscriptionStatus(clip, note) !== (text(note.remoteClipStatus) || 'pending') ||
    timingChanged(clip, note)
  );
}

export interface ClipImportDependencies {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- loose service records until the composed sync controller types them (issue 15)
  fetchTeamClips: (session: any) => Promise<AnyRecord[]>;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- loose service records until the composed sync controller types them (issue 15)
  downloadClipAudio: (session: any, clipId: string) => Promise<Blob>;
  readJournaledAudioClip: (session: unknown, clipId: unknown) => Promise<AnyRecord | null>;
  mirrorDownloadedAudioClip: (session: unknown, input: { blob: Blob; clip: AnyRecord; noteId: unknown }) => Promise<AnyRecord | null>;
  createObjectUrl: (blob: Blob) => string;
  revokeObjectUrl: (url: string) => void;
}

const defaultDependencies: ClipImportDependencies = {
  fetchTeamClips: fetchTeamClips as ClipImportDependencies['fetchTeamClips'],
  downloadClipAudio: downloadClipAudio as ClipImportDependencies['downloadClipAudio'],
  readJournaledAudioClip,
  mirrorDownloadedAudioClip: mirrorDownloadedAudioClip as ClipImportDependencies['mirrorDownloadedAudioClip'],
  createObjectUrl: (blob) => URL.createObjectURL(blob),
  revokeObjectUrl: (url) => URL.revokeObjectURL(url),
};

export interface ClipImportState {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- loose service records until the composed sync controller types them (issue 15)
  cloudSession: any;
  notes: NoteRecord[];
  latestServerClips: unknown[];
  availableClipIds: string[];
  deletedClipIds: string[];
  syncBusy: boolean;
  syncLastError: string;
  cloudStatus: string;
}

export interface ClipImportOptions {
  canDownloadClips: () => boolean;
  els?: { recordStatus?: HTMLElement | null };
  getSyncGeneration: () => number;
  hasPendingSharedNoteOperations: () => boolean;
  isSyncGenerationCurrent: (generation: number) => boolean;
  markClipPollFailure: (error: unknown) => unknown;
  markClipPollSuccess: () => unknown;
  markSyncFailure: (error: unknown, fallback: string) => unknown;
  markSyncSuccess: () => unknown;
  onStateChange?: () => unknown;
  onProcessingActivity?: () => unknown;
  renderer?: { render?: () => unknown };
  state: ClipImportState;
  updateSyncButton?: () => unknown;
  dependencies?: Partial<ClipImportDependencies>;
  log?: (message: string, detail?: unknown) => void;
}

export function createClipImportSync(options: ClipImportOptions) {
  const { state } = options;
  const deps: ClipImportDependencies = { ...defaultDependencies, ...(options.dependencies ?? {}) };
  const log = options.log ?? ((message: string, detail?: unknown) => console.warn(message, detail));
  const notify = () => options.onStateChange?.();
  const updateButton = () => options.updateSyncButton?.();
  const current = (generation: number) => options.isSyncGenerationCurrent(generation);

  let checkFlight: { generation: number; promise: Promise<number> } | null = null;
  // The run that set `syncBusy`; only it clears the flag, so a run left over from before
  // a reset cannot end the busy state of a newer one.
  let busyOwner: object | null = null;

  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (options.els?.recordStatus) options.els.recordStatus.textContent = message;
  }

  function isDeleted(clip: AnyRecord): boolean {
    return (state.deletedClipIds ?? []).includes(clipId(clip));
  }

  function noteForClip(clip: AnyRecord): NoteRecord | undefined {
    const id = clipId(clip);
    const byClip = id ? state.notes.find((note) => text(note.remoteClipId) === id) : undefined;
    if (byClip) return byClip;
    const noteId = text(clip.noteId);
    const byNote = noteId ? state.notes.find((note) => note.id === noteId || text(note.remoteNoteId) === noteId) : undefined;
    if (byNote) return byNote;
    const clientClipId = text(clip.clientClipId);
    return clientClipId ? state.notes.find((note) => text(note.localAudioClipId) === clientClipId) : undefined;
  }

  function clipNeedsDownloadOrUpdate(clip: AnyRecord): boolean {
    if (isDeleted(clip)) return false;
    const note = noteForClip(clip);
    if (!note) return false;
    if (clipAudioExpired(clip)) return processingMetadataChanged(clip, note);
    return (
      !noteHasLocalAudio(note) ||
      processingMetadataChanged(clip, note) ||
      (text(clip.transcriptText) !== '' && text(note.remoteClipStatus) !== 'done')
    );
  }

  function clipNeedsVisibleDownload(clip: AnyRecord): boolean {
    if (isDeleted(clip) || clipAudioExpired(clip)) return false;
    const note = noteForClip(clip);
    return Boolean(note && !noteHasLocalAudio(note));
  }

  function visibleClipIds(clips: AnyRecord[]): string[] {
    return clips.filter(clipNeedsVisibleDownload).map(clipId);
  }

  // ---- Audio ----

  async function readJournalAudio(note: NoteRecord): Promise<AnyRecord | null> {
    const id = journalClipIdForNote(note);
    if (!id) return null;
    try {
      const read = await deps.readJournaledAudioClip(state.cloudSession, id);
      return read?.audioUrl ? { ...read, clipId: text(read.clipId) || id } : null;
    } catch {
      // No journal copy: the clip is downloaded instead.
      return null;
    }
  }

  function takeJournalAudio(note: NoteRecord, read: AnyRecord): void {
    note.audioUrl = read.audioUrl;
    note.localAudioClipId = read.clipId;
    const path = firstText(read.localPath, read.rawRecord?.localPath);
    if (path) note.localAudioPath = path;
  }

  async function attachAudio(note: NoteRecord, clip: AnyRecord, generation: number): Promise<boolean> {
    const journal = await readJournalAudio(note);
    if (!current(generation)) {
      if (journal) deps.revokeObjectUrl(journal.audioUrl);
      return false;
    }
    if (journal) {
      takeJournalAudio(note, journal);
      return true;
    }
    const blob = await deps.downloadClipAudio(state.cloudSession, clipId(clip));
    if (!current(generation)) return false;
    note.audioUrl = deps.createObjectUrl(blob);
    try {
      const entry = await deps.mirrorDownloadedAudioClip(state.cloudSession, { blob, clip, noteId: note.id });
      if (entry && current(generation)) {
        if (text(entry.clipId)) note.localAudioClipId = entry.clipId;
        if (text(entry.localPath)) note.localAudioPath = entry.localPath;
      }
    } catch (error) {
      log('Could not mirror downloaded phone audio.', error);
    }
    return true;
  }

  /** Brings one note up to date with its clip; says whether it changed and gained audio. */
  async function importOrUpdateClip(clip: AnyRecord, generation: number): Promise<{ changed: boolean; gained: boolean }> {
    const note = noteForClip(clip);
    if (!note) return { changed: false, gained: false };
    let changed = false;
    let gained = false;
    const id = clipId(clip);
    if (!text(note.remoteClipId) && id) {
      note.remoteClipId = id;
      changed = true;
    }
    if (!text(note.remoteDeviceLabel) && text(clip.deviceLabel)) {
      note.remoteDeviceLabel = clip.deviceLabel;
      changed = true;
    }
    if (!text(note.audioUrl) && !clipAudioExpired(clip)) {
      gained = await attachAudio(note, clip, generation);
      if (!current(generation)) return { changed: false, gained: false };
      changed = changed || gained;
    }
    const expiry = clipAudioExpiryTime(clip);
    if (rawText(note.audioExpiredAt) !== expiry) {
      note.audioExpiredAt = expiry;
      changed = true;
    }
    const next = nextClipTranscriptionStatus(clip, note);
    if (note.remoteClipStatus !== next) {
      note.remoteClipStatus = next;
      changed = true;
    }
    for (const [clipKey, noteKey] of TIMING_FIELDS) {
      if (!(clipKey in clip)) continue;
      const value = rawText(clip[clipKey]);
      if (rawText(note[noteKey]) !== value) {
        note[noteKey] = value;
        changed = true;
      }
    }
    if (changed) notify();
    return { changed, gained };
  }

  // ---- Download ----

  async function downloadAvailableNotes({
    automatic = false,
    clips = null,
    silent = false,
    generation = options.getSyncGeneration(),
  }: { automatic?: boolean; clips?: AnyRecord[] | null; silent?: boolean; generation?: number } = {}): Promise<number> {
    if (!state.cloudSession || state.syncBusy) return 0;
    if (!options.canDownloadClips()) {
      setStatus(CLIP_IMPORT_MESSAGES.notEnabled);
      updateButton();
      return 0;
    }
    const owner = {};
    busyOwner = owner;
    state.syncBusy = true;
    state.syncLastError = '';
    updateButton();
    notify();
    let gained = 0;
    let changedNotes = 0;
    try {
      const list = clips ?? (await deps.fetchTeamClips(state.cloudSession));
      if (!current(generation)) return 0;
      state.latestServerClips = list;
      for (const clip of list) {
        if (!current(generation)) return gained;
        if (!clipNeedsDownloadOrUpdate(clip)) continue;
        const outcome = await importOrUpdateClip(clip, generation);
        if (!current(generation)) return gained;
        if (outcome.gained) gained += 1;
        if (outcome.changed) changedNotes += 1;
      }
      state.availableClipIds = visibleClipIds(list);
      const message =
        changedNotes > 0
          ? `${automatic ? 'Synced' : 'Downloaded'} ${changedNotes} ${changedNotes === 1 ? 'note' : 'notes'}.`
          : CLIP_IMPORT_MESSAGES.noNewClips;
      if (!silent || changedNotes > 0) setStatus(message);
      else state.cloudStatus = message;
      if (!options.hasPendingSharedNoteOperations()) options.markSyncSuccess();
      options.renderer?.render?.();
      notify();
      return gained;
    } catch (error) {
      if (current(generation)) options.markSyncFailure(error, CLIP_IMPORT_MESSAGES.downloadFailed);
      return gained;
    } finally {
      if (busyOwner === owner) {
        busyOwner = null;
        state.syncBusy = false;
      }
      updateButton();
      notify();
      options.onProcessingActivity?.();
    }
  }

  // ---- Check ----

  async function runCheck(generation: number, autoDownload: boolean, silent: boolean): Promise<number> {
    if (!state.cloudSession) return 0;
    if (!options.canDownloadClips()) {
      state.latestServerClips = [];
      state.availableClipIds = [];
      if (!silent) setStatus(CLIP_IMPORT_MESSAGES.notEnabled);
      updateButton();
      notify();
      return 0;
    }
    if (!silent) setStatus(CLIP_IMPORT_MESSAGES.checking);
    try {
      const clips = await deps.fetchTeamClips(state.cloudSession);
      if (!current(generation)) return 0;
      options.markClipPollSuccess();
      state.latestServerClips = clips;
      const needing = clips.filter(clipNeedsDownloadOrUpdate);
      state.availableClipIds = visibleClipIds(clips);
      if (!options.hasPendingSharedNoteOperations()) options.markSyncSuccess();
      const visible = state.availableClipIds.length;
      const message =
        visible > 0
          ? `${visible} new note${visible === 1 ? '' : 's'} available.`
          : needing.length > 0
            ? CLIP_IMPORT_MESSAGES.organizing
            : CLIP_IMPORT_MESSAGES.noNewClips;
      if (silent) state.cloudStatus = message;
      else setStatus(message);
      if (autoDownload && needing.length > 0) {
        await downloadAvailableNotes({ automatic: true, clips, silent: true, generation });
      }
      return visible;
    } catch (error) {
      if (!current(generation)) return 0;
      if (silent) options.markClipPollFailure(error);
      else options.markSyncFailure(error, CLIP_IMPORT_MESSAGES.loadFailed);
      return 0;
    } finally {
      if (current(generation)) {
        updateButton();
        notify();
        options.onProcessingActivity?.();
      }
    }
  }

  function checkForServerNotes({ autoDownload = false, silent = false }: { autoDownload?: boolean; silent?: boolean } = {}) {
    const generation = options.getSyncGeneration();
    if (checkFlight && checkFlight.generation === generation) return checkFlight.promise;
    const promise = runCheck(generation, autoDownload, silent).finally(() => {
      if (checkFlight?.promise === promise) checkFlight = null;
    });
    checkFlight = { generation, promise };
    return promise;
  }

  // ---- Journal audio at start-up ----

  async function hydrateLocalAudioForNotes({ silent = false }: { silent?: boolean } = {}): Promise<number> {
    let count = 0;
    for (const note of [...state.notes]) {
      if (text(note.audioUrl) || !journalClipIdForNote(note)) continue;
      const read = await readJournalAudio(note);
      if (!read) continue;
      takeJournalAudio(note, read);
      count += 1;
    }
    if (count > 0) {
      options.renderer?.render?.();
      notify();
    } else if (!silent) {
      notify();
    }
    return count;
  }

  return { checkForServerNotes, downloadAvailableNotes, hydrateLocalAudioForNotes };
}
