import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cloudSessionFixture } from '../cloudSession.fixture';
import type { TagRecord } from '../config';
import { deferred, type Deferred } from '../deferred.fixture';
import { getElements, type Elements } from '../dom';
import { makeNote, TAG_EDITOR_MESSAGES, type NoteRecord, type TagIntent } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createTagDialogRenderer, READ_ONLY_REASONS, TAG_DRAFT_STATUS_TEXT } from '../render';
import { createInitialState, type AppState } from '../state';
import { createTagController, TAG_MESSAGES, TAG_UNDO_MS } from './tagController';
import type { TagDraft, TagWriteResult } from './tagDrafts';

// The shipped document's tag dialog and selected-note editor.
const page = readFileSync(join(import.meta.dirname, '../../index.html'), 'utf8');
const body = /<body[^>]*>([\s\S]*)<\/body>/.exec(page)![1]!.replace(/<script[\s\S]*?<\/script>/g, '');

interface Write {
  tag: TagRecord;
  intent: TagIntent | null;
  options: { reviewed?: boolean } | undefined;
  answer: Deferred<TagWriteResult>;
}

function setup(stateFields: Partial<AppState> = {}) {
  vi.useFakeTimers({ now: Date.parse('2026-03-02T20:00:00.000Z') });
  document.body.innerHTML = body;
  const els: Elements = getElements(document);
  const state = Object.assign(
    createInitialState(),
    { cloudSession: cloudSessionFixture(), capabilities: capabilitiesForRole('member') },
    stateFields,
  );
  state.tags = state.tags.map((tag) => (tag.id === 'sound' ? { ...tag, version: 3 } : tag));
  const writes: Write[] = [];
  const deletes: Array<[string, unknown]> = [];
  let editContext = 'context-1';
  const sync = {
    saveTagEdit: vi.fn((tag: TagRecord, intent: TagIntent | null, options?: { reviewed?: boolean }) => {
      const answer = deferred<TagWriteResult>();
      writes.push({ tag, intent, options, answer });
      return answer.promise;
    }),
    deleteTagDefinition: vi.fn(async (id: string, options: unknown) => {
      deletes.push([id, options]);
      return true;
    }),
    tagEditContext: () => editContext,
    queueNotePush: vi.fn(async () => undefined),
  };
  const status: string[] = [];
  const confirm = vi.fn(async (_request: { actionLabel: string; body: string; title: string }) => true);
  const actions: Record<string, unknown> = {};
  const dialog = createTagDialogRenderer({ state, els, actions });
  const renderer = { render: vi.fn(() => dialog.renderTags()) };
  const controller = createTagController({
    confirmDestructiveAction: confirm,
    els,
    findSelectedNote: () => state.notes.find((note) => note.id === state.selectedNoteId) ?? null,
    isNoteLockedByOther: (note) =>
      state.noteLocks.some((lock) => lock.noteId === note?.id && lock.deviceId !== state.cloudSession?.deviceId),
    renderer,
    requireCapability: (capability, message) => {
      if (state.capabilities[capability as keyof typeof state.capabilities]) return true;
      status.push(message);
      return false;
    },
    setStatus: (message) => status.push(message),
    state,
    sync,
    persist: () => undefined,
    isRequiredUpdateGateActive: () => false,
  });
  Object.assign(actions, {
    reconcileTagEditor: controller.reconcileTagEditor,
    editTag: controller.editTag,
    removeTag: controller.removeTag,
    removeAssignedTeamMember: controller.removeAssignedTeamMember,
  });
  controller.bindEvents();
  return {
    state,
    els,
    sync,
    writes,
    deletes,
    status,
    confirm,
    controller,
    setContext: (value: string) => (editContext = value),
  };
}

type Setup = ReturnType<typeof setup>;

afterEach(() => {
  vi.useRealTimers();
});

const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
};

function typeName(t: Setup, text: string): void {
  t.els.tagName!.value = text;
  t.els.tagName!.dispatchEvent(new Event('input'));
}

function submit(t: Setup): void {
  t.els.tagForm!.dispatchEvent(new Event('submit', { cancelable: true }));
}

