// What the service is still doing with each clip, as the note rows' pills and the
// "Processing" chips show it. Pure: answers from the note, its clip and the time.
import type { NoteRecord } from './noteModel';
import { isPlainObject } from '../utils';

export const RECENT_TAGGING_GRACE_MS = 120000;
export const PROCESSING_STATUS_ORDER = ['waiting', 'transcribing', 'organizing', 'needsReview'] as const;

export type ProcessingKind = (typeof PROCESSING_STATUS_ORDER)[number];
export type ClipProcessingKind = ProcessingKind | 'ready';

export interface ProcessingStatus {
  kind: ProcessingKind;
  label: string;
  title: string;
  busy: boolean;
}

export interface ProcessingBacklog {
  active: number;
  counts: Record<ClipProcessingKind, number>;
  hidden: boolean;
  needsReview: number;
  ready: number;
  summary: string;
  total: number;
}

type AnyRecord = Record<string, unknown>;

const TRANSCRIPTION_WAITING = new Set(['', 'not_requested', 'pending', 'queued', 'recorded', 'retrying', 'uploaded', 'waiting']);
const TRANSCRIPTION_ACTIVE = new Set(['running', 'transcribing']);
const TAGGING_IDLE = new Set(['', 'not_requested']);
const TAGGING_WAITING = new Set(['pending', 'queued', 'retrying', 'waiting']);
const TAGGING_ACTIVE = new Set(['running', 'tagging']);
const TAGGING_UNAVAILABLE = new Set(['failed', 'skipped']);

const SUMMARY_WORDS: Record<ProcessingKind, string> = {
  waiting: 'waiting',
  transcribing: 'transcribing',
  organizing: 'organizing',
  needsReview: 'needs review',
};

