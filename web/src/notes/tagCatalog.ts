// Catalog operations shared by rendering, sync and persistence: colours, substitute
// tags for unknown ids, the definitions sent to the service, and the merge of the
// team's catalog into ours.
import { colorMap, defaultTagCatalogCopy, defaultTags, deprecatedTagIds, type TagRecord } from '../config';
import { assignedNamesOfTag, removeTagFromNotes, uniqueIds, type NoteRecord } from './noteModel';
import { isPlainObject } from '../utils';

export type { TagRecord } from '../config';
export { defaultTagCatalogCopy } from '../config';

export const MAX_ASSIGNED_TEAM_MEMBERS = 20;
const GRAPHITE = colorMap.graphite!;

const HEX_COLOR = /^#[0-9a-f]{3,8}$/i;
const FUNCTION_COLOR = /^(?:rgba?|hsla?|oklch|color)\([0-9a-z%.,+\-/ ]+\)$/i;

/** A palette name's value, a colour value as given, or the fallback. */
export function resolveTagColor(tagOrColor: unknown, fallback: string = GRAPHITE): string {
  const raw = isPlainObject(tagOrColor) ? tagOrColor.color : tagOrColor;
  if (typeof raw !== 'string') return fallback;
  const color = raw.trim();
  if (!color) return fallback;
  const named = colorMap[color.toLowerCase()];
  if (named && Object.prototype.hasOwnProperty.call(colorMap, color.toLowerCase())) return named;
  return HEX_COLOR.test(color) || FUNCTION_COLOR.test(color) ? color : fallback;
}

