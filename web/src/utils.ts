// Small helpers shared across the front end.

// Order matters: the ampersand goes first so the entities written afterwards are
// not escaped a second time.
const HTML_ESCAPES: ReadonlyArray<[RegExp, string]> = [
  [/&/g, '&amp;'],
  [/</g, '&lt;'],
  [/>/g, '&gt;'],
  [/"/g, '&quot;'],
  [/'/g, '&#039;'],
];

export function escapeHtml(value: unknown): string {
  let text = String(value ?? '');
  for (const [pattern, entity] of HTML_ESCAPES) text = text.replace(pattern, entity);
  return text;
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
