// Markup built from text: every value placed into an `html` template is escaped,
// unless it is itself markup (another `html` template, or text the code marks with
// `trustedMarkup` because it holds no outside text). A forgotten escape cannot
// happen, and a page that can call native commands never runs a note's text.
import { escapeHtml } from './utils';

export class Markup {
  constructor(readonly text: string) {}

  toString(): string {
    return this.text;
  }
}

/** Text the code itself wrote (icons, fixed fragments); never outside text. */
export function trustedMarkup(text: string): Markup {
  return new Markup(text);
}

export const EMPTY_MARKUP = new Markup('');

// A value in the template: markup as it is, a list piece by piece, nothing for null
// and undefined, anything else escaped. Booleans are written out ("false" is what an
// aria attribute needs), so markup shown on a condition is written `cond ? html`..` : ''`.
function piece(value: unknown): string {
  if (typeof value === 'string') return escapeHtml(value);
  if (value instanceof Markup) return value.text;
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) {
    let text = '';
    for (const item of value) text += piece(item);
    return text;
  }
  return escapeHtml(value);
}

// An attribute value written without quotes ends at the first space, so escaping
// cannot keep a value there to itself: such templates are refused when made.
const UNQUOTED_ATTRIBUTE = /=\s*$/;

// A template's fixed parts are one object per place in the code, so each is checked once.
const checkedTemplates = new WeakSet<TemplateStringsArray>();

function checkTemplate(strings: TemplateStringsArray): void {
  if (checkedTemplates.has(strings)) return;
  for (let i = 0; i < strings.length - 1; i += 1) {
    if (UNQUOTED_ATTRIBUTE.test(strings[i]!)) {
      throw new Error(`An attribute value in markup must be quoted: ${strings[i]!.slice(-40)}`);
    }
  }
  checkedTemplates.add(strings);
}

export function html(strings: TemplateStringsArray, ...values: unknown[]): Markup {
  checkTemplate(strings);
  let text = strings[0]!;
  for (let i = 0; i < values.length; i += 1) text += piece(values[i]) + strings[i + 1]!;
  return new Markup(text);
}

/** Pieces of markup one after another, with an optional separator (escaped like any value). */
export function joinMarkup(parts: ReadonlyArray<Markup>, separator: unknown = ''): Markup {
  const between = piece(separator);
  return new Markup(parts.map((part) => part.text).join(between));
}
