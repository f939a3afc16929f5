import { describe, expect, it } from 'vitest';
import type { NoteRecord } from '../notes';
import { createInitialState, type AppState } from '../state';
import {
  PAPER_CHUNK_BLOCKS,
  PAPER_RUN_GROUP_RUNS,
  comparePageRefs,
  paperBlocksForMode,
  noteTagGroupIds,
  pageGroups,
  renderNotesForMode,
  submitterGroups,
  tagSections,
  visibleNotes,
} from './noteGroups';


let clock = Date.parse('2026-03-02T18:00:00Z');

function note(id: string, extra: Partial<NoteRecord> = {}): NoteRecord {
  clock += 60_000;
  return {
    id,
    rawText: `note ${id}`,
    body: `note ${id}`,
    createdAt: new Date(clock).toISOString(),
    audioUrl: null,
    source: 'desktop',
    contentRevision: 1,
    localUpdatedAt: '',
    sceneRefs: [],
    pageRefs: [],
    tagIds: [],
    primaryTagId: null,
    manualTagIds: [],
    suppressedTagIds: [],
    completedAt: null,
    completedBy: '',
    ...extra,
  } as NoteRecord;
}

const done = (at = '2026-03-02T20:00:00.000Z') => ({ completedAt: at, completedBy: 'Ana' });

function stateWith(notes: NoteRecord[], extra: Partial<AppState> = {}): AppState {
  return Object.assign(createInitialState(), { notes }, extra);
}

describe('visibleNotes', () => {
  const open = note('open', { tagIds: ['sound', 'lighting'] });
  const partial = note('partial', { tagIds: ['sound', 'lighting'], departmentCompletion: { sound: done() } });
  const whole = note('whole', { tagIds: ['sound'], departmentCompletion: { sound: done() }, completedAt: done().completedAt });
  const leaving = note('leaving', {
    tagIds: ['sound'],
    departmentCompletion: { sound: done() },
    completedAt: done().completedAt,
    completionAnimationState: 'completing',
  });
  const untaggedDone = note('untagged-done', { completedAt: done().completedAt });
  const notes = [whole, partial, open, leaving, untaggedDone];

  it.each([
    ['todo', ['partial', 'open', 'leaving']],
    ['completed', ['whole', 'partial', 'leaving', 'untagged-done']],
  ])('in the %s view', (view, ids) => {
    // Creation order, not list order.
    const expected = notes.filter((n) => ids.includes(n.id)).sort((a, b) => String(a.createdAt).localeCompare(String(b.createdAt)));
    expect(visibleNotes(notes, view).map((n) => n.id)).toEqual(expected.map((n) => n.id));
  });
});

describe('noteTagGroupIds', () => {
  it.each([
    [{ tagIds: ['sound', ' sound ', '', 'props'] }, ['sound', 'props']],
    [{ tagIds: [], primaryTagId: 'lighting' }, ['lighting']],
    [{ tagIds: null }, []],
  ])('%j -> %j', (fields, expected) => {
    expect(noteTagGroupIds(fields as Partial<NoteRecord>)).toEqual(expected);
  });
});

