// Whether the user's work is safe and shared, as one state with a fixed precedence:
// the first condition that holds decides what the health block says. Derived from the
// app state on every render, never stored.

export type SyncHealthKind = 'offline' | 'failed' | 'conflict' | 'permission' | 'waiting' | 'busy' | 'synced';

export interface SyncHealth {
  kind: SyncHealthKind;
  label: string;
  detail: string;
  count: number;
  canRetry: boolean;
  actionLabel?: string;
}

/** The app-state fields the health block reads. */
export interface SyncHealthInputs {
  cloudSession?: unknown;
  sessionExpired?: boolean;
  pendingNotePushIds?: readonly unknown[];
  pendingNoteDeleteIds?: readonly unknown[];
  availableClipIds?: readonly unknown[];
  notes?: readonly unknown[];
  syncPermissionError?: string;
  syncLastError?: string;
  localOutboxWarning?: string;
  clipPollWarning?: string;
  syncBusy?: boolean;
  syncActivity?: string;
  notePushBusy?: boolean;
  syncLastSuccessAt?: string;
}

type ReviewMarks = { syncConflict?: unknown; syncPermissionIssue?: unknown } | null | undefined;

export interface SyncHealthFormat {
  /** The local time of the last success, hour and minutes. */
  time?: (date: Date) => string;
}

function countOf(list: readonly unknown[] | undefined): number {
  return Array.isArray(list) ? list.length : 0;
}

function counted(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

/** "2 edits, 1 download waiting.", or '' when nothing waits. */
export function pendingSummary(pushes: number, deletes: number, downloads: number): string {
  const parts: string[] = [];
  if (pushes > 0) parts.push(counted(pushes, 'edit'));
  if (deletes > 0) parts.push(counted(deletes, 'delete'));
  if (downloads > 0) parts.push(counted(downloads, 'download'));
  return parts.length ? `${parts.join(', ')} waiting.` : '';
}

function defaultTime(date: Date): string {
  return date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function lastSyncedText(value: unknown, format: SyncHealthFormat = {}): string {
  const date = typeof value === 'string' && value ? new Date(value) : null;
  if (!date || Number.isNaN(date.getTime())) return 'recently';
  return (format.time ?? defaultTime)(date);
}

export function computeSyncHealth(state: SyncHealthInputs, format: SyncHealthFormat = {}): SyncHealth {
  const pushes = countOf(state.pendingNotePushIds);
  const deletes = countOf(state.pendingNoteDeleteIds);
  const downloads = countOf(state.availableClipIds);
  const pending = pushes + deletes + downloads;
  const notes = (Array.isArray(state.notes) ? state.notes : []) as ReviewMarks[];
  const working = Boolean(state.syncBusy) || Boolean(state.syncActivity);
  const retryUnlessWorking = !working;

  if (!state.cloudSession) {
    return { kind: 'offline', label: 'Not connected', detail: 'Sign in to connect this notebook.', count: 0, canRetry: false };
  }
  if (state.sessionExpired) {
    return {
      kind: 'failed',
      label: 'Session expired',
      detail: 'Sign in again to resume syncing. Local work is safe.',
      count: pending,
      canRetry: true,
      actionLabel: 'Sign In',
    };
  }
  const conflicts = notes.filter((note) => note?.syncConflict).length;
  if (conflicts > 0) {
    return {
      kind: 'conflict',
      label: 'Conflict needs review',
      detail: `${conflicts} ${conflicts === 1 ? 'note needs' : 'notes need'} review before sync is clean.`,
      count: conflicts,
      canRetry: true,
      actionLabel: 'Review',
    };
  }
  const refused = notes.filter((note) => note?.syncPermissionIssue).length;
  if (state.syncPermissionError || refused > 0) {
    return {
      kind: 'permission',
      label: 'Permission changed',
      detail:
        state.syncPermissionError ||
        `${refused} ${refused === 1 ? 'note was' : 'notes were'} not synced because permissions changed.`,
      count: refused,
      canRetry: false,
    };
  }
  if (state.syncLastError) {
    return { kind: 'failed', label: 'Sync failed', detail: state.syncLastError, count: pending, canRetry: retryUnlessWorking };
  }
  if (state.localOutboxWarning) {
    return {
      kind: 'waiting',
      label: 'Local save failed',
      detail: state.localOutboxWarning,
      count: pending,
      canRetry: retryUnlessWorking,
    };
  }
  if (state.clipPollWarning) {
    return {
      kind: 'waiting',
      label: 'Phone clips retrying',
      detail: state.clipPollWarning,
      count: downloads,
      canRetry: retryUnlessWorking,
    };
  }
  const summary = pendingSummary(pushes, deletes, downloads);
  if (working || state.notePushBusy) {
    return {
      kind: 'busy',
      label: state.syncActivity === 'uploading' || state.notePushBusy ? 'Uploading' : 'Checking',
      detail: summary || 'Working with the team notebook.',
      count: pending,
      canRetry: false,
    };
  }
  if (pending > 0) {
    return { kind: 'waiting', label: 'Changes waiting', detail: summary, count: pending, canRetry: true };
  }
  return {
    kind: 'synced',
    label: 'All changes synced',
    detail: state.syncLastSuccessAt
      ? `Last synced ${lastSyncedText(state.syncLastSuccessAt, format)}.`
      : 'Team notebook is current.',
    count: 0,
    canRetry: true,
  };
}
