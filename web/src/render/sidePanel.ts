// The rail's Notes / Tags block: the tab row and the panel status. The tag and team
// panels are dialogs, so the side panel itself always shows the notes tab.
import type { Elements } from '../dom';
import { getNoteNumber } from '../notes';
import { hasCapability } from '../permissions';
import type { AppState } from '../state';

type SidePanelElements = Pick<
  Elements,
  'notesTab' | 'tagsTab' | 'teamTab' | 'teamDialog' | 'notesPanel' | 'panelStatus'
>;

export function renderSidePanel(state: AppState, els: SidePanelElements): void {
  const canManageTeam = hasCapability(state.capabilities, 'canManageTeam');
  if (!canManageTeam) {
    state.teamDialogOpen = false;
    if (els.teamDialog) els.teamDialog.hidden = true;
  }
  if (els.teamTab) els.teamTab.hidden = !canManageTeam;
  state.sidePanelTab = 'notes';

  if (els.notesTab) {
    els.notesTab.classList.add('active');
    els.notesTab.setAttribute('aria-selected', 'true');
  }
  if (els.tagsTab) {
    els.tagsTab.classList.toggle('active', state.tagDialogOpen);
    els.tagsTab.setAttribute('aria-expanded', String(state.tagDialogOpen));
  }
  if (els.teamTab) {
    els.teamTab.classList.toggle('active', state.teamDialogOpen);
    els.teamTab.setAttribute('aria-expanded', String(state.teamDialogOpen));
  }
  if (els.notesPanel) els.notesPanel.hidden = false;

  if (els.panelStatus) {
    const selected = state.selectedNoteId ? state.notes.find((note) => note.id === state.selectedNoteId) : null;
    els.panelStatus.textContent = selected ? `Note ${getNoteNumber(selected, state.notes)}` : 'No note';
  }
}
