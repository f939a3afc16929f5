import { describe, expect, it } from 'vitest';
import { computeSyncHealth, pendingSummary, type SyncHealthInputs } from './syncHealth';

const SESSION = { sessionToken: 't' };
const conflict = { syncConflict: { message: 'x' } };
const refused = { syncPermissionIssue: { message: 'no' } };
const time = () => '9:05';

// Each row adds one condition on top of a state where the rows below it also hold,
// so a precedence mistake shows up as the wrong row winning.
const everything: SyncHealthInputs = {
  cloudSession: SESSION,
  sessionExpired: true,
  pendingNotePushIds: ['a', 'b', 'c'],
  pendingNoteDeleteIds: [],
  availableClipIds: ['clip'],
  notes: [conflict, refused, refused],
  syncPermissionError: '',
  syncLastError: 'Could not reach Vellumark.',
  localOutboxWarning: 'Local save failed. Keep Vellumark open and retry.',
  clipPollWarning: 'Phone clip check is retrying. Existing notes are safe.',
  syncBusy: false,
  syncActivity: 'uploading',
  notePushBusy: false,
  syncLastSuccessAt: '2026-03-01T09:05:00.000Z',
};

describe('computeSyncHealth precedence', () => {
  const rows: Array<[string, SyncHealthInputs, Partial<ReturnType<typeof computeSyncHealth>>]> = [
    ['no session', { ...everything, cloudSession: null }, { kind: 'offline', label: 'Not connected', detail: 'Sign in to connect this notebook.', count: 0, canRetry: false }],
    ['expired beats conflicts', everything, { kind: 'failed', label: 'Session expired', detail: 'Sign in again to resume syncing. Local work is safe.', count: 4, canRetry: true, actionLabel: 'Sign In' }],
    ['one conflict and pending edits', { ...everything, sessionExpired: false }, { kind: 'conflict', label: 'Conflict needs review', detail: '1 note needs review before sync is clean.', count: 1, canRetry: true, actionLabel: 'Review' }],
    ['two conflicts', { ...everything, sessionExpired: false, notes: [conflict, conflict] }, { detail: '2 notes need review before sync is clean.', count: 2 }],
    ['permission issues on two notes', { ...everything, sessionExpired: false, notes: [refused, refused] }, { kind: 'permission', label: 'Permission changed', detail: '2 notes were not synced because permissions changed.', count: 2, canRetry: false }],
    ['a general permission message wins the detail', { ...everything, sessionExpired: false, notes: [], syncPermissionError: 'Your role cannot delete notes.' }, { kind: 'permission', detail: 'Your role cannot delete notes.', count: 0 }],
    ['last error while a sync runs: retry disabled', { ...everything, sessionExpired: false, notes: [] }, { kind: 'failed', label: 'Sync failed', detail: 'Could not reach Vellumark.', count: 4, canRetry: false }],
    ['last error while a clip download runs', { ...everything, sessionExpired: false, notes: [], syncActivity: '', syncBusy: true }, { kind: 'failed', canRetry: false }],
    ['last error, idle', { ...everything, sessionExpired: false, notes: [], syncActivity: '' }, { kind: 'failed', canRetry: true }],
    ['outbox warning', { ...everything, sessionExpired: false, notes: [], syncLastError: '', syncActivity: '' }, { kind: 'waiting', label: 'Local save failed', detail: 'Local save failed. Keep Vellumark open and retry.', count: 4, canRetry: true }],
    ['clip warning counts downloads only', { ...everything, sessionExpired: false, notes: [], syncLastError: '', localOutboxWarning: '', syncActivity: '' }, { kind: 'waiting', label: 'Phone clips retrying', count: 1, canRetry: true }],
    ['uploading', { ...everything, sessionExpired: false, notes: [], syncLastError: '', localOutboxWarning: '', clipPollWarning: '' }, { kind: 'busy', label: 'Uploading', detail: '3 edits, 1 download waiting.', count: 4, canRetry: false }],
    ['checking with nothing pending', { cloudSession: SESSION, syncActivity: 'checking' }, { kind: 'busy', label: 'Checking', detail: 'Working with the team notebook.', count: 0 }],
    ['a direct push of one note', { cloudSession: SESSION, notePushBusy: true, pendingNotePushIds: ['a'] }, { kind: 'busy', label: 'Uploading', detail: '1 edit waiting.', count: 1 }],
    ['changes waiting', { cloudSession: SESSION, pendingNotePushIds: ['a'], pendingNoteDeleteIds: [{ noteId: 'b' }, { noteId: 'c' }] }, { kind: 'waiting', label: 'Changes waiting', detail: '1 edit, 2 deletes waiting.', count: 3, canRetry: true }],
    ['synced with a known time', { cloudSession: SESSION, syncLastSuccessAt: '2026-03-01T09:05:00.000Z' }, { kind: 'synced', label: 'All changes synced', detail: 'Last synced 9:05.', count: 0, canRetry: true }],
    ['synced, unparseable time', { cloudSession: SESSION, syncLastSuccessAt: 'soon' }, { detail: 'Last synced recently.' }],
    ['synced, no success known', { cloudSession: SESSION }, { kind: 'synced', detail: 'Team notebook is current.' }],
  ];
  it.each(rows)('%s', (_name, input, expected) => {
    expect(computeSyncHealth(input, { time })).toMatchObject(expected);
  });
});

describe('pendingSummary', () => {
  it.each([
    [0, 0, 0, ''],
    [2, 0, 1, '2 edits, 1 download waiting.'],
    [1, 1, 0, '1 edit, 1 delete waiting.'],
    [0, 0, 5, '5 downloads waiting.'],
  ])('%i edits, %i deletes, %i downloads', (pushes, deletes, downloads, text) => {
    expect(pendingSummary(pushes, deletes, downloads)).toBe(text);
  });
});
