import { describe, expect, it } from 'vitest';
import { overlappingNoteSyncSince } from './noteCursor';

describe('overlappingNoteSyncSince', () => {
  it.each([
    ['no cursor', '', ''],
    ['a blank cursor', '   ', ''],
    ['an unparseable cursor', 'yesterday-ish', ''],
    ['a cursor', '2026-03-01T10:00:30.000Z', '2026-03-01T09:59:30.000Z'],
    ['a cursor less than a minute after the epoch', '1970-01-01T00:00:20.000Z', '1970-01-01T00:00:00.000Z'],
  ])('pulls from %s', (_case, cursor, expected) => {
    expect(overlappingNoteSyncSince(cursor)).toBe(expected);
  });
});
