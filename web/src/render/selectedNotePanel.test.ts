import { describe, expect, it, vi } from 'vitest';
import { cloudSessionFixture } from '../cloudSession.fixture';
import { getElements } from '../dom';
import { makeNote, type NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState } from '../state';
import { createSelectedNotePanelRenderer, READ_ONLY_REASONS } from './selectedNotePanel';

const PANEL = `
  <div class="selected-note">
    <p id="selected-empty">Select a note from the pad.</p>
    <div id="selected-editor" hidden>
      <textarea id="selected-text"></textarea>
      <button id="note-tag-toggle" type="button">Add Tag</button>
      <div id="note-tag-picker" hidden></div>
      <div id="selected-tags"></div>
      <div id="selected-sync-conflict" hidden></div>
      <p id="selected-audio-expired" hidden>Audio expired</p>
    </div>
  </div>`;

function note(extra: Partial<NoteRecord> = {}): NoteRecord {
  const made = makeNote('Sound: cue 14 in scene 3 page 12', null, new Date('2026-03-02T18:00:00.000Z'));
  return Object.assign(made, { id: 'n1', tagIds: ['sound'], sceneRefs: [{ key: 'scene-3', label: 'Scene 3' }], pageRefs: [{ key: 'page-12', label: 'Page 12', value: '12' }] }, extra);
}

function setup(stateFields: Partial<AppState> = {}) {
  document.body.innerHTML = PANEL;
  const els = getElements(document);
  const state = Object.assign(
    createInitialState(),
    { cloudSession: cloudSessionFixture(), capabilities: capabilitiesForRole('member'), notes: [note()], selectedNoteId: 'n1' },
    stateFields,
  );
  const actions = {
    removeTagFromSelectedNote: vi.fn(),
    toggleManualNoteTag: vi.fn(),
    keepSelectedConflictServerVersion: vi.fn(),
    useSelectedConflictLocalVersion: vi.fn(),
  };
  const panel = createSelectedNotePanelRenderer({ state, els, actions });
  panel.renderSelectedNote();
  return { els, state, actions, panel };
}

const pillTexts = (els: ReturnType<typeof getElements>) =>
  [...els.selectedTags!.children].map((pill) => pill.textContent!.replace(/x$/, '').trim());

