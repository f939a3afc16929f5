// Turns the state into the visible window. A full render rebuilds every region; the
// narrower operations refresh one region (typing in the transcript refreshes only the
// paper and the selected note's pills). The paper is rebuilt as markup text; its
// clicks are handled by one delegated listener on the list, so rebuilding never
// piles up handlers.
import type { Elements } from '../dom';
import { completionSummary } from '../notes';
import { hasCapability } from '../permissions';
import type { AppState } from '../state';
import { emptyPaperBlocks, normalizedSortMode, paperBlocksForMode, visibleNotes } from './noteGroups';
import { markSelectedRows } from './noteRows';
import { createPaperBlockMemo, type PaperBuild } from './paperBlockMemo';
import { patchPaperBlocks } from './paperPatch';
import { spanBookFor } from './paperSpans';
import { createPaperMeasureScheduler, shownPaperFlow, type PaperMeasureScheduler } from './paperSurface';
import {
  attachedPieceCount,
  capturePaperAnchor,
  createPaperWindow,
  isWindowedBlock,
  notePaperPlaces,
  restorePaperAnchor,
  RUN_ATTACHED_EVENT,
  sizeUnbuiltPaperPieces,
  stampPaperPlaces,
  type PaperWindow,
} from './paperWindow';
import { guardHiddenFlowFocus } from './paperFocus';
import { createKeptPaperViews } from './paperViews';
import { renderSidePanel as renderSidePanelRegion } from './sidePanel';

/** What a click on the paper can ask for; filled in by controllers created after the renderer. */
export interface PaperActions {
  selectNote?: (noteId: string) => unknown;
  toggleMessageNoteSelection?: (noteId: string) => unknown;
  deleteNote?: (noteId: string) => unknown;
  toggleNoteComplete?: (noteId: string) => unknown;
  toggleTagSection?: (sectionId: string) => unknown;
}

/** The regions other controllers draw; the renderer asks each to redraw in its turn. */
export interface RendererRegions {
  selectedNote: { renderSelectedNote(): void; renderSelectedNoteTags(): void; renderNoteTagPicker(): void };
  tagDialog: { renderTags(): void };
  teamDialog: { renderTeamDialog(): void };
  updateDialog: { renderAppUpdateControls(): void };
  syncHealth: { renderSyncHealth(): void };
}

/** The required-update gate: while active, everything that changes the notebook is off. */
export interface UpdateGate {
  active(): boolean;
  message(): string;
}

export interface RendererOptions {
  state: AppState;
  els: Elements;
  actions: PaperActions;
  regions: RendererRegions;
  updateGate: UpdateGate;
  win?: Window;
}

const VIEW_CLASSES = ['by-tag', 'by-scene', 'by-page', 'by-submitter'];
// What a view hides or sizes differently is styled from its flow's own class, never
// from the list's: a list class changing on every switch would send style work into
// every kept flow.
const FLOW_CLASSES = VIEW_CLASSES.map((name) => `flow-${name}`);
const FLOW_AWAY_CLASS = 'paper-flow-away';
const EMPTY_NOTEBOOK_TODO = 'New production notes will land here.';
const EMPTY_COMPLETED = 'Completed production notes will land here.';
const ALL_COMPLETED = 'All production notes are completed.';
const RECORD_UNAVAILABLE = 'Recording is not enabled for this role.';
const CREATE_UNAVAILABLE = 'This role cannot create notes.';
const TITLE_UNAVAILABLE = 'Only owners and admins can change the project title.';

function setTitle(element: HTMLElement | null, title: string): void {
  if (element && element.title !== title) element.title = title;
}

function setDisabled(element: HTMLElement | null, disabled: boolean): void {
  if (element && 'disabled' in element) (element as HTMLButtonElement).disabled = disabled;
}

