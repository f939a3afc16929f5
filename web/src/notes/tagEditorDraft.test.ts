import { describe, expect, it } from 'vitest';
import type { TagRecord } from '../config';
import {
  applyTagIntent,
  assignedNames,
  copyTagDefinition,
  expandHexColor,
  readableColorName,
  sameTagDefinition,
  tagNameProblem,
  uniqueAssignedNames,
  TAG_EDITOR_MESSAGES,
  type TagIntent,
} from './tagEditorDraft';

const base = (extra: Partial<TagRecord> = {}): TagRecord => ({
  id: 'sound',
  name: 'Sound',
  aliases: ['audio'],
  color: 'blue',
  assignedTeamMembers: ['Ana Lopez', 'Ben Ortiz'],
  assignedTeamMember: 'Ana Lopez',
  version: 4,
  ...extra,
});

const twenty = Array.from({ length: 20 }, (_, index) => `Member ${index + 1}`);

describe('edit intents', () => {
  const cases: Array<[string, Partial<TagRecord>, TagIntent | null, { changed: boolean; error: string | null; names?: string[]; name?: string; color?: string }]> = [
    ['renames with the trimmed value', {}, { type: 'name', value: '  Sound FX ' }, { changed: true, error: null, name: 'Sound FX' }],
    ['an empty name is an error', {}, { type: 'name', value: '   ' }, { changed: false, error: 'empty-name', name: 'Sound' }],
    ['the same name changes nothing', {}, { type: 'name', value: 'Sound' }, { changed: false, error: null }],
    ['recolours', {}, { type: 'color', value: ' rose ' }, { changed: true, error: null, color: 'rose' }],
    ['an empty colour is an error', {}, { type: 'color', value: '' }, { changed: false, error: 'empty-color', color: 'blue' }],
    ['adds a name at the end, white space collapsed', {}, { type: 'add-member', value: ' Cara   Diaz ' }, { changed: true, error: null, names: ['Ana Lopez', 'Ben Ortiz', 'Cara Diaz'] }],
    ['adds a name at its old place', {}, { type: 'add-member', value: 'Cara Diaz', index: 0 }, { changed: true, error: null, names: ['Cara Diaz', 'Ana Lopez', 'Ben Ortiz'] }],
    ['clamps an index past the end', {}, { type: 'add-member', value: 'Cara Diaz', index: 9 }, { changed: true, error: null, names: ['Ana Lopez', 'Ben Ortiz', 'Cara Diaz'] }],
    ['a name already there in another case changes nothing', {}, { type: 'add-member', value: 'ana lopez' }, { changed: false, error: null, names: ['Ana Lopez', 'Ben Ortiz'] }],
    ['an empty name to add is an error', {}, { type: 'add-member', value: ' ' }, { changed: false, error: 'empty-member' }],
    ['a 21st name is refused', { assignedTeamMembers: twenty }, { type: 'add-member', value: 'One More' }, { changed: false, error: 'member-limit', names: twenty }],
    ['removes a name ignoring case', {}, { type: 'remove-member', value: 'ANA LOPEZ' }, { changed: true, error: null, names: ['Ben Ortiz'] }],
    ['removing a name that is not there changes nothing', {}, { type: 'remove-member', value: 'Zed' }, { changed: false, error: null }],
    ['an unknown intent is an error', {}, { type: 'alias', value: 'x' }, { changed: false, error: 'invalid-intent' }],
    ['no intent is an error', {}, null, { changed: false, error: 'invalid-intent' }],
  ];
  it.each(cases)('%s', (_label, extra, intent, expected) => {
    const tag = base(extra);
    const before = JSON.stringify(tag);
    const result = applyTagIntent(tag, intent);
    expect(JSON.stringify(tag)).toBe(before);
    expect(result.changed).toBe(expected.changed);
    expect(result.error).toBe(expected.error);
    if (expected.names) expect(result.definition.assignedTeamMembers).toEqual(expected.names);
    if (expected.name) expect(result.definition.name).toBe(expected.name);
    if (expected.color) expect(result.definition.color).toBe(expected.color);
    // The single older field always follows the list.
    expect(result.definition.assignedTeamMember).toBe(result.definition.assignedTeamMembers[0] ?? '');
    // The version travels with the definition; the lane decides what to send.
    expect(result.definition.version).toBe(4);
  });
});

describe('assigned names', () => {
  it('collapse, drop empties and case-insensitive repeats, and keep at most 20', () => {
    expect(uniqueAssignedNames([' Ana  Lopez', 'ana lopez', '', 7, 'Ben'])).toEqual(['Ana Lopez', 'Ben']);
    expect(uniqueAssignedNames([...twenty, 'Extra'])).toHaveLength(20);
    expect(uniqueAssignedNames('Ana')).toEqual([]);
  });
  it('fall back to the single older field', () => {
    expect(assignedNames({ assignedTeamMembers: [], assignedTeamMember: 'Dana' })).toEqual(['Dana']);
    expect(assignedNames(null)).toEqual([]);
  });
  it('copies share no list with the original', () => {
    const tag = base();
    const copy = copyTagDefinition(tag);
    copy.assignedTeamMembers.push('Zed');
    copy.aliases.push('zed');
    expect(tag.assignedTeamMembers).toEqual(['Ana Lopez', 'Ben Ortiz']);
    expect(tag.aliases).toEqual(['audio']);
    expect(sameTagDefinition(tag, copyTagDefinition(tag))).toBe(true);
    expect(sameTagDefinition(tag, { ...tag, prefixOnly: true })).toBe(false);
  });
});

describe('tag names', () => {
  const catalog = [
    { id: 'sound', name: 'Sound' },
    { id: 'lighting', name: 'Lighting' },
  ];
  const cases: Array<[string, unknown, string | null, string]> = [
    ['empty', '', null, TAG_EDITOR_MESSAGES.enterName],
    ['only spaces', '   ', null, TAG_EDITOR_MESSAGES.enterName],
    ['61 characters', 'x'.repeat(61), null, TAG_EDITOR_MESSAGES.nameTooLong],
    ['60 characters', 'x'.repeat(60), null, ''],
    ['60 emoji count as 60', '🎭'.repeat(60), null, ''],
    ['another tag’s name in another case', ' sound ', null, TAG_EDITOR_MESSAGES.duplicateName],
    ['its own name while renaming', 'SOUND', 'sound', ''],
    ['another tag’s name while renaming', 'Lighting', 'sound', TAG_EDITOR_MESSAGES.duplicateName],
    ['a new name', 'Pyro', null, ''],
  ];
  it.each(cases)('%s', (_label, name, ownId, message) => {
    expect(tagNameProblem(name, catalog, ownId)).toBe(message);
  });
});

describe('colour helpers', () => {
  it('expands short hexadecimal colours and refuses anything else', () => {
    expect(expandHexColor('#AbC')).toBe('#aabbcc');
    expect(expandHexColor('#d89b21')).toBe('#d89b21');
    expect(expandHexColor('#d89b2')).toBe('');
    expect(expandHexColor('gold')).toBe('');
  });
  it('reads colour names as words', () => {
    expect(readableColorName('deep_sea-blue')).toBe('Deep Sea Blue');
  });
});
