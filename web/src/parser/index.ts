// Turns a note's raw text into its display body and its scene and page references.
import { startsWithCommand, stripLeadingStructuralRefs } from './bodyStructure';
import { commandTermsForTag, type TermSource } from './legacyDiagnostics';
import { detectPageRefs, type PageRef } from './pageRefs';
import { detectSceneRefs, type SceneRef } from './sceneRefs';
import { cleanNoteBody } from './textNormalize';

export { compareSceneKeys, detectSceneRefs, type SceneRef } from './sceneRefs';
export { detectPageRefs, pageRefForValue, type PageRef } from './pageRefs';
export { escapeRegex, occursAsWordSequence } from './textNormalize';
export type { TermSource } from './legacyDiagnostics';

export interface ExplicitCommand {
  tagId: string;
  term: string;
}

export interface StructureParse<A = unknown, C = unknown> {
  audioUrl: A;
  body: string;
  createdAt: C;
  explicitCommand: ExplicitCommand | null;
  explicitCommands: ExplicitCommand[];
  pageRefs: PageRef[];
  rawText: string;
  sceneRefs: SceneRef[];
}

export interface ParseOptions {
  commandTags?: readonly TermSource[];
}

const MAX_COMMAND_PASSES = 4;
const COMMAND_TAIL = /^[\s:.,;-]+/;

function stripCommands(body: string, commandTags: readonly TermSource[], commands: ExplicitCommand[]): string {
  let current = body;
  for (let pass = 0; pass < MAX_COMMAND_PASSES; pass += 1) {
    const lower = current.toLowerCase();
    let matched: ExplicitCommand | null = null;
    for (const tag of commandTags) {
      for (const term of commandTermsForTag(tag)) {
        if (startsWithCommand(lower, term)) {
          matched = { tagId: String(tag.id ?? ''), term };
          break;
        }
      }
      if (matched) break;
    }
    if (!matched) break;
    commands.push(matched);
    current = current.slice(matched.term.length).replace(COMMAND_TAIL, '').trim();
  }
  return current;
}

export function parseNoteStructure<A, C>(
  text: unknown,
  audioUrl: A,
  createdAt: C,
  options: ParseOptions = {},
): StructureParse<A, C> {
  const rawText = typeof text === 'string' ? text : text == null ? '' : String(text);
  const commands: ExplicitCommand[] = [];
  let body = rawText.trim();
  const commandTags = options.commandTags ?? [];
  if (commandTags.length > 0) body = stripCommands(body, commandTags, commands);
  body = cleanNoteBody(stripLeadingStructuralRefs(body));
  if (!body) body = rawText;
  return {
    audioUrl,
    body,
    createdAt,
    explicitCommand: commands[0] ?? null,
    explicitCommands: commands,
    pageRefs: detectPageRefs(rawText),
    rawText,
    sceneRefs: detectSceneRefs(rawText),
  };
}
