// Script page references: "page 14b", "pg. 7", "p 12", "script page number twenty one".
import {
  CANONICAL_NUMBER_WORDS,
  ONES_WORD_PATTERN,
  PAGE_NUMBER_WORD_PATTERN,
  TENS_NUMBER_WORDS,
} from './textNormalize';

export interface PageRef {
  key: string;
  label: string;
  value: string;
}

// Alternatives are tried in order at each position, so the longer keywords come first.
export const PAGE_KEYWORD_PATTERN = String.raw`script\s+page\s+number|script\s+page|page\s+number|page|pg\.?|p`;
const WORD_KEYWORD_PATTERN = String.raw`script\s+page\s+number|script\s+page|page\s+number|page|pg\.?`;

const PAGE_DIGIT_FORMS = new RegExp(String.raw`\b(?:${PAGE_KEYWORD_PATTERN})\s+(\d+[a-z]?)\b`, 'g');
const PAGE_WORD_FORMS = new RegExp(
  String.raw`\b(?:${WORD_KEYWORD_PATTERN})\s+(${PAGE_NUMBER_WORD_PATTERN})\b(?:\s+(${ONES_WORD_PATTERN})\b)?`,
  'g',
);

export function pageRefForValue(value: string): PageRef {
  const upper = value.toUpperCase();
  return { key: `page-${value.toLowerCase()}`, label: `Page ${upper}`, value: upper };
}

function pageWordsValue(first: string, second: string | undefined): number | null {
  if (second === undefined) {
    if (Object.prototype.hasOwnProperty.call(CANONICAL_NUMBER_WORDS, first)) return CANONICAL_NUMBER_WORDS[first]!;
    // A lone tens word ("page thirty") names that page.
    return Object.prototype.hasOwnProperty.call(TENS_NUMBER_WORDS, first) ? TENS_NUMBER_WORDS[first]! : null;
  }
  const tens = Object.prototype.hasOwnProperty.call(TENS_NUMBER_WORDS, first) ? TENS_NUMBER_WORDS[first]! : null;
  const ones = CANONICAL_NUMBER_WORDS[second];
  return tens === null || ones === undefined || ones > 9 ? null : tens + ones;
}

export function detectPageRefs(text: unknown): PageRef[] {
  const lower = String(text ?? '').toLowerCase();
  const refs: PageRef[] = [];
  if (!lower.includes('p')) return refs;
  const seen = new Set<string>();
  const add = (raw: string) => {
    const value = raw.toUpperCase().replace(/\s+/g, '');
    if (!value) return;
    const ref = pageRefForValue(value);
    if (seen.has(ref.key)) return;
    seen.add(ref.key);
    refs.push(ref);
  };
  for (const match of lower.matchAll(PAGE_DIGIT_FORMS)) add(match[1]!);
  for (const match of lower.matchAll(PAGE_WORD_FORMS)) {
    const value = pageWordsValue(match[1]!, match[2]);
    if (value !== null) add(String(value));
  }
  return refs;
}
