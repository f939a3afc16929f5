// How often the passive copy of the team's lock list is refreshed, by what the user
// is doing: a claim in flight or a selection wants fresh news, a held lock less so.
import {
  NOTE_LOCK_IDLE_POLL_INTERVAL_MS,
  NOTE_LOCK_OWNED_POLL_INTERVAL_MS,
  NOTE_LOCK_POLL_INTERVAL_MS,
} from '../cloudConfig';

export interface LockPollSituation {
  pendingNoteLockId?: string | null;
  ownedNoteLock?: unknown;
  selectedNoteId?: string | null;
}

export function passiveNoteLockPollIntervalMs(situation: LockPollSituation): number {
  if (situation.pendingNoteLockId) return NOTE_LOCK_POLL_INTERVAL_MS;
  if (situation.ownedNoteLock) return NOTE_LOCK_OWNED_POLL_INTERVAL_MS;
  if (situation.selectedNoteId) return NOTE_LOCK_POLL_INTERVAL_MS;
  return NOTE_LOCK_IDLE_POLL_INTERVAL_MS;
}

/** Whether a lock-list tick at `nowMs` refreshes, given the last refresh stamp. */
export function shouldRefreshPassiveNoteLocks(situation: LockPollSituation, lastRefreshMs: number, nowMs: number): boolean {
  if (!Number.isFinite(nowMs)) return false;
  if (!Number.isFinite(lastRefreshMs) || lastRefreshMs <= 0) return true;
  return nowMs - lastRefreshMs >= passiveNoteLockPollIntervalMs(situation);
}
