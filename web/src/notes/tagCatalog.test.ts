import { describe, expect, it } from 'vitest';
import { defaultTagCatalogCopy, defaultTags, deprecatedTagIds } from '../config';
import type { NoteRecord } from './noteModel';
import {
  fallbackTagForId,
  mergeRemoteTagCatalog,
  mergeSavedTagsWithDefaults,
  normalizeTag,
  resolveTagColor,
  tagCatalogForNote,
  tagCloudPayload,
  tagForId,
  tagParsingFingerprint,
  type TagCatalogState,
  type TagRecord,
} from './tagCatalog';
import catalogFixture from '../../../fixtures/default-tag-catalog.json';

describe('default catalog', () => {
  it('comes from the shared fixture in catalog order with empty member lists', () => {
    expect(defaultTags.map((t) => t.id)).toEqual(catalogFixture.tags.map((t) => t.id));
    expect(defaultTags.every((t) => t.assignedTeamMembers.length === 0 && t.assignedTeamMember === '')).toBe(true);
    expect(deprecatedTagIds).toEqual(['blocking', 'line-note', 'music-director']);
  });
  it('hands out deep copies', () => {
    const copy = defaultTagCatalogCopy();
    copy[0]!.aliases.push('x');
    copy[0]!.assignedTeamMembers.push('y');
    expect(defaultTags[0]!.aliases).not.toContain('x');
    expect(defaultTags[0]!.assignedTeamMembers).toEqual([]);
  });
});

describe('resolveTagColor', () => {
  it.each([
    ['plum', '#9a5a8f'],
    [' Gold ', '#d89b21'],
    ['#12345', '#12345'],
    ['  rgb(1, 2, 3)  ', 'rgb(1, 2, 3)'],
    ['OKLCH(70% 0.1 200 / 50%)', 'OKLCH(70% 0.1 200 / 50%)'],
    ['chartreuse', '#495057'],
    ['#12', '#495057'],
    ['rgb(1;2)', '#495057'],
    ['url(x)', '#495057'],
    ['constructor', '#495057'],
    [null, '#495057'],
    [{ color: 'teal' }, '#3f8f88'],
  ])('%j', (input, expected) => {
    expect(resolveTagColor(input)).toBe(expected);
  });
  it('uses the given fallback', () => {
    expect(resolveTagColor('nope', '#000')).toBe('#000');
  });
});

describe('unknown tags', () => {
  it.each([
    ['  sound_fx--cues ', 'Sound Fx Cues'],
    ['', 'Unknown Tag'],
    ['fly', 'Fly'],
  ])('fallback for %j reads as %j', (id, name) => {
    expect(fallbackTagForId(id)).toEqual({
      aliases: [],
      assignedTeamMember: '',
      assignedTeamMembers: [],
      color: '#495057',
      id: id.trim(),
      name,
      unknown: true,
    });
  });
  it('finds catalog tags and substitutes the rest', () => {
    const tags = defaultTagCatalogCopy();
    expect(tagForId(tags, 'sound').name).toBe('Sound');
    expect(tagForId(tags, 'gone').unknown).toBe(true);
  });
});