function readableTagName(id: string): string {
  const words = id.replace(/[-_]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (!words) return 'Unknown Tag';
  return words.replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}

export function fallbackTagForId(id: unknown): TagRecord {
  const trimmed = typeof id === 'string' ? id.trim() : id == null ? '' : String(id).trim();
  return {
    aliases: [],
    assignedTeamMember: '',
    assignedTeamMembers: [],
    color: GRAPHITE,
    id: trimmed,
    name: readableTagName(trimmed),
    unknown: true,
  };
}

export function tagForId(tags: readonly TagRecord[] | null | undefined, id: unknown): TagRecord {
  const found = Array.isArray(tags) ? tags.find((tag) => tag?.id === id) : undefined;
  return found ?? fallbackTagForId(id);
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function positiveIntegerOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : null;
}

/** The canonical form of a tag record; fields other than the tag record's are dropped. */
export function normalizeTag(raw: unknown): TagRecord | null {
  if (!isPlainObject(raw)) return null;
  const members = assignedNamesOfTag(raw).slice(0, MAX_ASSIGNED_TEAM_MEMBERS);
  const updatedAt = trimmedText(raw.updatedAt) || trimmedText(raw.syncedAt);
  return {
    id: trimmedText(raw.id),
    name: trimmedText(raw.name),
    aliases: Array.isArray(raw.aliases) ? raw.aliases.map(trimmedText).filter((alias) => alias.length > 0) : [],
    color: trimmedText(raw.color) || 'graphite',
    assignedTeamMembers: members,
    assignedTeamMember: members[0] ?? '',
    prefixOnly: raw.prefixOnly === true,
    updatedAt,
    syncedAt: trimmedText(raw.syncedAt) || updatedAt,
    version: positiveIntegerOrNull(raw.version),
    deletedAt: typeof raw.deletedAt === 'string' && raw.deletedAt ? raw.deletedAt : null,
  };
}

export function tagTimeMs(tag: Partial<TagRecord> | null | undefined): number {
  for (const value of [tag?.updatedAt, tag?.syncedAt, tag?.deletedAt]) {
    if (typeof value !== 'string' || !value) continue;
    const ms = Date.parse(value);
    if (!Number.isNaN(ms)) return ms;
  }
  return 0;
}

export function tagFingerprint(tag: TagRecord): string {
  return JSON.stringify({
    aliases: tag.aliases,
    assignedTeamMembers: tag.assignedTeamMembers,
    color: tag.color,
    deletedAt: tag.deletedAt ?? null,
    id: tag.id,
    name: tag.name,
    prefixOnly: tag.prefixOnly === true,
    version: tag.version ?? null,
  });
}

/** Changes only when something that steers tag derivation changes. */
export function tagParsingFingerprint(tags: readonly unknown[]): string {
  const rows: unknown[] = [];
  for (const raw of Array.isArray(tags) ? tags : []) {
    const tag = normalizeTag(raw);
    if (tag) rows.push([tag.id, tag.name, tag.aliases, tag.assignedTeamMembers, tag.prefixOnly]);
  }
  return JSON.stringify(rows);
}

export interface TagCloudPayload {
  aliases: string[];
  assignedTeamMember?: string;
  assignedTeamMembers?: string[];
  color: string;
  id: string;
  name: string;
  prefixOnly: boolean;
  updatedAt: string;
  baseVersion?: number;
}

function isoText(value: unknown): string {
  if (value instanceof Date && !Number.isNaN(value.getTime())) return value.toISOString();
  if (typeof value === 'string' && value) return value;
  return new Date().toISOString();
}

export function tagCloudPayload(tag: unknown, fallbackUpdatedAt: Date | string = new Date()): TagCloudPayload {
  const normalized = normalizeTag(tag) ?? normalizeTag({})!;
  const payload: TagCloudPayload = {
    aliases: normalized.aliases,
    assignedTeamMember: normalized.assignedTeamMember,
    assignedTeamMembers: normalized.assignedTeamMembers,
    color: normalized.color,
    id: normalized.id,
    name: normalized.name,
    prefixOnly: normalized.prefixOnly === true,
    updatedAt: normalized.updatedAt || isoText(fallbackUpdatedAt),
  };
  if (normalized.version) payload.baseVersion = normalized.version;
  return payload;
}

/** The definitions of the tags a note refers to, carried with the note's push. */
export function tagCatalogForNote(note: Partial<NoteRecord> | null | undefined, tags: readonly TagRecord[]): TagCloudPayload[] {
  if (!note) return [];
  const ids = new Set(uniqueIds([...(note.tagIds ?? []), ...(note.manualTagIds ?? []), ...(note.suppressedTagIds ?? []), note.primaryTagId]));
  if (ids.size === 0) return [];
  const fallback = typeof note.localUpdatedAt === 'string' && note.localUpdatedAt ? note.localUpdatedAt : new Date();
  const payloads: TagCloudPayload[] = [];
  for (const tag of Array.isArray(tags) ? tags : []) {
    if (!tag || !ids.has(tag.id)) continue;
    const { assignedTeamMember: _one, assignedTeamMembers: _all, ...payload } = tagCloudPayload(tag, fallback);
    payloads.push(payload);
  }
  return payloads;
}

/** The state fields a catalog merge reads and writes. */
export interface TagCatalogState {
  tags: TagRecord[];
  deletedTagIds: string[];
  notes: NoteRecord[];
}

export interface MergeRemoteTagOptions {
  authoritative?: boolean;
  force?: boolean;
}

function noteRefersToTag(note: NoteRecord, id: string): boolean {
  return (
    note.primaryTagId === id ||
    (Array.isArray(note.tagIds) && note.tagIds.includes(id)) ||
    (Array.isArray(note.manualTagIds) && note.manualTagIds.includes(id)) ||
    (Array.isArray(note.suppressedTagIds) && note.suppressedTagIds.includes(id))
  );
}

/**
 * Merges the team's catalog into the local one. Ties of time go to the remote copy;
 * local tombstones win over live remote definitions unless forced. Returns whether
 * anything changed.
 */
export function mergeRemoteTagCatalog(
  state: TagCatalogState,
  remoteTags: unknown,
  options: MergeRemoteTagOptions = {},
): boolean {
  const authoritative = options.authoritative === true;
  const force = options.force === true;
  if (!Array.isArray(remoteTags)) return false;
  if (remoteTags.length === 0 && !authoritative) return false;

  const catalog = Array.isArray(state.tags) ? [...state.tags] : [];
  const tombstones = new Set(uniqueIds(state.deletedTagIds));
  const tombstoneCountBefore = tombstones.size;
  let notes = Array.isArray(state.notes) ? state.notes : [];
  let catalogChanged = false;
  let notesChanged = false;
  const remoteIds = new Set<string>();

  const dropFromNotes = (id: string, wasInCatalog: boolean) => {
    if (!wasInCatalog && !notes.some((note) => note && noteRefersToTag(note, id))) return;
    notes = removeTagFromNotes(notes, id, catalog);
    notesChanged = true;
  };

  for (const raw of remoteTags) {
    const remote = normalizeTag(raw);
    if (!remote || !remote.id) continue;
    const id = remote.id;
    remoteIds.add(id);
    const index = catalog.findIndex((tag) => tag?.id === id);

    if (deprecatedTagIds.includes(id)) {
      if (index >= 0) {
        catalog.splice(index, 1);
        catalogChanged = true;
      }
      dropFromNotes(id, index >= 0);
      tombstones.add(id);
      continue;
    }
    if (remote.deletedAt) {
      if (index >= 0 && (force || tagTimeMs(remote) >= tagTimeMs(catalog[index]))) {
        catalog.splice(index, 1);
        catalogChanged = true;
        dropFromNotes(id, true);
      }
      tombstones.add(id);
      continue;
    }
    if (tombstones.has(id)) {
      if (!force) continue;
      tombstones.delete(id);
    }
    if (index < 0) {
      catalog.push(remote);
      catalogChanged = true;
      continue;
    }
    const local = catalog[index]!;
    const localNormalized = normalizeTag(local);
    if (
      (force || tagTimeMs(remote) >= tagTimeMs(local)) &&
      (!localNormalized || tagFingerprint(remote) !== tagFingerprint(localNormalized))
    ) {
      catalog[index] = { ...local, ...remote };
      catalogChanged = true;
    }
  }

  if (authoritative) {
    for (let i = 0; i < catalog.length; i += 1) {
      const tag = catalog[i]!;
      if (!tag || remoteIds.has(tag.id)) continue;
      if (positiveIntegerOrNull(tag.version) === null && !trimmedText(tag.syncedAt)) continue;
      catalog[i] = { ...tag, syncedAt: '', version: null };
      catalogChanged = true;
    }
  }

  const tombstonesChanged =
    tombstones.size !== tombstoneCountBefore || uniqueIds(state.deletedTagIds).some((id) => !tombstones.has(id));
  if (catalogChanged) state.tags = catalog;
  if (tombstonesChanged) state.deletedTagIds = [...tombstones];
  if (notesChanged) state.notes = notes;
  return catalogChanged || tombstonesChanged || notesChanged;
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

function mergedAliases(saved: unknown, defaults: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const entry of [...textList(saved), ...defaults]) {
    const alias = entry.trim();
    const folded = alias.toLowerCase();
    if (!alias || seen.has(folded)) continue;
    seen.add(folded);
    out.push(alias);
  }
  return out;
}

/**
 * A saved catalog brought up to this build's defaults: new default words reach older
 * notebooks, retired and deleted tags stay away.
 */
export function mergeSavedTagsWithDefaults(savedTags: unknown, deletedTagIds: unknown): TagRecord[] {
  const tombstones = new Set(uniqueIds(deletedTagIds));
  const defaultsById = new Map(defaultTags.map((tag) => [tag.id, tag]));
  const result: TagRecord[] = [];
  const present = new Set<string>();
  for (const raw of Array.isArray(savedTags) ? savedTags : []) {
    if (!isPlainObject(raw)) continue;
    const id = trimmedText(raw.id);
    if (!id || present.has(id) || tombstones.has(id) || deprecatedTagIds.includes(id)) continue;
    const base = defaultsById.get(id);
    const tag: TagRecord = {
      ...(base ? { ...base, assignedTeamMembers: [...base.assignedTeamMembers] } : {}),
      ...(raw as Partial<TagRecord>),
      id,
      name: typeof raw.name === 'string' ? raw.name : base?.name ?? id,
      color: typeof raw.color === 'string' ? raw.color : base?.color ?? 'graphite',
      aliases: base ? mergedAliases(raw.aliases, base.aliases) : textList(raw.aliases),
      assignedTeamMembers: textList(raw.assignedTeamMembers),
      assignedTeamMember: typeof raw.assignedTeamMember === 'string' ? raw.assignedTeamMember : '',
    };
    present.add(id);
    result.push(tag);
  }
  for (const tag of defaultTagCatalogCopy()) {
    if (!present.has(tag.id) && !tombstones.has(tag.id)) result.push(tag);
  }
  return result;
}
