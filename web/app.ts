// The composition root of the notebook: one state object, one element map, every
// controller created in a fixed order around them, the document's global events,
// and the first render.
//
// Controllers created early receive callbacks that reach controllers created later;
// those callbacks only run after composition has finished, so every controller they
// name exists by the time one is called. Each factory is referenced by its own type,
// so a controller whose operations or options drift from what is composed here fails
// the type check.
import { classifyTeamNote } from './src/api';
import { createAppUpdateController } from './src/appUpdates';
import { getElements, type Elements } from './src/dom';
import {
  loadSyncOperationsFromSqlite,
  removeSyncOperationFromSqlite,
  saveSyncOperationToSqlite,
  persistState,
  restoreState,
  createLocalProjectController,
} from './src/local';
import { completionSummary } from './src/notes';
import { hasCapability } from './src/permissions';
import {
  createAudioSettingsController,
  createRecordingController,
  createRecordingInputController,
  createRecordingPipeline,
  desktopAudioFeedbackIsProtected,
  primeRuntimeRecordFeedback,
  recoverRuntimeRecordFeedback,
} from './src/recording';
import {
  createRenderer,
  createSelectedNotePanelRenderer,
  createTagDialogRenderer,
  createTeamDialogRenderer,
  createUpdateDialogRenderer,
  renderSyncHealth,
  type Renderer,
  type UpdateGate,
} from './src/render';
import {
  afterFirstPaint,
  createAuthController,
  createSleepRecoveryController,
  createStartupController,
  fillSavedLoginFields,
  holdEarlyInput,
  showSessionExpiredLogin,
} from './src/session';
import { createInitialState, currentEventDateLabel, type AppState } from './src/state';
import { createSyncController } from './src/sync';
import { createInviteController, createTeamController } from './src/team';
import {
  createConfirmDialog,
  createNoteActionsController,
  createNoteEditorController,
  createPrintExportController,
  createSelectedNoteIdleReleaseController,
  createTagController,
  createViewController,
} from './src/ui';
import { isRequiredUpdateGateActive, requiredUpdateMessage } from './src/updateGate';
import { createMessagesController } from './src/messages';
import { isPlainObject, isTypingTarget } from './src/utils';
import {
  createDesktopActivityController,
  createDesktopLifecycleCoordinator,
  createThirdPartyNoticesController,
} from './src/desktop';

export interface CompositionDependencies {
  createInitialState: typeof createInitialState;
  restoreState: (state: AppState) => unknown;
  persistState: (state: AppState) => unknown;
  getElements: () => Elements;
  isRequiredUpdateGateActive: typeof isRequiredUpdateGateActive;
  requiredUpdateMessage: typeof requiredUpdateMessage;
  showSessionExpiredLogin: typeof showSessionExpiredLogin;
  recoverRecordCues: typeof recoverRuntimeRecordFeedback;
  createDesktopActivityController: typeof createDesktopActivityController;
  createConfirmDialog: typeof createConfirmDialog;
  createRenderer: typeof createRenderer;
  createSelectedNotePanelRenderer: typeof createSelectedNotePanelRenderer;
  createTagDialogRenderer: typeof createTagDialogRenderer;
  createTeamDialogRenderer: typeof createTeamDialogRenderer;
  createUpdateDialogRenderer: typeof createUpdateDialogRenderer;
  renderSyncHealth: typeof renderSyncHealth;
  createPrintExportController: typeof createPrintExportController;
  createAudioSettingsController: typeof createAudioSettingsController;
  createThirdPartyNoticesController: typeof createThirdPartyNoticesController;
  createSyncController: typeof createSyncController;
  createRecordingPipeline: typeof createRecordingPipeline;
  createRecordingController: typeof createRecordingController;
  createRecordingInputController: typeof createRecordingInputController;
  createAppUpdateController: typeof createAppUpdateController;
  createMessagesController: typeof createMessagesController;
  createSleepRecoveryController: typeof createSleepRecoveryController;
  createTeamController: typeof createTeamController;
  createAuthController: typeof createAuthController;
  createInviteController: typeof createInviteController;
  createLocalProjectController: typeof createLocalProjectController;
  createNoteEditorController: typeof createNoteEditorController;
  createDesktopLifecycleCoordinator: typeof createDesktopLifecycleCoordinator;
  createSelectedNoteIdleReleaseController: typeof createSelectedNoteIdleReleaseController;
  createNoteActionsController: typeof createNoteActionsController;
  createTagController: typeof createTagController;
  createViewController: typeof createViewController;
  createStartupController: typeof createStartupController;
  classifyNote: typeof classifyTeamNote;
}

