import { describe, expect, it } from 'vitest';
import type { NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState } from '../state';
import {
  isCompletingDepartment,
  lockClaimText,
  lockForNote,
  markSelectedRows,
  noteRowTemplate,
  rememberedNoteRow,
  rowContextKey,
  type RowState,
} from './noteRows';
import { paperRuleCountForHeight, rowsForMeasuredHeight } from './paperSurface';
import { cloudSessionFixture } from '../cloudSession.fixture';

const NOW = Date.parse('2026-03-02T20:00:00Z');
const done = { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Ana' };

function note(extra: Partial<NoteRecord> = {}): NoteRecord {
  return {
    id: 'n1',
    rawText: 'Hold the fade',
    body: 'Hold the fade',
    createdAt: '2026-03-02T18:00:00.000Z',
    tagIds: ['sound', 'lighting'],
    primaryTagId: 'sound',
    sceneRefs: [{ key: 'scene-5', label: 'Scene 5' }],
    pageRefs: [{ key: 'page-12', label: 'Page 12', value: '12' }],
    completedAt: null,
    completedBy: '',
    ...extra,
  } as NoteRecord;
}

function row(n: NoteRecord, extra: Partial<RowState> = {}): HTMLElement {
  const state = Object.assign(createInitialState(), { notes: [n], capabilities: capabilitiesForRole('admin') }, extra) as RowState;
  const container = document.createElement('div');
  container.innerHTML = noteRowTemplate(n, 3, state, NOW);
  return container.firstElementChild as HTMLElement;
}

const lock = (deviceId: string, deviceLabel = '', expiresAt = '2026-03-02T20:05:00Z') => ({
  noteId: 'n1',
  field: 'note',
  deviceId,
  deviceLabel,
  expiresAt,
});

describe('note row', () => {
  it('carries its ids on the row and its buttons, in the documented order', () => {
    const element = row(note());
    expect(element.dataset.noteId).toBe('n1');
    expect(element.tabIndex).toBe(0);
    expect([...element.children].map((child) => child.className.split(' ')[0])).toEqual([
      'note-complete',
      'note-number',
      'note-body',
      'note-delete',
    ]);
    expect(element.querySelector('[data-toggle-complete="n1"]')!.getAttribute('aria-label')).toBe('Mark note complete');
    expect(element.querySelector('[data-delete-note="n1"]')!.getAttribute('aria-label')).toBe('Delete note 3');
    // The check and its flecks are drawn by the button itself.
    expect(element.querySelector('.note-complete')!.childElementCount).toBe(0);
  });

  it.each([
    ['admin', 'todo', {}, 'Mark complete', false],
    ['admin', 'completed', {}, 'Move back to to-do', false],
    ['viewer', 'todo', {}, 'This role cannot complete notes', true],
    ['viewer', 'completed', {}, 'This role cannot restore notes', true],
    ['admin', 'todo', { departmentCompletion: { sound: done, lighting: done }, completedAt: done.completedAt }, 'Move back to to-do', false],
  ] as const)('a %s in the %s view sees %j -> %s', (role, view, fields, title, disabled) => {
    const element = row(note(fields), { capabilities: capabilitiesForRole(role), completionView: view });
    const button = element.querySelector<HTMLButtonElement>('.note-complete')!;
    expect(button.title).toBe(title);
    expect(button.disabled).toBe(disabled);
  });

  it('shows the delete button only with the capability', () => {
    expect(row(note(), { capabilities: capabilitiesForRole('member') }).querySelector('.note-delete')).toBeNull();
  });

  it('locked by another desktop: padlock label, no completion or delete button', () => {
    const element = row(note(), {
      noteLocks: [lock('other', 'Stage Manager Laptop')],
      cloudSession: cloudSessionFixture({ deviceId: 'mine' }),
    });
    expect(element.classList.contains('locked-by-other')).toBe(true);
    expect(element.querySelector('.note-complete')).toBeNull();
    expect(element.querySelector('.note-delete')).toBeNull();
    const claim = element.querySelector('.note-claim-label')!;
    expect(claim.getAttribute('aria-label')).toBe('Stage Manager Laptop editing');
    expect(claim.textContent).toBe('Stage editing');
  });

  it.each([
    ['an expired lock', [lock('other', '', '2026-03-02T19:59:00Z')], null],
    ['another field', [{ ...lock('other'), field: 'title' }], null],
    ['a live lock', [lock('other')], 'other'],
  ])('lockForNote ignores %s', (_name, locks, deviceId) => {
    expect(lockForNote(note(), { noteLocks: locks } as AppState, NOW)?.deviceId ?? null).toBe(deviceId);
  });

  it.each([
    ['own lock with a member name', 'mine', 'Lab', { displayName: 'Ana Maria Lopez' }, 'Ana Maria Lopez editing'],
    ['own lock without a name', 'mine', 'Lab', null, 'Lab editing'],
    ['own lock without anything', 'mine', '', null, 'You editing'],
    ['another device without a label', 'other', '', null, 'Another user editing'],
  ])('claim text for %s', (_name, deviceId, label, member, text) => {
    const state = { cloudSession: cloudSessionFixture({ deviceId: 'mine' }), currentMember: member } as AppState;
    expect(lockClaimText(lock(deviceId, label), state)).toBe(text);
  });

  it('keeps "Another user editing" whole in the compact label', () => {
    const element = row(note(), { noteLocks: [lock('other')], cloudSession: cloudSessionFixture({ deviceId: 'mine' }) });
    expect(element.querySelector('.note-claim-label')!.textContent).toBe('Another user editing');
  });

  it('shows department pills with checks, scene and page pills, and partial progress', () => {
    const element = row(note({ departmentCompletion: { sound: done } }), { sortMode: 'scene' });
    const pills = [...element.querySelectorAll('.note-meta > *')].map((pill) => pill.textContent);
    expect(pills).toEqual(['1 of 2 departments complete', 'Sound ✓', 'Lighting', 'Scene 5', 'Page 12']);
  });


  it('hides a pill line that would show nothing in the current view', () => {
    const bare = note({ tagIds: [], primaryTagId: null, pageRefs: [] });
    expect(row(bare, { sortMode: 'scene' }).querySelector('.note-meta')!.hasAttribute('hidden')).toBe(true);
    expect(row(bare, { sortMode: 'page' }).querySelector('.note-meta')!.hasAttribute('hidden')).toBe(false);
  });

  it('continues a running completion animation from where it is', () => {
    const completing = note({
      departmentCompletion: { sound: done },
      completionAnimationState: 'completing',
      completionAnimationStartedAt: NOW - 300,
      completionAnimationTagIds: ['sound'],
    });
    const inSound = row(completing, { completionTagId: 'sound' });
    expect(inSound.classList.contains('completion-feedback')).toBe(true);
    expect(inSound.classList.contains('completing')).toBe(true);
    expect(inSound.getAttribute('style')).toContain('--completion-animation-delay: -300ms');
    const inLighting = row(completing, { completionTagId: 'lighting' });
    expect(inLighting.classList.contains('completion-feedback')).toBe(false);
    const stale = row({ ...completing, completionAnimationStartedAt: NOW - 5000 }, { completionTagId: 'sound' });
    expect(stale.getAttribute('style')).toContain('-620ms');
  });

  it.each([
    ['listed department', { completionAnimationTagIds: ['sound'] }, 'sound', true],
    ['unlisted department', { completionAnimationTagIds: ['lighting'] }, 'sound', false],
    ['whole-note completion, all done', { departmentCompletion: { sound: done, lighting: done } }, 'sound', true],
    ['whole-note completion, partly done', {}, 'sound', false],
  ])('isCompletingDepartment: %s', (_name, fields, tagId, expected) => {
    const n = note({ departmentCompletion: { sound: done }, completionAnimationState: 'completing', ...fields });
    expect(isCompletingDepartment(n, tagId)).toBe(expected);
  });
});

describe('the selection on the paper', () => {
  function paper(ids: string[], stateFields: Partial<RowState>) {
    const state = Object.assign(createInitialState(), { capabilities: capabilitiesForRole('admin') }, stateFields) as RowState;
    const container = document.createElement('div');
    container.innerHTML = ids.map((id) => noteRowTemplate(note({ id }), 1, state, NOW)).join('');
    return { container, state };
  }
  const classesOf = (container: HTMLElement) =>
    [...container.querySelectorAll<HTMLElement>('.note-row')].map((element) => [...element.classList].filter((name) => name !== 'note-row').join(' '));

  it('is not in the markup, so another selection makes no row again', () => {
    const n = note();
    const state = Object.assign(createInitialState(), { notes: [n] }) as RowState;
    const before = noteRowTemplate(n, 3, state, NOW);
    state.selectedNoteId = n.id;
    expect(noteRowTemplate(n, 3, state, NOW)).toBe(before);
  });

  it('is marked on every row of the note and moved off the others, claimed here unless another desktop holds it', () => {
    const own = { ...lock('mine'), noteId: 'b' };
    const other = { ...lock('other'), noteId: 'c' };
    const { container, state } = paper(['a', 'b', 'b', 'c'], { cloudSession: cloudSessionFixture({ deviceId: 'mine' }), noteLocks: [own, other] });
    state.selectedNoteId = 'a';
    markSelectedRows(container, state, NOW);
    expect(classesOf(container)).toEqual(['selected claimed active-locally', '', '', 'claimed locked-by-other']);
    state.selectedNoteId = 'c';
    markSelectedRows(container, state, NOW);
    expect(classesOf(container)).toEqual(['', '', '', 'claimed locked-by-other selected']);
    state.selectedNoteId = 'b';
    markSelectedRows(container, state, NOW);
    expect(classesOf(container)).toEqual(['', 'selected claimed active-locally', 'selected claimed active-locally', 'claimed locked-by-other']);
    state.selectedNoteId = null;
    markSelectedRows(container, state, NOW);
    expect(classesOf(container)).toEqual(['', '', '', 'claimed locked-by-other']);
  });

  it('leaves another desktop’s claim on a row it unmarks', () => {
    const other = { ...lock('other'), noteId: 'a' };
    const { container, state } = paper(['a'], { cloudSession: cloudSessionFixture({ deviceId: 'mine' }), noteLocks: [other] });
    state.selectedNoteId = 'a';
    markSelectedRows(container, state, NOW);
    state.selectedNoteId = null;
    markSelectedRows(container, state, NOW);
    expect(classesOf(container)).toEqual(['claimed locked-by-other']);
  });
});

describe('paper geometry', () => {
  it.each([
    [0, 1, 1],
    [-5, 1, 1],
    [Number.NaN, 2, 2],
    ['64', 1, 1],
    [32, 1, 1],
    [33, 1, 2],
    [96, 1, 3],
    [96, 4, 4],
    [10, 1.2, 2],
  ])('rowsForMeasuredHeight(%s, min %s) = %i', (height, minimum, rows) => {
    expect(rowsForMeasuredHeight(height, minimum)).toBe(rows);
  });

  it.each([
    [-100, 1],
    [0, 2],
    [24, 2],
    [600, 20],
    [1000, 33],
  ])('paperRuleCountForHeight(%i) = %i', (height, count) => {
    expect(paperRuleCountForHeight(height)).toBe(count);
  });
});

describe('remembered rows', () => {
  // The scene view draws the pill line, so every change to a pill shows.
  const stateFor = (n: NoteRecord, extra: Partial<RowState> = {}) =>
    Object.assign(createInitialState(), { notes: [n], capabilities: capabilitiesForRole('admin'), sortMode: 'scene' }, extra) as RowState;
  const markup = (n: NoteRecord, state: RowState, number = 3) =>
    rememberedNoteRow(n, number, state, NOW, rowContextKey(state)).html;

  it('hands back the same markup while nothing shown changed', () => {
    const n = note();
    const state = stateFor(n);
    const first = markup(n, state);
    expect(first).toBe(noteRowTemplate(n, 3, state, NOW));
    expect(markup(n, state)).toBe(first);
  });

  // Notes are changed in place: each of these must make the row again.
  const changes: Array<[string, (n: NoteRecord, state: RowState) => void, Partial<NoteRecord>?]> = [
    ['the text', (n) => (n.body = 'Hold the fade longer')],
    ['a tag pushed onto the list', (n) => n.tagIds.push('props')],
    ['a department completed', (n) => (n.departmentCompletion = { sound: done })],
    ['a scene label', (n) => ((n.sceneRefs[0] as { label: string }).label = 'Scene 6')],
    ['a conflict', (n) => (n.syncConflict = { serverText: 'x' } as never)],
    ['a lock by another desktop', (_n, state) => (state.noteLocks = [lock('other', 'Ben Stage Ortiz')] as never)],
    ['a renamed department', (_n, state) => (state.tags = state.tags.map((t) => (t.id === 'sound' ? { ...t, name: 'Audio' } : t)))],
    ['the role', (_n, state) => (state.capabilities = capabilitiesForRole('viewer'))],
    ['the completion view', (_n, state) => (state.completionView = 'completed')],
    ['the section department', (_n, state) => (state.completionTagId = 'lighting'), { departmentCompletion: { lighting: done } }],
    ['a view that hides its only pill line', (_n, state) => (state.sortMode = 'page'), { tagIds: [], sceneRefs: [] }],
  ];
  it.each(changes)('makes the row again after %s', (_name, change, extra = {}) => {
    const n = note(extra);
    const state = stateFor(n);
    const before = markup(n, state);
    change(n, state);
    const after = markup(n, state);
    expect(after).toBe(noteRowTemplate(n, 3, state, NOW));
    expect(after).not.toBe(before);
  });

  it('makes the markup only when it is first read, then keeps it', () => {
    const n = note();
    const state = stateFor(n);
    const row = rememberedNoteRow(n, 3, state, NOW, rowContextKey(state));
    // Not read yet: a far row's markup is not made, and so shows the note as it is
    // when the row is finally put on the paper.
    n.body = 'Hold the fade for three counts';
    expect(row.html).toContain('Hold the fade for three counts');
    n.body = 'Changed again';
    expect(row.html).toContain('Hold the fade for three counts');
  });

  it('shares one markup between views that draw the row alike', () => {
    const n = note();
    const state = stateFor(n, { sortMode: 'scene' });
    const inScenes = markup(n, state);
    state.sortMode = 'page';
    expect(markup(n, state)).toBe(inScenes);
  });

  it('renumbers a row and restarts nothing for a celebrating row', () => {
    const n = note({ completionAnimationState: 'completing', completionAnimationStartedAt: NOW - 300 } as Partial<NoteRecord>);
    const state = stateFor(n);
    expect(markup(n, state, 4)).toContain('Note 4');
    expect(markup(n, state)).toContain('--completion-animation-delay: -300ms');
    expect(rememberedNoteRow(n, 3, state, NOW + 100, rowContextKey(state)).html).toContain('-400ms');
  });
});