const saved = (tag: TagRecord, version: number): TagWriteResult => ({ status: 'saved', tag: { ...tag, version } });
const draftOf = (t: Setup, id: string) => (t.state.tagEditorDrafts as TagDraft[]).find((draft) => draft.id === id);

describe('opening the tag manager', () => {
  it('the Tags tab opens the dialog with the library; the close button and Escape-free overlay click close it', () => {
    const t = setup();
    t.els.tagsTab!.click();
    expect(t.state.tagDialogOpen).toBe(true);
    expect(t.els.tagDialog!.hidden).toBe(false);
    expect(t.els.tagCount!.textContent).toBe(`${t.state.tags.length} tags`);
    expect(t.els.tagList!.querySelectorAll('[data-edit-tag]')).toHaveLength(t.state.tags.length);
    t.els.tagDialog!.click();
    expect(t.state.tagDialogOpen).toBe(false);
  });

  it('a role that cannot edit sees the library without edit or delete controls', () => {
    const t = setup({ capabilities: capabilitiesForRole('viewer') });
    t.controller.openTagManager();
    expect([...t.els.tagList!.querySelectorAll<HTMLButtonElement>('[data-edit-tag]')].every((b) => b.disabled)).toBe(true);
    expect(t.els.tagList!.querySelectorAll('[data-delete-tag]')).toHaveLength(0);
    expect(t.els.tagSubmit!.disabled).toBe(true);
  });
});

describe('creating a tag', () => {
  const refused: Array<[string, string, string]> = [
    ['an empty name', '   ', TAG_EDITOR_MESSAGES.enterName],
    ['a name over 60 characters', 'P'.repeat(61), TAG_EDITOR_MESSAGES.nameTooLong],
    ['the name of another tag', ' sound ', TAG_EDITOR_MESSAGES.duplicateName],
  ];
  it.each(refused)('refuses %s with its message and sends nothing', async (_label, name, message) => {
    const t = setup();
    t.controller.openTagManager();
    typeName(t, name);
    submit(t);
    await settle();
    expect(t.writes).toHaveLength(0);
    expect(t.els.tagSaveStatus!.textContent).toBe(message);
    expect(t.status).toContain(message);
    expect(t.state.tagCreatingId).toBeFalsy();
  });

  it('sends the new definition as a reviewed save, refuses a second creation meanwhile, and resets the form once saved', async () => {
    const t = setup({ deletedTagIds: ['pyro'] });
    t.controller.openTagManager();
    typeName(t, 'Pyro');
    t.els.tagAssignedMember!.value = 'Sam  Fields';
    t.els.tagColorSwatches!.querySelector<HTMLElement>('[data-color="crimson"]')!.click();
    submit(t);
    await settle();
    expect(t.writes).toHaveLength(1);
    const sent = t.writes[0]!;
    // The id of a deleted tag is never reused: the service keeps its tombstone.
    expect(sent.tag).toMatchObject({ id: 'pyro-2', name: 'Pyro', color: 'crimson', assignedTeamMembers: ['Sam Fields'], version: null });
    expect(sent.intent).toBeNull();
    expect(sent.options).toEqual({ reviewed: true });
    expect(t.els.tagSubmit!.disabled).toBe(true);
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.saving);
    submit(t);
    await settle();
    expect(t.writes).toHaveLength(1);

    sent.answer.resolve(saved(sent.tag, 1));
    await settle();
    expect(t.state.tagCreatingId).toBeNull();
    expect(t.els.tagName!.value).toBe('');
    expect(t.state.tagEditorDrafts).toEqual([]);
    expect(t.els.tagSubmit!.disabled).toBe(false);
  });

  it('keeps a failed creation as a draft with Retry; Retry sends the same definition and then edits the tag', async () => {
    const t = setup();
    t.controller.openTagManager();
    typeName(t, 'Pyro');
    submit(t);
    await settle();
    t.writes[0]!.answer.resolve({ status: 'failed', error: new Error('offline') });
    await settle();
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.failed);
    expect(t.els.tagRetry!.hidden).toBe(false);
    expect(t.els.tagSubmit!.disabled).toBe(true);

    t.els.tagRetry!.click();
    await settle();
    expect(t.writes).toHaveLength(2);
    expect(t.writes[1]!.tag).toMatchObject({ id: 'pyro', name: 'Pyro' });
    expect(t.writes[1]!.options).toEqual({ reviewed: true });
    t.writes[1]!.answer.resolve(saved(t.writes[1]!.tag, 1));
    await settle();
    expect(t.state.editingTagId).toBe('pyro');
    expect(draftOf(t, 'pyro')).toBeUndefined();
  });

  it('text typed while the creation was out is kept: the form goes on editing the new tag', async () => {
    const t = setup();
    t.controller.openTagManager();
    typeName(t, 'Pyro');
    submit(t);
    await settle();
    typeName(t, 'Pyrotechnics');
    t.writes[0]!.answer.resolve(saved(t.writes[0]!.tag, 1));
    await settle();
    expect(t.state.editingTagId).toBe('pyro');
    expect(t.els.tagName!.value).toBe('Pyrotechnics');
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.draft);
  });
});