describe('normalizeTag and payloads', () => {
  const raw = {
    id: ' fly ',
    name: ' Fly Rail ',
    aliases: [' rail ', '', 3, 'lineset'],
    color: '',
    assignedTeamMembers: [...Array.from({ length: 25 }, (_, i) => `Crew  ${i}`), 'crew 0'],
    assignedTeamMember: 'Lead',
    prefixOnly: 'yes',
    syncedAt: '2026-03-01T10:00:00Z',
    version: 2.5,
    hidden: 'dropped',
  };

  it('trims, caps assigned names at 20 and drops foreign fields', () => {
    const tag = normalizeTag(raw)!;
    expect(tag).toMatchObject({
      id: 'fly',
      name: 'Fly Rail',
      aliases: ['rail', 'lineset'],
      color: 'graphite',
      assignedTeamMember: 'Crew 0',
      prefixOnly: false,
      updatedAt: '2026-03-01T10:00:00Z',
      syncedAt: '2026-03-01T10:00:00Z',
      version: null,
      deletedAt: null,
    });
    expect(tag.assignedTeamMembers).toHaveLength(20);
    expect(tag.assignedTeamMembers[19]).toBe('Crew 19');
    expect(tag).not.toHaveProperty('hidden');
    expect(normalizeTag('x')).toBeNull();
  });

  it('sends the base version only when the tag has one', () => {
    expect(tagCloudPayload({ id: 'a', name: 'A', version: 3 }, '2026-01-01T00:00:00.000Z')).toEqual({
      aliases: [],
      assignedTeamMember: '',
      assignedTeamMembers: [],
      color: 'graphite',
      id: 'a',
      name: 'A',
      prefixOnly: false,
      updatedAt: '2026-01-01T00:00:00.000Z',
      baseVersion: 3,
    });
    expect(tagCloudPayload({ id: 'a', updatedAt: 'then' })).not.toHaveProperty('baseVersion');
  });

  it('carries the definitions a note refers to, in catalog order, without members', () => {
    const tags = defaultTagCatalogCopy();
    const note = { tagIds: ['props'], manualTagIds: ['sound'], suppressedTagIds: ['nope'], primaryTagId: 'props', localUpdatedAt: '2026-02-02T00:00:00Z' };
    const payloads = tagCatalogForNote(note, tags);
    expect(payloads.map((p) => p.id)).toEqual(['sound', 'props']);
    expect(payloads[0]).not.toHaveProperty('assignedTeamMembers');
    expect(payloads[0]!.updatedAt).toBe('2026-02-02T00:00:00Z');
    expect(tagCatalogForNote({ tagIds: [] }, tags)).toEqual([]);
  });

  it('fingerprints what steers parsing and ignores colours', () => {
    const tags = defaultTagCatalogCopy();
    const before = tagParsingFingerprint(tags);
    tags[0]!.color = 'red';
    expect(tagParsingFingerprint(tags)).toBe(before);
    tags[0]!.assignedTeamMembers = ['Kim'];
    expect(tagParsingFingerprint(tags)).not.toBe(before);
    expect(tagParsingFingerprint([tags[1]!, tags[0]!, ...tags.slice(2)])).not.toBe(tagParsingFingerprint(tags));
  });
});

