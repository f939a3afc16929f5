// Applies the service's AI tagging result to a note's text.
import { mergeTextEvidenceRefs } from './aiTagMerge';
import { parseNoteStructure, type StructureParse } from '../parser';
import type { TermSource } from '../parser';
import { isPlainObject } from '../utils';

export interface AiTagEvidence {
  reason: string;
  score: number;
  term: 'server-ai';
  tier: 'server-ai';
}

export interface AiTaggedParse<A = unknown, C = unknown> extends StructureParse<A, C> {
  aiTagging: Record<string, unknown>;
  aiTaggingStatus: string;
  primaryTagId: string | null;
  tagEvidence: Record<string, AiTagEvidence>;
  tagIds: string[];
  taggingModel: string | null;
  taggingPromptVersion: string | null;
}


export function hasServerAiTagging(metadata: unknown): boolean {
  return isPlainObject(metadata) && isPlainObject(metadata.aiTagging);
}

function firstText(first: unknown, second?: unknown): string | null {
  if (typeof first === 'string' && first) return first;
  return typeof second === 'string' && second ? second : null;
}

export function parseNoteWithServerAiTagging<A, C>(
  text: unknown,
  audioUrl: A,
  createdAt: C,
  tags: readonly TermSource[],
  metadata: unknown,
): StructureParse<A, C> | AiTaggedParse<A, C> {
  if (!hasServerAiTagging(metadata)) return parseNoteStructure(text, audioUrl, createdAt);
  const meta = metadata as Record<string, unknown>;
  const ai = meta.aiTagging as Record<string, unknown>;
  const catalog = Array.isArray(tags) ? tags : [];
  const chosenTags: TermSource[] = [];

  const aiTagIds: string[] = [];
  const evidence: Record<string, AiTagEvidence> = {};
  const entries = ai.uncertain === true || !Array.isArray(ai.departmentTags) ? [] : ai.departmentTags;
  for (const entry of entries) {
    if (!isPlainObject(entry)) continue;
    const id = typeof entry.id === 'string' ? entry.id.trim() : '';
    if (!id || id === 'uncertain' || aiTagIds.includes(id)) continue;
    const tag = catalog.find((candidate) => candidate?.id === id);
    if (!tag) continue;
    aiTagIds.push(id);
    chosenTags.push(tag);
    const confidence = typeof entry.confidence === 'number' && Number.isFinite(entry.confidence) ? entry.confidence : 0;
    evidence[id] = {
      reason: typeof entry.reason === 'string' ? entry.reason : '',
      score: Math.round(confidence * 100),
      term: 'server-ai',
      tier: 'server-ai',
    };
  }

  const parse = parseNoteStructure(text, audioUrl, createdAt, { commandTags: chosenTags });
  // Built field by field: this runs for every note on each catalog change, and
  // spreading the parse into a wider literal is several times slower.
  return {
    audioUrl: parse.audioUrl,
    body: parse.body,
    createdAt: parse.createdAt,
    explicitCommand: parse.explicitCommand,
    explicitCommands: parse.explicitCommands,
    rawText: parse.rawText,
    aiTagging: ai,
    aiTaggingStatus: firstText(meta.aiTaggingStatus, meta.taggingStatus) ?? 'done',
    pageRefs: mergeTextEvidenceRefs(parse.rawText, ai.pageRefs, parse.pageRefs, 'page'),
    primaryTagId: aiTagIds[0] ?? null,
    sceneRefs: mergeTextEvidenceRefs(parse.rawText, ai.sceneRefs, parse.sceneRefs, 'scene'),
    tagEvidence: evidence,
    tagIds: aiTagIds,
    taggingModel: firstText(meta.taggingModel, meta.taggedBy),
    taggingPromptVersion: firstText(meta.taggingPromptVersion),
  };
}
