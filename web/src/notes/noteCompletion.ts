// Per-department completion of a note, and the three-way merge of completion
// changes. The team service applies the same rules, so both sides converge.
import { isPlainObject } from '../utils';

export interface CompleteRecord {
  completedAt: string;
  completedBy: string;
}

export interface ReopenedRecord {
  completedAt: null;
  completedBy: '';
  changedAt: string;
}

export type DepartmentRecord = CompleteRecord | ReopenedRecord;
export type DepartmentCompletion = Record<string, DepartmentRecord>;

export interface CompletionFields {
  departmentCompletion: DepartmentCompletion | null;
  completedAt: string | null;
  completedBy: string;
}

export interface CompletionSnapshot extends CompletionFields {
  tagIds: string[];
}

/** The completion-relevant fields of a note or snapshot. */
export interface CompletionSource {
  tagIds?: unknown;
  primaryTagId?: unknown;
  departmentCompletion?: unknown;
  completedAt?: unknown;
  completedBy?: unknown;
}

export interface CompletionSummary {
  ids: string[];
  completedIds: string[];
  all: boolean;
  any: boolean;
  partial: boolean;
}

const FORBIDDEN_KEYS = new Set(['__proto__', 'constructor', 'prototype']);
export const NOT_AN_OBJECT_MESSAGE = 'Department completion must be an object.';
export const INVALID_RECORD_MESSAGE = 'Invalid department completion record.';
export const DEPARTMENT_GONE_MESSAGE = 'This department is no longer on the note.';


