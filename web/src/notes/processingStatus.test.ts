import { describe, expect, it } from 'vitest';
import {
  clipProcessingStatus,
  computeProcessingBacklog,
  noteProcessingStatus,
  processingBacklogSummary,
} from './processingStatus';

const NOW = Date.parse('2026-03-04T20:00:00Z');
const minutesAgo = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

function note(extra: Record<string, unknown> = {}) {
  return {
    id: 'n1',
    rawText: 'Sound: the thunder cue is late',
    createdAt: minutesAgo(30),
    tagIds: [] as string[],
    source: 'desktop',
    ...extra,
  };
}

describe('note row pill', () => {
  it.each([
    ['a typed note being tagged', { aiTaggingStatus: 'tagging' }, 'organizing', 'AI tagging is organizing this note'],
    ['a typed note at rest', {}, null, ''],
    ['a failed transcription', { remoteClipId: 'c1', remoteClipStatus: 'failed' }, 'needsReview', 'Transcription failed'],
    ['a clip being transcribed', { remoteClipId: 'c1', remoteClipStatus: 'Transcribing ' }, 'transcribing', 'Audio is being turned into text'],
    ['a clip waiting', { localAudioClipId: 'desktop-audio-n1', remoteClipStatus: 'recorded' }, 'waiting', 'Audio is saved and waiting for processing'],
    ['a phone note with no status yet', { source: 'phone' }, 'waiting', 'Audio is saved and waiting for processing'],
    ['a transcript being tagged', { remoteClipId: 'c1', remoteClipStatus: 'done', aiTaggingStatus: 'queued' }, 'organizing', 'Transcript is ready; AI tagging is still organizing it'],
    ['a transcript whose tagging failed', { remoteClipId: 'c1', remoteClipStatus: 'done', aiTaggingStatus: 'failed' }, 'needsReview', 'AI tagging needs review'],
    ['a tagged transcript', { remoteClipId: 'c1', remoteClipStatus: 'done', aiTaggingStatus: 'done', tagIds: ['sound'] }, null, ''],
    [
      'a transcript from 3 minutes ago never tagged',
      { remoteClipId: 'c1', remoteClipStatus: 'done', aiTaggingStatus: 'not_requested', remoteClipTranscribedAt: minutesAgo(3) },
      'needsReview',
      'AI tagging needs review',
    ],
    [
      'a transcript from 1 minute ago not tagged yet',
      { remoteClipId: 'c1', remoteClipStatus: 'done', aiTaggingStatus: 'not_requested', remoteClipTranscribedAt: minutesAgo(1) },
      'organizing',
      'Transcript is ready; AI tagging is still organizing it',
    ],
  ])('%s', (_name, fields, kind, title) => {
    const status = noteProcessingStatus(note(fields), NOW);
    if (kind === null) expect(status).toBeNull();
    else expect(status).toMatchObject({ kind, title });
  });
});

describe('clip status', () => {
  it.each([
    ['failed', { transcriptionStatus: 'failed' }, null, 'needsReview'],
    ['running', { transcriptionStatus: 'running' }, null, 'transcribing'],
    ['no transcript yet', { transcriptionStatus: 'queued' }, null, 'waiting'],
    ['tagging', { transcriptText: 'Props: a chair', taggingStatus: 'tagging' }, null, 'organizing'],
    ['tagged', { transcriptText: 'Props: a chair', taggingStatus: 'done', aiTagging: { tags: [] } }, null, 'ready'],
    ['skipped without tags', { transcriptText: 'Props: a chair', taggingStatus: 'skipped' }, null, 'needsReview'],
    ['skipped but tagged by hand', { transcriptText: 'Props: a chair', taggingStatus: 'skipped' }, note({ tagIds: ['props'] }), 'ready'],
    [
      // A late list still says "transcribing"; the note's finished transcript wins.
      'finished on the note',
      { transcriptionStatus: 'transcribing', taggingStatus: 'done', aiTagging: {} },
      note({ remoteClipStatus: 'done' }),
      'ready',
    ],
    ['idle, uploaded 1 minute ago', { transcriptText: 'x', taggingStatus: 'not_requested', uploadedAt: minutesAgo(1) }, null, 'organizing'],
    ['idle, uploaded 5 minutes ago', { transcriptText: 'x', taggingStatus: 'not_requested', uploadedAt: minutesAgo(5) }, null, 'needsReview'],
  ])('%s', (_name, clip, clipNote, expected) => {
    expect(clipProcessingStatus({ clipId: 'c1', ...clip }, clipNote, NOW)).toBe(expected);
  });
});

describe('processing backlog', () => {
  it('is empty and hidden without a session', () => {
    const backlog = computeProcessingBacklog({ cloudSession: null, latestServerClips: [{ clipId: 'c1' }], deletedClipIds: [], notes: [] }, NOW);
    expect(backlog).toMatchObject({ total: 0, hidden: true, summary: '' });
  });

  it('counts clips, notes without a listed clip and typed notes being tagged', () => {
    const backlog = computeProcessingBacklog(
      {
        cloudSession: { team: { name: 'Hamlet' } },
        latestServerClips: [
          { clipId: 'c1', transcriptionStatus: 'queued' },
          { clipId: 'c2', transcriptionStatus: 'running' },
          { clipId: 'c3', transcriptionStatus: 'failed' },
          // Deleted here: never counted again.
          { clipId: 'c4', transcriptionStatus: 'queued' },
          // Another desktop's upload whose note has not arrived.
          { clipId: 'c5', clientClipId: 'desktop-audio-x', transcriptionStatus: 'queued' },
          // A phone clip whose note has not arrived is still work under way.
          { clipId: 'c6', transcriptionStatus: 'queued' },
        ],
        deletedClipIds: ['c4'],
        notes: [
          note({ id: 'a', remoteClipId: 'c1', rawText: '' }),
          note({ id: 'b', remoteClipId: 'c9', remoteClipStatus: 'transcribing' }),
          note({ id: 'c', aiTaggingStatus: 'tagging' }),
          note({ id: 'd', remoteClipId: 'c2' }),
        ],
      },
      NOW,
    );
    expect(backlog.counts).toEqual({ waiting: 2, transcribing: 2, organizing: 1, needsReview: 1, ready: 0 });
    expect(backlog).toMatchObject({ active: 5, total: 6, needsReview: 1, hidden: false });
    expect(backlog.summary).toBe('2 waiting, 2 transcribing, 1 organizing, 1 needs review');
  });

  it('names only the non-zero counts, in order', () => {
    expect(processingBacklogSummary({ needsReview: 2, waiting: 1, ready: 4 })).toBe('1 waiting, 2 needs review');
  });
});
