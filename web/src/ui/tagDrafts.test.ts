import { describe, expect, it, vi } from 'vitest';
import { cloudSessionFixture } from '../cloudSession.fixture';
import type { TagRecord } from '../config';
import { createInitialState } from '../state';
import { createTagAutosave, createTagDraftController, inputsDiffer, type TagEditorInputs } from './tagDrafts';

const base: TagRecord = { id: 'sound', name: 'Sound', aliases: [], color: 'blue', assignedTeamMembers: ['Ana'], assignedTeamMember: 'Ana', version: 3 };
const inputs = (extra: Partial<TagEditorInputs> = {}): TagEditorInputs => ({
  id: 'sound',
  base,
  nameInput: 'Sound',
  memberInput: '',
  color: 'blue',
  members: ['Ana'],
  ...extra,
});

function setup() {
  const state = Object.assign(createInitialState(), { cloudSession: cloudSessionFixture() });
  const persist = vi.fn();
  return { state, persist, drafts: createTagDraftController({ state, persist }) };
}

describe('tag drafts', () => {
  it.each<[string, Partial<TagEditorInputs>, boolean]>([
    ['a clean editor', {}, false],
    ['white space around the name', { nameInput: ' Sound ' }, false],
    ['another name', { nameInput: 'Sound FX' }, true],
    ['text left in the member field', { memberInput: 'Ben' }, true],
    ['another colour', { color: 'rose' }, true],
    ['another name list', { members: ['Ana', 'Ben'] }, true],
  ])('%s is dirty: %s', (_label, extra, dirty) => {
    expect(inputsDiffer(inputs(extra))).toBe(dirty);
  });

  it('a clean editor makes no draft and drops a plain one; a dirty one is kept with a rising revision', () => {
    const t = setup();
    expect(t.drafts.remember(inputs())).toBeNull();
    const draft = t.drafts.remember(inputs({ nameInput: 'Sound FX' }))!;
    expect(draft).toMatchObject({ status: 'draft', nameInput: 'Sound FX', revision: 1 });
    t.drafts.remember(inputs({ nameInput: 'Sound FX 2' }));
    expect(draft.revision).toBe(2);
    expect(t.drafts.remember(inputs())).toBeNull();
    expect(t.state.tagEditorDrafts).toEqual([]);
  });

  it('belongs to its owner: another sign-in does not see it', () => {
    const t = setup();
    t.drafts.remember(inputs({ nameInput: 'Sound FX' }));
    t.state.cloudSession = cloudSessionFixture({ member: { id: 'member-2', displayName: 'Ben', role: 'member' } });
    expect(t.drafts.get('sound')).toBeNull();
  });

  it('a save acknowledging what the inputs say removes the draft, once no other write is out', () => {
    const t = setup();
    const draft = t.drafts.remember(inputs({ nameInput: 'Sound FX' }), { status: 'saving' })!;
    draft.pending = 2;
    t.drafts.complete(draft, 1, { status: 'saved', tag: { ...base, name: 'Sound FX', version: 4 } });
    expect(draft).toMatchObject({ status: 'saving', pending: 1 });
    expect(draft.base.version).toBe(4);
    t.drafts.complete(draft, 1, { status: 'saved', tag: { ...base, name: 'Sound FX', version: 5 } });
    expect(t.drafts.get('sound')).toBeNull();
  });

  it('a save that leaves the inputs ahead keeps a plain draft on the acknowledged base', () => {
    const t = setup();
    const draft = t.drafts.remember(inputs({ nameInput: 'Sound FX', color: 'rose' }), { status: 'saving' })!;
    draft.pending = 1;
    t.drafts.complete(draft, 1, { status: 'saved', tag: { ...base, name: 'Sound FX', version: 4 } });
    expect(draft).toMatchObject({ status: 'draft', attempt: null });
    expect(draft.base).toMatchObject({ name: 'Sound FX', version: 4 });
  });

  it('an explicit submission untouched since it went out is settled by the save', () => {
    const t = setup();
    const draft = t.drafts.remember(inputs({ nameInput: 'Pyro' }), { status: 'saving' })!;
    draft.pending = 1;
    // The service stored a trimmed or normalised form: still the same submission.
    t.drafts.complete(draft, draft.revision!, { status: 'saved', tag: { ...base, name: 'Pyro!', version: 1 } }, { explicit: true });
    expect(t.drafts.get('sound')).toBeNull();
  });

  it.each([
    ['failed', 'failed', true],
    ['conflict', 'conflict', false],
    ['invalidated', 'review', false],
    ['deleted', 'deleted', false],
  ] as const)('a %s write leaves status %s, keeping the attempt only for a failure', (result, status, keepsAttempt) => {
    const t = setup();
    const draft = t.drafts.remember(inputs({ nameInput: 'Sound FX' }), { status: 'saving' })!;
    draft.pending = 1;
    t.drafts.complete(draft, 1, { status: result });
    expect(draft.status).toBe(status);
    expect(draft.attempt !== null).toBe(keepsAttempt);
  });

  it('a completion for a draft replaced meanwhile changes nothing', () => {
    const t = setup();
    const old = t.drafts.remember(inputs({ nameInput: 'Sound FX' }))!;
    t.drafts.remove('sound');
    const fresh = t.drafts.remember(inputs({ nameInput: 'Sound 2' }))!;
    t.drafts.complete(old, 1, { status: 'failed' });
    expect(fresh.status).toBe('draft');
  });
});

describe('colour autosave', () => {
  it('sends the last of quick choices once, sends at once on flush, and drops a save from another context', async () => {
    vi.useFakeTimers();
    let context = 'a';
    const commit = vi.fn(async () => undefined);
    const invalidate = vi.fn();
    const autosave = createTagAutosave({ commit, invalidate, context: () => context });
    autosave.color('sound', 'rose');
    autosave.color('sound', 'teal');
    await vi.advanceTimersByTimeAsync(299);
    expect(commit).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(commit).toHaveBeenCalledExactlyOnceWith('sound', { type: 'color', value: 'teal' });
    autosave.color('sound', 'gold');
    await autosave.flush('sound');
    expect(commit).toHaveBeenLastCalledWith('sound', { type: 'color', value: 'gold' });
    autosave.color('lighting', 'rose');
    context = 'b';
    await vi.advanceTimersByTimeAsync(300);
    expect(invalidate).toHaveBeenCalledWith('lighting');
    expect(commit).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });
});
