import { describe, expect, it } from 'vitest';
import { defaultTags } from '../config';
import { compareSceneKeys, detectPageRefs, detectSceneRefs, escapeRegex, parseNoteStructure } from './index';
import { startsWithCommand } from './bodyStructure';
import { canonicalNumberWordValue } from './textNormalize';
import { commandTermsForTag, tagTerms } from './legacyDiagnostics';
import { correctDictationText } from '../notes';

const tag = (id: string) => defaultTags.find((t) => t.id === id)!;
const labels = (refs: { label: string }[]) => refs.map((r) => r.label);

describe('parseNoteStructure', () => {
  const cases: [text: string, body: string, scenes: string[], pages: string[]][] = [
    ['Scene 8 is too dark', 'Scene 8 is too dark', ['Scene 8'], []],
    ['Scene 8. Lights too dark', 'Lights too dark', ['Scene 8'], []],
    ['Scene 8, fix the gel', 'Fix the gel', ['Scene 8'], []],
    ['Scene 8.', 'Scene 8.', ['Scene 8'], []],
    ['scene 2.3 and C9', 'And C9', ['Scene 2.3', 'Scene 9'], []],
    ['CN6', 'CN6', ['Scene 6'], []],
    ['c 9: move the chair', 'Move the chair', ['Scene 9'], []],
    ['scene two point three needs a faster fade', 'Scene two point three needs a faster fade', ['Scene 2.3'], []],
    ['scene nine, C9 and CN9 all agree', 'And CN9 all agree', ['Scene 9'], []],
    ['scene 12A. page 40 - cue late', 'Cue late', ['Scene 12A'], ['Page 40']],
    ['page 14b fix typo', 'Fix typo', [], ['Page 14B']],
    ['pg. 7: cut the line', 'Cut the line', [], ['Page 7']],
    ['p 12 is missing', 'P 12 is missing', [], ['Page 12']],
    ['script page number twenty one, cut', 'Cut', [], ['Page 21']],
    ['p twelve is fine', 'P twelve is fine', [], []],
    ['see page thirty', 'See page thirty', [], ['Page 30']],
    ['the step 12 count is off', 'The step 12 count is off', [], []],
    ['Scene 5 and scene 5 again', 'And scene 5 again', ['Scene 5'], []],
    ['   ', '   ', [], []],
    ['actor enters late', 'Actor enters late', [], []],
  ];
  it.each(cases)('%j', (text, body, scenes, pages) => {
    const parse = parseNoteStructure(text, null, null);
    expect(parse.body).toBe(body);
    expect(labels(parse.sceneRefs)).toEqual(scenes);
    expect(labels(parse.pageRefs)).toEqual(pages);
    expect(parse.rawText).toBe(text);
    expect(parse.explicitCommands).toEqual([]);
  });

  const commandCases: [text: string, tags: string[], body: string, commands: string[]][] = [
    ['Sound: check the mics', ['sound'], 'Check the mics', ['sound:sound']],
    ['Sound check the mics', ['sound'], 'Check the mics', ['sound:sound']],
    ['Sound is too loud', ['sound'], 'Sound is too loud', []],
    ['Sounds good', ['sound'], 'Sounds good', []],
    ['Lighting. Scene 8 too dark', ['lighting'], 'Too dark', ['lighting:lighting']],
    ['LX - sound - fix cue 4', ['sound', 'lighting'], 'Fix cue 4', ['lighting:lx', 'sound:sound']],
    ['Audio: line one\nline two', ['sound'], 'Audio: line one\nline two', []],
    ['Scenic: move the flat', ['set-design'], 'Move the flat', ['set-design:scenic']],
    ['Lighting', ['lighting'], 'Lighting', ['lighting:lighting']],
  ];
  it.each(commandCases)('command prefixes of %j', (text, ids, body, commands) => {
    const parse = parseNoteStructure(text, 'a.wav', 'when', { commandTags: ids.map(tag) });
    expect(parse.body).toBe(body);
    expect(parse.explicitCommands.map((c) => `${c.tagId}:${c.term}`)).toEqual(commands);
    expect(parse.explicitCommand).toEqual(parse.explicitCommands[0] ?? null);
    expect(parse.audioUrl).toBe('a.wav');
    expect(parse.createdAt).toBe('when');
  });
});