describe('selected-note panel', () => {
  it('shows the empty text without a selection and the editor with one', () => {
    const t = setup({ selectedNoteId: null });
    expect(t.els.selectedEmpty!.hidden).toBe(false);
    expect(t.els.selectedEditor!.hidden).toBe(true);
    t.state.selectedNoteId = 'n1';
    t.panel.renderSelectedNote();
    expect(t.els.selectedEditor!.hidden).toBe(false);
    expect(t.els.selectedCard!.classList.contains('linked')).toBe(true);
    expect(t.els.selectedText!.value).toBe('Sound: cue 14 in scene 3 page 12');
    expect(t.els.selectedText!.readOnly).toBe(false);
  });

  it('never overwrites text being typed into the same note', () => {
    const t = setup();
    t.els.selectedText!.focus();
    t.els.selectedText!.value = 'half typed';
    t.state.notes[0]!.rawText = 'changed by sync';
    t.panel.renderSelectedNote();
    expect(t.els.selectedText!.value).toBe('half typed');
  });

  it('draws pills in order: completion, lock, conflict, permission, tags, scenes, pages', () => {
    const t = setup({
      noteLocks: [{ noteId: 'n1', field: 'note', deviceId: 'device-2', deviceLabel: 'Ben Ortiz', expiresAt: '2099-01-01T00:00:00Z' }],
      notes: [
        note({
          tagIds: ['sound', 'lighting'],
          departmentCompletion: { sound: { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Dana' } },
          syncConflict: { localText: 'my edit', remoteText: 'theirs' },
          syncPermissionIssue: { message: 'Role changed.' },
        }),
      ],
    });
    expect(pillTexts(t.els)).toEqual([
      '1 of 2 departments complete',
      'Ben Ortiz editing',
      'Sync conflict',
      'Permission skipped',
      'Sound',
      'Lighting',
      'Scene 3',
      'Page 12',
    ]);
    expect(t.els.selectedTags!.querySelector('.lock-pill')!.getAttribute('title')).toBe('Ben Ortiz is editing this note');
    expect(t.els.selectedTags!.querySelector('#sync-conflict-note')!.getAttribute('title')).toBe('Rejected local text: my edit');
    // Read-only while another desktop holds the lock: no remove buttons, reason as tooltip.
    expect(t.els.selectedTags!.querySelectorAll('button')).toHaveLength(0);
    expect(t.els.selectedText!.readOnly).toBe(true);
    expect(t.els.selectedText!.title).toBe(READ_ONLY_REASONS.lockedByOther);
    expect(t.els.selectedText!.getAttribute('aria-describedby')).toBe('sync-conflict-note');
    expect(t.els.noteTagToggle!.disabled).toBe(true);
  });

  it('shows Untagged for a note with nothing to show, and a completed note as completed and read-only', () => {
    const t = setup({ notes: [note({ tagIds: [], sceneRefs: [], pageRefs: [] })] });
    expect(pillTexts(t.els)).toEqual(['Untagged']);
    t.state.notes = [note({ tagIds: [], sceneRefs: [], pageRefs: [], completedAt: 'not a time' })];
    t.panel.renderSelectedNote();
    expect(pillTexts(t.els)).toEqual(['Completed']);
    expect(t.els.selectedText!.title).toBe(READ_ONLY_REASONS.completed);
  });

  it('writes note and tag text as text, never as markup', () => {
    const t = setup({
      tags: [{ id: 'sound', name: '<img src=x onerror=alert(1)>', aliases: [], color: 'blue', assignedTeamMembers: [], assignedTeamMember: '' }],
      notes: [note({ rawText: '<b>bold</b>', syncConflict: { localText: '<script>x</script>', remoteText: '<i>r</i>' } })],
    });
    expect(t.els.selectedTags!.querySelector('img')).toBeNull();
    expect(pillTexts(t.els)).toContain('<img src=x onerror=alert(1)>');
    expect(t.els.selectedSyncConflict!.querySelector('script, i')).toBeNull();
    expect(t.els.selectedSyncConflict!.textContent).toContain('<script>x</script>');
  });

  it('a remove button names the tag, keeps the focus where it was and asks to remove', () => {
    const t = setup();
    const button = t.els.selectedTags!.querySelector<HTMLButtonElement>('[data-remove-note-tag="sound"]')!;
    expect(button.getAttribute('aria-label')).toBe('Remove Sound from this note');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    button.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    button.click();
    expect(t.actions.removeTagFromSelectedNote).toHaveBeenCalledWith('sound');
  });

  it('a render that changes nothing keeps the focused remove button in place', () => {
    const t = setup();
    const button = t.els.selectedTags!.querySelector<HTMLButtonElement>('[data-remove-note-tag="sound"]')!;
    button.focus();
    t.panel.renderSelectedNote();
    expect(t.els.selectedTags!.querySelector('[data-remove-note-tag="sound"]')).toBe(button);
    expect(document.activeElement).toBe(button);
  });

  it('the open picker lists the catalog with each tag marked detected, added or removed', () => {
    const t = setup({ noteTagPickerOpen: true, notes: [note({ tagIds: ['sound', 'props'], manualTagIds: ['props'], suppressedTagIds: ['lighting'] })] });
    expect(t.els.noteTagToggle!.textContent).toBe('Done');
    const pills = [...t.els.noteTagPicker!.querySelectorAll<HTMLButtonElement>('[data-pick-note-tag]')];
    expect(pills.map((pill) => pill.dataset.pickNoteTag)).toEqual(t.state.tags.map((tag) => tag.id));
    const label = (id: string) => t.els.noteTagPicker!.querySelector(`[data-pick-note-tag="${id}"]`)!.getAttribute('aria-label');
    expect([label('sound'), label('props'), label('lighting')]).toEqual(['Sound detected', 'Props added', 'Lighting removed']);
    expect(t.els.noteTagPicker!.querySelector('[data-pick-note-tag="sound"]')!.getAttribute('aria-pressed')).toBe('true');
    pills[0]!.click();
    expect(t.actions.toggleManualNoteTag).toHaveBeenCalledWith(t.state.tags[0]!.id);
  });

  it('closes the picker for a read-only note and keeps it empty for a role that cannot edit', () => {
    const t = setup({ noteTagPickerOpen: true, pendingNoteLockId: 'n1' });
    expect(t.state.noteTagPickerOpen).toBe(false);
    expect(t.els.noteTagPicker!.hidden).toBe(true);
    expect(t.els.noteTagToggle!.title).toBe(READ_ONLY_REASONS.pending);
    const viewer = setup({ noteTagPickerOpen: true, capabilities: capabilitiesForRole('viewer') });
    expect(viewer.els.noteTagToggle!.textContent).toBe('Add Tag');
    expect(viewer.els.noteTagPicker!.textContent).toBe('');
  });

  it('rebuilds the conflict card only when its content changes, keeping the text boxes scrolled', () => {
    const t = setup({ notes: [note({ syncConflict: { localText: 'mine', remoteText: 'theirs' } })] });
    const card = t.els.selectedSyncConflict!;
    expect(card.hidden).toBe(false);
    expect(card.textContent).toContain('Conflict needs review');
    expect(card.textContent).toContain('Server kept');
    expect(card.textContent).toContain('Skipped edit');
    const box = card.querySelector('.conflict-text')!;
    t.panel.renderSelectedNote();
    expect(card.querySelector('.conflict-text')).toBe(box);
    t.state.notes[0]!.syncConflict = { localText: 'mine again', remoteText: 'theirs' };
    t.panel.renderSelectedNote();
    expect(card.querySelector('.conflict-text')).not.toBe(box);
    card.querySelector<HTMLButtonElement>('[data-conflict-action="use-skipped"]')!.click();
    expect(t.actions.useSelectedConflictLocalVersion).toHaveBeenCalledTimes(1);
    t.state.notes[0]!.syncConflict = null;
    t.panel.renderSelectedNote();
    expect(card.hidden).toBe(true);
  });

  it('gives the audio control the clip, swaps in a fresh one for another note, and shows the expired notice', () => {
    const t = setup({ notes: [note({ audioUrl: 'blob:clip-1' }), note({ id: 'n2', audioUrl: 'blob:clip-2' }), note({ id: 'n3', audioUrl: null, audioExpiredAt: '2026-03-01T00:00:00Z' })] });
    const first = t.els.selectedAudio!;
    expect(first.hidden).toBe(false);
    expect(first.dataset.source).toBe('blob:clip-1');
    t.panel.renderSelectedNote();
    expect(t.els.selectedAudio).toBe(first);
    t.state.selectedNoteId = 'n2';
    t.panel.renderSelectedNote();
    expect(t.els.selectedAudio).not.toBe(first);
    expect(first.isConnected).toBe(false);
    expect(t.els.selectedAudio!.dataset.source).toBe('blob:clip-2');
    t.state.selectedNoteId = 'n3';
    t.panel.renderSelectedNote();
    expect(t.els.selectedAudio!.hidden).toBe(true);
    expect(t.els.selectedAudioExpired!.hidden).toBe(false);
  });
});
