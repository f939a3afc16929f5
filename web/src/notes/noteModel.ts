// The note record: creation from text, active-tag derivation, re-derivation after a
// catalog change, ordering and numbering. Pure: mutates only the note it is given.
import { parseNoteWithServerAiTagging, hasServerAiTagging } from './aiTaggingApplicator';
import { completionFields } from './noteCompletion';
import { parseNoteStructure, type PageRef, type SceneRef, occursAsWordSequence } from '../parser';
import { isPlainObject, nameKey } from '../utils';

export interface TagEvidence {
  score: number;
  term: string;
  tier: string;
  reason?: string;
}

/** The fields of a tag that note derivation reads. */
export interface CatalogTag {
  id?: unknown;
  name?: unknown;
  aliases?: unknown;
  assignedTeamMembers?: unknown;
  assignedTeamMember?: unknown;
  prefixOnly?: unknown;
}

/**
 * One production note. Edit a note by giving a field a new value, never by changing
 * a list or map inside it: saving keeps each note's text while its fields hold the
 * same values, and freezes the lists and maps it saved, so an edit inside one throws.
 */
export interface NoteRecord {
  id: string;
  rawText: string;
  body: string;
  createdAt: Date | string | null;
  audioUrl: string | null;
  source: string;
  contentRevision: number;
  localUpdatedAt: string;
  userTextEditedAt?: string;
  sceneRefs: SceneRef[];
  pageRefs: PageRef[];
  explicitCommand?: { tagId: string; term: string } | null;
  explicitCommands?: { tagId: string; term: string }[];
  tagIds: string[];
  primaryTagId: string | null;
  manualTagIds: string[];
  suppressedTagIds: string[];
  tagEvidence?: Record<string, TagEvidence>;
  aiTagging?: unknown;
  aiTaggingStatus?: string;
  taggingModel?: string | null;
  taggingPromptVersion?: string | null;
  completedAt: string | null;
  completedBy: string;
  departmentCompletion?: Record<string, unknown> | null;
  completionBase?: unknown;
  completionAnimationState?: string;
  [field: string]: unknown;
}


/** Texts, trimmed, without empties and repeats; anything that is not a list reads as empty. */
export function uniqueIds(values: unknown): string[] {
  const out: string[] = [];
  if (Array.isArray(values)) for (const value of values) addUniqueId(out, value);
  return out;
}

// Tag lists hold a handful of ids, where a linear search beats building a set.
function addUniqueId(out: string[], value: unknown): void {
  if (value === null || value === undefined) return;
  const id = (typeof value === 'string' ? value : String(value)).trim();
  if (id && !out.includes(id)) out.push(id);
}

export function normalizeContentRevision(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : 1;
}

function collapseName(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '';
}

/** A tag's assigned names, newest field first, without empties or repeats of one name in another spelling. */
export function assignedNamesOfTag(tag: CatalogTag | null | undefined): string[] {
  if (!tag) return [];
  const raw = [...(Array.isArray(tag.assignedTeamMembers) ? tag.assignedTeamMembers : []), tag.assignedTeamMember];
  const seen = new Set<string>();
  const names: string[] = [];
  for (const entry of raw) {
    const name = collapseName(entry);
    const folded = nameKey(name);
    if (!name || seen.has(folded)) continue;
    seen.add(folded);
    names.push(name);
  }
  return names;
}