function word(value: unknown): string {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function firstText(...values: unknown[]): string {
  for (const value of values) if (text(value)) return value as string;
  return '';
}


function hasTagIds(note: AnyRecord | null | undefined): boolean {
  return Array.isArray(note?.tagIds) && note.tagIds.length > 0;
}

/** A note that came from a recording: this desktop's, a phone's, or one the service knows. */
export function noteHasRecordedClip(note: AnyRecord): boolean {
  return Boolean(text(note.remoteClipId) || text(note.localAudioClipId) || note.source === 'phone');
}

function noteTaggingStatus(note: AnyRecord): string {
  return word(firstText(note.aiTaggingStatus, note.taggingStatus));
}

function newestTime(values: unknown[]): number {
  let newest = Number.NEGATIVE_INFINITY;
  for (const value of values) {
    if (value === null || value === undefined || value === '') continue;
    const time = value instanceof Date ? value.getTime() : Date.parse(String(value));
    if (Number.isFinite(time) && time > newest) newest = time;
  }
  return newest;
}

// Tagging that has not started yet is given two minutes after the clip's last sign of
// life before it counts as needing review.
function recentlyAwaitingTagging(tagging: string, clip: AnyRecord | null, note: AnyRecord | null, now: number): boolean {
  if (!TAGGING_IDLE.has(tagging)) return false;
  const complete = tagging === 'done' || isPlainObject(clip?.aiTagging) || isPlainObject(note?.aiTagging);
  if (complete) return false;
  if (isPlainObject(clip?.aiTagging) || isPlainObject(note?.aiTagging) || hasTagIds(note)) return false;
  const newest = newestTime([
    clip?.taggingStartedAt,
    clip?.transcribedAt,
    clip?.uploadedAt,
    note?.remoteClipTranscribedAt,
    note?.remoteClipUploadedAt,
    note?.createdAt,
  ]);
  return Number.isFinite(newest) && now - newest <= RECENT_TAGGING_GRACE_MS;
}

const PILLS = {
  organizingNote: { kind: 'organizing', label: 'Organizing...', title: 'AI tagging is organizing this note', busy: true },
  transcriptionFailed: { kind: 'needsReview', label: 'Needs review', title: 'Transcription failed', busy: false },
  transcribing: { kind: 'transcribing', label: 'Transcribing', title: 'Audio is being turned into text', busy: true },
  waiting: { kind: 'waiting', label: 'Waiting', title: 'Audio is saved and waiting for processing', busy: false },
  organizingTranscript: {
    kind: 'organizing',
    label: 'Organizing...',
    title: 'Transcript is ready; AI tagging is still organizing it',
    busy: true,
  },
  taggingNeedsReview: { kind: 'needsReview', label: 'Needs review', title: 'AI tagging needs review', busy: false },
} as const satisfies Record<string, ProcessingStatus>;

/** The pill of a note row, or null for none. */
export function noteProcessingStatus(note: NoteRecord | AnyRecord | null | undefined, now: number = Date.now()): ProcessingStatus | null {
  if (!note) return null;
  const tagging = noteTaggingStatus(note);
  if (!noteHasRecordedClip(note)) {
    return TAGGING_ACTIVE.has(tagging) || TAGGING_WAITING.has(tagging) ? { ...PILLS.organizingNote } : null;
  }
  const transcription = word(firstText(note.remoteClipStatus, note.transcriptionStatus));
  if (transcription === 'failed') return { ...PILLS.transcriptionFailed };
  if (TRANSCRIPTION_ACTIVE.has(transcription)) return { ...PILLS.transcribing };
  if (TRANSCRIPTION_WAITING.has(transcription)) return { ...PILLS.waiting };
  const recent = recentlyAwaitingTagging(tagging, null, note, now);
  if (TAGGING_ACTIVE.has(tagging) || TAGGING_WAITING.has(tagging) || recent) return { ...PILLS.organizingTranscript };
  const unavailable = TAGGING_UNAVAILABLE.has(tagging) || (TAGGING_IDLE.has(tagging) && !recent);
  if (unavailable && !isPlainObject(note.aiTagging) && !hasTagIds(note)) return { ...PILLS.taggingNeedsReview };
  return null;
}

/** Where one of the team's clips stands, with its note when there is one. */
export function clipProcessingStatus(
  clip: AnyRecord,
  note: NoteRecord | AnyRecord | null | undefined,
  now: number = Date.now(),
): ClipProcessingKind {
  const theNote = note ?? null;
  const usableTags = isPlainObject(clip.aiTagging) || isPlainObject(theNote?.aiTagging) || hasTagIds(theNote);
  const transcriptFinished = Boolean(theNote && word(theNote.remoteClipStatus) === 'done' && text(theNote.rawText));
  const taggingFinished = Boolean(
    theNote && word(theNote.aiTaggingStatus) === 'done' && (isPlainObject(theNote.aiTagging) || hasTagIds(theNote)),
  );
  const transcription = transcriptFinished
    ? 'done'
    : word(firstText(clip.transcriptionStatus, clip.status, theNote?.remoteClipStatus));
  const tagging = taggingFinished
    ? 'done'
    : word(firstText(clip.taggingStatus, clip.aiTaggingStatus, theNote?.aiTaggingStatus));
  const hasTranscript = Boolean(text(clip.transcriptText) || text(theNote?.rawText) || transcription === 'done');

  if (transcription === 'failed') return 'needsReview';
  if (TRANSCRIPTION_ACTIVE.has(transcription)) return 'transcribing';
  if (!hasTranscript) return 'waiting';

  const complete = tagging === 'done' || isPlainObject(clip.aiTagging) || isPlainObject(theNote?.aiTagging);
  if (TAGGING_ACTIVE.has(tagging)) return 'organizing';
  if (TAGGING_WAITING.has(tagging) && !complete) return 'organizing';
  if (TAGGING_IDLE.has(tagging) && !complete && !usableTags) {
    return recentlyAwaitingTagging(tagging, clip, theNote, now) ? 'organizing' : 'needsReview';
  }
  if (TAGGING_UNAVAILABLE.has(tagging) && !usableTags) return 'needsReview';
  return 'ready';
}

export function processingBacklogSummary(counts: Partial<Record<ClipProcessingKind, number>>): string {
  return PROCESSING_STATUS_ORDER.filter((kind) => (counts[kind] ?? 0) > 0)
    .map((kind) => `${counts[kind]} ${SUMMARY_WORDS[kind]}`)
    .join(', ');
}

function emptyCounts(): Record<ClipProcessingKind, number> {
  return { needsReview: 0, organizing: 0, ready: 0, transcribing: 0, waiting: 0 };
}

// A desktop's own upload without its note here is another desktop's business (or a
// note still on its way); counting it would show work nobody on this desktop can see.
function isDesktopClip(clip: AnyRecord): boolean {
  return text(clip.clientClipId).startsWith('desktop-audio-') || text(clip.fileName).startsWith('desktop-note-');
}

function clipFromNote(note: AnyRecord): AnyRecord {
  const tagging = firstText(note.aiTaggingStatus) || 'not_requested';
  return {
    clipId: text(note.remoteClipId),
    aiTagging: note.aiTagging,
    aiTaggingStatus: tagging,
    taggingStatus: tagging,
    taggedAt: note.remoteClipTaggedAt,
    transcribedAt: note.remoteClipTranscribedAt,
    transcriptText: note.rawText,
    transcriptionStatus: firstText(note.remoteClipStatus) || 'pending',
    uploadedAt: note.remoteClipUploadedAt,
  };
}

export interface BacklogState {
  cloudSession: unknown;
  latestServerClips: unknown[];
  deletedClipIds: string[];
  notes: Array<NoteRecord | AnyRecord>;
}

export function computeProcessingBacklog(state: BacklogState, now: number = Date.now()): ProcessingBacklog {
  const counts = emptyCounts();
  if (!state.cloudSession) {
    return { active: 0, counts, hidden: true, needsReview: 0, ready: 0, summary: '', total: 0 };
  }
  const deleted = new Set((state.deletedClipIds ?? []).map((id) => String(id)));
  const clips = new Map<string, AnyRecord>();
  for (const raw of state.latestServerClips ?? []) {
    const clip = raw as AnyRecord;
    const id = text(clip?.clipId);
    if (!id || deleted.has(id)) continue;
    clips.set(id, clip);
  }
  const notesByClip = new Map<string, AnyRecord>();
  for (const note of state.notes) {
    const id = text(note.remoteClipId);
    if (!id || deleted.has(id) || notesByClip.has(id)) continue;
    notesByClip.set(id, note);
    if (!clips.has(id)) clips.set(id, clipFromNote(note));
  }
  for (const [id, clip] of clips) {
    const note = notesByClip.get(id) ?? null;
    if (!note && isDesktopClip(clip)) continue;
    counts[clipProcessingStatus(clip, note, now)] += 1;
  }
  for (const note of state.notes) {
    if (noteHasRecordedClip(note)) continue;
    const status = noteProcessingStatus(note, now);
    if (status) counts[status.kind] += 1;
  }
  const active = counts.waiting + counts.transcribing + counts.organizing;
  const total = active + counts.needsReview;
  return {
    active,
    counts,
    hidden: total === 0,
    needsReview: counts.needsReview,
    ready: counts.ready,
    summary: processingBacklogSummary(counts),
    total,
  };
}
