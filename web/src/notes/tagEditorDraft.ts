// Tag definitions as the tag editor changes them: the edit intents that travel through
// a tag's write lane (each applied to the definition the service last acknowledged,
// never to the editor's unconfirmed inputs), assigned-name normalisation, copies, and
// the checks a tag name must pass before anything is sent. Pure: values only.
import type { TagRecord } from '../config';
import { MAX_ASSIGNED_TEAM_MEMBERS } from './tagCatalog';
import { isPlainObject } from '../utils';

/** The team service refuses longer names; the editor says so before sending. */
export const MAX_TAG_NAME_LENGTH = 60;

export const TAG_EDITOR_MESSAGES = Object.freeze({
  enterName: 'Enter a tag name.',
  nameTooLong: `Tag names must be ${MAX_TAG_NAME_LENGTH} characters or fewer.`,
  duplicateName: 'Another tag already has this name.',
  memberLimit: 'A tag can have up to 20 assigned names.',
});

export type TagIntentType = 'name' | 'color' | 'add-member' | 'remove-member';

export interface TagIntent {
  type: TagIntentType | string;
  value?: unknown;
  /** Only for "add-member": where a real addition goes (an undone removal returns to its place). */
  index?: number;
}

export type TagIntentError = 'empty-name' | 'empty-color' | 'empty-member' | 'member-limit' | 'invalid-intent';

export interface TagIntentResult {
  definition: TagRecord;
  changed: boolean;
  error: TagIntentError | null;
}

/** White space runs made one space, then trimmed; anything but text is empty. */
export function collapseWhiteSpace(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '';
}

/**
 * Assigned names as everything stores them: collapsed, without empties and
 * case-insensitive repeats (the first spelling wins), at most 20.
 */
export function uniqueAssignedNames(values: unknown): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  for (const entry of Array.isArray(values) ? values : []) {
    const name = collapseWhiteSpace(entry);
    const folded = name.toLowerCase();
    if (!name || seen.has(folded)) continue;
    seen.add(folded);
    names.push(name);
    if (names.length >= MAX_ASSIGNED_TEAM_MEMBERS) break;
  }
  return names;
}

/** A tag's assigned names: the list, else the single older field. */
export function assignedNames(tag: Partial<TagRecord> | null | undefined): string[] {
  if (!tag) return [];
  const list = Array.isArray(tag.assignedTeamMembers) ? tag.assignedTeamMembers : [];
  return uniqueAssignedNames(list.length > 0 ? list : [tag.assignedTeamMember]);
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

/** A copy that shares no list with the original; the first name is mirrored into the single field. */
export function copyTagDefinition(tag: Partial<TagRecord>): TagRecord {
  const names = assignedNames(tag);
  const copy: TagRecord = {
    ...(tag as TagRecord),
    id: typeof tag.id === 'string' ? tag.id : '',
    name: typeof tag.name === 'string' ? tag.name : '',
    aliases: textList(tag.aliases),
    color: typeof tag.color === 'string' ? tag.color : '',
    assignedTeamMembers: names,
    assignedTeamMember: names[0] ?? '',
  };
  return copy;
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((entry, index) => entry === b[index]);
}

/** Equal as far as an edit can tell: id, name, colour, aliases, prefix-only and assigned names. */
export function sameTagDefinition(a: Partial<TagRecord>, b: Partial<TagRecord>): boolean {
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.color === b.color &&
    Boolean(a.prefixOnly) === Boolean(b.prefixOnly) &&
    sameList(textList(a.aliases), textList(b.aliases)) &&
    sameList(assignedNames(a), assignedNames(b))
  );
}

function integerIndex(value: unknown): number | null {
  return typeof value === 'number' && Number.isInteger(value) ? value : null;
}

export function applyTagIntent(base: Partial<TagRecord>, intent: TagIntent | null | undefined): TagIntentResult {
  const definition = copyTagDefinition(base);
  const unchanged = (error: TagIntentError | null = null): TagIntentResult => ({
    definition: copyTagDefinition(base),
    changed: false,
    error,
  });
  if (!isPlainObject(intent)) return unchanged('invalid-intent');
  const names = assignedNames(definition);
  switch (intent.type) {
    case 'name': {
      const name = typeof intent.value === 'string' ? intent.value.trim() : '';
      if (!name) return unchanged('empty-name');
      definition.name = name;
      break;
    }
    case 'color': {
      const color = typeof intent.value === 'string' ? intent.value.trim() : '';
      if (!color) return unchanged('empty-color');
      definition.color = color;
      break;
    }
    case 'add-member': {
      const name = collapseWhiteSpace(intent.value);
      if (!name) return unchanged('empty-member');
      if (names.some((held) => held.toLowerCase() === name.toLowerCase())) return unchanged();
      if (names.length >= MAX_ASSIGNED_TEAM_MEMBERS) return unchanged('member-limit');
      const index = integerIndex(intent.index);
      const at = index === null ? names.length : Math.min(Math.max(index, 0), names.length);
      names.splice(at, 0, name);
      definition.assignedTeamMembers = names;
      definition.assignedTeamMember = names[0] ?? '';
      break;
    }
    case 'remove-member': {
      const folded = collapseWhiteSpace(intent.value).toLowerCase();
      const kept = names.filter((held) => held.toLowerCase() !== folded);
      definition.assignedTeamMembers = kept;
      definition.assignedTeamMember = kept[0] ?? '';
      break;
    }
    default:
      return unchanged('invalid-intent');
  }
  return { definition, changed: !sameTagDefinition(base, definition), error: null };
}

/**
 * Why a name cannot be given to a tag, or '' when it can: empty, longer than the
 * service takes, or already the name of another tag of the catalog (names decide how
 * notes are parsed and grouped, so two tags of one name could not be told apart).
 */
export function tagNameProblem(
  name: unknown,
  catalog: ReadonlyArray<{ id?: unknown; name?: unknown }>,
  ownId: string | null = null,
): string {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (!trimmed) return TAG_EDITOR_MESSAGES.enterName;
  if ([...trimmed].length > MAX_TAG_NAME_LENGTH) return TAG_EDITOR_MESSAGES.nameTooLong;
  const folded = trimmed.toLowerCase();
  const taken = catalog.some(
    (tag) => tag && tag.id !== ownId && typeof tag.name === 'string' && tag.name.trim().toLowerCase() === folded,
  );
  return taken ? TAG_EDITOR_MESSAGES.duplicateName : '';
}

const SAFE_COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

/** A "#" value of 3 or 6 hexadecimal digits written out to 6, lower case; '' for anything else. */
export function expandHexColor(value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!SAFE_COLOR.test(text)) return '';
  const digits = text.slice(1).toLowerCase();
  return digits.length === 3 ? `#${[...digits].map((digit) => digit + digit).join('')}` : `#${digits}`;
}

/** A colour name as a person reads it: hyphens and underscores as spaces, words capitalised. */
export function readableColorName(name: string): string {
  return name
    .replace(/[-_]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}