function nameTokens(name: string): string[] {
  return name
    .toLowerCase()
    .split(' ')
    .map((token) => token.replace(/[^\p{L}\p{N}'-]/gu, ''))
    .filter((token) => token.length > 0);
}

interface TriggerTerm {
  /** The term as the word-sequence rule matches it. */
  term: string;
  /** Its lower-cased words when it is plain ASCII, for a cheap pre-check; else null. */
  asciiWords: string[] | null;
}

/** The assigned names of a catalog, with the single tokens that may stand for them. */
export interface MemberTriggers {
  readonly pairs: ReadonlyArray<{ id: string; name: TriggerTerm; tokens: TriggerTerm[] }>;
}

const ASCII_ONLY = /^[\x00-\x7f]*$/;

function triggerTerm(term: string): TriggerTerm {
  return {
    term,
    asciiWords: ASCII_ONLY.test(term) ? term.toLowerCase().split(' ').filter((word) => word.length > 0) : null,
  };
}

// Catalogs change rarely while notes are derived by the thousand, so the last
// analysis is kept, keyed by everything it is computed from.
let cachedTriggers: { signature: string; triggers: MemberTriggers } | null = null;

function triggerSignature(tags: readonly CatalogTag[]): string {
  let signature = '';
  for (const tag of tags) {
    signature += `\u0001${String(tag?.id ?? '')}\u0002${String(tag?.assignedTeamMember ?? '')}`;
    const members = tag?.assignedTeamMembers;
    if (Array.isArray(members)) for (const member of members) signature += `\u0003${String(member)}`;
  }
  return signature;
}

export function memberTriggersForCatalog(tags: readonly CatalogTag[]): MemberTriggers {
  const list = Array.isArray(tags) ? tags : [];
  const signature = triggerSignature(list);
  if (cachedTriggers?.signature === signature) return cachedTriggers.triggers;
  const named: { id: string; name: string; tokens: string[] }[] = [];
  const tokenCounts = new Map<string, number>();
  for (const tag of list) {
    const id = typeof tag?.id === 'string' ? tag.id.trim() : '';
    if (!id) continue;
    for (const name of assignedNamesOfTag(tag)) {
      const tokens = nameTokens(name);
      for (const token of new Set(tokens)) tokenCounts.set(token, (tokenCounts.get(token) ?? 0) + 1);
      named.push({ id, name, tokens });
    }
  }
  // A first or last name alone stands for its person only when no other assigned
  // name shares it, and never when it is shorter than three characters.
  const pairs = named.map(({ id, name, tokens }) => ({
    id,
    name: triggerTerm(name),
    tokens: tokens.filter((token) => token.length >= 3 && tokenCounts.get(token) === 1).map(triggerTerm),
  }));
  const triggers = { pairs };
  cachedTriggers = { signature, triggers };
  return triggers;
}

// A cheap test that never rejects a real occurrence: a term made of ASCII can only
// match ASCII characters of the text, whose lower-case forms the lowered text keeps.
function occursIn(text: string, lowerText: string, term: TriggerTerm): boolean {
  if (term.asciiWords) {
    for (const word of term.asciiWords) if (!lowerText.includes(word)) return false;
  }
  return occursAsWordSequence(text, term.term);
}

/** Tags whose assigned team members the note's text names. */
export function assignedMemberTagIds(
  note: Pick<NoteRecord, 'rawText' | 'body'>,
  tags: readonly CatalogTag[],
  triggers: MemberTriggers = memberTriggersForCatalog(tags),
): string[] {
  if (triggers.pairs.length === 0) return [];
  const text = `${note.rawText ?? ''} ${note.body ?? ''}`.trim();
  if (!text) return [];
  const lower = text.toLowerCase();
  const found: string[] = [];
  for (const pair of triggers.pairs) {
    if (found.includes(pair.id)) continue;
    if (occursIn(text, lower, pair.name) || pair.tokens.some((token) => occursIn(text, lower, token))) {
      found.push(pair.id);
    }
  }
  return found;
}

/**
 * Decides the note's active tags and primary tag from its current tags, assigned-member
 * triggers, manual additions and suppressions, then recomputes its completion fields.
 */
export function applyManualTags<N extends NoteRecord>(
  note: N,
  tags: readonly CatalogTag[],
  triggers: MemberTriggers = memberTriggersForCatalog(tags),
): N {
  const manual = uniqueIds(note.manualTagIds);
  const suppressed = uniqueIds(note.suppressedTagIds);
  const detected: string[] = [];
  if (Array.isArray(note.tagIds)) for (const id of note.tagIds) addUniqueId(detected, id);
  for (const id of assignedMemberTagIds(note, tags, triggers)) addUniqueId(detected, id);
  const tagIds = suppressed.length > 0 ? detected.filter((id) => !suppressed.includes(id)) : detected;
  for (const id of manual) addUniqueId(tagIds, id);
  note.manualTagIds = manual;
  note.suppressedTagIds = suppressed;
  note.tagIds = tagIds;
  note.primaryTagId =
    typeof note.primaryTagId === 'string' && tagIds.includes(note.primaryTagId) ? note.primaryTagId : tagIds[0] ?? null;
  let completion;
  try {
    completion = completionFields(note);
  } catch {
    // A malformed department map cannot be merged or shown; the whole-note
    // completion still stands, so keep that and drop the map.
    note.departmentCompletion = null;
    completion = completionFields(note);
  }
  note.departmentCompletion = completion.departmentCompletion;
  note.completedAt = completion.completedAt;
  note.completedBy = completion.completedBy;
  return note;
}

function randomHex(): string {
  let hex = '';
  while (!hex) hex = Math.random().toString(16).slice(2);
  return hex;
}

export function makeNoteId(createdAtMs: number): string {
  return `${Math.floor(createdAtMs)}-${randomHex()}`;
}

function asValidDate(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if ((typeof value === 'string' && value.trim()) || typeof value === 'number') {
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
  }
  return null;
}

export function makeNote(
  text: unknown,
  audioUrl: string | null = null,
  createdAt: Date | string | number = new Date(),
  tags: readonly CatalogTag[] = [],
): NoteRecord {
  const instant = asValidDate(createdAt) ?? new Date();
  const parse = parseNoteStructure(text, audioUrl ?? null, instant);
  // Every field a note carries through derivation and completion is present from
  // the start, so all notes share one shape and re-deriving thousands stays cheap.
  const note: NoteRecord = {
    id: makeNoteId(instant.getTime()),
    rawText: parse.rawText,
    body: parse.body,
    createdAt: instant,
    audioUrl: parse.audioUrl,
    source: 'desktop',
    contentRevision: 1,
    localUpdatedAt: instant.toISOString(),
    userTextEditedAt: '',
    sceneRefs: parse.sceneRefs,
    pageRefs: parse.pageRefs,
    explicitCommand: null,
    explicitCommands: [],
    tagIds: [],
    primaryTagId: null,
    manualTagIds: [],
    suppressedTagIds: [],
    tagEvidence: {},
    aiTagging: null,
    aiTaggingStatus: 'not_requested',
    taggingModel: null,
    taggingPromptVersion: null,
    completedAt: null,
    completedBy: '',
    departmentCompletion: null,
    completionBase: null,
    completionAnimationState: '',
  };
  return applyManualTags(note, tags);
}

/** Re-derives every note from its text and stored AI result after the catalog changed. */
export function reparseNotes(notes: readonly unknown[], tags: readonly CatalogTag[]): NoteRecord[] {
  const triggers = memberTriggersForCatalog(tags);
  const result: NoteRecord[] = [];
  for (const entry of Array.isArray(notes) ? notes : []) {
    if (!isPlainObject(entry)) continue;
    const previous = entry as NoteRecord;
    const note: NoteRecord = { ...previous };
    note.completedAt = previous.completedAt ?? null;
    note.completedBy = previous.completedBy ?? '';
    note.completionAnimationState = previous.completionAnimationState ?? '';
    note.manualTagIds = uniqueIds(previous.manualTagIds);
    note.suppressedTagIds = uniqueIds(previous.suppressedTagIds);
    if (hasServerAiTagging(previous)) {
      const parse = parseNoteWithServerAiTagging(previous.rawText, previous.audioUrl, previous.createdAt, tags, previous);
      // Named stores keep the record's shape compact; a keyed copy loop turns large
      // notebooks into slow dictionary objects.
      note.audioUrl = parse.audioUrl;
      note.body = parse.body;
      note.createdAt = parse.createdAt;
      note.explicitCommand = parse.explicitCommand;
      note.explicitCommands = parse.explicitCommands;
      note.pageRefs = parse.pageRefs;
      note.rawText = parse.rawText;
      note.sceneRefs = parse.sceneRefs;
      if ('tagIds' in parse) {
        note.aiTagging = parse.aiTagging;
        note.aiTaggingStatus = parse.aiTaggingStatus;
        note.primaryTagId = parse.primaryTagId;
        note.tagEvidence = parse.tagEvidence;
        note.tagIds = parse.tagIds;
        note.taggingModel = parse.taggingModel;
        note.taggingPromptVersion = parse.taggingPromptVersion;
      }
    } else {
      const parse = parseNoteStructure(previous.rawText, previous.audioUrl, previous.createdAt);
      note.audioUrl = parse.audioUrl;
      note.body = parse.body;
      note.createdAt = parse.createdAt;
      note.explicitCommand = parse.explicitCommand;
      note.explicitCommands = parse.explicitCommands;
      note.pageRefs = parse.pageRefs;
      note.rawText = parse.rawText;
      note.sceneRefs = parse.sceneRefs;
      note.primaryTagId = null;
      note.tagEvidence = {};
      note.tagIds = [];
    }
    result.push(applyManualTags(note, tags, triggers));
  }
  return result;
}

export function removeTagFromNotes(notes: readonly unknown[], tagId: string, tags: readonly CatalogTag[]): NoteRecord[] {
  const triggers = memberTriggersForCatalog(tags);
  const result: NoteRecord[] = [];
  for (const entry of Array.isArray(notes) ? notes : []) {
    if (!isPlainObject(entry)) continue;
    const previous = entry as NoteRecord;
    const without = (list: unknown) => uniqueIds(list).filter((id) => id !== tagId);
    const note: NoteRecord = { ...previous };
    note.tagIds = without(previous.tagIds);
    note.manualTagIds = without(previous.manualTagIds);
    note.suppressedTagIds = without(previous.suppressedTagIds);
    note.primaryTagId = previous.primaryTagId === tagId ? null : previous.primaryTagId ?? null;
    result.push(applyManualTags(note, tags, triggers));
  }
  return result;
}

/** Milliseconds of a note's creation instant, or NaN when it has none. */
export function noteTimeMs(note: { createdAt?: unknown } | null | undefined): number {
  const value = note?.createdAt;
  if (value instanceof Date) return value.getTime();
  if (typeof value === 'string' && value.trim()) return Date.parse(value);
  if (typeof value === 'number') return value;
  return Number.NaN;
}

export function sortedNotes<N extends { createdAt?: unknown }>(notes: readonly (N | null | undefined)[]): N[] {
  const entries = (Array.isArray(notes) ? notes : [])
    .filter((note): note is N => note !== null && note !== undefined && typeof note === 'object')
    .map((note, index) => {
      const time = noteTimeMs(note);
      // Notes without a readable instant go last, as the day grouping shows them.
      return { note, index, time: Number.isNaN(time) ? Number.POSITIVE_INFINITY : time };
    });
  entries.sort((a, b) => (a.time === b.time ? 0 : a.time - b.time) || a.index - b.index);
  return entries.map((entry) => entry.note);
}

export function getNoteNumber(
  note: { id?: unknown } | null | undefined,
  notes: readonly ({ id?: unknown; createdAt?: unknown } | null | undefined)[],
): number {
  if (!note) return 0;
  // The note's place in `sortedNotes` order, counted instead of sorted: the selected
  // note's number is shown on every change of selection, and sorting a large notebook
  // for it cost more than drawing the selection.
  const entries = (Array.isArray(notes) ? notes : []).filter(
    (candidate): candidate is { id?: unknown; createdAt?: unknown } => candidate !== null && candidate !== undefined && typeof candidate === 'object',
  );
  const times = new Float64Array(entries.length);
  let at = -1;
  entries.forEach((candidate, index) => {
    const time = noteTimeMs(candidate);
    times[index] = Number.isNaN(time) ? Number.POSITIVE_INFINITY : time;
    // Of repeated ids, the one sorted first.
    if (candidate.id === note.id && (at < 0 || times[index]! < times[at]!)) at = index;
  });
  if (at < 0) return 0;
  let before = 0;
  for (let index = 0; index < entries.length; index += 1) {
    if (times[index]! < times[at]! || (times[index] === times[at] && index < at)) before += 1;
  }
  return before + 1;
}

/** Every note's number at once, for renderers that number a whole list. */
export function noteNumbersById(
  notes: readonly ({ id?: unknown; createdAt?: unknown } | null | undefined)[],
): Map<unknown, number> {
  const numbers = new Map<unknown, number>();
  sortedNotes(notes).forEach((note, index) => {
    if (!numbers.has(note.id)) numbers.set(note.id, index + 1);
  });
  return numbers;
}