describe('editing a tag', () => {
  it('renames through a name intent on the tag as it stands, and says Saved', async () => {
    const t = setup();
    t.controller.editTag('sound');
    expect(t.els.tagName!.value).toBe('Sound');
    expect(t.els.tagSubmit!.hidden).toBe(true);
    expect(t.els.tagCancel!.hidden).toBe(false);
    typeName(t, 'Sound FX');
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.draft);
    submit(t);
    await settle();
    expect(t.writes[0]!.intent).toEqual({ type: 'name', value: 'Sound FX' });
    expect(t.writes[0]!.tag).toMatchObject({ id: 'sound', name: 'Sound', version: 3 });
    t.writes[0]!.answer.resolve(saved({ ...t.writes[0]!.tag, name: 'Sound FX' }, 4));
    await settle();
    expect(t.els.tagSaveStatus!.textContent).toBe('Saved');
    expect(t.state.tagEditorDrafts).toEqual([]);
  });

  it('Escape in the name field puts the saved name back without closing the dialog', () => {
    const t = setup();
    t.controller.editTag('sound');
    typeName(t, 'Noise');
    t.els.tagName!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true }));
    expect(t.els.tagName!.value).toBe('Sound');
    expect(t.state.tagDialogOpen).toBe(true);
    expect(t.state.tagEditorDrafts).toEqual([]);
  });

  it('three swatch clicks within 300 ms send one colour save, of the last colour', async () => {
    const t = setup();
    t.controller.editTag('sound');
    for (const color of ['rose', 'teal', 'violet']) {
      t.els.tagColorSwatches!.querySelector<HTMLElement>(`[data-color="${color}"]`)!.click();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(t.writes).toHaveLength(0);
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.saving);
    await vi.advanceTimersByTimeAsync(300);
    expect(t.writes.map((write) => write.intent)).toEqual([{ type: 'color', value: 'violet' }]);
    expect(t.els.tagColorSwatches!.querySelector('[data-color="violet"]')!.getAttribute('aria-pressed')).toBe('true');
  });

  it('a colour save scheduled before a sign-in change asks for review instead of saving', async () => {
    const t = setup();
    t.controller.editTag('sound');
    t.els.tagColorSwatches!.querySelector<HTMLElement>('[data-color="rose"]')!.click();
    t.setContext('context-2');
    await vi.advanceTimersByTimeAsync(400);
    expect(t.writes).toHaveLength(0);
    expect(draftOf(t, 'sound')?.status).toBe('review');
  });

  it('a conflict stops the draft: later edits are not sent until it is discarded', async () => {
    const t = setup();
    t.controller.editTag('sound');
    typeName(t, 'Sound FX');
    submit(t);
    await settle();
    t.writes[0]!.answer.resolve({ status: 'conflict', error: new Error('changed') });
    await settle();
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.conflict);
    typeName(t, 'Sound Dept');
    submit(t);
    await settle();
    expect(t.writes).toHaveLength(1);
    t.els.tagDiscard!.click();
    expect(t.state.tagEditorDrafts).toEqual([]);
    expect(t.els.tagName!.value).toBe('Sound');
  });

  it('a write outliving a change of sign-in context ends as a draft to review', async () => {
    const t = setup();
    t.controller.editTag('sound');
    typeName(t, 'Sound FX');
    submit(t);
    await settle();
    t.setContext('context-2');
    t.writes[0]!.answer.resolve(saved(t.writes[0]!.tag, 4));
    await settle();
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_DRAFT_STATUS_TEXT.review);
  });

  it('a 21st assigned name is refused and the field keeps the text', () => {
    const names = Array.from({ length: 20 }, (_, index) => `Member ${index + 1}`);
    const t = setup();
    t.state.tags = t.state.tags.map((tag) => (tag.id === 'sound' ? { ...tag, assignedTeamMembers: names } : tag));
    t.controller.editTag('sound');
    t.els.tagAssignedMember!.value = 'One More';
    t.els.tagAssignedMemberAdd!.click();
    expect(t.els.tagAssignedMember!.value).toBe('One More');
    expect(t.els.tagSaveStatus!.textContent).toBe(TAG_MESSAGES.memberLimit);
    expect(t.writes).toHaveLength(0);
  });

  it('removing a name offers Undo for 8 seconds; Undo puts it back at its old place', async () => {
    const t = setup();
    t.state.tags = t.state.tags.map((tag) => (tag.id === 'sound' ? { ...tag, assignedTeamMembers: ['Ana', 'Ben', 'Cara'] } : tag));
    t.controller.editTag('sound');
    t.els.tagAssignedMemberList!.querySelector<HTMLElement>('[data-remove-member-index="1"]')!.click();
    await settle();
    expect(t.writes[0]!.intent).toEqual({ type: 'remove-member', value: 'Ben' });
    t.writes[0]!.answer.resolve(saved({ ...t.writes[0]!.tag, assignedTeamMembers: ['Ana', 'Cara'] }, 4));
    await settle();
    expect(t.els.tagUndo!.hidden).toBe(false);
    t.els.tagUndo!.click();
    await settle();
    expect(t.state.editingTagMemberNames).toEqual(['Ana', 'Ben', 'Cara']);
    expect(t.writes[1]!.intent).toEqual({ type: 'add-member', value: 'Ben', index: 1 });
  });

  it('the Undo offer lapses after 8 seconds', async () => {
    const t = setup();
    t.state.tags = t.state.tags.map((tag) => (tag.id === 'sound' ? { ...tag, assignedTeamMembers: ['Ana', 'Ben'] } : tag));
    t.controller.editTag('sound');
    t.controller.removeAssignedTeamMember(0);
    expect(t.els.tagUndo!.hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(TAG_UNDO_MS + 1);
    expect(t.els.tagUndo!.hidden).toBe(true);
  });

  it('another sign-in hides the previous member’s draft', () => {
    const t = setup();
    t.controller.editTag('sound');
    typeName(t, 'Sound FX');
    expect(draftOf(t, 'sound')).toBeDefined();
    t.state.cloudSession = cloudSessionFixture({ member: { id: 'member-2', displayName: 'Ben', role: 'member' } });
    t.controller.openTagManager();
    expect(t.state.editingTagId).toBeNull();
    expect(t.els.tagName!.value).toBe('');
    t.controller.editTag('sound');
    expect(t.els.tagName!.value).toBe('Sound');
  });
});

