// Small helpers shared across the front end.

const HTML_ESCAPES: Readonly<Record<string, string>> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#039;',
};
const HTML_SPECIALS = /[&<>"']/g;
const HAS_HTML_SPECIAL = /[&<>"']/;

// One pass over the text: an entity written for one character is never seen again,
// so the ampersand of "&lt;" is not escaped a second time.
export function escapeHtml(value: unknown): string {
  const text = String(value ?? '');
  // Most texts hold none of the five; they go back as they are.
  return HAS_HTML_SPECIAL.test(text) ? text.replace(HTML_SPECIALS, (character) => HTML_ESCAPES[character]!) : text;
}

const TYPING_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

// Global shortcuts (Escape, Space to record) must not fire while the user types.
export function isTypingTarget(target: EventTarget | null | undefined): boolean {
  const tagName = (target as { tagName?: unknown } | null | undefined)?.tagName;
  return typeof tagName === 'string' && TYPING_TAGS.has(tagName.toUpperCase());
}

export function uniqueTagId(name: unknown, tags: ReadonlyArray<{ id?: unknown }> = []): string {
  const base =
    String(name ?? '')
      .toLowerCase()
      .trim()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'tag';
  const taken = new Set(tags.map((tag) => String(tag?.id ?? '')));
  if (!taken.has(base)) return base;
  let counter = 2;
  while (taken.has(`${base}-${counter}`)) counter += 1;
  return `${base}-${counter}`;
}

/** The value when it is a string, else ''. */
export function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** An Error's message, or the fallback when there is none (or it is empty). */
export function errorMessage(error: unknown, fallback = ''): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/**
 * The text a rejection carries: an Error's message, a thrown string, or the
 * `message` of a plain object (host commands reject with those); '' otherwise.
 */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

/** A JSON-style object: not null, not a list. */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * What two spellings of one person's or team's name share, as the team service
 * compares them: compatibility-normalised, case-folded (upper then lower case
 * folds "ß" with "SS" and final with medial sigma), white space collapsed.
 */
export function nameKey(value: unknown): string {
  if (typeof value !== 'string') return '';
  return value.normalize('NFKC').toUpperCase().toLowerCase().normalize('NFKC').replace(/\s+/gu, ' ').trim();
}