describe('tag view', () => {
  const both = note('both', { tagIds: ['sound', 'lighting'] });
  const soundDone = note('sound-done', { tagIds: ['sound', 'lighting'], departmentCompletion: { sound: done() } });
  const unknown = note('unknown', { tagIds: ['sound-fx'] });
  const plain = note('plain');
  const notes = [both, soundDone, unknown, plain];

  it('projects a note under each of its tags, catalog order first, unknown ids after, untagged apart', () => {
    const state = stateWith(notes);
    const { sections, untagged } = tagSections(visibleNotes(notes, 'todo'), state);
    expect(sections.map((s) => [s.tagId, s.notes.map((n) => n.id)])).toEqual([
      ['lighting', ['both', 'sound-done']],
      ['sound', ['both']],
      ['sound-fx', ['unknown']],
    ]);
    expect(untagged.map((n) => n.id)).toEqual(['plain']);
  });

  it('in the completed view lists a note only under the departments it finished', () => {
    const state = stateWith(notes, { completionView: 'completed' });
    const { sections, untagged } = tagSections(visibleNotes(notes, 'completed'), state);
    expect(sections.map((s) => [s.tagId, s.notes.map((n) => n.id)])).toEqual([['sound', ['sound-done']]]);
    expect(untagged).toEqual([]);
  });

  it('keeps a department in its section while its completion animation runs', () => {
    const completing = note('completing', {
      tagIds: ['sound', 'lighting'],
      departmentCompletion: { sound: done() },
      completionAnimationState: 'completing',
      completionAnimationTagIds: ['sound'],
      completionAnimationStartedAt: Date.now(),
    });
    const state = stateWith([completing]);
    const { sections } = tagSections(visibleNotes([completing], 'todo'), state);
    expect(sections.map((s) => s.tagId)).toEqual(['lighting', 'sound']);
    const html = renderNotesForMode(visibleNotes([completing], 'todo'), state);
    const container = document.createElement('div');
    container.innerHTML = html;
    const soundRow = container.querySelector('[data-tag-section-content="sound"] .note-row')!;
    const lightingRow = container.querySelector('[data-tag-section-content="lighting"] .note-row')!;
    expect(soundRow.classList.contains('completing')).toBe(true);
    expect(lightingRow.classList.contains('completing')).toBe(false);
  });

  it('draws collapsible headings with the section id, a grey section for an unknown tag, and collapsed content', () => {
    const state = stateWith(notes, { collapsedTagSectionIds: ['sound'] });
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(visibleNotes(notes, 'todo'), state);
    const labels = [...container.querySelectorAll('.section-label-text')].map((el) => el.textContent);
    expect(labels).toEqual(['Lighting', 'Sound', 'Sound Fx', 'Untagged']);
    const soundToggle = container.querySelector('[data-toggle-tag-section="sound"]')!;
    expect(soundToggle.getAttribute('aria-expanded')).toBe('false');
    expect(soundToggle.getAttribute('aria-label')).toBe('Show Sound notes');
    expect(container.querySelector('[data-toggle-tag-section="lighting"]')!.getAttribute('aria-label')).toBe('Hide Lighting notes');
    const soundContent = container.querySelector('[data-tag-section-content="sound"]')!;
    expect(soundContent.classList.contains('collapsed')).toBe(true);
    expect(soundContent.hasAttribute('inert')).toBe(true);
    const fx = container.querySelector('[data-tag-section="sound-fx"] .section-label') as HTMLElement;
    expect(fx.getAttribute('style')).toContain('#495057');
    // Every row of a section sits under a day heading and a scene heading.
    expect(container.querySelectorAll('[data-tag-section-content="lighting"] .tag-day-heading')).toHaveLength(1);
    expect(container.querySelector('[data-tag-section-content="lighting"] .tag-scene-label')!.textContent).toBe('No Scene');
  });
});

describe('submitter view', () => {
  it('groups by member id, else by name ignoring case; unknown submitters last', () => {
    const notes = [
      note('1', { submitterName: 'ana', submitterMemberId: 'm2', remoteNoteId: 'r1' }),
      note('2', { submitterName: 'Ana', submitterMemberId: 'm1', remoteNoteId: 'r2' }),
      note('3', { remoteNoteAuthor: '  Zoe   Lee ', remoteNoteId: 'r3' }),
      note('4', { submitterName: 'zoe lee', remoteNoteId: 'r4' }),
      note('5', { remoteNoteId: 'r5' }),
      note('6', { submitterName: 'Ben 10', remoteNoteId: 'r6' }),
      note('7', { submitterName: 'Ben 9', remoteNoteId: 'r7' }),
      note('8'),
      note('9', { submitterName: '\u00c9lise', remoteNoteId: 'r9' }),
      note('10', { submitterName: 'E\u0301LISE', remoteNoteId: 'r10' }),
    ];
    const state = stateWith(notes, { currentMember: { id: 'member-casey', role: 'member', displayName: 'Casey' } });
    const groups = submitterGroups(notes, state);
    expect(groups.map((g) => [g.key, g.label, g.notes.map((n) => n.id)])).toEqual([
      ['member:m2', 'ana', ['1']],
      ['member:m1', 'Ana', ['2']],
      ['name:ben 9', 'Ben 9', ['7']],
      ['name:ben 10', 'Ben 10', ['6']],
      ['name:casey', 'Casey', ['8']],
      ['name:\u00e9lise', '\u00c9lise', ['9', '10']],
      ['name:zoe lee', 'Zoe Lee', ['3', '4']],
      ['unknown', 'Unknown Submitter', ['5']],
    ]);
  });

  it('uses submitter: section ids', () => {
    const notes = [note('1', { submitterName: 'Ana' })];
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(notes, stateWith(notes, { sortMode: 'submitter' }));
    expect(container.querySelector('.submitter-section-heading [data-toggle-tag-section]')!.getAttribute('data-toggle-tag-section')).toBe(
      'submitter:name:ana',
    );
  });
});

