// Keeps the service's AI choices honest against the note's own text: references the
// text does not contain are refused, and earlier tags the text still names survive.
import { pageRefForValue, type PageRef, occursAsWordSequence } from '../parser';
import type { SceneRef } from '../parser';
import { isPlainObject } from '../utils';

export type RefKind = 'page' | 'scene';
type AnyRef = SceneRef | PageRef;

interface EvidenceTag {
  id?: unknown;
  name?: unknown;
  aliases?: unknown;
}


function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

/** The AI's references in canonical form; partial entries are completed, malformed ones dropped. */
export function normalizeAiRefs(value: unknown, kind: RefKind): AnyRef[] {
  if (!Array.isArray(value)) return [];
  const prefix = `${kind}-`;
  const labelWord = kind === 'page' ? /^page /i : /^scene /i;
  const labelPrefix = kind === 'page' ? 'Page ' : 'Scene ';
  const seen = new Set<string>();
  const refs: AnyRef[] = [];
  for (const entry of value) {
    if (!isPlainObject(entry)) continue;
    const rawKey = text(entry.key);
    // A key-only entry ("scene-5") takes its value from the key without the prefix,
    // so its label reads "Scene 5" rather than "Scene scene-5".
    let refValue = (text(entry.value) || text(entry.label)).replace(labelWord, '').trim();
    if (!refValue && rawKey.toLowerCase().startsWith(prefix)) refValue = rawKey.slice(prefix.length).trim();
    if (!refValue) continue;
    const key = (rawKey || `${prefix}${refValue}`).toLowerCase().replace(/\s+/g, '');
    if (!key.startsWith(prefix) || key.length === prefix.length || seen.has(key)) continue;
    seen.add(key);
    const label = text(entry.label) || `${labelPrefix}${refValue}`;
    refs.push(kind === 'page' ? { key, label, value: pageRefForValue(refValue).value } : { key, label });
  }
  return refs;
}

export function mergeTextEvidenceRefs<R extends AnyRef>(
  _text: unknown,
  aiRefs: unknown,
  parserRefs: readonly R[],
  kind: RefKind,
): R[] {
  const admissible = new Set((parserRefs ?? []).map((ref) => ref.key));
  const kept = normalizeAiRefs(aiRefs, kind).filter((ref) => admissible.has(ref.key));
  if (kept.length > 0) return kept as R[];
  const seen = new Set<string>();
  return (parserRefs ?? []).filter((ref) => {
    if (seen.has(ref.key)) return false;
    seen.add(ref.key);
    return true;
  });
}

export function textSupportsTag(rawText: unknown, tag: EvidenceTag | null | undefined): boolean {
  const body = typeof rawText === 'string' ? rawText : '';
  if (!body || !tag) return false;
  const terms = [tag.name, ...(Array.isArray(tag.aliases) ? tag.aliases : [])];
  return terms.some((term) => typeof term === 'string' && occursAsWordSequence(body, term.trim()));
}

function normalizedIds(values: unknown): string[] {
  if (!Array.isArray(values)) return [];
  const out: string[] = [];
  for (const value of values) {
    if (value === null || value === undefined) continue;
    const id = String(value).trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export interface PriorEvidenceOptions {
  classifiedTagIds?: unknown;
  manualTagIds?: unknown;
  previousTagIds?: unknown;
  rawText?: unknown;
  suppressedTagIds?: unknown;
  tags?: readonly EvidenceTag[];
}

export function mergeClassifiedTagIdsWithPriorEvidence(options: PriorEvidenceOptions): string[] {
  const excluded = new Set([...normalizedIds(options.manualTagIds), ...normalizedIds(options.suppressedTagIds)]);
  const result = normalizedIds(options.classifiedTagIds).filter((id) => !excluded.has(id));
  const catalog = Array.isArray(options.tags) ? options.tags : [];
  for (const id of normalizedIds(options.previousTagIds)) {
    if (excluded.has(id) || result.includes(id)) continue;
    const tag = catalog.find((candidate) => candidate?.id === id);
    if (tag && textSupportsTag(options.rawText, tag)) result.push(id);
  }
  return result;
}
