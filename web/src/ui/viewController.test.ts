import { describe, expect, it, vi } from 'vitest';
import type { NoteRecord } from '../notes';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState } from '../state';
import { createViewController } from './viewController';

const completed = { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Bo' };

function note(id: string, extra: Partial<NoteRecord> = {}): NoteRecord {
  return { id, rawText: id, body: id, createdAt: '2026-03-02T18:00:00.000Z', tagIds: ['sound'], completedAt: null, completedBy: '', ...extra } as NoteRecord;
}

function setup(fields: Partial<AppState> = {}) {
  const state = Object.assign(createInitialState(), fields);
  const list = document.createElement('div');
  const status = document.createElement('p');
  const frames: Array<() => void> = [];
  const timers: Array<() => void> = [];
  const renderer = { render: vi.fn(), renderNotes: vi.fn(), renderViewControls: vi.fn(), renderRailState: vi.fn(), renderSyncHealth: vi.fn(), revealNote: vi.fn() };
  const sync = { releaseOwnedNoteLock: vi.fn(), retrySync: vi.fn() };
  const teamController = { openTeamManager: vi.fn() };
  const onSessionExpiredAction = vi.fn();
  const persist = vi.fn();
  const view = createViewController({
    els: { notesList: list, recordStatus: status },
    persist,
    renderer,
    state,
    sync,
    teamController,
    onSessionExpiredAction,
    requestFrame: (callback) => frames.push(callback),
    setTimer: (callback) => timers.push(callback),
  });
  return { state, list, status, frames, timers, renderer, sync, teamController, onSessionExpiredAction, persist, view };
}

describe('view switches', () => {
  it.each([
    ['tag', 'tag', false],
    ['scene', 'scene', true],
    ['number', 'submitter', true],
  ])('setSortMode(%s) stores %s, full render: %s', (mode, stored, rendered) => {
    const t = setup();
    t.view.setSortMode(mode);
    expect(t.state.sortMode).toBe(stored);
    expect(t.renderer.render).toHaveBeenCalledTimes(rendered ? 1 : 0);
    expect(t.persist).toHaveBeenCalledTimes(rendered ? 1 : 0);
    if (!rendered) expect(t.renderer.renderViewControls).toHaveBeenCalled();
  });

  it.each([
    ['completed', note('a'), true],
    ['completed', note('a', { departmentCompletion: { sound: completed } }), false],
    ['todo', note('a', { departmentCompletion: { sound: completed }, completedAt: completed.completedAt }), true],
  ] as const)('switching to %s clears a selection the view would not show', (view, selected, cleared) => {
    const t = setup({ completionView: view === 'todo' ? 'completed' : 'todo', notes: [selected], selectedNoteId: 'a' });
    t.view.setCompletionView(view);
    expect(t.state.completionView).toBe(view);
    expect(t.state.selectedNoteId).toBe(cleared ? null : 'a');
    expect(t.sync.releaseOwnedNoteLock).toHaveBeenCalledTimes(cleared ? 1 : 0);
    expect(t.renderer.render).toHaveBeenCalled();
  });

  it('toggles the rail without saving it', () => {
    const t = setup();
    t.view.toggleRail();
    expect(t.state.railCollapsed).toBe(true);
    expect(t.renderer.renderRailState).toHaveBeenCalled();
    expect(t.persist).not.toHaveBeenCalled();
  });

  it('opens the team manager only for members who may manage the team', () => {
    const viewer = setup();
    viewer.view.setSidePanelTab('team');
    expect(viewer.teamController.openTeamManager).not.toHaveBeenCalled();
    expect(viewer.status.textContent).toBe('Your role cannot manage the team.');
    const admin = setup({ capabilities: capabilitiesForRole('admin') });
    admin.view.setSidePanelTab('team');
    expect(admin.teamController.openTeamManager).toHaveBeenCalled();
  });
});

describe('collapsing a section', () => {
  function mountSection(t: ReturnType<typeof setup>) {
    t.list.innerHTML =
      '<div class="tag-section-heading collapsible" data-tag-section="sound"><span></span><div class="section-label"><span class="section-label-text">Sound</span><button class="tag-section-toggle" data-toggle-tag-section="sound" aria-expanded="true"></button></div></div>' +
      '<div class="tag-section-content" data-tag-section-content="sound" aria-hidden="false"><div class="tag-section-content-inner"></div></div>';
  }

  it('animates in place, saves the choice, and settles on the collapsed state', () => {
    const t = setup();
    mountSection(t);
    t.view.toggleTagSection('sound');
    expect(t.state.collapsedTagSectionIds).toEqual(['sound']);
    expect(t.persist).toHaveBeenCalled();
    expect(t.renderer.renderNotes).not.toHaveBeenCalled();
    const heading = t.list.querySelector('.tag-section-heading')!;
    const content = t.list.querySelector<HTMLElement>('.tag-section-content')!;
    const toggle = t.list.querySelector('.tag-section-toggle')!;
    expect(heading.classList.contains('collapsed')).toBe(true);
    expect(content.getAttribute('aria-hidden')).toBe('true');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(toggle.getAttribute('aria-label')).toBe('Show Sound notes');
    t.frames[0]!();
    expect(content.classList.contains('collapsing')).toBe(true);
    t.timers[0]!();
    expect(content.classList.contains('collapsing')).toBe(false);
    expect(content.classList.contains('collapsed')).toBe(true);
    expect(content.style.getPropertyValue('--tag-section-height')).toBe('');

    t.view.toggleTagSection('sound');
    expect(t.state.collapsedTagSectionIds).toEqual([]);
    expect(toggle.getAttribute('aria-label')).toBe('Hide Sound notes');
  });

  it('collapses the section on show, not the same section kept in another view', () => {
    const t = setup();
    mountSection(t);
    const section = t.list.innerHTML;
    // The completed view's flow, kept hidden, comes first and holds the same section.
    t.list.innerHTML = `<div class="notes-scroll-content"><div class="paper-rule-layer"></div><div class="notes-flow paper-flow-away" aria-hidden="true">${section}</div><div class="notes-flow">${section}</div></div>`;
    t.view.toggleTagSection('sound');
    const [away, shown] = [...t.list.querySelectorAll('.notes-flow')];
    expect(shown!.querySelector('.tag-section-heading')!.classList.contains('collapsed')).toBe(true);
    expect(away!.querySelector('.tag-section-heading')!.classList.contains('collapsed')).toBe(false);
    expect(away!.querySelector('.tag-section-toggle')!.getAttribute('aria-expanded')).toBe('true');
    expect(t.renderer.renderNotes).not.toHaveBeenCalled();
  });

  it('falls back to redrawing the paper when the section is not on it', () => {
    const t = setup();
    t.view.toggleTagSection('untagged');
    expect(t.state.collapsedTagSectionIds).toEqual(['untagged']);
    expect(t.renderer.renderNotes).toHaveBeenCalled();
  });
});

describe('sync health action', () => {
  it('reviews the first conflicted note before retrying anything', () => {
    const t = setup({
      railCollapsed: true,
      notes: [note('a'), note('b', { syncConflict: { message: 'stale' }, departmentCompletion: { sound: completed }, completedAt: completed.completedAt })],
    });
    t.view.handleSyncHealthAction();
    expect(t.sync.retrySync).not.toHaveBeenCalled();
    expect(t.state).toMatchObject({ selectedNoteId: 'b', railCollapsed: false, completionView: 'completed', sidePanelTab: 'notes' });
  });

  it('scrolls the paper to the conflicted note once the frame after the render comes', () => {
    const t = setup({ notes: [note('a'), note('b', { syncConflict: { message: 'stale' } })] });
    t.view.handleSyncHealthAction();
    expect(t.renderer.revealNote).not.toHaveBeenCalled();
    t.frames.forEach((frame) => frame());
    expect(t.renderer.revealNote).toHaveBeenCalledWith('b');
  });

  it('retries without conflicts and routes an expired session to sign-in', () => {
    const t = setup({ notes: [note('a')] });
    t.view.handleSyncHealthAction();
    expect(t.sync.retrySync).toHaveBeenCalled();
    t.state.sessionExpired = true;
    t.view.handleSyncHealthAction();
    expect(t.onSessionExpiredAction).toHaveBeenCalled();
    expect(t.sync.retrySync).toHaveBeenCalledTimes(1);
  });
});
