// How the notebook is looked at: organisation mode, completion view, collapsed
// sections, the rail, the side-panel tab, and the sync-health button.
import type { Elements } from '../dom';
import { completionSummary } from '../notes';
import type { NoteRecord } from '../notes';
import { hasCapability } from '../permissions';
import { shownPaperFlow } from '../render';
import type { AppState, CompletionView, SortMode } from '../state';

const SECTION_ANIMATION_FALLBACK_MS = 660;
const CANNOT_MANAGE_TEAM = 'Your role cannot manage the team.';

export interface ViewControllerOptions {
  els: Partial<Elements>;
  noteEditorController?: { clearSelectedNote?: () => unknown } | null;
  onSessionExpiredAction?: () => unknown;
  persist: () => unknown;
  renderer: {
    render: () => void;
    renderNotes: () => void;
    renderViewControls: () => void;
    renderRailState: () => void;
    renderSyncHealth?: () => void;
    revealNote: (noteId: string) => unknown;
  };
  state: AppState;
  sync?: { releaseOwnedNoteLock?: () => unknown; retrySync?: (options?: { force?: boolean }) => unknown } | null;
  teamController?: { openTeamManager?: () => unknown } | null;
  requestFrame?: (callback: () => void) => unknown;
  setTimer?: (callback: () => void, ms: number) => unknown;
}

function belongsInView(note: NoteRecord, view: CompletionView): boolean {
  const summary = completionSummary(note);
  if (view === 'completed') return summary.any;
  return !summary.all || note.completionAnimationState === 'completing';
}

export function createViewController(options: ViewControllerOptions) {
  const { els, persist, renderer, state } = options;
  const requestFrame = options.requestFrame ?? ((callback: () => void) => requestAnimationFrame(callback));
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => setTimeout(callback, ms));

  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
    renderer.renderSyncHealth?.();
  }

  function clearSelection(): void {
    state.selectedNoteId = null;
    state.noteTagPickerOpen = false;
    void options.sync?.releaseOwnedNoteLock?.();
  }

  function setSortMode(mode: SortMode | string): void {
    const next = (mode === 'number' ? 'submitter' : mode) as SortMode;
    const current = state.sortMode === 'number' ? 'submitter' : state.sortMode;
    if (next === current) {
      renderer.renderViewControls();
      return;
    }
    state.sortMode = next;
    persist();
    renderer.render();
  }

  function setCompletionView(view: CompletionView | string): void {
    const next: CompletionView = view === 'completed' ? 'completed' : 'todo';
    if (next === state.completionView) {
      renderer.renderViewControls();
      return;
    }
    state.completionView = next;
    const selected = state.notes.find((note) => note.id === state.selectedNoteId);
    if (selected && !belongsInView(selected, next)) clearSelection();
    persist();
    renderer.render();
  }

  function toggleTagSection(sectionId: string): void {
    if (!sectionId) return;
    const collapsedIds = state.collapsedTagSectionIds;
    const collapse = !collapsedIds.includes(sectionId);
    state.collapsedTagSectionIds = collapse ? [...collapsedIds, sectionId] : collapsedIds.filter((id) => id !== sectionId);
    persist();

    // Animate in place: a full paper rebuild would cut the animation short.
    // Only the flow on show: the views not on screen keep theirs in the list, hidden.
    const paper = els.notesList ? shownPaperFlow(els.notesList) ?? els.notesList : null;
    const selectorId = typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(sectionId) : sectionId.replace(/["\\]/g, '\\$&');
    const content = paper?.querySelector<HTMLElement>(`[data-tag-section-content="${selectorId}"]`);
    const toggle = paper?.querySelector<HTMLElement>(`[data-toggle-tag-section="${selectorId}"]`);
    const heading = toggle?.closest<HTMLElement>('.tag-section-heading');
    if (!content || !toggle || !heading) {
      renderer.renderNotes();
      return;
    }
    heading.classList.toggle('collapsed', collapse);
    content.setAttribute('aria-hidden', String(collapse));
    content.inert = collapse;
    toggle.setAttribute('aria-expanded', String(!collapse));
    const label = heading.querySelector('.section-label-text')?.textContent?.trim() || 'section';
    toggle.setAttribute('aria-label', `${collapse ? 'Show' : 'Hide'} ${label} notes`);

    content.classList.remove('collapsing', 'expanding');
    if (!collapse) content.classList.remove('collapsed');
    const height = Math.max(content.scrollHeight, content.getBoundingClientRect().height);
    content.style.setProperty('--tag-section-height', `${height}px`);
    requestFrame(() => {
      content.classList.remove('collapsed');
      content.classList.add(collapse ? 'collapsing' : 'expanding');
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        content.removeEventListener('animationend', onEnd);
        content.classList.remove('collapsing', 'expanding');
        content.classList.toggle('collapsed', state.collapsedTagSectionIds.includes(sectionId));
        content.style.removeProperty('--tag-section-height');
      };
      const onEnd = (event: AnimationEvent) => {
        if (event.target === content) finish();
      };
      content.addEventListener('animationend', onEnd);
      setTimer(finish, SECTION_ANIMATION_FALLBACK_MS);
    });
  }

  function toggleRail(): void {
    state.railCollapsed = !state.railCollapsed;
    renderer.renderRailState();
  }

  function setSidePanelTab(tab: string): void {
    if (tab === 'team') {
      if (!hasCapability(state.capabilities, 'canManageTeam')) {
        setStatus(CANNOT_MANAGE_TEAM);
        state.sidePanelTab = 'notes';
        renderer.render();
        return;
      }
      void options.teamController?.openTeamManager?.();
      return;
    }
    state.sidePanelTab = tab;
    renderer.render();
  }

  function handleSyncHealthAction(): void {
    if (state.sessionExpired) {
      void options.onSessionExpiredAction?.();
      return;
    }
    const conflicted = state.notes.find((note) => note.syncConflict);
    if (!conflicted) {
      void options.sync?.retrySync?.();
      return;
    }
    state.selectedNoteId = conflicted.id;
    state.sidePanelTab = 'notes';
    state.railCollapsed = false;
    state.completionView = completionSummary(conflicted).all ? 'completed' : 'todo';
    renderer.render();
    requestFrame(() => {
      renderer.revealNote(conflicted.id);
      els.selectedSyncConflict?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    });
  }

  return { setSortMode, setCompletionView, toggleTagSection, toggleRail, setSidePanelTab, handleSyncHealthAction };
}

export type ViewController = ReturnType<typeof createViewController>;
