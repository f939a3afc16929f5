// Recognises leading command words and leading scene/page references, so the body
// shows what the note says rather than how it was addressed.
import { escapeRegex, NUMBER_WORD_PATTERN, ONES_WORD_PATTERN, PAGE_NUMBER_WORD_PATTERN } from './textNormalize';
import { PAGE_KEYWORD_PATTERN } from './pageRefs';

const SEPARATOR = String.raw`[\s:.,;-]+`;
const PUNCTUATION = /[:.,;-]/;

// A prefix followed only by white space counts as an address when what follows is
// not a sentence about the prefix ("Sound is too loud").
const SENTENCE_VERB =
  /^(?:is|are|was|were|has|have|had|need|needs|get|gets|go|goes|start|starts|begin|begins|end|ends|feel|feels|look|looks)\b/i;

export function isCommandLikeRemainder(remainder: string): boolean {
  return remainder.length === 0 || !SENTENCE_VERB.test(remainder);
}

function prefixReadsAsCommand(separator: string, remainder: string): boolean {
  return PUNCTUATION.test(separator) || isCommandLikeRemainder(remainder.replace(/^\s+/, ''));
}

const commandPatterns = new Map<string, RegExp>();

function commandPattern(term: string): RegExp {
  let pattern = commandPatterns.get(term);
  if (!pattern) {
    pattern = new RegExp(`^${escapeRegex(term)}(${SEPARATOR})(.*)$`, 'i');
    commandPatterns.set(term, pattern);
  }
  return pattern;
}

export function startsWithCommand(text: string, term: string): boolean {
  if (!term) return false;
  if (text === term) return true;
  if (text.length <= term.length || text.slice(0, term.length).toLowerCase() !== term.toLowerCase()) return false;
  const match = commandPattern(term).exec(text);
  return match ? prefixReadsAsCommand(match[1]!, match[2]!) : false;
}

const SCENE_PREFIX = new RegExp(
  String.raw`^scene\s+(?:\d+(?:\.\d+)?[a-z]?|(?:${NUMBER_WORD_PATTERN})(?:\s+(?:point|dot)\s+(?:${NUMBER_WORD_PATTERN}))?)(${SEPARATOR})(.*)$`,
  'i',
);
const C_PREFIX = new RegExp(String.raw`^c\s*n?\s*\d+(?:\.\d+)?[a-z]?(${SEPARATOR})(.*)$`, 'i');
const PAGE_PREFIX = new RegExp(
  String.raw`^(?:${PAGE_KEYWORD_PATTERN})\s+(?:\d+[a-z]?|(?:${PAGE_NUMBER_WORD_PATTERN})(?:\s+(?:${ONES_WORD_PATTERN}))?)(${SEPARATOR})(.*)$`,
  'i',
);

function stripPrefix(text: string, pattern: RegExp): string {
  const match = pattern.exec(text);
  if (!match || !prefixReadsAsCommand(match[1]!, match[2]!)) return text;
  return match[2]!.trim();
}

export function stripLeadingStructuralRefs(text: string): string {
  let current = text.trim();
  for (let pass = 0; pass < 4; pass += 1) {
    const before = current;
    // Cheap first-letter test: most notes start with none of s, c or p.
    const first = current.charAt(0).toLowerCase();
    if (first !== 's' && first !== 'c' && first !== 'p') break;
    current = stripPrefix(current, SCENE_PREFIX);
    current = stripPrefix(current, C_PREFIX);
    current = stripPrefix(current, PAGE_PREFIX);
    if (current === before) break;
  }
  return current;
}
