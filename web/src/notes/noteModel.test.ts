import { describe, expect, it } from 'vitest';
import { defaultTagCatalogCopy } from '../config';
import {
  applyManualTags,
  assignedMemberTagIds,
  getNoteNumber,
  makeNote,
  noteNumbersById,
  removeTagFromNotes,
  reparseNotes,
  sortedNotes,
  type NoteRecord,
} from './noteModel';

const catalog = [
  ...defaultTagCatalogCopy(),
  { id: 'follow', name: 'Follow Spot Ops', aliases: [], color: 'gold', assignedTeamMembers: ['Maria Lopez', 'Al Ng'], assignedTeamMember: '' },
  { id: 'deck', name: 'Deck', aliases: [], color: 'teal', assignedTeamMembers: ['Sam Ortiz'], assignedTeamMember: 'Maria Chen' },
  { id: ' ', name: 'No id', aliases: [], color: 'teal', assignedTeamMembers: ['Lopez'], assignedTeamMember: '' },
];

function note(rawText: string, fields: Partial<NoteRecord> = {}): NoteRecord {
  return { ...makeNote(rawText, null, new Date('2026-03-01T19:00:00Z'), []), ...fields };
}

describe('assigned team-member triggers', () => {
  it.each([
    ['Maria Lopez needs a brighter special', ['follow']],
    ['lopez was late on the pickup', ['follow']],
    ['Maria was late', []],
    ['ortiz: move the chair', ['deck']],
    ['Al missed the cue', []],
    ['Maria-Chen stays on deck', ['deck']],
    ['Lopezz and Ortizian', []],
    ['Tell Sam Ortiz and Maria Lopez', ['follow', 'deck']],
  ])('%j', (text, expected) => {
    expect(assignedMemberTagIds({ rawText: text, body: '' }, catalog)).toEqual(expected);
  });

  it('finds nothing in an empty text or an empty catalog', () => {
    expect(assignedMemberTagIds({ rawText: '  ', body: '' }, catalog)).toEqual([]);
    expect(assignedMemberTagIds({ rawText: 'Maria Lopez', body: '' }, [])).toEqual([]);
  });
});

describe('applyManualTags', () => {
  it('adds assigned-member tags unless suppressed; manual tags win over suppression', () => {
    const triggered = applyManualTags(note('Maria Lopez: pick up faster'), catalog);
    expect(triggered.tagIds).toEqual(['follow']);
    expect(triggered.primaryTagId).toBe('follow');

    const suppressed = applyManualTags(note('Maria Lopez: pick up faster', { suppressedTagIds: ['follow', 'follow', ' '] }), catalog);
    expect(suppressed.tagIds).toEqual([]);
    expect(suppressed.primaryTagId).toBeNull();
    expect(suppressed.suppressedTagIds).toEqual(['follow']);

    const restored = applyManualTags(
      note('Maria Lopez: pick up faster', { suppressedTagIds: ['follow'], manualTagIds: ['follow', 'props'] }),
      catalog,
    );
    expect(restored.tagIds).toEqual(['follow', 'props']);
  });

  it('keeps the primary tag while active and otherwise moves it to the first tag', () => {
    const kept = applyManualTags(note('x', { tagIds: ['sound', 'lighting'], primaryTagId: 'lighting' }), catalog);
    expect(kept.primaryTagId).toBe('lighting');
    const moved = applyManualTags(note('x', { tagIds: ['sound', 'lighting'], primaryTagId: 'props' }), catalog);
    expect(moved.primaryTagId).toBe('sound');
  });

  it('recomputes completion and survives a malformed department map', () => {
    const done = applyManualTags(
      note('x', {
        tagIds: ['sound'],
        departmentCompletion: { sound: { completedAt: '2026-03-01T20:00:00Z', completedBy: 'Ana' } },
      }),
      catalog,
    );
    expect(done.completedAt).toBe('2026-03-01T20:00:00.000Z');
    expect(done.completedBy).toBe('Ana');

    const broken = applyManualTags(
      note('x', { tagIds: ['sound'], completedAt: '2026-03-01T20:00:00Z', completedBy: 'Ana', departmentCompletion: { sound: 'yes' } }),
      catalog,
    );
    expect(broken.departmentCompletion).toBeNull();
    expect(broken.completedAt).toBe('2026-03-01T20:00:00Z');
  });
});