describe('page view', () => {
  const page = (value: string) => ({ key: `page-${value.toLowerCase()}`, label: `Page ${value}`, value });

  it.each([
    [page('2'), page('10'), -1],
    [page('14'), page('14B'), -1],
    [page('14B'), page('14A'), 1],
    [page('2.5'), page('3'), -1],
    [page('Intro'), page('99'), 1],
    [{ key: 'page-x', label: 'Page - 7' }, page('8'), -1],
  ])('%j before %j: %i', (a, b, sign) => {
    expect(Math.sign(comparePageRefs(a, b))).toBe(sign);
  });

  it('lists a note under every page it names and notes without pages last', () => {
    const notes = [
      note('a', { pageRefs: [page('10'), page('2')] }),
      note('b', { pageRefs: [page('2'), page('2')] }),
      note('c'),
    ];
    const { pages, withoutPage } = pageGroups(notes);
    expect(pages.map((p) => [p.label, p.notes.map((n) => n.id)])).toEqual([
      ['Page 2', ['a', 'b']],
      ['Page 10', ['a']],
    ]);
    expect(withoutPage.map((n) => n.id)).toEqual(['c']);
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(notes, stateWith(notes, { sortMode: 'page' }));
    expect([...container.querySelectorAll('.page-section-heading')].map((h) => h.textContent)).toEqual(['Page 2', 'Page 10', 'No Page']);
    expect(container.querySelectorAll('.note-row[data-note-id="a"]')).toHaveLength(2);
    expect(container.querySelector('.tag-section-toggle')).toBeNull();
  });
});

describe('markup', () => {
  it('escapes note, tag and submitter text and numbers rows among all notes', () => {
    const hidden = note('hidden', { tagIds: ['sound'], departmentCompletion: { sound: done() }, completedAt: done().completedAt });
    const evil = note('e"1', {
      body: '<img src=x onerror=alert(1)>',
      tagIds: ['<b>'],
      submitterName: '<script>',
    });
    const notes = [hidden, evil];
    for (const sortMode of ['tag', 'submitter', 'scene', 'page', 'unknown-mode'] as const) {
      const state = stateWith(notes, { sortMode: sortMode as AppState['sortMode'] });
      const html = renderNotesForMode(visibleNotes(notes, 'todo'), state);
      expect(html).not.toContain('<img');
      expect(html).not.toContain('<script>');
      expect(html).not.toContain('<b>');
      const container = document.createElement('div');
      container.innerHTML = html;
      const row = container.querySelector('.note-row')!;
      expect(row.getAttribute('data-note-id')).toBe('e"1');
      expect(row.querySelector('.note-text')!.textContent).toBe('<img src=x onerror=alert(1)>');
      expect(row.querySelector('.note-number')!.getAttribute('aria-label')).toBe('Note 2');
    }
  });
});

describe('runs of rows', () => {
  it('puts every view in runs of pieces, in the same order as without them', () => {
    const notes = Array.from({ length: 100 }, (_, n) =>
      note(`r${n}`, { tagIds: ['sound'], sceneRefs: [{ key: `scene-${n % 3}`, label: `Scene ${n % 3}` }] }),
    );
    for (const sortMode of ['tag', 'scene', 'page', 'unknown-mode']) {
      const container = document.createElement('div');
      container.innerHTML = renderNotesForMode(notes, stateWith(notes, { sortMode: sortMode as AppState['sortMode'] }));
      const chunks = [...container.querySelectorAll('.paper-chunk')];
      expect(chunks.length, sortMode).toBeGreaterThan(1);
      for (const chunk of chunks) expect(chunk.children.length).toBeLessThanOrEqual(4 * PAPER_CHUNK_BLOCKS);
      // Every row is inside a run, every run in a group, and neither nests.
      for (const row of container.querySelectorAll('.note-row')) expect(row.parentElement!.className).toBe('paper-chunk');
      for (const chunk of chunks) expect(chunk.parentElement!.className).toBe('paper-run-group');
      for (const group of container.querySelectorAll('.paper-run-group')) expect(group.parentElement!.closest('.paper-run-group')).toBeNull();
    }
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(notes, stateWith(notes, { sortMode: 'scene' }));
    expect([...container.querySelectorAll('.note-row')].map((row) => row.getAttribute('data-note-id'))).toEqual(
      [0, 1, 2].flatMap((scene) => notes.filter((_, n) => n % 3 === scene).map((n) => n.id)),
    );
  });
});