describe('mergeRemoteTagCatalog', () => {
  const OLD = '2026-03-01T10:00:00.000Z';
  const NEW = '2026-03-02T10:00:00.000Z';
  const fly = (fields: Partial<TagRecord> = {}): TagRecord => ({
    id: 'fly',
    name: 'Fly',
    aliases: [],
    color: 'gold',
    assignedTeamMembers: [],
    assignedTeamMember: '',
    updatedAt: OLD,
    syncedAt: OLD,
    version: 1,
    ...fields,
  });
  const noteUsing = (id: string) => ({ id: 'n1', rawText: 'x', body: 'x', tagIds: [id], primaryTagId: id, manualTagIds: [], suppressedTagIds: [] }) as unknown as NoteRecord;
  const stateWith = (tags: TagRecord[], deleted: string[] = [], notes: NoteRecord[] = []): TagCatalogState => ({ tags, deletedTagIds: deleted, notes });

  it('ignores non-lists and empty non-authoritative lists', () => {
    const state = stateWith([fly()]);
    expect(mergeRemoteTagCatalog(state, null)).toBe(false);
    expect(mergeRemoteTagCatalog(state, [])).toBe(false);
    expect(mergeRemoteTagCatalog(state, [{ name: 'no id' }, 'junk'])).toBe(false);
  });

  it('appends new tags and replaces known ones with newer or equally new definitions', () => {
    const state = stateWith([fly({ note: 'local extra' } as Partial<TagRecord>)]);
    expect(mergeRemoteTagCatalog(state, [{ id: 'fly', name: 'Fly Rail', updatedAt: OLD, version: 2 }, { id: 'deck', name: 'Deck', updatedAt: NEW }])).toBe(true);
    expect(state.tags.map((t) => [t.id, t.name, t.version])).toEqual([['fly', 'Fly Rail', 2], ['deck', 'Deck', null]]);
    expect(state.tags[0]!.note).toBe('local extra');
  });

  it('keeps a newer local definition unless forced', () => {
    const state = stateWith([fly({ updatedAt: NEW, name: 'Mine' })]);
    expect(mergeRemoteTagCatalog(state, [{ id: 'fly', name: 'Theirs', updatedAt: OLD }])).toBe(false);
    expect(state.tags[0]!.name).toBe('Mine');
    expect(mergeRemoteTagCatalog(state, [{ id: 'fly', name: 'Theirs', updatedAt: OLD }], { force: true })).toBe(true);
    expect(state.tags[0]!.name).toBe('Theirs');
  });

  it('applies remote tombstones only over older local definitions, but always records them', () => {
    const state = stateWith([fly({ updatedAt: NEW })], [], [noteUsing('fly')]);
    expect(mergeRemoteTagCatalog(state, [{ id: 'fly', deletedAt: OLD }])).toBe(true);
    expect(state.tags.map((t) => t.id)).toEqual(['fly']);
    expect(state.deletedTagIds).toEqual(['fly']);

    const older = stateWith([fly()], [], [noteUsing('fly')]);
    mergeRemoteTagCatalog(older, [{ id: 'fly', deletedAt: NEW }]);
    expect(older.tags).toEqual([]);
    expect(older.notes[0]!.tagIds).toEqual([]);
    expect(older.notes[0]!.primaryTagId).toBeNull();
  });

  it('ignores live definitions of locally deleted tags unless forced', () => {
    const state = stateWith([], ['fly']);
    expect(mergeRemoteTagCatalog(state, [fly()])).toBe(false);
    expect(state.tags).toEqual([]);
    expect(mergeRemoteTagCatalog(state, [fly()], { force: true })).toBe(true);
    expect(state.tags.map((t) => t.id)).toEqual(['fly']);
    expect(state.deletedTagIds).toEqual([]);
  });

  it('removes retired ids from the catalog and from notes', () => {
    const state = stateWith([fly({ id: 'blocking' })], [], [noteUsing('blocking')]);
    expect(mergeRemoteTagCatalog(state, [{ id: 'blocking', name: 'Blocking' }])).toBe(true);
    expect(state.tags).toEqual([]);
    expect(state.notes[0]!.tagIds).toEqual([]);
    expect(state.deletedTagIds).toEqual(['blocking']);
  });

  it('an authoritative empty list strips remote provenance and deletes nothing', () => {
    const local = fly({ id: 'local-only', syncedAt: '', version: null, updatedAt: OLD });
    const state = stateWith([fly(), local]);
    expect(mergeRemoteTagCatalog(state, [], { authoritative: true })).toBe(true);
    expect(state.tags.map((t) => [t.id, t.syncedAt, t.version])).toEqual([['fly', '', null], ['local-only', '', null]]);
    expect(mergeRemoteTagCatalog(state, [], { authoritative: true })).toBe(false);
  });
});

describe('mergeSavedTagsWithDefaults', () => {
  it('adds current default words, keeps custom tags and honours tombstones and retired ids', () => {
    const saved = [
      { id: 'sound', name: 'Audio Dept', aliases: ['Sfx', 'MIC', ' '], color: 'red', assignedTeamMembers: ['Kim'] },
      { id: 'fly', name: 'Fly', aliases: 'bad', color: 'gold' },
      { id: 'line-note', name: 'Line note' },
      { id: 'fly', name: 'Duplicate' },
      { noId: true },
    ];
    const merged = mergeSavedTagsWithDefaults(saved, ['props']);
    const sound = merged.find((t) => t.id === 'sound')!;
    expect(sound.name).toBe('Audio Dept');
    expect(sound.aliases.slice(0, 3)).toEqual(['Sfx', 'MIC', 'audio']);
    expect(sound.aliases).not.toContain('mic');
    expect(sound.assignedTeamMembers).toEqual(['Kim']);
    expect(merged.find((t) => t.id === 'fly')).toMatchObject({ name: 'Fly', aliases: [] });
    expect(merged.map((t) => t.id)).toEqual([
      'sound',
      'fly',
      ...defaultTags.map((t) => t.id).filter((id) => id !== 'sound' && id !== 'props'),
    ]);
  });
});