describe('deleting a tag', () => {
  it('asks first, then removes it from the catalog and every note at once and sends the deletion', async () => {
    const t = setup();
    const note = makeNote('The cue', null, new Date());
    note.tagIds = ['sound', 'props'];
    t.state.notes = [note];
    t.controller.openTagManager();
    t.els.tagList!.querySelector<HTMLElement>('[data-delete-tag="sound"]')!.click();
    await settle();
    expect(t.confirm.mock.calls[0]![0]).toEqual({
      title: 'Delete Sound?',
      actionLabel: 'Delete tag',
      body: 'This removes the keyword from every note and cannot be undone.',
    });
    expect(t.state.tags.some((tag) => tag.id === 'sound')).toBe(false);
    expect(t.state.deletedTagIds).toContain('sound');
    expect(t.state.notes[0]!.tagIds).toEqual(['props']);
    expect(t.deletes).toEqual([['sound', { baseVersion: 3, deletedAt: '2026-03-02T20:00:00.000Z' }]]);
  });

  it('does nothing when the confirmation is cancelled', async () => {
    const t = setup();
    t.confirm.mockResolvedValueOnce(false);
    await t.controller.removeTag('sound');
    expect(t.state.tags.some((tag) => tag.id === 'sound')).toBe(true);
    expect(t.deletes).toEqual([]);
  });
});

