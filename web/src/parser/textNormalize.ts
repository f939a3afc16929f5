// Text helpers shared by the parser, tag derivation and AI-tag evidence checks.

export const CANONICAL_NUMBER_WORDS: Readonly<Record<string, number>> = {
  one: 1,
  two: 2,
  three: 3,
  four: 4,
  five: 5,
  six: 6,
  seven: 7,
  eight: 8,
  nine: 9,
  ten: 10,
  eleven: 11,
  twelve: 12,
  thirteen: 13,
  fourteen: 14,
  fifteen: 15,
  sixteen: 16,
  seventeen: 17,
  eighteen: 18,
  nineteen: 19,
  twenty: 20,
};

export const TENS_NUMBER_WORDS: Readonly<Record<string, number>> = {
  twenty: 20,
  thirty: 30,
  forty: 40,
  fifty: 50,
  sixty: 60,
  seventy: 70,
  eighty: 80,
  ninety: 90,
};

// Longest words first so an alternation never stops at "seven" inside "seventeen".
function alternation(words: string[]): string {
  return [...words].sort((a, b) => b.length - a.length).join('|');
}

/** Number words one to twenty as a regular-expression alternation. */
export const NUMBER_WORD_PATTERN = alternation(Object.keys(CANONICAL_NUMBER_WORDS));
/** One to twenty plus the tens words thirty to ninety. */
export const PAGE_NUMBER_WORD_PATTERN = alternation([
  ...Object.keys(CANONICAL_NUMBER_WORDS),
  ...Object.keys(TENS_NUMBER_WORDS).filter((w) => w !== 'twenty'),
]);
/** Ones words one to nine. */
export const ONES_WORD_PATTERN = alternation(Object.keys(CANONICAL_NUMBER_WORDS).slice(0, 9));

export function canonicalNumberWordValue(word: unknown): number | null {
  const key = String(word ?? '').trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(CANONICAL_NUMBER_WORDS, key) ? CANONICAL_NUMBER_WORDS[key]! : null;
}

export function escapeRegex(term: string): string {
  return term.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function normalizeEvidenceText(value: unknown): string {
  return String(value ?? '')
    .toLowerCase()
    .replace(/[\u2018\u2019]/g, "'")
    .trim();
}

export function cleanNoteBody(text: string): string {
  const trimmed = text.trim();
  return trimmed ? trimmed.charAt(0).toUpperCase() + trimmed.slice(1) : trimmed;
}

// Characters allowed between the words of a term, and the characters that may not
// touch either end of it.
const WORD_GAP = `[\\s,.!?;:'"()\\[\\]{}-]+`;
const wordSequencePatterns = new Map<string, RegExp | null>();

function wordSequencePattern(term: string): RegExp | null {
  let pattern = wordSequencePatterns.get(term);
  if (pattern !== undefined) return pattern;
  const words = term.split(' ').filter((word) => word.length > 0);
  pattern = words.length
    ? new RegExp(`(?<![a-z0-9])${words.map(escapeRegex).join(WORD_GAP)}(?![a-z0-9])`, 'i')
    : null;
  // Terms come from a bounded catalog; the cap only guards against unbounded growth
  // if callers ever feed arbitrary text through here.
  if (wordSequencePatterns.size > 20000) wordSequencePatterns.clear();
  wordSequencePatterns.set(term, pattern);
  return pattern;
}

/** Whether every word of `term` appears in `text`, in order, as whole words. */
export function occursAsWordSequence(text: string, term: string): boolean {
  if (!text || !term) return false;
  const pattern = wordSequencePattern(term);
  return pattern ? pattern.test(text) : false;
}