describe('reference detection', () => {
  it('builds keys from lower-case and labels from upper-case values', () => {
    expect(detectSceneRefs('Scene 12a')).toEqual([{ key: 'scene-12a', label: 'Scene 12A' }]);
    expect(detectPageRefs('Page 14b')).toEqual([{ key: 'page-14b', label: 'Page 14B', value: '14B' }]);
  });
  it('lists digit forms before word forms', () => {
    expect(labels(detectSceneRefs('scene three then scene 4'))).toEqual(['Scene 4', 'Scene 3']);
  });
  it('ignores a second word that is not a number word', () => {
    expect(labels(detectSceneRefs('scene four point blank'))).toEqual(['Scene 4']);
  });
  it('does not read words merely starting with c as scene references', () => {
    expect(detectSceneRefs('cue 9 and abc 4')).toEqual([]);
  });
  it.each([
    ['page twenty', ['Page 20']],
    ['page ninety nine', ['Page 99']],
    ['page five one', []],
    ['page number 3', ['Page 3']],
    ['pg 3 and page 3', ['Page 3']],
  ])('%j', (text, expected) => {
    expect(labels(detectPageRefs(text))).toEqual(expected);
  });
});

describe('compareSceneKeys', () => {
  const notes = [
    { sceneRefs: [{ key: 'scene-10', label: 'Scene 10' }, { key: 'scene-2.3', label: 'Scene 2.3' }] },
    { sceneRefs: [{ key: 'scene-2', label: 'Scene 2' }, { key: 'scene-4a', label: 'Scene 4A' }] },
    { sceneRefs: [{ key: 'scene-4', label: 'Scene 4' }, { key: 'scene-odd', label: 'Scene Prologue' }] },
  ];
  it('orders numerically with letter suffixes after the bare number and odd labels last', () => {
    const keys = ['scene-odd', 'missing', 'scene-10', 'scene-4a', 'scene-2.3', 'scene-4', 'scene-2'];
    expect([...keys].sort((a, b) => compareSceneKeys(a, b, notes))).toEqual([
      'scene-2',
      'scene-2.3',
      'scene-4',
      'scene-4a',
      'scene-10',
      'missing',
      'scene-odd',
    ]);
  });
});

describe('text helpers', () => {
  it('tests command starts', () => {
    expect(startsWithCommand('props', 'props')).toBe(true);
    expect(startsWithCommand('props need polish', 'props')).toBe(false);
    expect(startsWithCommand('props; need polish', 'props')).toBe(true);
    expect(startsWithCommand('propsman', 'props')).toBe(false);
  });
  it('escapes every pattern character', () => {
    const term = 'a.b*c+d?e^f$g{h}i(j)k|l[m]n\\o';
    expect(new RegExp(`^${escapeRegex(term)}$`).test(term)).toBe(true);
  });
  it('reads number words', () => {
    expect(canonicalNumberWordValue(' Twelve ')).toBe(12);
    expect(canonicalNumberWordValue('thirty')).toBeNull();
    expect(canonicalNumberWordValue('constructor')).toBeNull();
  });
  it('builds command and evidence terms', () => {
    expect(commandTermsForTag(tag('choreography'))).toEqual(['choreography', 'choreo', 'blocking']);
    expect(tagTerms({ name: ' Fly  Rail ', aliases: ['Fly\u2019s', ''] })).toEqual(['fly  rail', "fly's"]);
    expect(commandTermsForTag({ id: 'fly', name: 'Fly', aliases: 'not a list' })).toEqual(['fly']);
  });
});

describe('correctDictationText', () => {
  it.each([
    ["check mike's levels", 'check mics levels'],
    ['check mike\u2019s levels', 'check mics levels'],
    ['MIKES are hot', 'MICS are hot'],
    ['Mike is off', 'Mic is off'],
    ['Mikey and mikeroo stay', 'Mikey and mikeroo stay'],
  ])('%j', (heard, written) => {
    expect(correctDictationText(heard)).toBe(written);
  });
});
