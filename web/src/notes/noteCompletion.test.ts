import { describe, expect, it } from 'vitest';
import {
  changeDepartmentCompletion,
  completionFields,
  completionSnapshot,
  completionSummary,
  completionTagIds,
  departmentIsComplete,
  mergeCompletionChanges,
  normalizeDepartmentCompletion,
  type CompletionSource,
} from './noteCompletion';

const T1 = '2026-03-01T20:00:00.000Z';
const T2 = '2026-03-01T21:00:00.000Z';
const T3 = '2026-03-01T22:00:00.000Z';
const done = (at: string, by = 'Ana') => ({ completedAt: at, completedBy: by });
const reopened = (at: string) => ({ completedAt: null, completedBy: '', changedAt: at });

describe('normalizeDepartmentCompletion', () => {
  it('sorts keys and rewrites stamps as ISO text', () => {
    const map = normalizeDepartmentCompletion({
      sound: { completedAt: '2026-03-01T20:00:00Z', completedBy: 'Ana', extra: 1 },
      lighting: { completedAt: null, completedBy: 'ignored', changedAt: '2026-03-01T21:00:00+00:00' },
    });
    expect(map).toEqual({ lighting: reopened(T2), sound: done(T1) });
    expect(Object.keys(map!)).toEqual(['lighting', 'sound']);
    expect(normalizeDepartmentCompletion(undefined)).toBeNull();
  });

  it.each([
    [[], 'Department completion must be an object.'],
    ['x', 'Department completion must be an object.'],
    [{ sound: [] }, 'Invalid department completion record.'],
    [{ sound: { completedAt: 'not a date', completedBy: 'Ana' } }, 'Invalid department completion record.'],
    [{ sound: { completedAt: null, completedBy: '' } }, 'Invalid department completion record.'],
    [{ sound: { completedAt: T1 } }, 'Invalid department completion record.'],
    [JSON.parse('{"__proto__": {"completedAt": "2026-03-01T20:00:00Z", "completedBy": ""}}'), 'Invalid department completion record.'],
    [{ '': done(T1) }, 'Invalid department completion record.'],
  ])('refuses %j', (value, message) => {
    expect(() => normalizeDepartmentCompletion(value)).toThrow(message);
  });
});

describe('completion state of a note', () => {
  const tagged = { tagIds: ['sound', 'lighting'], primaryTagId: 'sound' };

  it('uses tag ids, else the primary tag', () => {
    expect(completionTagIds({ tagIds: ['a', 'a', '', 3], primaryTagId: 'b' })).toEqual(['a']);
    expect(completionTagIds({ tagIds: [], primaryTagId: 'b' })).toEqual(['b']);
    expect(completionTagIds({ tagIds: [], primaryTagId: null })).toEqual([]);
  });

  it('is partial until every department is complete, then takes the latest stamp', () => {
    const soundOnly = { ...tagged, ...changeDepartmentCompletion(tagged, 'sound', true, { at: T2, by: 'Ana' }) };
    expect(soundOnly.completedAt).toBeNull();
    expect(completionSummary(soundOnly)).toEqual({ ids: ['sound', 'lighting'], completedIds: ['sound'], all: false, any: true, partial: true });
    const both = { ...soundOnly, ...changeDepartmentCompletion(soundOnly, ['lighting'], true, { at: T1, by: 'Bo' }) };
    expect(both).toMatchObject({ completedAt: T2, completedBy: 'Ana' });
    const reopenedSound = { ...both, ...changeDepartmentCompletion(both, 'sound', false, { at: T3 }) };
    expect(reopenedSound.completedAt).toBeNull();
    expect(reopenedSound.departmentCompletion).toEqual({ lighting: done(T1, 'Bo'), sound: reopened(T3) });
  });

  it('completes an untagged note as a whole and keeps an empty map', () => {
    expect(changeDepartmentCompletion({ tagIds: [] }, [], true, { at: T1, by: 'Ana' })).toEqual({
      departmentCompletion: {},
      completedAt: T1,
      completedBy: 'Ana',
    });
  });

  it('refuses a department that is no longer on the note', () => {
    expect(() => changeDepartmentCompletion(tagged, 'props', true, { at: T1 })).toThrow('This department is no longer on the note.');
  });

  it('expands a legacy whole-note completion into departments before changing one', () => {
    const legacy = { ...tagged, completedAt: T1, completedBy: 'Ana', departmentCompletion: null };
    expect(departmentIsComplete(legacy, 'lighting')).toBe(true);
    const fields = changeDepartmentCompletion(legacy, 'lighting', false, { at: T2 });
    expect(fields.departmentCompletion).toEqual({ lighting: reopened(T2), sound: done(T1) });
    expect(fields.completedAt).toBeNull();
  });

  it('treats a department missing from an existing map as unfinished', () => {
    const note = { ...tagged, completedAt: T1, departmentCompletion: { sound: done(T1) } };
    expect(departmentIsComplete(note, 'lighting')).toBe(false);
    expect(completionFields(note).completedAt).toBeNull();
  });
});