describe('note numbers', () => {
  const numbersShown = (list: NoteRecord[]) => {
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(visibleNotes(list, 'todo'), stateWith(list, { sortMode: 'scene' }));
    return Object.fromEntries(
      [...container.querySelectorAll('.note-row')].map((row) => [row.getAttribute('data-note-id'), row.querySelector('.note-number')!.textContent]),
    );
  };
  const at = (minute: number) => `2026-03-02T18:${String(minute).padStart(2, '0')}:00.000Z`;

  it('follow creation order through notes added later, earlier, changed and removed', () => {
    const list = [note('a', { createdAt: at(1) }), note('b', { createdAt: at(3) })];
    expect(numbersShown(list)).toEqual({ a: '1', b: '2' });
    list.push(note('c', { createdAt: at(5) }), note('d', { createdAt: at(5) }));
    expect(numbersShown(list)).toEqual({ a: '1', b: '2', c: '3', d: '4' });
    // Added after the others in the list, but created before some of them.
    list.push(note('e', { createdAt: at(2) }));
    expect(numbersShown(list)).toEqual({ a: '1', e: '2', b: '3', c: '4', d: '5' });
    list[0]!.createdAt = at(9);
    expect(numbersShown(list)).toEqual({ e: '1', b: '2', c: '3', d: '4', a: '5' });
    list.splice(1, 1);
    expect(numbersShown(list)).toEqual({ e: '1', c: '2', d: '3', a: '4' });
    list.push(note('f', { createdAt: 'not a date' }), note('g', { createdAt: at(10) }));
    expect(numbersShown(list)).toEqual({ e: '1', c: '2', d: '3', a: '4', g: '5', f: '6' });
  });
});

describe('groups of runs', () => {
  it('hold a long view in a few dozen groups, each of whole runs, in order', () => {
    const notes = Array.from({ length: 6000 }, (_, n) => note(`g${n}`, { sceneRefs: [{ key: `scene-${n % 7}`, label: `Scene ${n % 7}` }] }));
    const groups = paperBlocksForMode(notes, stateWith(notes, { sortMode: 'scene' }));
    const runs = groups.flatMap((group) => group.children ?? []);
    expect(groups.every((group) => group.html === '<div class="paper-run-group"></div>')).toBe(true);
    expect(runs.every((run) => run.html === '<div class="paper-chunk"></div>')).toBe(true);
    expect(groups.length).toBeGreaterThan(4);
    expect(groups.length).toBeLessThan(runs.length / 4);
    for (const group of groups) expect(group.children!.length).toBeLessThanOrEqual(4 * PAPER_RUN_GROUP_RUNS);
    expect(new Set(groups.map((group) => group.key)).size).toBe(groups.length);
    const rows = runs.flatMap((run) => run.children ?? []).filter((piece) => piece.key.startsWith('r:'));
    expect(rows).toHaveLength(6000);
  });
});

describe('day subgroups', () => {
  it('follow each section’s own days, oldest first, a note without a readable date last', () => {
    const notes = [
      note('d1', { tagIds: ['sound'], createdAt: '2026-03-02T12:00:00.000Z' }),
      note('nodate', { tagIds: ['sound', 'props'], createdAt: 'not a date' }),
      note('d2', { tagIds: ['props'], createdAt: '2026-03-04T12:00:00.000Z' }),
      note('d1b', { tagIds: ['props'], createdAt: '2026-03-02T12:30:00.000Z' }),
    ];
    const container = document.createElement('div');
    container.innerHTML = renderNotesForMode(visibleNotes(notes, 'todo'), stateWith(notes, { sortMode: 'tag' }));
    const days = (section: string) =>
      [...container.querySelectorAll(`[data-tag-section-content="${section}"] .tag-day-heading`)].map((h) => h.getAttribute('data-note-day'));
    expect(days('sound')).toEqual(['2026-03-02', 'unknown']);
    expect(days('props')).toEqual(['2026-03-02', '2026-03-04', 'unknown']);
  });
});

describe('runs of rows when a note is added', () => {
  it('change only the run the new row lands in', () => {
    const notes = Array.from({ length: 150 }, (_, n) => note(`a${n}`, { sceneRefs: [{ key: `scene-${n % 4}`, label: `Scene ${n % 4}` }] }));
    const runs = (list: NoteRecord[]) =>
      new Map(
        paperBlocksForMode(list, stateWith(list, { sortMode: 'scene' })).flatMap((group) => group.children ?? []).map((run) => [
          run.key,
          (run.children ?? []).map((piece) => piece.key).join(','),
        ]),
      );
    const before = runs(notes);
    const added = note('new', { sceneRefs: [{ key: 'scene-1', label: 'Scene 1' }] });
    const after = runs([...notes, added]);
    expect(before.size).toBeGreaterThan(2);
    const changed = [...after].filter(([key, pieces]) => before.get(key) !== pieces);
    expect(changed).toHaveLength(1);
    expect(changed[0]![1]).toContain('r:new');
  });
});
