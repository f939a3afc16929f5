// Scene references: "Scene 8", "scene 2.3", "C9", "CN6", "scene two point three".
import { canonicalNumberWordValue, NUMBER_WORD_PATTERN } from './textNormalize';

export interface SceneRef {
  key: string;
  label: string;
}

const SCENE_VALUE = String.raw`\d+(?:\.\d+)?[a-z]?`;
const SCENE_DIGIT_FORMS = new RegExp(
  String.raw`scene\s+(${SCENE_VALUE})\b|\bc\s*n?\s*(${SCENE_VALUE})\b`,
  'g',
);
const SCENE_WORD_FORMS = new RegExp(
  String.raw`scene\s+(${NUMBER_WORD_PATTERN})\b(?:\s+(?:point|dot)\s+([a-z]+)\b)?`,
  'g',
);

export function sceneRefForValue(value: string): SceneRef {
  return { key: `scene-${value.toLowerCase()}`, label: `Scene ${value.toUpperCase()}` };
}

export function detectSceneRefs(text: unknown): SceneRef[] {
  const lower = String(text ?? '').toLowerCase();
  const refs: SceneRef[] = [];
  if (!lower.includes('scene') && !lower.includes('c')) return refs;
  const seen = new Set<string>();
  const add = (raw: string) => {
    const value = raw.replace(/\s+/g, '').toUpperCase();
    if (!value) return;
    const ref = sceneRefForValue(value);
    if (seen.has(ref.key)) return;
    seen.add(ref.key);
    refs.push(ref);
  };
  for (const match of lower.matchAll(SCENE_DIGIT_FORMS)) add(match[1] ?? match[2] ?? '');
  if (lower.includes('scene')) {
    for (const match of lower.matchAll(SCENE_WORD_FORMS)) {
      const whole = canonicalNumberWordValue(match[1]);
      if (whole === null) continue;
      const part = match[2] === undefined ? null : canonicalNumberWordValue(match[2]);
      add(part === null ? String(whole) : `${whole}.${part}`);
    }
  }
  return refs;
}

interface SceneSortKey {
  numbers: number[];
  suffix: string;
}

const SCENE_LABEL_FORM = /^(\d+(?:\.\d+)*)([a-z])?$/i;

function sceneSortKey(label: string | undefined): SceneSortKey {
  if (label === undefined) return { numbers: [Number.MAX_SAFE_INTEGER], suffix: '' };
  const text = label.replace(/^scene /i, '');
  const match = SCENE_LABEL_FORM.exec(text);
  if (!match) return { numbers: [Number.MAX_SAFE_INTEGER], suffix: label };
  return { numbers: match[1]!.split('.').map(Number), suffix: match[2] ?? '' };
}

function labelForKey(key: string, notes: readonly unknown[]): string | undefined {
  for (const note of notes) {
    const refs = (note as { sceneRefs?: unknown } | null)?.sceneRefs;
    if (!Array.isArray(refs)) continue;
    for (const ref of refs) {
      if (ref && (ref as SceneRef).key === key) return String((ref as SceneRef).label ?? '');
    }
  }
  return undefined;
}

/** Orders scene keys by the numbers in their labels: 2 < 2.3 < 4 < 4A < 10. */
export function compareSceneKeys(keyA: string, keyB: string, notes: readonly unknown[] = []): number {
  const a = sceneSortKey(labelForKey(keyA, notes));
  const b = sceneSortKey(labelForKey(keyB, notes));
  const length = Math.max(a.numbers.length, b.numbers.length);
  for (let i = 0; i < length; i += 1) {
    const diff = (a.numbers[i] ?? -1) - (b.numbers[i] ?? -1);
    if (diff !== 0) return diff < 0 ? -1 : 1;
  }
  return a.suffix.toUpperCase().localeCompare(b.suffix.toUpperCase());
}
