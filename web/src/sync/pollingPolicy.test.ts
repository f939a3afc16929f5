import { describe, expect, it } from 'vitest';
import { passiveNoteLockPollIntervalMs, shouldRefreshPassiveNoteLocks } from './pollingPolicy';

const lock = { noteId: 'a', field: 'note' };

describe('passive lock-list cadence', () => {
  it.each([
    ['a claim pending, even with a lock held', { pendingNoteLockId: 'b', ownedNoteLock: lock, selectedNoteId: 'b' }, 2000],
    ['a lock held', { ownedNoteLock: lock, selectedNoteId: 'a' }, 10000],
    ['a note selected without a lock', { selectedNoteId: 'a' }, 2000],
    ['nothing selected', {}, 20000],
  ])('with %s', (_case, situation, interval) => {
    expect(passiveNoteLockPollIntervalMs(situation)).toBe(interval);
    expect(shouldRefreshPassiveNoteLocks(situation, 100_000, 100_000 + interval - 1)).toBe(false);
    expect(shouldRefreshPassiveNoteLocks(situation, 100_000, 100_000 + interval)).toBe(true);
  });

  it.each([
    ['no stamp yet (after a reset or expiry)', 0, 5, true],
    ['an invalid stamp', NaN, 5, true],
    ['an invalid current time', 0, NaN, false],
  ])('with %s', (_case, stamp, now, expected) => {
    expect(shouldRefreshPassiveNoteLocks({}, stamp, now)).toBe(expected);
  });
});
