import { describe, expect, it } from 'vitest';
import type { NoteRecord } from '../notes';
import { createInitialState, type AppState } from '../state';
import { paperBlocksForMode, paperBlocksMarkup, visibleNotes } from './noteGroups';
import { createPaperBlockMemo, type PaperBuild } from './paperBlockMemo';

const NOW = Date.parse('2026-03-02T18:00:00.000Z');

function note(id: string, minute: number, extra: Partial<NoteRecord> = {}): NoteRecord {
  const createdAt = new Date(Date.parse('2026-03-01T17:00:00.000Z') + minute * 60_000).toISOString();
  return {
    id,
    rawText: `note ${id}`,
    body: `note ${id}`,
    createdAt,
    audioUrl: null,
    source: 'desktop',
    contentRevision: 1,
    localUpdatedAt: '',
    sceneRefs: [{ key: 'scene-5', label: 'Scene 5' }],
    pageRefs: [{ key: 'page-3', label: 'Page 3', value: '3' }],
    tagIds: ['sound'],
    primaryTagId: 'sound',
    manualTagIds: [],
    suppressedTagIds: [],
    completedAt: null,
    completedBy: '',
    ...extra,
  } as NoteRecord;
}

function notebook(extra: Partial<AppState> = {}): AppState {
  const notes = [note('a', 1), note('b', 2, { tagIds: ['sound', 'lighting'] }), note('c', 3, { tagIds: [], primaryTagId: null })];
  return Object.assign(createInitialState(), { notes, sortMode: 'tag' }, extra);
}

const build = (state: AppState) => (): PaperBuild => ({
  blocks: paperBlocksForMode(visibleNotes(state.notes, state.completionView), state),
  empty: false,
});

describe('paper block memo', () => {
  it('hands back the very blocks of a view whose notes did not change', () => {
    const memo = createPaperBlockMemo();
    const state = notebook();
    const first = memo.blocksFor('tag', state, NOW, build(state));
    state.sortMode = 'scene';
    memo.blocksFor('scene', state, NOW, build(state));
    state.sortMode = 'tag';
    expect(memo.blocksFor('tag', state, NOW, build(state))).toBe(first);
  });

  // Notes are changed in place: each of these must show on the paper.
  it.each<[string, (state: AppState) => void]>([
    ['text edited', (state) => void (state.notes[0]!.body = 'cue 4 late')],
    ['tag added', (state) => void state.notes[2]!.tagIds.push('props')],
    ['department completed', (state) => void (state.notes[1]!.departmentCompletion = { sound: { completedAt: '2026-03-02T10:00:00.000Z' } } as never)],
    ['scene renamed', (state) => void (state.notes[0]!.sceneRefs[0]!.label = 'Scene 6')],
    ['page moved', (state) => void (state.notes[0]!.pageRefs[0]!.value = '30')],
    ['note added', (state) => void state.notes.push(note('d', 4))],
    ['note created earlier (numbers change)', (state) => void (state.notes[2]!.createdAt = '2026-03-01T16:00:00.000Z')],
    ['section collapsed', (state) => void state.collapsedTagSectionIds.push('sound')],
    ['tag colour changed', (state) => void (state.tags[0]!.color = '#000000')],
    ['note locked by another desktop', (state) => void (state.noteLocks = [{ noteId: 'a', field: 'note', deviceId: 'x', deviceLabel: 'Ana', expiresAt: new Date(NOW + 60_000).toISOString() }] as never)],
    ['submitter named', (state) => void ((state.notes[0] as Record<string, unknown>).submitterName = 'Ana')],
    ['conflict recorded', (state) => void ((state.notes[0] as Record<string, unknown>).syncConflict = { localText: 'x' })],
  ])('builds again when %s', (_name, change) => {
    const memo = createPaperBlockMemo();
    const state = notebook();
    const first = memo.blocksFor('tag', state, NOW, build(state));
    change(state);
    const again = memo.blocksFor('tag', state, NOW, build(state));
    expect(again).not.toBe(first);
    expect(paperBlocksMarkup(again.blocks)).toBe(paperBlocksMarkup(build(state)().blocks));
  });

  it('hands back the same blocks when only the selection moved: the rows in the document are marked instead', () => {
    const memo = createPaperBlockMemo();
    const state = notebook();
    const first = memo.blocksFor('tag', state, NOW, build(state));
    state.selectedNoteId = 'b';
    expect(memo.blocksFor('tag', state, NOW, build(state))).toBe(first);
  });

  it("hands back the same blocks when this desktop claims, renews or lets go of its own lock: it shows on no row", () => {
    const memo = createPaperBlockMemo();
    const state = notebook({ cloudSession: { deviceId: 'here' } as never, selectedNoteId: 'a' });
    const first = memo.blocksFor('tag', state, NOW, build(state));
    const own = (expiresIn: number) => ({ noteId: 'a', field: 'note', deviceId: 'here', deviceLabel: 'Mac', expiresAt: new Date(NOW + expiresIn).toISOString() });
    for (const locks of [[own(30_000)], [own(60_000)], []]) {
      state.noteLocks = locks as never;
      expect(memo.blocksFor('tag', state, NOW, build(state))).toBe(first);
    }
  });

  it('builds again once a lock has expired, though the lock list is the same', () => {
    const memo = createPaperBlockMemo();
    const state = notebook({
      noteLocks: [{ noteId: 'a', field: 'note', deviceId: 'x', deviceLabel: 'Ana', expiresAt: new Date(NOW + 1000).toISOString() }] as never,
    });
    const first = memo.blocksFor('tag', state, NOW, build(state));
    expect(memo.blocksFor('tag', state, NOW + 2000, build(state))).not.toBe(first);
  });

  it('never keeps blocks while a completion animation runs', () => {
    const memo = createPaperBlockMemo();
    const state = notebook();
    state.notes[0]!.completionAnimationState = 'completing';
    const first = memo.blocksFor('tag', state, NOW, build(state));
    expect(memo.blocksFor('tag', state, NOW, build(state))).not.toBe(first);
  });
});