export const defaultDependencies: CompositionDependencies = {
  createInitialState,
  restoreState,
  persistState,
  getElements: () => getElements(document),
  isRequiredUpdateGateActive,
  requiredUpdateMessage,
  showSessionExpiredLogin,
  recoverRecordCues: recoverRuntimeRecordFeedback,
  createDesktopActivityController,
  createConfirmDialog,
  createRenderer,
  createSelectedNotePanelRenderer,
  createTagDialogRenderer,
  createTeamDialogRenderer,
  createUpdateDialogRenderer,
  renderSyncHealth,
  createPrintExportController,
  createAudioSettingsController,
  createThirdPartyNoticesController,
  createSyncController,
  createRecordingPipeline,
  createRecordingController,
  createRecordingInputController,
  createAppUpdateController,
  createMessagesController,
  createSleepRecoveryController,
  createTeamController,
  createAuthController,
  createInviteController,
  createLocalProjectController,
  createNoteEditorController,
  createDesktopLifecycleCoordinator,
  createSelectedNoteIdleReleaseController,
  createNoteActionsController,
  createTagController,
  createViewController,
  createStartupController,
  classifyNote: classifyTeamNote,
};

type Made<K extends keyof CompositionDependencies> = ReturnType<CompositionDependencies[K]>;

/**
 * Rendered markup calls into controllers through this registry: it starts empty before
 * the renderer and is filled as the controllers it names come into being.
 */
export interface ActionRegistry {
  selectNote?: (noteId: string) => void;
  toggleMessageNoteSelection?: (noteId: string) => void;
  clearSelectedNote?: Made<'createNoteEditorController'>['clearSelectedNote'];
  findSelectedNote?: Made<'createNoteEditorController'>['findSelectedNote'];
  deleteNote?: Made<'createNoteActionsController'>['deleteNote'];
  toggleNoteComplete?: Made<'createNoteActionsController'>['toggleNoteComplete'];
  keepSelectedConflictServerVersion?: Made<'createNoteActionsController'>['keepSelectedConflictServerVersion'];
  useSelectedConflictLocalVersion?: Made<'createNoteActionsController'>['useSelectedConflictLocalVersion'];
  toggleTagSection?: Made<'createViewController'>['toggleTagSection'];
  editTag?: Made<'createTagController'>['editTag'];
  reconcileTagEditor?: Made<'createTagController'>['reconcileTagEditor'];
  removeAssignedTeamMember?: Made<'createTagController'>['removeAssignedTeamMember'];
  removeTag?: Made<'createTagController'>['removeTag'];
  removeTagFromSelectedNote?: Made<'createTagController'>['removeTagFromSelectedNote'];
  toggleManualNoteTag?: Made<'createTagController'>['toggleManualNoteTag'];
  cancelTeamMemberEmailEdit?: Made<'createTeamController'>['cancelTeamMemberEmailEdit'];
  copyLastInviteLink?: Made<'createTeamController'>['copyLastInviteLink'];
  permanentlyDeleteTeamMember?: Made<'createTeamController'>['permanentlyDeleteTeamMember'];
  reactivateTeamMember?: Made<'createTeamController'>['reactivateTeamMember'];
  resendTeamMemberInvite?: Made<'createTeamController'>['resendTeamMemberInvite'];
  revokeTeamMember?: Made<'createTeamController'>['revokeTeamMember'];
  saveTeamMemberEmail?: Made<'createTeamController'>['saveTeamMemberEmail'];
  startTeamMemberEmailEdit?: Made<'createTeamController'>['startTeamMemberEmailEdit'];
  updateTeamMemberCategory?: Made<'createTeamController'>['updateTeamMemberCategory'];
  updateTeamMemberRole?: Made<'createTeamController'>['updateTeamMemberRole'];
  refreshTeamUsage?: Made<'createTeamController'>['loadTeamUsage'];
}