describe('mergeCompletionChanges', () => {
  const tags = { tagIds: ['sound', 'lighting'] };
  const base = completionSnapshot({ ...tags, departmentCompletion: {} });
  const withMap = (map: Record<string, unknown>): CompletionSource => ({ ...tags, departmentCompletion: map });

  it.each([
    ['local completion, remote unchanged', withMap({ sound: done(T1) }), withMap({}), { sound: done(T1) }],
    ['remote completion, local unchanged', withMap({}), withMap({ lighting: done(T2, 'Bo') }), { lighting: done(T2, 'Bo') }],
    ['different departments', withMap({ sound: done(T1) }), withMap({ lighting: done(T2, 'Bo') }), { lighting: done(T2, 'Bo'), sound: done(T1) }],
    ['both completed the same department: remote audit wins', withMap({ sound: done(T1) }), withMap({ sound: done(T3, 'Bo') }), { sound: done(T3, 'Bo') }],
  ])('%s', (_name, local, remote, expected) => {
    expect(mergeCompletionChanges(base, local, remote)?.departmentCompletion).toEqual(expected);
  });

  it('conflicts when one side completes and the other reopens the same department', () => {
    const completedBase = completionSnapshot(withMap({ sound: done(T1) }));
    expect(mergeCompletionChanges(completedBase, withMap({ sound: done(T2) }), withMap({ sound: reopened(T3) }))).toBeNull();
  });

  it('reopens locally when the remote side left the department alone', () => {
    const completedBase = completionSnapshot(withMap({ sound: done(T1) }));
    const merged = mergeCompletionChanges(completedBase, withMap({ sound: reopened(T2) }), withMap({ sound: done(T1) }));
    expect(merged?.departmentCompletion).toEqual({ sound: reopened(T2) });
  });

  it('without a base merges only when neither side has a map', () => {
    expect(mergeCompletionChanges(null, { tagIds: [], completedAt: T1, completedBy: 'Ana' }, { tagIds: [] })).toEqual({
      departmentCompletion: null,
      completedAt: T1,
      completedBy: 'Ana',
    });
    expect(mergeCompletionChanges(null, withMap({}), withMap({}))).toBeNull();
  });

  it.each([
    ['local completed, remote untouched: local', false, true, false, T2],
    ['local untouched: remote', false, false, true, T3],
    ['both completed: local', false, true, true, T2],
    ['local reopened, remote untouched: local', true, false, true, null],
  ])('untagged note, %s', (_name, b, l, r, expectedAt) => {
    const whole = (completed: boolean, at: string) => ({ tagIds: [], completedAt: completed ? at : null, completedBy: completed ? 'x' : '' });
    expect(mergeCompletionChanges(whole(b, T1), whole(l, T2), whole(r, T3))?.completedAt).toBe(expectedAt);
  });

  it('answers null for malformed maps instead of throwing', () => {
    expect(mergeCompletionChanges(base, withMap({ sound: 'bad' }), withMap({}))).toBeNull();
  });
});
