import { describe, expect, it } from 'vitest';
import { groupNotesByDay } from './noteDays';

describe('groupNotesByDay', () => {
  const notes = [
    { id: 'late', createdAt: '2026-03-02T02:30:00Z' },
    { id: 'bad', createdAt: 'not a date' },
    { id: 'early', createdAt: new Date('2026-03-01T18:00:00Z') },
    { id: 'blank', createdAt: '  ' },
    { id: 'next', createdAt: new Date('2026-03-03T12:00:00Z') },
  ];

  it('groups by calendar day in the given zone, unknown instants last', () => {
    const groups = groupNotesByDay(notes, { timeZone: 'America/New_York' });
    expect(groups.map((g) => [g.key, g.label, g.notes.map((n) => n.id)])).toEqual([
      ['2026-03-01', 'Sunday, March 1, 2026', ['early', 'late']],
      ['2026-03-03', 'Tuesday, March 3, 2026', ['next']],
      ['unknown', 'Date unavailable', ['bad', 'blank']],
    ]);
  });

  it('moves the day boundary with the zone and labels in the locale', () => {
    const groups = groupNotesByDay(notes.slice(0, 1), { timeZone: 'UTC', locale: 'de-DE' });
    expect(groups).toEqual([{ key: '2026-03-02', label: 'Montag, 2. März 2026', notes: [notes[0]] }]);
  });

  it.each([
    ['America/New_York', '2026-03-02T04:59:59.999Z', '2026-03-02T05:00:00.000Z', ['2026-03-01', '2026-03-02']],
    ['Asia/Kathmandu', '2026-03-01T18:14:59.000Z', '2026-03-01T18:15:00.000Z', ['2026-03-01', '2026-03-02']],
    ['Asia/Kolkata', '2026-03-01T18:29:00.000Z', '2026-03-01T18:30:00.000Z', ['2026-03-01', '2026-03-02']],
  ])('splits days exactly at local midnight in %s', (timeZone, before, after, keys) => {
    const groups = groupNotesByDay([{ createdAt: before }, { createdAt: after }], { timeZone });
    expect(groups.map((g) => g.key)).toEqual(keys);
  });
});
