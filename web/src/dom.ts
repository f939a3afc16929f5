// The document's elements, looked up once at start-up. Controllers receive this map
// and treat every entry as possibly absent: a trimmed-down page (or a test fixture)
// still composes. The map is mutable because the selected-audio element is swapped
// in place when a new clip loads.

export interface Elements {
  desktopLogin: HTMLElement | null;
  desktopLoginForm: HTMLFormElement | null;
  desktopTeamInput: HTMLInputElement | null;
  desktopNameInput: HTMLInputElement | null;
  desktopPasswordInput: HTMLInputElement | null;
  desktopLoginStatus: HTMLElement | null;
  accountRecoveryCancel: HTMLButtonElement | null;
  accountRecoveryEmail: HTMLInputElement | null;
  accountRecoveryPanel: HTMLElement | null;
  accountRecoverySubmit: HTMLButtonElement | null;
  forgotIdentityAction: HTMLButtonElement | null;
  forgotPasswordAction: HTMLButtonElement | null;
  inviteAccept: HTMLElement | null;
  inviteAcceptForm: HTMLFormElement | null;
  inviteAcceptButton: HTMLButtonElement | null;
  invitePasswordInput: HTMLInputElement | null;
  invitePasswordConfirmInput: HTMLInputElement | null;
  inviteAcceptStatus: HTMLElement | null;
  inviteAcceptSummary: HTMLElement | null;
  inviteAcceptTitle: HTMLElement | null;
  inviteSignInInstead: HTMLButtonElement | null;
  appShell: HTMLElement | null;
  rail: HTMLElement | null;
  railToggle: HTMLButtonElement | null;
  eventDateInput: HTMLInputElement | null;
  eventNameInput: HTMLInputElement | null;
  recordButton: HTMLButtonElement | null;
  quickRecordButton: HTMLButtonElement | null;
  recordStatus: HTMLElement | null;
  levelMeter: HTMLElement | null;
  draftInput: HTMLTextAreaElement | null;
  addNoteButton: HTMLButtonElement | null;
  syncClipsButton: HTMLButtonElement | null;
  syncHealth: HTMLElement | null;
  syncHealthCount: HTMLElement | null;
  syncHealthDetail: HTMLElement | null;
  syncHealthLabel: HTMLElement | null;
  syncRetryButton: HTMLButtonElement | null;
  processingBacklog: HTMLElement | null;
  notesTab: HTMLButtonElement | null;
  tagsTab: HTMLButtonElement | null;
  teamTab: HTMLButtonElement | null;
  notesPanel: HTMLElement | null;
  panelStatus: HTMLElement | null;
  selectedEmpty: HTMLElement | null;
  selectedCard: HTMLElement | null;
  selectedEditor: HTMLElement | null;
  selectedText: HTMLTextAreaElement | null;
  selectedTags: HTMLElement | null;
  selectedSyncConflict: HTMLElement | null;
  noteTagToggle: HTMLButtonElement | null;
  noteTagPicker: HTMLElement | null;
  selectedAudio: HTMLAudioElement | null;
  selectedAudioExpired: HTMLElement | null;
  notesList: HTMLElement | null;
  viewTodo: HTMLButtonElement | null;
  viewCompleted: HTMLButtonElement | null;
  sortNumber: HTMLButtonElement | null;
  sortTag: HTMLButtonElement | null;
  sortScene: HTMLButtonElement | null;
  sortPage: HTMLButtonElement | null;
  messagesButton: HTMLButtonElement | null;
  appUpdateButton: HTMLButtonElement | null;
  printExportButton: HTMLButtonElement | null;
  tagDialog: HTMLElement | null;
  tagDialogClose: HTMLButtonElement | null;
  tagForm: HTMLFormElement | null;
  tagName: HTMLInputElement | null;
  tagAssignedMember: HTMLInputElement | null;
  tagAssignedMemberAdd: HTMLButtonElement | null;
  tagAssignedMemberList: HTMLElement | null;
  tagColor: HTMLInputElement | null;
  tagColorSwatches: HTMLElement | null;
  tagCount: HTMLElement | null;
  tagCustomColor: HTMLInputElement | null;
  tagFormPreviewPill: HTMLElement | null;
  tagSubmit: HTMLButtonElement | null;
  tagSaveStatus: HTMLElement | null;
  tagUndo: HTMLButtonElement | null;
  tagRetry: HTMLButtonElement | null;
  tagDiscard: HTMLButtonElement | null;
  tagCancel: HTMLButtonElement | null;
  tagList: HTMLElement | null;
  teamDialog: HTMLElement | null;
  teamDialogClose: HTMLButtonElement | null;
  teamDialogSummary: HTMLElement | null;
  teamMemberCount: HTMLElement | null;
  teamMemberForm: HTMLFormElement | null;
  teamMemberEmail: HTMLInputElement | null;
  teamMemberName: HTMLInputElement | null;
  teamMemberCategory: HTMLSelectElement | null;
  teamMemberRole: HTMLSelectElement | null;
  teamMemberSubmit: HTMLButtonElement | null;
  teamMemberStatus: HTMLElement | null;
  teamInviteLinkCard: HTMLElement | null;
  teamMemberList: HTMLElement | null;
  teamUsageRefresh: HTMLButtonElement | null;
  teamUsageStatus: HTMLElement | null;
  teamUsageSummary: HTMLElement | null;
  messagesDialog: HTMLElement | null;
  messagesClose: HTMLButtonElement | null;
  messagesStatus: HTMLElement | null;
  messagesBrowseSurface: HTMLElement | null;
  messagesThreadList: HTMLElement | null;
  messagesThreadDetail: HTMLElement | null;
  messagesLoadOlder: HTMLButtonElement | null;
  messagesHideResolved: HTMLInputElement | null;
  messagesParticipantCandidates: HTMLElement | null;
  messagesChannelNew: HTMLButtonElement | null;
  messagesComposeSurface: HTMLElement | null;
  messagesComposeForm: HTMLFormElement | null;
  messagesComposeInput: HTMLTextAreaElement | null;
  messagesComposeCount: HTMLElement | null;
  messagesComposeError: HTMLElement | null;
  messagesComposeNoteList: HTMLElement | null;
  messagesComposeSend: HTMLButtonElement | null;
  messagesComposeCancel: HTMLButtonElement | null;
  messagesChannelComposeSurface: HTMLElement | null;
  messagesChannelComposeForm: HTMLFormElement | null;
  messagesChannelComposeTitle: HTMLInputElement | null;
  messagesChannelComposeParticipants: HTMLElement | null;
  messagesChannelComposeError: HTMLElement | null;
  messagesChannelComposeCreate: HTMLButtonElement | null;
  messagesChannelComposeCancel: HTMLButtonElement | null;
  printExportDialog: HTMLElement | null;
  printExportCancel: HTMLButtonElement | null;
  printExportSelectAll: HTMLButtonElement | null;
  printExportClear: HTMLButtonElement | null;
  printExportSubmit: HTMLButtonElement | null;
  printExportSummary: HTMLElement | null;
  printExportTags: HTMLElement | null;
  printExportError: HTMLElement | null;
  printExportSurface: HTMLElement | null;
  appUpdateDialog: HTMLElement | null;
  appUpdateClose: HTMLButtonElement | null;
  appUpdateDetail: HTMLElement | null;
  appUpdateDownload: HTMLAnchorElement | null;
  appUpdateInstall: HTMLButtonElement | null;
  appUpdateLater: HTMLButtonElement | null;
  appUpdateProgress: HTMLElement | null;
  appUpdateProgressBar: HTMLElement | null;
  appUpdateRestart: HTMLButtonElement | null;
  appUpdateSummary: HTMLElement | null;
  appUpdateTitle: HTMLElement | null;
  audioSettingsDialog: HTMLElement | null;
  audioSettingsClose: HTMLButtonElement | null;
  audioSettingsDone: HTMLButtonElement | null;
  audioSettingsInputName: HTMLElement | null;
  audioSettingsInputLevel: HTMLInputElement | null;
  audioSettingsInputLevelMessage: HTMLElement | null;
  audioSettingsInputLevelValue: HTMLElement | null;
  audioSettingsMeterFill: HTMLElement | null;
  audioSettingsClipWarning: HTMLElement | null;
  audioSettingsMuteMessageSounds: HTMLInputElement | null;
  audioSettingsOpenMacos: HTMLButtonElement | null;
  audioSettingsStatus: HTMLElement | null;
  thirdPartyNoticesDialog: HTMLElement | null;
  thirdPartyNoticesClose: HTMLButtonElement | null;
  thirdPartyNoticesContent: HTMLTextAreaElement | null;
  thirdPartyNoticesDone: HTMLButtonElement | null;
}

