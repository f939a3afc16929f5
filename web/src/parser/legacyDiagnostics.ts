// The words that address a note to a department when they lead the text.
import { normalizeEvidenceText } from './textNormalize';

export interface TermSource {
  id?: unknown;
  name?: unknown;
  aliases?: unknown;
}

const FIXED_COMMAND_TERMS: Readonly<Record<string, readonly string[]>> = {
  sound: ['sound', 'audio'],
  lighting: ['lighting', 'lights', 'lx'],
  props: ['props', 'prop'],
  costumes: ['costumes', 'costume', 'wardrobe'],
  choreography: ['choreography', 'choreo', 'blocking'],
};

export function tagTerms(tag: TermSource | null | undefined): string[] {
  if (!tag) return [];
  const raw = [tag.name, ...(Array.isArray(tag.aliases) ? tag.aliases : [])];
  return raw.map(normalizeEvidenceText).filter((term) => term.length > 0);
}

export function commandTermsForTag(tag: TermSource | null | undefined): string[] {
  const id = typeof tag?.id === 'string' ? tag.id : '';
  const fixed = Object.prototype.hasOwnProperty.call(FIXED_COMMAND_TERMS, id) ? FIXED_COMMAND_TERMS[id] : undefined;
  return fixed ? [...fixed] : tagTerms(tag);
}
