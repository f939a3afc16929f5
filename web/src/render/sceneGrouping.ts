// Which scene group a note is drawn under, and the order of scene groups. Pure.
import { compareSceneKeys, type SceneRef } from '../parser';

export type SceneGroupType = 'none' | 'single' | 'primary' | 'between' | 'transition' | 'combined';

export interface SceneGroup {
  key: string;
  label: string;
  type: SceneGroupType;
  sortKey: string;
  primaryRef: SceneRef | null;
  refs: SceneRef[];
  secondaryRefs: SceneRef[];
}

export interface SceneSubgroup<N> {
  group: SceneGroup;
  notes: N[];
}

interface SceneNote {
  sceneRefs?: unknown;
  aiTagging?: unknown;
  rawText?: unknown;
  body?: unknown;
}

const NO_SCENE_KEY = 'scene:none';
const RELATIONSHIP_TYPES = new Set(['primary', 'between', 'transition', 'combined']);
const collator = new Intl.Collator(undefined, { numeric: true });

export function uniqueSceneRefs(note: SceneNote | null | undefined): SceneRef[] {
  const refs = Array.isArray(note?.sceneRefs) ? (note!.sceneRefs as unknown[]) : [];
  const seen = new Set<string>();
  const unique: SceneRef[] = [];
  for (const ref of refs) {
    const key = (ref as SceneRef | null)?.key;
    if (typeof key !== 'string' || !key || seen.has(key)) continue;
    seen.add(key);
    unique.push(ref as SceneRef);
  }
  return unique;
}

function sceneValue(ref: SceneRef): string {
  return String(ref.label ?? '').replace(/^Scene\s+/i, '');
}

function sceneList(refs: readonly SceneRef[]): string {
  const values = refs.map(sceneValue);
  if (values.length <= 1) return values.length ? `Scene ${values[0]}` : '';
  if (values.length === 2) return `Scenes ${values[0]} and ${values[1]}`;
  return `Scenes ${values.slice(0, -1).join(', ')}, and ${values[values.length - 1]}`;
}

function betweenLabel(refs: readonly SceneRef[]): string {
  if (refs.length === 2) return `Between ${refs[0]!.label} and ${refs[1]!.label}`;
  return `Between ${sceneList(refs)}`;
}

function transitionLabel(refs: readonly SceneRef[]): string {
  const rest = refs.slice(1);
  return `${refs[0]!.label} into ${rest.length === 1 ? rest[0]!.label : sceneList(rest)}`;
}

interface Relationship {
  type: string;
  keys: string[];
}

function validRelationship(note: SceneNote, refs: readonly SceneRef[]): Relationship | null {
  const ai = note.aiTagging as { sceneRelationship?: unknown } | null | undefined;
  const relation = ai && typeof ai === 'object' ? ai.sceneRelationship : null;
  if (!relation || typeof relation !== 'object' || Array.isArray(relation)) return null;
  const { type: rawType, sceneKeys } = relation as { type?: unknown; sceneKeys?: unknown };
  const type = typeof rawType === 'string' ? rawType.trim().toLowerCase() : '';
  if (!RELATIONSHIP_TYPES.has(type)) return null;
  const known = new Set(refs.map((ref) => ref.key));
  const keys: string[] = [];
  for (const raw of Array.isArray(sceneKeys) ? sceneKeys : []) {
    const key = typeof raw === 'string' ? raw.trim() : '';
    if (key && known.has(key) && !keys.includes(key)) keys.push(key);
  }
  return keys.length >= (type === 'primary' ? 1 : 2) ? { type, keys } : null;
}

function group(type: SceneGroupType, key: string, label: string, refs: SceneRef[]): SceneGroup {
  return {
    key,
    label,
    type,
    sortKey: refs.length ? refs[0]!.key : NO_SCENE_KEY,
    primaryRef: refs[0] ?? null,
    refs,
    secondaryRefs: refs.slice(1),
  };
}

function joinedKeys(refs: readonly SceneRef[]): string {
  return refs.map((ref) => ref.key).join('+');
}

// A note that opens with "Scene ..." or with the shorthand C9 / CN6 is about its first
// scene. Only a real shorthand counts: "Cue the lights in scenes 5 and 6" is not.
const LEADING_SCENE = /^\s*(?:scene\s|cn?\d)/i;
const BETWEEN_WORD = /\bbetween\b/i;

export function sceneGroupForNote(note: SceneNote | null | undefined): SceneGroup {
  const refs = uniqueSceneRefs(note);
  if (refs.length === 0) return group('none', NO_SCENE_KEY, 'No Scene', []);
  if (refs.length === 1) return group('single', `scene:${refs[0]!.key}`, refs[0]!.label, refs);

  const relationship = validRelationship(note!, refs);
  if (relationship) {
    const named = relationship.keys.map((key) => refs.find((ref) => ref.key === key)!);
    const ordered = [...named, ...refs.filter((ref) => !relationship.keys.includes(ref.key))];
    switch (relationship.type) {
      case 'primary':
        return group('primary', `scene:${ordered[0]!.key}`, ordered[0]!.label, ordered);
      case 'between':
        return group('between', `scene:between:${joinedKeys(ordered)}`, betweenLabel(ordered), ordered);
      case 'transition':
        return group('transition', `scene:transition:${joinedKeys(ordered)}`, transitionLabel(ordered), ordered);
      default:
        return group('combined', `scene:combined:${joinedKeys(ordered)}`, sceneList(ordered), ordered);
    }
  }

  const text = String(note!.rawText || note!.body || '');
  if (BETWEEN_WORD.test(text)) {
    return group(
      'between',
      `scene:between:${joinedKeys(refs)}`,
      `Between ${refs[0]!.label} and ${refs[1]!.label}`,
      refs,
    );
  }
  if (LEADING_SCENE.test(text)) return group('primary', `scene:${refs[0]!.key}`, refs[0]!.label, refs);
  return group('combined', `scene:combined:${joinedKeys(refs)}`, sceneList(refs), refs);
}