export function completionTagIds(note: CompletionSource | null | undefined): string[] {
  if (!note) return [];
  const source = Array.isArray(note.tagIds) && note.tagIds.length > 0 ? note.tagIds : [note.primaryTagId];
  const ids: string[] = [];
  for (const id of source) {
    if (typeof id === 'string' && id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function isoStamp(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : new Date(ms).toISOString();
}

export function normalizeDepartmentCompletion(value: unknown): DepartmentCompletion | null {
  if (value === null || value === undefined) return null;
  if (!isPlainObject(value)) throw new Error(NOT_AN_OBJECT_MESSAGE);
  const keys = Object.keys(value).sort((a, b) => a.localeCompare(b));
  const map: DepartmentCompletion = {};
  for (const key of keys) {
    const record = value[key];
    if (!key || FORBIDDEN_KEYS.has(key) || !isPlainObject(record)) throw new Error(INVALID_RECORD_MESSAGE);
    const reopened = record.completedAt === null;
    const stamp = isoStamp(reopened ? record.changedAt : record.completedAt);
    if (stamp === null || typeof record.completedBy !== 'string') throw new Error(INVALID_RECORD_MESSAGE);
    map[key] = reopened
      ? { completedAt: null, completedBy: '', changedAt: stamp }
      : { completedAt: stamp, completedBy: record.completedBy };
  }
  return map;
}

function hasOwn(map: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

function recordIsComplete(record: unknown): boolean {
  return isPlainObject(record) && typeof record.completedAt === 'string' && record.completedAt.length > 0;
}

export function departmentIsComplete(note: CompletionSource | null | undefined, tagId: string): boolean {
  if (!note) return false;
  const map = note.departmentCompletion;
  if (!isPlainObject(map)) return Boolean(note.completedAt);
  return hasOwn(map, tagId) && recordIsComplete(map[tagId]);
}

export function completionSummary(note: CompletionSource | null | undefined): CompletionSummary {
  const ids = completionTagIds(note);
  if (ids.length === 0) {
    const done = Boolean(note?.completedAt);
    return { ids, completedIds: [], all: done, any: done, partial: false };
  }
  const completedIds = ids.filter((id) => departmentIsComplete(note, id));
  const all = completedIds.length === ids.length;
  const any = completedIds.length > 0;
  return { ids, completedIds, all, any, partial: any && !all };
}

export function completionFields(note: CompletionSource): CompletionFields {
  const map = normalizeDepartmentCompletion(note.departmentCompletion);
  const ids = completionTagIds(note);
  if (map === null || ids.length === 0) {
    const completedAt = typeof note.completedAt === 'string' && note.completedAt ? note.completedAt : null;
    return {
      departmentCompletion: map,
      completedAt,
      completedBy: completedAt && typeof note.completedBy === 'string' ? note.completedBy : '',
    };
  }
  let latest: CompleteRecord | null = null;
  for (const id of ids) {
    const record = hasOwn(map, id) ? map[id] : undefined;
    if (!record || record.completedAt === null) return { departmentCompletion: map, completedAt: null, completedBy: '' };
    if (!latest || record.completedAt > latest.completedAt) latest = record;
  }
  return { departmentCompletion: map, completedAt: latest!.completedAt, completedBy: latest!.completedBy };
}

export function completionSnapshot(note: CompletionSource): CompletionSnapshot {
  return { ...completionFields(note), tagIds: completionTagIds(note) };
}

// The note's map, or for a note completed as a whole before departments were
// tracked, one complete record per department carrying that completion.
function expandedMap(note: CompletionSource, ids: readonly string[]): DepartmentCompletion {
  const map = normalizeDepartmentCompletion(note.departmentCompletion);
  if (map) return map;
  const expanded: DepartmentCompletion = {};
  const completedAt = isoStamp(note.completedAt);
  if (completedAt) {
    const completedBy = typeof note.completedBy === 'string' ? note.completedBy : '';
    for (const id of ids) expanded[id] = { completedAt, completedBy };
  }
  return expanded;
}

function sortedMap(map: DepartmentCompletion): DepartmentCompletion {
  const sorted: DepartmentCompletion = {};
  for (const key of Object.keys(map).sort((a, b) => a.localeCompare(b))) sorted[key] = map[key]!;
  return sorted;
}

export interface CompletionChangeOptions {
  at?: string;
  by?: string;
}

export function changeDepartmentCompletion(
  note: CompletionSource,
  selectedIds: string | readonly string[],
  complete: boolean,
  options: CompletionChangeOptions = {},
): CompletionFields {
  const at = options.at ?? new Date().toISOString();
  const by = options.by ?? '';
  const ids = completionTagIds(note);
  if (ids.length === 0) {
    return {
      departmentCompletion: normalizeDepartmentCompletion(note.departmentCompletion) ?? {},
      completedAt: complete ? at : null,
      completedBy: complete ? by : '',
    };
  }
  const map = expandedMap(note, ids);
  const selected = typeof selectedIds === 'string' ? [selectedIds] : [...selectedIds];
  for (const id of new Set(selected)) {
    if (!ids.includes(id) || FORBIDDEN_KEYS.has(id)) throw new Error(DEPARTMENT_GONE_MESSAGE);
    map[id] = complete ? { completedAt: at, completedBy: by } : { completedAt: null, completedBy: '', changedAt: at };
  }
  return completionFields({ ...note, departmentCompletion: sortedMap(map) });
}

function hasMap(note: CompletionSource): boolean {
  return note.departmentCompletion !== null && note.departmentCompletion !== undefined;
}

function sameRecord(a: DepartmentRecord | undefined, b: DepartmentRecord | undefined): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

/**
 * Merges local and remote completion changes made since `base`. Null means the two
 * sides changed the same department in opposite directions (or the data is malformed):
 * the caller treats that as a conflict.
 */
export function mergeCompletionChanges(
  base: CompletionSource | null | undefined,
  local: CompletionSource,
  remote: CompletionSource,
): CompletionFields | null {
  try {
    if (!isPlainObject(base)) {
      return !hasMap(local) && !hasMap(remote) ? completionFields(local) : null;
    }
    const localIds = completionTagIds(local);
    if (localIds.length === 0) {
      const b = completionSummary(base).all;
      const l = completionSummary(local).all;
      const r = completionSummary(remote).all;
      const chosen = l === b ? remote : r === b || l === r ? local : remote;
      return completionFields(chosen);
    }
    const baseMap = expandedMap(base, completionTagIds(base));
    const localMap = expandedMap(local, localIds);
    const remoteMap = expandedMap(remote, completionTagIds(remote));
    const merged: DepartmentCompletion = { ...remoteMap };
    const departments = new Set([...Object.keys(baseMap), ...Object.keys(localMap), ...Object.keys(remoteMap)]);
    for (const id of departments) {
      const localRecord = localMap[id];
      const baseRecord = baseMap[id];
      const remoteRecord = remoteMap[id];
      if (sameRecord(localRecord, baseRecord)) continue;
      const remoteChanged = !sameRecord(remoteRecord, baseRecord);
      if (remoteChanged && recordIsComplete(localRecord) !== recordIsComplete(remoteRecord)) return null;
      if (remoteChanged) continue;
      if (localRecord) merged[id] = localRecord;
      else delete merged[id];
    }
    return completionFields({ ...local, departmentCompletion: sortedMap(merged) });
  } catch {
    return null;
  }
}
