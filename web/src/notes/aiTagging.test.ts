import { describe, expect, it } from 'vitest';
import { defaultTagCatalogCopy } from '../config';
import { mergeClassifiedTagIdsWithPriorEvidence, mergeTextEvidenceRefs, normalizeAiRefs, textSupportsTag } from './aiTagMerge';
import { hasServerAiTagging, parseNoteWithServerAiTagging } from './aiTaggingApplicator';
import { detectSceneRefs } from '../parser';

const tags = defaultTagCatalogCopy();

describe('parseNoteWithServerAiTagging', () => {
  it('applies confident known tags as evidence, primary tag and command words', () => {
    const parse = parseNoteWithServerAiTagging('Lighting. Scene 8 too dark', null, 'then', tags, {
      aiTagging: {
        departmentTags: [
          { id: 'lighting', confidence: 0.874, reason: 'dark' },
          { id: 'uncertain', confidence: 1 },
          { id: 'retired', confidence: 1 },
          { id: ' lighting ', confidence: 0.1 },
          { id: 'sound' },
          'junk',
        ],
      },
      taggedBy: 'model-a',
      taggingStatus: 'tagged',
    });
    expect(parse).toMatchObject({
      body: 'Too dark',
      primaryTagId: 'lighting',
      tagIds: ['lighting', 'sound'],
      tagEvidence: {
        lighting: { reason: 'dark', score: 87, term: 'server-ai', tier: 'server-ai' },
        sound: { reason: '', score: 0, term: 'server-ai', tier: 'server-ai' },
      },
      aiTaggingStatus: 'tagged',
      taggingModel: 'model-a',
      taggingPromptVersion: null,
    });
  });

  it('yields no tags for an uncertain result and the plain parse without one', () => {
    const uncertain = parseNoteWithServerAiTagging('Sound: hum', null, null, tags, {
      aiTagging: { uncertain: true, departmentTags: [{ id: 'sound', confidence: 1 }] },
    });
    expect(uncertain).toMatchObject({ tagIds: [], primaryTagId: null, body: 'Sound: hum', aiTaggingStatus: 'done' });
    for (const metadata of [{ aiTagging: [] }, { aiTagging: null }, null, 'x']) {
      expect(hasServerAiTagging(metadata)).toBe(false);
      expect(parseNoteWithServerAiTagging('Sound: hum', null, null, tags, metadata)).not.toHaveProperty('tagIds');
    }
  });

  it('lets the AI choose among the scenes the text names, never add one', () => {
    const text = 'Scene 5 and Scene 6 need a faster fade';
    const only5 = parseNoteWithServerAiTagging(text, null, null, tags, { aiTagging: { sceneRefs: [{ key: 'scene-5', label: 'Scene 5' }] } });
    expect(only5.sceneRefs).toEqual([{ key: 'scene-5', label: 'Scene 5' }]);
    const invented = parseNoteWithServerAiTagging(text, null, null, tags, { aiTagging: { sceneRefs: [{ key: 'scene-7', label: 'Scene 7' }] } });
    expect(invented.sceneRefs).toEqual(detectSceneRefs(text));
  });
});

describe('AI reference normalisation', () => {
  it.each([
    [[{ value: '14b' }], 'page', [{ key: 'page-14b', label: 'Page 14b', value: '14B' }]],
    [[{ label: 'Page 3' }], 'page', [{ key: 'page-3', label: 'Page 3', value: '3' }]],
    [[{ key: 'scene-2.3' }], 'scene', [{ key: 'scene-2.3', label: 'Scene 2.3' }]],
    [[{ key: 'page-4', value: '4' }], 'scene', []],
    [[{ value: '4' }, { key: 'scene-4', label: 'Sc. four' }, {}, null], 'scene', [{ key: 'scene-4', label: 'Scene 4' }]],
    ['not a list', 'scene', []],
  ] as const)('%j as %s', (input, kind, expected) => {
    expect(normalizeAiRefs(input, kind)).toEqual(expected);
  });

  it('falls back to the parser references without repeats', () => {
    const parserRefs = [{ key: 'scene-1', label: 'Scene 1' }, { key: 'scene-1', label: 'Scene 1' }];
    expect(mergeTextEvidenceRefs('', [], parserRefs, 'scene')).toEqual([{ key: 'scene-1', label: 'Scene 1' }]);
  });
});

describe('prior evidence', () => {
  it.each([
    ['the follow spot is late', 'lighting', true],
    ['Follow-spot is late', 'lighting', true],
    ['the followspot is late', 'lighting', false],
    ['hazer', 'lighting', true],
    ['washington', 'lighting', false],
  ])('%j supports %s: %s', (text, id, expected) => {
    expect(textSupportsTag(text, tags.find((t) => t.id === id))).toBe(expected);
  });

  it('keeps earlier tags the text still names, after the classified ones and never manual or suppressed', () => {
    expect(
      mergeClassifiedTagIdsWithPriorEvidence({
        classifiedTagIds: ['props', 'sound', 'props'],
        manualTagIds: ['sound'],
        previousTagIds: ['lighting', 'costumes', 'gone', 'choreography'],
        rawText: 'The gobo and the wig are wrong; blocking too',
        suppressedTagIds: ['choreography'],
        tags,
      }),
    ).toEqual(['props', 'lighting', 'costumes']);
  });
});