export type ElementKey = keyof Elements;

export const ELEMENT_SELECTORS: Readonly<Record<ElementKey, string>> = {
  desktopLogin: '#desktop-login',
  desktopLoginForm: '#desktop-login-form',
  desktopTeamInput: '#desktop-team-input',
  desktopNameInput: '#desktop-name-input',
  desktopPasswordInput: '#desktop-password-input',
  desktopLoginStatus: '#desktop-login-status',
  accountRecoveryCancel: '#account-recovery-cancel',
  accountRecoveryEmail: '#account-recovery-email',
  accountRecoveryPanel: '#account-recovery-panel',
  accountRecoverySubmit: '#account-recovery-submit',
  forgotIdentityAction: '#forgot-identity-action',
  forgotPasswordAction: '#forgot-password-action',
  inviteAccept: '#invite-accept',
  inviteAcceptForm: '#invite-accept-form',
  inviteAcceptButton: '#invite-accept-button',
  invitePasswordInput: '#invite-password-input',
  invitePasswordConfirmInput: '#invite-password-confirm-input',
  inviteAcceptStatus: '#invite-accept-status',
  inviteAcceptSummary: '#invite-accept-summary',
  inviteAcceptTitle: '#invite-accept-title',
  inviteSignInInstead: '#invite-sign-in-instead',
  appShell: '.app-shell',
  rail: '#rehearsal-rail',
  railToggle: '#rail-toggle',
  eventDateInput: '#event-date-input',
  eventNameInput: '#event-name-input',
  recordButton: '#record-button',
  quickRecordButton: '#quick-record-button',
  recordStatus: '#recording-status',
  levelMeter: '.level-meter',
  draftInput: '#draft-input',
  addNoteButton: '#add-note-button',
  syncClipsButton: '#sync-clips-button',
  syncHealth: '#sync-health',
  syncHealthCount: '#sync-health-count',
  syncHealthDetail: '#sync-health-detail',
  syncHealthLabel: '#sync-health-label',
  syncRetryButton: '#sync-retry-button',
  processingBacklog: '#processing-backlog',
  notesTab: '#notes-tab',
  tagsTab: '#tags-tab',
  teamTab: '#team-tab',
  notesPanel: '#notes-panel',
  panelStatus: '#panel-status',
  selectedEmpty: '#selected-empty',
  selectedCard: '.selected-note',
  selectedEditor: '#selected-editor',
  selectedText: '#selected-text',
  selectedTags: '#selected-tags',
  selectedSyncConflict: '#selected-sync-conflict',
  noteTagToggle: '#note-tag-toggle',
  noteTagPicker: '#note-tag-picker',
  selectedAudio: '#selected-audio',
  selectedAudioExpired: '#selected-audio-expired',
  notesList: '#notes-list',
  viewTodo: '#view-todo',
  viewCompleted: '#view-completed',
  sortNumber: '#sort-number',
  sortTag: '#sort-tag',
  sortScene: '#sort-scene',
  sortPage: '#sort-page',
  messagesButton: '#messages-button',
  appUpdateButton: '#app-update-button',
  printExportButton: '#print-export-button',
  tagDialog: '#tag-dialog',
  tagDialogClose: '#tag-dialog-close',
  tagForm: '#tag-form',
  tagName: '#tag-name',
  tagAssignedMember: '#tag-assigned-member',
  tagAssignedMemberAdd: '#tag-assigned-member-add',
  tagAssignedMemberList: '#tag-assigned-member-list',
  tagColor: '#tag-color',
  tagColorSwatches: '#tag-color-swatches',
  tagCount: '#tag-count',
  tagCustomColor: '#tag-custom-color',
  tagFormPreviewPill: '#tag-form-preview-pill',
  tagSubmit: '#tag-submit',
  tagSaveStatus: '#tag-save-status',
  tagUndo: '#tag-undo',
  tagRetry: '#tag-retry',
  tagDiscard: '#tag-discard',
  tagCancel: '#tag-cancel',
  tagList: '#tag-list',
  teamDialog: '#team-dialog',
  teamDialogClose: '#team-dialog-close',
  teamDialogSummary: '#team-dialog-summary',
  teamMemberCount: '#team-member-count',
  teamMemberForm: '#team-member-form',
  teamMemberEmail: '#team-member-email',
  teamMemberName: '#team-member-name',
  teamMemberCategory: '#team-member-category',
  teamMemberRole: '#team-member-role',
  teamMemberSubmit: '#team-member-submit',
  teamMemberStatus: '#team-member-status',
  teamInviteLinkCard: '#team-invite-link-card',
  teamMemberList: '#team-member-list',
  teamUsageRefresh: '#team-usage-refresh',
  teamUsageStatus: '#team-usage-status',
  teamUsageSummary: '#team-usage-summary',
  messagesDialog: '#messages-dialog',
  messagesClose: '#messages-close',
  messagesStatus: '#messages-status',
  messagesBrowseSurface: '#messages-browse-surface',
  messagesThreadList: '#messages-thread-list',
  messagesThreadDetail: '#messages-thread-detail',
  messagesLoadOlder: '#messages-load-older',
  messagesHideResolved: '#messages-hide-resolved',
  messagesParticipantCandidates: '#messages-participant-candidates',
  messagesChannelNew: '#messages-channel-new',
  messagesComposeSurface: '#messages-compose-surface',
  messagesComposeForm: '#messages-compose-form',
  messagesComposeInput: '#messages-compose-input',
  messagesComposeCount: '#messages-compose-count',
  messagesComposeError: '#messages-compose-error',
  messagesComposeNoteList: '#messages-compose-note-list',
  messagesComposeSend: '#messages-compose-send',
  messagesComposeCancel: '#messages-compose-cancel',
  messagesChannelComposeSurface: '#messages-channel-compose-surface',
  messagesChannelComposeForm: '#messages-channel-compose-form',
  messagesChannelComposeTitle: '#messages-channel-compose-title',
  messagesChannelComposeParticipants: '#messages-channel-compose-participants',
  messagesChannelComposeError: '#messages-channel-compose-error',
  messagesChannelComposeCreate: '#messages-channel-compose-create',
  messagesChannelComposeCancel: '#messages-channel-compose-cancel',
  printExportDialog: '#print-export-dialog',
  printExportCancel: '#print-export-cancel',
  printExportSelectAll: '#print-export-select-all',
  printExportClear: '#print-export-clear',
  printExportSubmit: '#print-export-submit',
  printExportSummary: '#print-export-summary',
  printExportTags: '#print-export-tags',
  printExportError: '#print-export-error',
  printExportSurface: '#print-export-surface',
  appUpdateDialog: '#app-update-dialog',
  appUpdateClose: '#app-update-close',
  appUpdateDetail: '#app-update-detail',
  appUpdateDownload: '#app-update-download',
  appUpdateInstall: '#app-update-install',
  appUpdateLater: '#app-update-later',
  appUpdateProgress: '#app-update-progress',
  appUpdateProgressBar: '#app-update-progress-bar',
  appUpdateRestart: '#app-update-restart',
  appUpdateSummary: '#app-update-summary',
  appUpdateTitle: '#app-update-title',
  audioSettingsDialog: '#audio-settings-dialog',
  audioSettingsClose: '#audio-settings-close',
  audioSettingsDone: '#audio-settings-done',
  audioSettingsInputName: '#audio-settings-input-name',
  audioSettingsInputLevel: '#audio-settings-input-level',
  audioSettingsInputLevelMessage: '#audio-settings-input-level-message',
  audioSettingsInputLevelValue: '#audio-settings-input-level-value',
  audioSettingsMeterFill: '#audio-settings-meter-fill',
  audioSettingsClipWarning: '#audio-settings-clip-warning',
  audioSettingsMuteMessageSounds: '#audio-settings-mute-message-sounds',
  audioSettingsOpenMacos: '#audio-settings-open-macos',
  audioSettingsStatus: '#audio-settings-status',
  thirdPartyNoticesDialog: '#third-party-notices-dialog',
  thirdPartyNoticesClose: '#third-party-notices-close',
  thirdPartyNoticesContent: '#third-party-notices-content',
  thirdPartyNoticesDone: '#third-party-notices-done',
};

export function getElements(root: ParentNode = document): Elements {
  const els = {} as Record<ElementKey, Element | null>;
  for (const key of Object.keys(ELEMENT_SELECTORS) as ElementKey[]) {
    els[key] = root.querySelector(ELEMENT_SELECTORS[key]);
  }
  return els as unknown as Elements;
}

/**
 * The selected note's audio control. The document starts without it: a media
 * element with controls costs the page's start-up about 60 ms and 16 MB (the media
 * engine and its controls come up with it) although no note is open yet. The first
 * call makes it, hidden and in its place in the editor, and keeps it in the map.
 */
export function ensureSelectedAudio(els: Elements, doc: Document = document): HTMLAudioElement | null {
  if (els.selectedAudio?.isConnected) return els.selectedAudio;
  const editor = els.selectedEditor;
  if (!editor) return null;
  const audio = doc.createElement('audio');
  audio.id = 'selected-audio';
  audio.controls = true;
  audio.hidden = true;
  const expired = els.selectedAudioExpired;
  editor.insertBefore(audio, expired && expired.parentNode === editor ? expired : null);
  els.selectedAudio = audio;
  return audio;
}