describe('makeNote', () => {
  it('builds a fresh record with id, defaults and only assigned-member tags', () => {
    const created = new Date('2026-03-01T19:00:00.123Z');
    const made = makeNote('Lights: Sam Ortiz is early in scene 4', 'blob:1', created, catalog);
    expect(made.id).toMatch(new RegExp(`^${created.getTime()}-[0-9a-f]+$`));
    expect(made).toMatchObject({
      audioUrl: 'blob:1',
      body: 'Lights: Sam Ortiz is early in scene 4',
      completedAt: null,
      completedBy: '',
      contentRevision: 1,
      createdAt: created,
      explicitCommand: null,
      explicitCommands: [],
      localUpdatedAt: '2026-03-01T19:00:00.123Z',
      manualTagIds: [],
      primaryTagId: 'deck',
      source: 'desktop',
      suppressedTagIds: [],
      tagIds: ['deck'],
    });
    expect(made.sceneRefs).toEqual([{ key: 'scene-4', label: 'Scene 4' }]);
  });

  it('accepts a creation instant given as ISO text', () => {
    const made = makeNote('x', null, '2026-03-01T19:00:00Z', []);
    expect(made.createdAt).toEqual(new Date('2026-03-01T19:00:00Z'));
    expect(made.id.startsWith(`${Date.parse('2026-03-01T19:00:00Z')}-`)).toBe(true);
  });

  it('uses now for an invalid creation instant and never repeats ids', () => {
    const before = Date.now();
    const made = makeNote('x', null, new Date('nope'), []);
    expect(Date.parse(made.localUpdatedAt)).toBeGreaterThanOrEqual(before);
    const ids = new Set(Array.from({ length: 500 }, () => makeNote('x', null, new Date(0), []).id));
    expect(ids.size).toBe(500);
  });
});

describe('reparseNotes and removeTagFromNotes', () => {
  it('re-applies stored AI results against the current catalog and drops tags without evidence', () => {
    const withAi = note('Sound: the hum in scene 3', {
      aiTagging: { departmentTags: [{ id: 'sound', confidence: 0.9 }, { id: 'retired-x', confidence: 0.8 }] },
      manualTagIds: ['props'],
    });
    const withoutAi = note('gel is wrong', { tagIds: ['lighting'], primaryTagId: 'lighting' });
    const [a, b, ...rest] = reparseNotes([withAi, null, withoutAi, 'junk'], catalog);
    expect(rest).toEqual([]);
    expect(a!.tagIds).toEqual(['sound', 'props']);
    expect(a!.body).toBe('The hum in scene 3');
    expect(a!.tagEvidence).toEqual({ sound: { reason: '', score: 90, term: 'server-ai', tier: 'server-ai' } });
    expect(b!.tagIds).toEqual([]);
    expect(b!.primaryTagId).toBeNull();
  });

  it('removes a tag everywhere and moves the primary tag on', () => {
    const notes = [
      note('a', { tagIds: ['sound', 'lighting'], primaryTagId: 'sound', manualTagIds: ['sound'], suppressedTagIds: ['sound'] }),
      note('b', { tagIds: ['sound'], primaryTagId: 'sound' }),
    ];
    const [a, b] = removeTagFromNotes(notes, 'sound', catalog);
    expect(a).toMatchObject({ tagIds: ['lighting'], primaryTagId: 'lighting', manualTagIds: [], suppressedTagIds: [] });
    expect(b).toMatchObject({ tagIds: [], primaryTagId: null });
    expect(notes[0]!.tagIds).toEqual(['sound', 'lighting']);
  });
});

describe('ordering and numbering', () => {
  const notes = [
    { id: 'c', createdAt: new Date('2026-03-02T10:00:00Z') },
    { id: 'a', createdAt: '2026-03-01T10:00:00Z' },
    null,
    { id: 'x', createdAt: 'garbage' },
    { id: 'b', createdAt: new Date('2026-03-01T10:00:00Z') },
  ];
  it('sorts by creation instant, keeping list order for ties and unknown instants last', () => {
    expect(sortedNotes(notes).map((n) => n.id)).toEqual(['a', 'b', 'c', 'x']);
  });
  it('numbers notes from 1 and answers 0 for a note not in the list', () => {
    expect(getNoteNumber({ id: 'c' }, notes)).toBe(3);
    expect(getNoteNumber({ id: 'zzz' }, notes)).toBe(0);
    expect([...noteNumbersById(notes)]).toEqual([['a', 1], ['b', 2], ['c', 3], ['x', 4]]);
  });
  it("counts each note's number as its place in the sorted list, repeated ids and ties included", () => {
    const tangled = [
      ...notes,
      { id: 'a', createdAt: '2026-02-28T10:00:00Z' },
      { id: 'y', createdAt: '2026-03-01T10:00:00Z' },
      undefined,
      { id: 'x', createdAt: undefined },
      { id: 'z', createdAt: 1772359200000 },
    ];
    const sorted = sortedNotes(tangled);
    for (const id of ['a', 'b', 'c', 'x', 'y', 'z', 'nope']) {
      expect(getNoteNumber({ id }, tangled), id).toBe(sorted.findIndex((note) => note.id === id) + 1);
    }
    expect(getNoteNumber(null, tangled)).toBe(0);
  });
});