export function createRenderer({ state, els, actions, regions, updateGate, win = window }: RendererOptions) {
  const { selectedNote: selectedPanel, tagDialog, teamDialog, updateDialog, syncHealth } = regions;

  let measurer: PaperMeasureScheduler | null = null;
  let paperWindow: PaperWindow | null = null;
  let paperBound = false;
  let lastView = '';
  const keptViews = createKeptPaperViews();
  const blockMemo = createPaperBlockMemo();

  function windowOf(list: HTMLElement): PaperWindow {
    paperWindow ??= createPaperWindow(list, win);
    return paperWindow;
  }

  function paperMeasurer(): PaperMeasureScheduler {
    // Measuring may move rows: what is near the screen is looked at again after.
    measurer ??= createPaperMeasureScheduler(els.notesList, win, () => {
      paperWindow?.update();
    });
    return measurer;
  }

  function bindPaper(list: HTMLElement): void {
    if (paperBound) return;
    paperBound = true;
    guardHiddenFlowFocus(list);
    // Rows put in the document as the list scrolls are marked as they arrive.
    list.addEventListener(RUN_ATTACHED_EVENT, (event) => {
      if (event.target instanceof Element) markSelectedRows(event.target, state);
    });
    list.addEventListener('click', (event) => {
      const target = event.target as Element | null;
      if (!target?.closest) return;
      const control = target.closest<HTMLElement>(
        '[data-message-note-id], [data-delete-note], [data-toggle-complete], [data-toggle-tag-section]',
      );
      if (control && list.contains(control)) {
        event.stopPropagation();
        const { messageNoteId, deleteNote, toggleComplete, toggleTagSection } = control.dataset;
        if (messageNoteId !== undefined) actions.toggleMessageNoteSelection?.(messageNoteId);
        else if (deleteNote !== undefined) actions.deleteNote?.(deleteNote);
        else if (toggleComplete !== undefined) actions.toggleNoteComplete?.(toggleComplete);
        else if (toggleTagSection !== undefined) actions.toggleTagSection?.(toggleTagSection);
        return;
      }
      const row = target.closest<HTMLElement>('.note-row[data-note-id]');
      if (row?.dataset.noteId && list.contains(row)) actions.selectNote?.(row.dataset.noteId);
    });
    list.addEventListener('keydown', (event) => {
      const target = event.target as HTMLElement | null;
      if (event.key !== 'Enter' && event.key !== ' ') return;
      // Only the row itself: a focused button inside it handles its own keys.
      if (!target?.classList?.contains('note-row') || !target.dataset.noteId) return;
      event.preventDefault();
      actions.selectNote?.(target.dataset.noteId);
    });
  }

  function ensurePaperLayers(list: HTMLElement): HTMLElement {
    let content = list.querySelector<HTMLElement>(':scope > .notes-scroll-content');
    let flow = content ? shownPaperFlow(list) : null;
    if (!content || !flow || !content.querySelector(':scope > .paper-rule-layer')) {
      list.innerHTML =
        '<div class="notes-scroll-content"><div class="paper-rule-layer" aria-hidden="true"></div><div class="notes-flow" role="feed"></div></div>';
      content = list.querySelector<HTMLElement>('.notes-scroll-content')!;
      flow = content.querySelector<HTMLElement>('.notes-flow')!;
      keptViews.clear();
    }
    return flow;
  }

  function newFlow(shown: HTMLElement): HTMLElement {
    const flow = shown.ownerDocument.createElement('div');
    flow.className = 'notes-flow';
    // Only the rows near the screen are in the document: each says its place among
    // all of them, as the articles of a feed do.
    flow.setAttribute('role', 'feed');
    return flow;
  }

  // A flow not on show stays in the document, clipped to nothing, the rows it had on
  // screen keeping their style: showing it again changes the flow's own box and no
  // style inside it. Nothing inherited may change on a switch (no inert, visibility or
  // content-visibility: hidden): WebKit restyles the whole flow for it. The keyboard
  // is kept out by a focus guard instead.
  function showFlow(flow: HTMLElement, shown: HTMLElement): void {
    if (!flow.isConnected) shown.after(flow);
    const active = shown.ownerDocument.activeElement as HTMLElement | null;
    if (active && shown.contains(active)) active.blur();
    shown.classList.add(FLOW_AWAY_CLASS);
    shown.setAttribute('aria-hidden', 'true');
    flow.classList.remove(FLOW_AWAY_CLASS);
    flow.removeAttribute('aria-hidden');
  }

  function renderNotes(): void {
    const list = els.notesList;
    if (!list) return;
    bindPaper(list);
    const mode = normalizedSortMode(state.sortMode);
    const viewClass = mode === 'tag' || mode === 'scene' || mode === 'page' ? `by-${mode}` : 'by-submitter';
    const completedView = state.completionView === 'completed';
    const view = `${viewClass}|${completedView}`;
    for (const name of VIEW_CLASSES) list.classList.toggle(name, name === viewClass);

    const { blocks, empty } = blockMemo.blocksFor(view, state, Date.now(), (): PaperBuild => {
      if (!state.notes.length) return { blocks: emptyPaperBlocks(completedView ? EMPTY_COMPLETED : EMPTY_NOTEBOOK_TODO), empty: true };
      const notesForView = visibleNotes(state.notes, state.completionView);
      if (!notesForView.length) return { blocks: emptyPaperBlocks(completedView ? EMPTY_COMPLETED : ALL_COMPLETED), empty: true };
      return { blocks: paperBlocksForMode(notesForView, state), empty: false };
    });
    const shown = ensurePaperLayers(list);
    const pane = windowOf(list);
    const switching = Boolean(lastView) && view !== lastView;
    const fresh = !lastView || list.classList.contains('empty-state');
    // The rows at the top of the list stay where they are through a change above them
    // (a note added to a section higher up, a run out of the document growing).
    const anchor = switching ? null : capturePaperAnchor(list, shown);
    // Another view brings back its own flow (or starts one) and brings it up to date
    // while it is still hidden (or out of the document); the flows then trade places.
    // The view left keeps only the rows on screen, for when it is shown again.
    let flow = shown;
    if (switching) {
      pane.trim(shown);
      const kept = keptViews.take(view);
      const givenUp = keptViews.keep(lastView, shown, attachedPieceCount(shown));
      for (const old of givenUp) old.remove();
      flow = kept ?? newFlow(shown);
    }
    FLOW_CLASSES.forEach((name, index) => flow.classList.toggle(name, VIEW_CLASSES[index] === viewClass));
    // Runs and groups made now stay out of the document until the window puts in
    // those near the screen.
    const changed = patchPaperBlocks(flow, blocks, { unbuilt: isWindowedBlock });
    if (flow !== shown) showFlow(flow, shown);
    lastView = view;
    list.classList.toggle('empty-state', empty);
    if (empty) list.scrollTop = 0;

    sizeUnbuiltPaperPieces(flow, spanBookFor(list, flow));
    notePaperPlaces(flow, blocks);
    restorePaperAnchor(list, anchor);
    pane.watch(flow);
    // A view shown anew (or a paper made whole) starts with what is on screen.
    const attached = pane.update(switching || fresh);
    stampPaperPlaces(flow);

    const scheduler = paperMeasurer();
    // New or moved pieces need their spans before they are painted. When nothing on
    // the paper changed (a switch back to a view whose notes did not change), every
    // piece keeps the span it was sized to, and reading now would only force a style
    // pass of its own: the next frame measures before it draws, in its own pass.
    if (changed.size > 0 || attached) scheduler.measureNow();
    scheduler.schedule();
    markSelectedRows(list, state);
  }

  /**
   * Scrolls the paper to a note's first row (made first if it is out of the document);
   * answers the row, or null when the paper does not show the note.
   */
  function revealNote(noteId: string, { smooth = true }: { smooth?: boolean } = {}): HTMLElement | null {
    const list = els.notesList;
    if (!list || !paperWindow) return null;
    const scheduler = paperMeasurer();
    return paperWindow.reveal(noteId, { smooth, measure: () => scheduler.measureNow() });
  }

  function renderViewControls(): void {
    const view = state.completionView === 'completed' ? 'completed' : 'todo';
    els.viewTodo?.classList.toggle('active', view === 'todo');
    els.viewCompleted?.classList.toggle('active', view === 'completed');
    const mode = normalizedSortMode(state.sortMode);
    els.sortNumber?.classList.toggle('active', mode === 'submitter');
    els.sortTag?.classList.toggle('active', mode === 'tag');
    els.sortScene?.classList.toggle('active', mode === 'scene');
    els.sortPage?.classList.toggle('active', mode === 'page');
    if (els.printExportButton) {
      // Only whether any note has unfinished work matters here: no need to sort them.
      const nothing = !state.notes.some((note) => note && !completionSummary(note).all);
      setDisabled(els.printExportButton, nothing);
      setTitle(els.printExportButton, nothing ? 'No to-do notes to print' : 'Print selected to-do tags');
    }
  }

  function renderPermissionControls(): void {
    const gate = updateGate.active();
    const gateMessage = gate ? updateGate.message() : '';
    const can = (key: string) => !gate && hasCapability(state.capabilities, key);

    const recordOk = can('canCreateNotes') && can('canUploadAudio');
    for (const button of [els.recordButton, els.quickRecordButton]) {
      if (!button) continue;
      setDisabled(button, !recordOk);
      button.setAttribute('aria-disabled', String(!recordOk));
      setTitle(button, recordOk ? 'Hold to record note' : gateMessage || RECORD_UNAVAILABLE);
    }

    const createOk = can('canCreateNotes');
    if (els.draftInput) {
      els.draftInput.disabled = !createOk;
      els.draftInput.placeholder = createOk ? 'Type or dictate a note...' : gateMessage || CREATE_UNAVAILABLE;
    }
    if (els.addNoteButton) {
      setDisabled(els.addNoteButton, !createOk);
      setTitle(els.addNoteButton, createOk ? 'Add note' : gateMessage || CREATE_UNAVAILABLE);
    }

    if (els.eventNameInput) {
      const titleOk = !gate && (!state.cloudSession || hasCapability(state.capabilities, 'canManageTeam'));
      els.eventNameInput.disabled = !titleOk;
      setTitle(els.eventNameInput, titleOk ? 'Project title' : gateMessage || TITLE_UNAVAILABLE);
    }

    const tagsEditable = can('canEditNotes');
    els.tagForm?.classList.toggle('permission-readonly', !tagsEditable);
    for (const control of [
      els.tagName,
      els.tagAssignedMember,
      els.tagAssignedMemberAdd,
      els.tagColor,
      els.tagCustomColor,
      els.tagSubmit,
      els.tagCancel,
    ]) {
      setDisabled(control, !tagsEditable);
    }
    els.tagColorSwatches?.querySelectorAll('button, input').forEach((swatch) => setDisabled(swatch as HTMLElement, !tagsEditable));
  }

  function renderRailState(): void {
    const collapsed = Boolean(state.railCollapsed);
    els.appShell?.classList.toggle('rail-collapsed', collapsed);
    if (els.rail) {
      els.rail.setAttribute('aria-hidden', String(collapsed));
      els.rail.inert = collapsed;
    }
    if (els.railToggle) {
      els.railToggle.setAttribute('aria-expanded', String(!collapsed));
      els.railToggle.setAttribute('aria-label', collapsed ? 'Show controls' : 'Hide controls');
    }
    // The paper's width changes with the rail, and with it every row's wrapping.
    if (els.notesList) paperMeasurer().schedule();
  }

  function renderRehearsalContext(): void {
    if (els.eventDateInput) els.eventDateInput.value = state.eventDate;
    const field = els.eventNameInput;
    if (field && field.ownerDocument.activeElement !== field) field.value = state.eventName;
  }

  function renderSyncHealth(): void {
    syncHealth.renderSyncHealth();
  }

  function renderSidePanel(): void {
    renderSidePanelRegion(state, els);
    teamDialog.renderTeamDialog();
  }

  function renderAppUpdateControls(): void {
    updateDialog.renderAppUpdateControls();
  }

  // Choosing a note, letting it go, or a lock claim going out or coming back changes
  // which rows are marked, the rail's panel and its status line, and nothing the
  // paper's blocks are built from: a full render would read every note of the paper
  // again to find that out.
  function renderSelection(): void {
    if (els.notesList) markSelectedRows(els.notesList, state);
    selectedPanel.renderSelectedNote();
    renderSidePanelRegion(state, els);
  }

  function render(): void {
    renderViewControls();
    renderPermissionControls();
    tagDialog.renderTags();
    renderNotes();
    selectedPanel.renderSelectedNote();
    renderSyncHealth();
    renderSidePanel();
    renderRailState();
    renderRehearsalContext();
    renderAppUpdateControls();
  }

  return {
    render,
    renderSelection,
    renderNotes,
    revealNote,
    renderSyncHealth,
    renderSelectedNoteTags: () => selectedPanel.renderSelectedNoteTags(),
    renderNoteTagPicker: () => selectedPanel.renderNoteTagPicker(),
    renderSidePanel,
    renderRailState,
    renderAppUpdateControls,
    renderViewControls,
    renderPermissionControls,
  };
}

export type Renderer = ReturnType<typeof createRenderer>;