export interface ComposeOptions {
  /** Fields the user typed into before composition; saved values do not replace them. */
  keepLoginField?: (field: HTMLInputElement) => boolean;
}

export function composeApp(
  deps: CompositionDependencies = defaultDependencies,
  win: Window = window,
  options: ComposeOptions = {},
) {
  const doc = win.document;

  // State, then the client preferences of the last save; the date is always today's.
  const state = deps.createInitialState();
  deps.restoreState(state);
  state.eventDate = currentEventDateLabel();
  const persist = () => {
    deps.persistState(state);
  };

  // Activity tracker.
  const activity = deps.createDesktopActivityController({ documentRef: doc, windowRef: win });
  const isAppActive = () => activity.isActive();

  // Element map and the empty action registry.
  const els = deps.getElements();
  const actions: ActionRegistry = {};

  const updateGate: UpdateGate = {
    active: () => deps.isRequiredUpdateGateActive(state),
    message: () => deps.requiredUpdateMessage(state),
  };
  const can = (capability: string) => hasCapability(state.capabilities, capability);

  // The controllers named in these helpers are created further down; the helpers run
  // only once composition has finished.
  function showSessionExpiredLogin(): void {
    messages.reset();
    deps.showSessionExpiredLogin({ authController: auth, els, renderer, state });
  }

  function setPermissionStatus(message: string): void {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
    renderer.renderSyncHealth();
  }

  function requireSharedWorkspaceReady(message: string = updateGate.message()): boolean {
    if (state.sessionExpired) {
      showSessionExpiredLogin();
      return false;
    }
    if (updateGate.active()) {
      setPermissionStatus(message);
      return false;
    }
    return true;
  }

  function requireDesktopCapability(capability: string, message: string): boolean {
    if (!requireSharedWorkspaceReady()) return false;
    if (can(capability)) return true;
    setPermissionStatus(message);
    return false;
  }

  // The start-up controller ends by starting the update checks: the required-update
  // gate at once and every 15 minutes, and the quiet daily check shortly after.
  function openSignedInNotebook(...args: Parameters<Made<'createStartupController'>['openCloudSession']>): Promise<boolean> {
    return startup.openCloudSession(...args);
  }

  function canRecordNotes(): boolean {
    return !state.sessionExpired && !updateGate.active() && can('canCreateNotes') && can('canUploadAudio');
  }

  const addNoteFromText: Made<'createNoteActionsController'>['addNoteFromText'] = (...args) =>
    noteActions.addNoteFromText(...args);

  // Destructive-action confirmation.
  const confirmDialog = deps.createConfirmDialog({});
  const confirmDestructiveAction = confirmDialog.confirmDestructiveAction;

  // Renderer, with the regions other controllers draw. Every full render lets the
  // idle-release timer follow the selection and the editor claim a note another
  // desktop let go; renders during composition come before those controllers exist.
  let composing = true;
  const baseRenderer = deps.createRenderer({
    state,
    els,
    actions,
    regions: {
      selectedNote: deps.createSelectedNotePanelRenderer({ state, els, actions }),
      tagDialog: deps.createTagDialogRenderer({
        state,
        els,
        actions,
        canEdit: () => !updateGate.active() && can('canEditNotes'),
      }),
      teamDialog: deps.createTeamDialogRenderer({ state, els, actions }),
      updateDialog: deps.createUpdateDialogRenderer({ state, els }),
      syncHealth: { renderSyncHealth: () => deps.renderSyncHealth({ state, els }) },
    },
    updateGate,
  });
  const afterSelectionDrawn = () => {
    if (composing) return;
    idleRelease.handleStateChange();
    noteEditor.handleStateChange();
  };
  const renderer: Renderer = {
    ...baseRenderer,
    render: () => {
      baseRenderer.render();
      afterSelectionDrawn();
    },
    renderSelection: () => {
      baseRenderer.renderSelection();
      afterSelectionDrawn();
    },
  };

  // Print export.
  const printExport = deps.createPrintExportController({ state, els });

  // Audio settings dialog.
  const audioSettings = deps.createAudioSettingsController({
    els,
    getMessageSoundsMuted: () => state.messageSoundsMuted,
    prepareRecorderForMeter: () => recording.requestPermissions(),
    setMessageSoundsMuted: (value) => {
      state.messageSoundsMuted = Boolean(value);
      persist();
    },
  });

  // Third-party notices dialog.
  const notices = deps.createThirdPartyNoticesController({ els });

  // Sync controller.
  const sync = deps.createSyncController({
    els,
    isAppActive,
    isRequiredUpdateGateActive: () => updateGate.active(),
    requiredUpdateMessage: () => updateGate.message(),
    onSessionExpired: showSessionExpiredLogin,
    onStateChange: () => {
      renderer.renderSyncHealth();
      persist();
    },
    renderer,
    state,
    syncQueueStore: {
      load: () => loadSyncOperationsFromSqlite(state.cloudSession),
      remove: (operationId) => removeSyncOperationFromSqlite(state.cloudSession, operationId),
      save: (operation) => saveSyncOperationToSqlite(state.cloudSession, operation),
    },
  });

  // Recording pipeline.
  const recordingPipeline = deps.createRecordingPipeline({
    addNoteFromText,
    canRecordNotes,
    els,
    persist,
    renderer,
    setPermissionStatus,
    state,
    sync,
  });

  // Recording controller.
  const recording = deps.createRecordingController({
    state,
    els,
    onRecordingComplete: (clip) => recordingPipeline.handleRecordingComplete(clip),
  });

  // Recording input (the record buttons and the Space key).
  const recordingInput = deps.createRecordingInputController({
    canRecordNotes,
    recording,
    requireSharedWorkspaceReady,
    setStatus: setPermissionStatus,
    state,
    unavailableMessage: () => (updateGate.active() ? updateGate.message() : 'Recording is not enabled for this role.'),
  });

  // Update controller.
  const appUpdates = deps.createAppUpdateController({ state, els, isAppActive, renderer, sync });

  // Messages controller.
  const messages = deps.createMessagesController({
    confirmDestructiveAction,
    els,
    isAppActive,
    isAudioFeedbackProtected: () =>
      desktopAudioFeedbackIsProtected({
        audioFinalizingCount: state.audioFinalizingCount,
        captureLifecycleActive: recording.isCaptureLifecycleActive(),
        selectedAudio: els.selectedAudio,
      }),
    onSessionExpired: showSessionExpiredLogin,
    persist,
    renderer,
    state,
    sync,
  });

  // Sleep recovery.
  const sleepRecovery = deps.createSleepRecoveryController({
    isAppActive,
    isCaptureActive: () => recording.isCaptureLifecycleActive(),
    recoverAudioFeedback: () => deps.recoverRecordCues(),
    recoverMessages: () => messages.refresh({ refreshOpenThread: true, silent: true }),
    recoverRecording: async () => (canRecordNotes() ? recording.requestPermissions({ verify: true }) : false),
    waitForAudioRelease: () => recording.waitForAudioRelease(),
    recordingPipeline,
    requiredUpdateGate: (gateOptions = {}) => appUpdates.checkRequiredUpdateGate({ ...gateOptions, force: true }),
    state,
    sync,
  });

  // Team controller and its actions.
  const team = deps.createTeamController({ confirmDestructiveAction, els, renderer, state, updateGate });
  actions.cancelTeamMemberEmailEdit = team.cancelTeamMemberEmailEdit;
  actions.copyLastInviteLink = team.copyLastInviteLink;
  actions.permanentlyDeleteTeamMember = team.permanentlyDeleteTeamMember;
  actions.reactivateTeamMember = team.reactivateTeamMember;
  actions.resendTeamMemberInvite = team.resendTeamMemberInvite;
  actions.revokeTeamMember = team.revokeTeamMember;
  actions.saveTeamMemberEmail = team.saveTeamMemberEmail;
  actions.startTeamMemberEmailEdit = team.startTeamMemberEmailEdit;
  actions.updateTeamMemberCategory = team.updateTeamMemberCategory;
  actions.updateTeamMemberRole = team.updateTeamMemberRole;
  actions.refreshTeamUsage = team.loadTeamUsage;

  // Sign-in controller.
  const auth = deps.createAuthController({
    els,
    state,
    onSessionReady: (session, readyOptions) => openSignedInNotebook(session, readyOptions),
    onPasswordSetupRequired: (answer) => {
      const setup = answer.passwordSetup;
      invite.showPasswordResetAcceptance(isPlainObject(setup) ? setup.token : undefined, { source: 'first-login' });
    },
  });

  // Invite and password setup.
  const invite = deps.createInviteController({
    els,
    onSessionReady: (session, readyOptions) => openSignedInNotebook(session, readyOptions),
    recording,
    renderer,
    state,
    sync,
  });

  // Local project.
  const localProject = deps.createLocalProjectController({
    applyCloudSession: (session) => auth.applyCloudSession(session),
    els,
    renderer,
    state,
  });

  // Note editor and the selection actions.
  const noteEditor = deps.createNoteEditorController({
    classifyNote: deps.classifyNote,
    els,
    isRequiredUpdateGateActive: deps.isRequiredUpdateGateActive,
    persist,
    renderer,
    requiredUpdateMessage: deps.requiredUpdateMessage,
    setPermissionStatus,
    state,
    sync,
  });
  actions.selectNote = (noteId) => {
    // Rows picked for a message lose their marks: only then does the paper change.
    messages.clearSourceNoteSelection();
    noteEditor.selectNote(noteId);
  };
  actions.toggleMessageNoteSelection = (noteId) => {
    noteEditor.clearSelectedNote();
    messages.toggleNoteSelection(noteId);
  };
  actions.clearSelectedNote = noteEditor.clearSelectedNote;
  actions.findSelectedNote = noteEditor.findSelectedNote;

  // Run by the lifecycle coordinator when the window comes back to the foreground.
  async function reacquireSelectedNote(): Promise<void> {
    if (!state.cloudSession || state.sessionExpired) return;
    await sync.syncTeamTags({ silent: true });
    const selected = state.notes.find((note) => note.id === state.selectedNoteId);
    if (selected && !completionSummary(selected).all && !updateGate.active() && can('canEditNotes')) {
      await sync.acquireSelectedNoteLock();
    }
    await sync.refreshNoteLocks({ silent: true });
  }

  // Lifecycle coordinator.
  const lifecycle = deps.createDesktopLifecycleCoordinator({
    activity,
    appUpdates,
    messages,
    reacquireSelectedNote,
    recording,
    sleepRecovery,
    sync,
  });

  // Selected-note idle release.
  const idleRelease = deps.createSelectedNoteIdleReleaseController({
    clearSelectedNote: () => noteEditor.clearSelectedNote(),
    getSelectedNoteId: () => state.selectedNoteId,
    activityTarget: win,
  });

  // Note actions.
  const noteActions = deps.createNoteActionsController({
    confirmDestructiveAction,
    els,
    getSync: () => sync,
    noteEditorController: noteEditor,
    persist,
    renderer,
    requireCapability: requireDesktopCapability,
    state,
  });
  actions.deleteNote = noteActions.deleteNote;
  actions.toggleNoteComplete = noteActions.toggleNoteComplete;
  actions.keepSelectedConflictServerVersion = noteActions.keepSelectedConflictServerVersion;
  actions.useSelectedConflictLocalVersion = noteActions.useSelectedConflictLocalVersion;

  // Tag controller.
  const tags = deps.createTagController({
    confirmDestructiveAction,
    els,
    findSelectedNote: () => noteEditor.findSelectedNote(),
    isNoteLockedByOther: (note) => noteEditor.isNoteLockedByOther(note),
    isRequiredUpdateGateActive: deps.isRequiredUpdateGateActive,
    persist,
    renderer,
    requireCapability: requireDesktopCapability,
    setStatus: setPermissionStatus,
    state,
    sync,
  });
  actions.editTag = tags.editTag;
  actions.reconcileTagEditor = tags.reconcileTagEditor;
  actions.removeAssignedTeamMember = tags.removeAssignedTeamMember;
  actions.removeTag = tags.removeTag;
  actions.removeTagFromSelectedNote = tags.removeTagFromSelectedNote;
  actions.toggleManualNoteTag = tags.toggleManualNoteTag;

  // View controller.
  const view = deps.createViewController({
    els,
    noteEditorController: noteEditor,
    onSessionExpiredAction: showSessionExpiredLogin,
    persist,
    renderer,
    state,
    sync,
    teamController: team,
  });
  actions.toggleTagSection = view.toggleTagSection;

  // Start-up controller.
  const startup = deps.createStartupController({
    appUpdates,
    auth,
    invite,
    localProject,
    messages,
    noteEditor,
    recording,
    recordingPipeline,
    team,
    sync,
    canRecordNotes,
    els,
    recordFeedback: { prime: primeRuntimeRecordFeedback, recover: recoverRuntimeRecordFeedback },
    renderer,
    state,
  });

  // The project title: committed on blur and on Return, never overwritten by a
  // render while the field has focus (the renderer checks that).
  function commitProjectTitle(): void {
    const field = els.eventNameInput;
    if (!field) return;
    const previous = state.eventName;
    const next = field.value.trim() || previous;
    if (!requireSharedWorkspaceReady()) {
      field.value = previous;
      return;
    }
    state.eventName = next;
    field.value = next;
    persist();
    if (next !== previous) void sync.saveProjectTitle(next);
  }

  function wireEvents(): void {
    els.desktopLoginForm?.addEventListener('submit', (event) => void auth.handleDesktopLogin(event));
    els.forgotPasswordAction?.addEventListener('click', () => auth.showRecoveryPlaceholder('password'));
    els.forgotIdentityAction?.addEventListener('click', () => auth.showRecoveryPlaceholder('identity'));
    els.accountRecoveryCancel?.addEventListener('click', () => auth.hideRecoveryPanel());
    els.accountRecoveryEmail?.addEventListener('keydown', (event) => void auth.handleRecoveryKeydown(event));

    invite.bindEvents();
    printExport.bindEvents();
    audioSettings.bindEvents();
    notices.bindEvents();
    appUpdates.bindEvents();
    messages.bindEvents();
    recordingInput.bindEvents({ recordButton: els.recordButton, quickRecordButton: els.quickRecordButton });

    win.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || isTypingTarget(event.target)) return;
      if (state.teamDialogOpen) team.closeTeamManager();
      else if (state.tagDialogOpen) tags.closeTagManager();
      else if (els.audioSettingsDialog && !els.audioSettingsDialog.hidden) audioSettings.close();
      else noteEditor.clearSelectedNote();
    });
    win.addEventListener('pagehide', () => {
      void lifecycle.suspendNow('pagehide');
    });

    els.addNoteButton?.addEventListener('click', () => noteActions.addDraftNote());
    els.syncClipsButton?.addEventListener('click', () => {
      if (requireSharedWorkspaceReady()) void sync.downloadAvailableNotes();
    });
    els.syncRetryButton?.addEventListener('click', () => {
      if (requireSharedWorkspaceReady()) void view.handleSyncHealthAction();
    });
    els.draftInput?.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
      event.preventDefault();
      if (requireSharedWorkspaceReady()) noteActions.addDraftNote();
    });
    els.draftInput?.addEventListener('input', (event) => {
      if (event.isTrusted) state.lastAutoAddedText = '';
    });
    els.notesList?.addEventListener('click', (event) => {
      const target = event.target as Element | null;
      if (target === els.notesList || target?.classList?.contains('notes-scroll-content')) {
        noteEditor.clearSelectedNote();
      }
    });

    const sortButtons: Array<[HTMLElement | null, string]> = [
      [els.sortNumber, 'submitter'],
      [els.sortTag, 'tag'],
      [els.sortScene, 'scene'],
      [els.sortPage, 'page'],
    ];
    for (const [button, mode] of sortButtons) button?.addEventListener('click', () => view.setSortMode(mode));
    els.viewTodo?.addEventListener('click', () => view.setCompletionView('todo'));
    els.viewCompleted?.addEventListener('click', () => view.setCompletionView('completed'));
    els.railToggle?.addEventListener('click', () => view.toggleRail());
    els.notesTab?.addEventListener('click', () => view.setSidePanelTab('notes'));

    els.teamTab?.addEventListener('click', () => view.setSidePanelTab('team'));
    els.teamDialogClose?.addEventListener('click', () => team.closeTeamManager());
    els.teamDialog?.addEventListener('click', (event) => {
      if (event.target === els.teamDialog) team.closeTeamManager();
    });
    els.teamUsageRefresh?.addEventListener('click', () => void team.loadTeamUsage());
    tags.bindEvents();
    els.teamMemberForm?.addEventListener('submit', (event) => {
      event.preventDefault();
      void team.saveTeamMemberFromForm();
    });
    noteEditor.bindEvents();
    idleRelease.bindEvents();

    els.eventNameInput?.addEventListener('blur', () => commitProjectTitle());
    els.eventNameInput?.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      commitProjectTitle();
      const field = els.eventNameInput;
      setTimeout(() => field?.blur(), 0);
    });
  }

  // Boot calls.
  composing = false;
  localProject.bindPersistenceMirror();
  wireEvents();
  void lifecycle.start();
  auth.restoreLoginFields({ keep: options.keepLoginField });
  invite.initializeInviteFlow();
  void invite.initializeNativeInviteFlow();
  sleepRecovery.bindEvents({ foregroundEvents: false });
  renderer.render();

  return {
    state,
    els,
    actions,
    renderer,
    controllers: {
      activity,
      confirmDialog,
      printExport,
      audioSettings,
      notices,
      sync,
      recordingPipeline,
      recording,
      recordingInput,
      appUpdates,
      messages,
      sleepRecovery,
      team,
      auth,
      invite,
      localProject,
      noteEditor,
      lifecycle,
      idleRelease,
      noteActions,
      tags,
      view,
      startup,
    },
    helpers: {
      requireSharedWorkspaceReady,
      requireDesktopCapability,
      canRecordNotes,
      setPermissionStatus,
      showSessionExpiredLogin,
      addNoteFromText,
      commitProjectTitle,
    },
  };
}

export type ComposedApp = ReturnType<typeof composeApp>;

// The shipped page boots here; tests import composeApp without a document to boot.
// The sign-in screen is all a fresh start shows, so it is painted first (with the
// saved team and name already in place) and the notebook is composed right after;
// what the user does in between is held and handed over. A document opened for an
// invite or a password reset shows another screen, which only composition draws,
// so it is composed at once.
function opensAtSignIn(search: string): boolean {
  const query = new URLSearchParams(search);
  return !query.has('invite') && !query.has('reset');
}

function boot(): void {
  if (!opensAtSignIn(location.search)) {
    composeApp();
    return;
  }
  const hold = holdEarlyInput(document);
  fillSavedLoginFields(
    document.getElementById('desktop-team-input') as HTMLInputElement | null,
    document.getElementById('desktop-name-input') as HTMLInputElement | null,
  );
  afterFirstPaint(window, () => {
    composeApp(defaultDependencies, window, { keepLoginField: (field) => hold.edited(field) });
    hold.release();
  });
}

if (typeof document !== 'undefined' && document.getElementById('desktop-login')) boot();
