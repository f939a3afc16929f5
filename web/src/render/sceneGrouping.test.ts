import { describe, expect, it } from 'vitest';
import { groupNotesByScene, sceneGroupForNote, uniqueSceneRefs } from './sceneGrouping';

const scene = (value: string) => ({ key: `scene-${value.toLowerCase()}`, label: `Scene ${value}` });

describe('sceneGroupForNote', () => {
  it.each([
    ['no scene', { rawText: 'Dim the wash', sceneRefs: [] }, 'scene:none', 'No Scene', 'none'],
    ['one scene', { rawText: 'Scene 5 wash', sceneRefs: [scene('5')] }, 'scene:scene-5', 'Scene 5', 'single'],
    [
      'two scenes',
      { rawText: 'Fix the fog in scenes 5 and 6', sceneRefs: [scene('5'), scene('6')] },
      'scene:combined:scene-5+scene-6',
      'Scenes 5 and 6',
      'combined',
    ],
    [
      'three scenes',
      { rawText: 'Fog in 5, 6 and 7', sceneRefs: [scene('5'), scene('6'), scene('7')] },
      'scene:combined:scene-5+scene-6+scene-7',
      'Scenes 5, 6, and 7',
      'combined',
    ],
    [
      'the word between',
      { rawText: 'Shift between scene 5 and scene 6 and 7', sceneRefs: [scene('5'), scene('6'), scene('7')] },
      'scene:between:scene-5+scene-6+scene-7',
      'Between Scene 5 and Scene 6',
      'between',
    ],
    ['a note opening with Scene', { rawText: 'Scene 5: move to 6', sceneRefs: [scene('5'), scene('6')] }, 'scene:scene-5', 'Scene 5', 'primary'],
    ['C-shorthand', { rawText: '  CN6 into 7 lights', sceneRefs: [scene('6'), scene('7')] }, 'scene:scene-6', 'Scene 6', 'primary'],
    [
      'an ordinary word starting with c',
      { rawText: 'Cue the fog for 5 and 6', sceneRefs: [scene('5'), scene('6')] },
      'scene:combined:scene-5+scene-6',
      'Scenes 5 and 6',
      'combined',
    ],
    [
      'repeated refs',
      { rawText: 'Scene 5 again scene 5', sceneRefs: [scene('5'), scene('5')] },
      'scene:scene-5',
      'Scene 5',
      'single',
    ],
  ])('%s', (_name, note, key, label, type) => {
    expect(sceneGroupForNote(note)).toMatchObject({ key, label, type });
  });

  it.each([
    ['primary', ['scene-6'], 'scene:scene-6', 'Scene 6', ['scene-6', 'scene-5']],
    ['between', ['scene-6', 'scene-5'], 'scene:between:scene-6+scene-5', 'Between Scene 6 and Scene 5', ['scene-6', 'scene-5']],
    ['  Transition ', ['scene-5', 'scene-6'], 'scene:transition:scene-5+scene-6', 'Scene 5 into Scene 6', ['scene-5', 'scene-6']],
    ['combined', ['scene-6', 'scene-5'], 'scene:combined:scene-6+scene-5', 'Scenes 6 and 5', ['scene-6', 'scene-5']],
  ])('follows the AI relationship %j', (type, sceneKeys, key, label, order) => {
    const group = sceneGroupForNote({
      rawText: 'Scene 5 and 6 between',
      sceneRefs: [scene('5'), scene('6')],
      aiTagging: { sceneRelationship: { type, sceneKeys } },
    });
    expect(group).toMatchObject({ key, label });
    expect(group.refs.map((ref) => ref.key)).toEqual(order);
    expect(group.sortKey).toBe(order[0]);
    expect(group.primaryRef?.key).toBe(order[0]);
    expect(group.secondaryRefs.map((ref) => ref.key)).toEqual(order.slice(1));
  });

  it.each([
    ['an unknown type', { type: 'nearby', sceneKeys: ['scene-5', 'scene-6'] }],
    ['too few known keys', { type: 'between', sceneKeys: ['scene-5', 'scene-9'] }],
    ['repeated keys', { type: 'transition', sceneKeys: ['scene-5', 'scene-5'] }],
    ['a list', ['primary']],
  ])('ignores a relationship with %s', (_name, sceneRelationship) => {
    const group = sceneGroupForNote({
      rawText: 'Fog for 5 and 6',
      sceneRefs: [scene('5'), scene('6')],
      aiTagging: { sceneRelationship },
    });
    expect(group.type).toBe('combined');
  });

  it('labels a transition into several scenes with the scene list', () => {
    const group = sceneGroupForNote({
      rawText: 'x',
      sceneRefs: [scene('5'), scene('6'), scene('7')],
      aiTagging: { sceneRelationship: { type: 'transition', sceneKeys: ['scene-5', 'scene-6', 'scene-7'] } },
    });
    expect(group.label).toBe('Scene 5 into Scenes 6 and 7');
  });
});

describe('uniqueSceneRefs', () => {
  it('keeps the first of each key and skips malformed entries', () => {
    expect(uniqueSceneRefs({ sceneRefs: [scene('2'), null, { label: 'x' }, scene('2'), scene('3')] })).toEqual([
      scene('2'),
      scene('3'),
    ]);
  });
});

describe('groupNotesByScene', () => {
  it('orders scenes numerically, "No Scene" last, keeping each group in creation order', () => {
    const notes = [
      { id: 'a', rawText: 'no scene', sceneRefs: [] },
      { id: 'b', rawText: 'x', sceneRefs: [scene('10')] },
      { id: 'c', rawText: 'x', sceneRefs: [scene('2')] },
      { id: 'd', rawText: 'y', sceneRefs: [scene('10')] },
      { id: 'e', rawText: 'fog 2 and 3', sceneRefs: [scene('2'), scene('3')] },
    ];
    const groups = groupNotesByScene(notes);
    expect(groups.map((group) => [group.group.label, group.notes.map((note) => note.id)])).toEqual([
      ['Scene 2', ['c']],
      ['Scenes 2 and 3', ['e']],
      ['Scene 10', ['b', 'd']],
      ['No Scene', ['a']],
    ]);
  });
});