// A long notebook groups the same notes on every render: each note's scene group is
// kept with what it was made from (its references, AI result and text; notes are
// changed in place, so these are read again each time), and the order of two scene
// keys, which never changes, is kept once worked out.
interface RememberedGroup {
  inputs: unknown[];
  group: SceneGroup;
}
const rememberedGroups = new WeakMap<object, RememberedGroup>();

// One list reused for every note; a group made again keeps a copy.
const scratchInputs: unknown[] = [];

function sceneGroupInputs(note: SceneNote): unknown[] {
  const inputs = scratchInputs;
  inputs.length = 0;
  inputs.push(note.aiTagging, note.rawText, note.body);
  const refs = Array.isArray(note.sceneRefs) ? (note.sceneRefs as unknown[]) : null;
  inputs.push(refs ? refs.length : -1);
  for (const ref of refs ?? []) {
    const { key, label } = (ref ?? {}) as Partial<SceneRef>;
    inputs.push(key, label);
  }
  return inputs;
}

function rememberedSceneGroup(note: SceneNote): SceneGroup {
  if (!note || typeof note !== 'object') return sceneGroupForNote(note);
  const inputs = sceneGroupInputs(note);
  const known = rememberedGroups.get(note);
  if (known && known.inputs.length === inputs.length && known.inputs.every((value, i) => Object.is(value, inputs[i]))) {
    return known.group;
  }
  const group = sceneGroupForNote(note);
  rememberedGroups.set(note, { inputs: inputs.slice(), group });
  return group;
}

// The order of two scene groups depends only on their sort keys and the labels those
// keys are shown under (a scene's key is made from its label, so one key has one
// label): worked out once per pair, kept by pair without building a text per look.
const sceneOrders = new Map<string, Map<string, number>>();
const SCENE_ORDER_LIMIT = 2_000;

interface SortedSubgroup<N> {
  subgroup: SceneSubgroup<N>;
  index: number;
  none: boolean;
  /** The sort key and the label it is shown under, as one text. */
  order: string;
}

function sortLabel(group: SceneGroup): string {
  return String(group.primaryRef?.label ?? '');
}

function sceneOrder<N extends SceneNote>(a: SortedSubgroup<N>, b: SortedSubgroup<N>): number {
  let row = sceneOrders.get(a.order);
  if (!row) {
    if (sceneOrders.size >= SCENE_ORDER_LIMIT) sceneOrders.clear();
    row = new Map();
    sceneOrders.set(a.order, row);
  }
  let order = row.get(b.order);
  if (order === undefined) {
    const keyA = a.subgroup.group.sortKey;
    const keyB = b.subgroup.group.sortKey;
    const labels = [{ sceneRefs: [{ key: keyA, label: sortLabel(a.subgroup.group) }] }, { sceneRefs: [{ key: keyB, label: sortLabel(b.subgroup.group) }] }];
    order = compareSceneKeys(keyA, keyB, labels);
    row.set(b.order, order);
  }
  return order;
}

/**
 * The notes (already in creation order) in scene subgroups: groups in order of first
 * appearance, then sorted by scene with "No Scene" last and ties broken by label.
 */
export function groupNotesByScene<N extends SceneNote>(notes: readonly N[]): SceneSubgroup<N>[] {
  const byKey = new Map<string, SceneSubgroup<N>>();
  for (const note of notes) {
    const sceneGroup = rememberedSceneGroup(note);
    const existing = byKey.get(sceneGroup.key);
    if (existing) existing.notes.push(note);
    else byKey.set(sceneGroup.key, { group: sceneGroup, notes: [note] });
  }
  const subgroups = [...byKey.values()];
  if (subgroups.length < 2) return subgroups;
  return subgroups
    .map((subgroup, index): SortedSubgroup<N> => {
      const { group } = subgroup;
      return { subgroup, index, none: group.type === 'none', order: `${group.sortKey}\u0001${sortLabel(group)}` };
    })
    .sort((a, b) => {
      if (a.none !== b.none) return a.none ? 1 : -1;
      if (!a.none) {
        const byScene = sceneOrder(a, b);
        if (byScene !== 0) return byScene;
      }
      const { label: labelA } = a.subgroup.group;
      const { label: labelB } = b.subgroup.group;
      return (labelA === labelB ? 0 : collator.compare(labelA, labelB)) || a.index - b.index;
    })
    .map((entry) => entry.subgroup);
}