describe("the selected note's tags", () => {
  function withNote(stateFields: Partial<AppState> = {}, noteFields: Partial<NoteRecord> = {}) {
    const note = Object.assign(makeNote('Cue 14 is late', null, new Date()), { id: 'n1', tagIds: ['sound'] }, noteFields);
    return setup({ notes: [note], selectedNoteId: 'n1', ...stateFields });
  }

  it('picking an inactive tag adds it by hand; picking an active one suppresses it; each is pushed', () => {
    const t = withNote();
    t.controller.toggleManualNoteTag('props');
    expect(t.state.notes[0]).toMatchObject({ tagIds: ['sound', 'props'], manualTagIds: ['props'], suppressedTagIds: [] });
    t.controller.toggleManualNoteTag('sound');
    expect(t.state.notes[0]).toMatchObject({ tagIds: ['props'], manualTagIds: ['props'], suppressedTagIds: ['sound'] });
    t.controller.toggleManualNoteTag('sound');
    expect(t.state.notes[0]).toMatchObject({ tagIds: ['props', 'sound'], manualTagIds: ['props', 'sound'], suppressedTagIds: [] });
    expect(t.sync.queueNotePush).toHaveBeenCalledTimes(3);
  });

  const refusals: Array<[string, Partial<AppState>, Partial<NoteRecord>, string]> = [
    ['a completed note', {}, { completedAt: '2026-03-02T19:00:00.000Z' }, READ_ONLY_REASONS.completed],
    ['a note another desktop edits', { noteLocks: [{ noteId: 'n1', field: 'note', deviceId: 'device-9', expiresAt: '2099-01-01T00:00:00Z' }] }, {}, READ_ONLY_REASONS.lockedByOther],
    ['a claim in flight', { pendingNoteLockId: 'n1' }, {}, READ_ONLY_REASONS.pending],
    ['a role that cannot edit', { capabilities: capabilitiesForRole('viewer') }, {}, TAG_MESSAGES.cannotEditNotes],
  ];
  it.each(refusals)('refuses picking for %s', (_label, stateFields, noteFields, message) => {
    const t = withNote(stateFields, noteFields);
    t.controller.toggleManualNoteTag('props');
    expect(t.status).toEqual([message]);
    expect(t.sync.queueNotePush).not.toHaveBeenCalled();
  });

  it('removing a tag pill asks first and then suppresses the tag on this note only', async () => {
    const t = withNote();
    await t.controller.removeTagFromSelectedNote('sound');
    expect(t.confirm.mock.calls[0]![0]).toEqual({
      title: 'Remove Sound from this note?',
      actionLabel: 'Remove tag',
      body: 'This removes the tag from this note only. The tag remains available for other notes.',
    });
    expect(t.state.notes[0]).toMatchObject({ tagIds: [], suppressedTagIds: ['sound'] });
    expect(t.state.tags.some((tag) => tag.id === 'sound')).toBe(true);
  });

  it('a lock taken by another desktop while the question was open refuses the removal', async () => {
    const t = withNote();
    t.confirm.mockImplementationOnce(async () => {
      t.state.noteLocks = [{ noteId: 'n1', field: 'note', deviceId: 'device-9', expiresAt: '2099-01-01T00:00:00Z' }];
      return true;
    });
    await t.controller.removeTagFromSelectedNote('sound');
    expect(t.state.notes[0]!.tagIds).toEqual(['sound']);
    expect(t.status).toEqual([READ_ONLY_REASONS.lockedByOther]);
  });

  it('the Add Tag toggle opens and closes the picker', () => {
    const t = withNote();
    t.els.noteTagToggle!.click();
    expect(t.state.noteTagPickerOpen).toBe(true);
    t.els.noteTagToggle!.click();
    expect(t.state.noteTagPickerOpen).toBe(false);
  });
});
