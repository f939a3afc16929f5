// The composition root of the notebook: one state object, one element map, every
// controller created in a fixed order around them, the document's global events,
// and the first render.
//
// Controllers created early receive callbacks that reach controllers created later
// (through the `late` record below); those callbacks only run after composition has
// finished, so every slot is filled by the time one is called.
import { getElements, type Elements } from './src/dom';
import {
  createAuthController,
  fillSavedLoginFields,
  afterFirstPaint,
  holdEarlyInput,
  showSessionExpiredLogin,
  type SessionExpiredLoginOptions,
  createStartupController,
} from './src/session';
import { createInviteController, createTeamController } from './src/team';
import {
  createConfirmDialog,
  createNoteActionsController,
  createPrintExportController,
  createViewController,
} from './src/ui';
import {
  loadSyncOperationsFromSqlite,
  removeSyncOperationFromSqlite,
  saveSyncOperationToSqlite,
  persistState,
  restoreState,
  createLocalProjectController,
} from './src/local';
import { completionSummary } from './src/notes';
import { createRenderer } from './src/render';
import { hasCapability } from './src/permissions';
import * as standIns from './src/standIns';
import {
  createAudioSettingsController,
  createRecordingController,
  createRecordingInputController,
  createRecordingPipeline,
  primeRuntimeRecordFeedback,
  recoverRuntimeRecordFeedback,
} from './src/recording';
import { createInitialState, currentEventDateLabel, type AppState } from './src/state';
import { isTypingTarget } from './src/utils';

export type ActionRegistry = Record<string, (...args: any[]) => unknown>;
type Controller = Record<string, (...args: any[]) => any>;
type Factory = (options?: any) => Controller;

export interface CompositionDependencies {
  createInitialState: () => AppState;
  restoreState: (state: AppState) => unknown;
  persistState: (state: AppState) => unknown;
  getElements: () => Elements;
  isRequiredUpdateGateActive: (state: AppState) => boolean;
  requiredUpdateMessage: (state: AppState) => string;
  showSessionExpiredLogin: (options: Record<string, unknown>) => unknown;
  recoverRecordCues: (...args: unknown[]) => unknown;
  createDesktopActivityController: Factory;
  createConfirmDialog: Factory;
  createRenderer: Factory;
  createPrintExportController: Factory;
  createAudioSettingsController: Factory;
  createThirdPartyNoticesController: Factory;
  createSyncController: Factory;
  createRecordingPipeline: Factory;
  createRecordingController: Factory;
  createRecordingInputController: Factory;
  createAppUpdateController: Factory;
  createMessagesController: Factory;
  createSleepRecoveryController: Factory;
  createTeamController: Factory;
  createAuthController: Factory;
  createInviteController: Factory;
  createLocalProjectController: Factory;
  createNoteEditorController: Factory;
  createDesktopLifecycleCoordinator: Factory;
  createSelectedNoteIdleReleaseController: Factory;
  createNoteActionsController: Factory;
  createTagController: Factory;
  createViewController: Factory;
  createStartupController: Factory;
  classifyNote: (...args: unknown[]) => unknown;
}

export const defaultDependencies: CompositionDependencies = {
  createInitialState,
  restoreState,
  persistState,
  getElements: () => getElements(document),
  isRequiredUpdateGateActive: standIns.isRequiredUpdateGateActive,
  requiredUpdateMessage: standIns.requiredUpdateMessage,
  showSessionExpiredLogin: (options) => showSessionExpiredLogin(options as unknown as SessionExpiredLoginOptions),
  recoverRecordCues: recoverRuntimeRecordFeedback,
  createDesktopActivityController: standIns.createDesktopActivityController,
  createConfirmDialog: createConfirmDialog as unknown as Factory,
  createRenderer: createRenderer as unknown as Factory,
  createPrintExportController: createPrintExportController as unknown as Factory,
  createAudioSettingsController: createAudioSettingsController as unknown as Factory,
  createThirdPartyNoticesController: standIns.createThirdPartyNoticesController,
  createSyncController: standIns.createSyncController,
  createRecordingPipeline: createRecordingPipeline as unknown as Factory,
  createRecordingController: createRecordingController as unknown as Factory,
  createRecordingInputController: createRecordingInputController as unknown as Factory,
  createAppUpdateController: standIns.createAppUpdateController,
  createMessagesController: standIns.createMessagesController,
  createSleepRecoveryController: standIns.createSleepRecoveryController,
  createTeamController: createTeamController as unknown as Factory,
  createAuthController: createAuthController as unknown as Factory,
  createInviteController: createInviteController as unknown as Factory,
  createLocalProjectController: createLocalProjectController as unknown as Factory,
  createNoteEditorController: standIns.createNoteEditorController,
  createDesktopLifecycleCoordinator: standIns.createDesktopLifecycleCoordinator,
  createSelectedNoteIdleReleaseController: standIns.createSelectedNoteIdleReleaseController,
  createNoteActionsController: createNoteActionsController as unknown as Factory,
  createTagController: standIns.createTagController,
  createViewController: createViewController as unknown as Factory,
  createStartupController: createStartupController as unknown as Factory,
  classifyNote: standIns.classifyNote,
};

function mediaElementIsPlaying(element: unknown): boolean {
  const media = element as HTMLMediaElement | null;
  return Boolean(media && typeof media.paused === 'boolean' && !media.paused && !media.ended);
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

  // 1. State, then the client preferences of the last save; the date is always today's.
  const state = deps.createInitialState();
  deps.restoreState(state);
  state.eventDate = currentEventDateLabel();
  const persist = () => deps.persistState(state);

  // 2.
  const activity = deps.createDesktopActivityController({ documentRef: doc, windowRef: win });
  const isAppActive = () => activity.isActive();

  // 3.
  const els = deps.getElements();
  const actions: ActionRegistry = {};

  // Controllers that later steps create; read only from callbacks.
  const late: Record<string, Controller | undefined> = {};

  const gateActive = () => deps.isRequiredUpdateGateActive(state);
  const can = (capability: string) => hasCapability(state.capabilities, capability);

  function showSessionExpiredLogin(): void {
    late.messages?.reset?.();
    deps.showSessionExpiredLogin({ authController: late.auth, els, renderer, state });
  }

  function setPermissionStatus(message: string): void {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
    renderer.renderSyncHealth?.();
  }

  function requireSharedWorkspaceReady(message: string = deps.requiredUpdateMessage(state)): boolean {
    if (state.sessionExpired) {
      showSessionExpiredLogin();
      return false;
    }
    if (gateActive()) {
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

  function canRecordNotes(): boolean {
    return !state.sessionExpired && !gateActive() && can('canCreateNotes') && can('canUploadAudio');
  }

  const addNoteFromText = (...args: unknown[]) => late.noteActions?.addNoteFromText?.(...args);

  // 4.
  const confirmDialog = deps.createConfirmDialog({});
  const confirmDestructiveAction = confirmDialog.confirmDestructiveAction;

  // 5. Every full render lets the idle-release timer follow the selection.
  const baseRenderer = deps.createRenderer({ state, els, actions });
  const renderer: Controller = {
    ...baseRenderer,
    render: (...args: unknown[]) => {
      const result = baseRenderer.render(...args);
      late.idleRelease?.handleStateChange?.();
      return result;
    },
  };

  // 6.
  const printExport = deps.createPrintExportController({ state, els });

  // 7.
  const audioSettings = deps.createAudioSettingsController({
    els,
    getMessageSoundsMuted: () => state.messageSoundsMuted,
    prepareRecorderForMeter: (...args: unknown[]) => late.recording?.requestPermissions?.(...args),
    setMessageSoundsMuted: (value: unknown) => {
      state.messageSoundsMuted = Boolean(value);
      persist();
    },
  });

  // 8.
  const notices = deps.createThirdPartyNoticesController({ els });

  // 9.
  const sync = deps.createSyncController({
    addNoteFromText,
    els,
    isAppActive,
    onSessionExpired: showSessionExpiredLogin,
    onStateChange: () => {
      renderer.renderSyncHealth?.();
      persist();
    },
    renderer,
    state,
    syncQueueStore: {
      load: () => loadSyncOperationsFromSqlite(state.cloudSession),
      remove: (operationId: string) => removeSyncOperationFromSqlite(state.cloudSession, operationId),
      save: (operation: unknown) => saveSyncOperationToSqlite(state.cloudSession, operation),
    },
  });

  // 10.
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

  // 11.
  const recording = deps.createRecordingController({
    state,
    els,
    onRecordingComplete: (...args: unknown[]) => recordingPipeline.handleRecordingComplete(...args),
  });
  late.recording = recording;

  // 12.
  const recordingInput = deps.createRecordingInputController({
    canRecordNotes,
    recording,
    requireSharedWorkspaceReady,
    setStatus: setPermissionStatus,
    state,
    unavailableMessage: () => (gateActive() ? deps.requiredUpdateMessage(state) : 'Recording is not enabled for this role.'),
  });

  // 13.
  const appUpdates = deps.createAppUpdateController({ state, els, isAppActive, renderer, sync });

  // 14.
  const messages = deps.createMessagesController({
    confirmDestructiveAction,
    els,
    isAppActive,
    isAudioFeedbackProtected: () =>
      state.audioFinalizingCount > 0 ||
      Boolean(recording.isCaptureLifecycleActive?.()) ||
      mediaElementIsPlaying(els.selectedAudio),
    onSessionExpired: showSessionExpiredLogin,
    persist,
    renderer,
    state,
    sync,
  });
  late.messages = messages;

  // 15.
  const sleepRecovery = deps.createSleepRecoveryController({
    isAppActive,
    isCaptureActive: () => Boolean(recording.isCaptureLifecycleActive?.()),
    recoverAudioFeedback: (...args: unknown[]) => deps.recoverRecordCues(...args),
    recoverMessages: (...args: unknown[]) => messages.refresh?.(...args),
    recoverRecording: async () => (canRecordNotes() ? recording.requestPermissions({ verify: true }) : false),
    waitForAudioRelease: () => recording.waitForAudioRelease?.(),
    recordingPipeline,
    requiredUpdateGate: (options: Record<string, unknown> = {}) =>
      appUpdates.checkRequiredUpdateGate?.({ ...options, force: true }),
    state,
    sync,
  });

  // 16.
  const team = deps.createTeamController({
    confirmDestructiveAction,
    els,
    renderer,
    state,
    updateGate: { active: gateActive, message: () => deps.requiredUpdateMessage(state) },
  });
  Object.assign(actions, {
    cancelTeamMemberEmailEdit: (...a: unknown[]) => team.cancelTeamMemberEmailEdit(...a),
    copyLastInviteLink: (...a: unknown[]) => team.copyLastInviteLink(...a),
    permanentlyDeleteTeamMember: (...a: unknown[]) => team.permanentlyDeleteTeamMember(...a),
    reactivateTeamMember: (...a: unknown[]) => team.reactivateTeamMember(...a),
    resendTeamMemberInvite: (...a: unknown[]) => team.resendTeamMemberInvite(...a),
    revokeTeamMember: (...a: unknown[]) => team.revokeTeamMember(...a),
    saveTeamMemberEmail: (...a: unknown[]) => team.saveTeamMemberEmail(...a),
    startTeamMemberEmailEdit: (...a: unknown[]) => team.startTeamMemberEmailEdit(...a),
    updateTeamMemberCategory: (...a: unknown[]) => team.updateTeamMemberCategory(...a),
    updateTeamMemberRole: (...a: unknown[]) => team.updateTeamMemberRole(...a),
    refreshTeamUsage: (...a: unknown[]) => team.loadTeamUsage(...a),
  });

  // 17.
  const auth = deps.createAuthController({
    els,
    state,
    onSessionReady: (...args: unknown[]) => late.startup?.openCloudSession?.(...args),
    onPasswordSetupRequired: (session: any) =>
      late.invite?.showPasswordResetAcceptance?.(session?.passwordSetup?.token, { source: 'first-login' }),
  });
  late.auth = auth;

  // 18.
  const invite = deps.createInviteController({
    els,
    onSessionReady: (...args: unknown[]) => late.startup?.openCloudSession?.(...args),
    recording,
    renderer,
    state,
    sync,
  });
  late.invite = invite;

  // 19.
  const localProject = deps.createLocalProjectController({
    applyCloudSession: (...args: unknown[]) => auth.applyCloudSession(...args),
    els,
    renderer,
    state,
  });

  // 20.
  const noteEditor = deps.createNoteEditorController({
    classifyNote: deps.classifyNote,
    els,
    renderer,
    setPermissionStatus,
    state,
    sync,
  });
  Object.assign(actions, {
    selectNote: (...a: unknown[]) => {
      messages.clearSourceNoteSelection?.({ renderNotes: false });
      return noteEditor.selectNote(...a);
    },
    toggleMessageNoteSelection: (...a: unknown[]) => {
      noteEditor.clearSelectedNote();
      return messages.toggleNoteSelection(...a);
    },
    clearSelectedNote: (...a: unknown[]) => noteEditor.clearSelectedNote(...a),
    findSelectedNote: (...a: unknown[]) => noteEditor.findSelectedNote(...a),
  });

  // Run by the lifecycle coordinator when the window comes back to the foreground.
  async function reacquireSelectedNote(): Promise<void> {
    if (!state.cloudSession || state.sessionExpired) return;
    await sync.syncTeamTags?.({ silent: true });
    const selected = state.notes.find((note) => note.id === state.selectedNoteId);
    if (selected && !completionSummary(selected).all && !gateActive() && can('canEditNotes')) {
      await sync.acquireSelectedNoteLock?.();
    }
    await sync.refreshNoteLocks?.({ silent: true });
  }

  // 21.
  const lifecycle = deps.createDesktopLifecycleCoordinator({
    activity,
    appUpdates,
    messages,
    reacquireSelectedNote,
    recording,
    sleepRecovery,
    sync,
  });

  // 22.
  const idleRelease = deps.createSelectedNoteIdleReleaseController({
    clearSelectedNote: (...a: unknown[]) => noteEditor.clearSelectedNote(...a),
    getSelectedNoteId: () => state.selectedNoteId,
  });
  late.idleRelease = idleRelease;

  // 23.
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
  late.noteActions = noteActions;
  Object.assign(actions, {
    deleteNote: (...a: unknown[]) => noteActions.deleteNote(...a),
    toggleNoteComplete: (...a: unknown[]) => noteActions.toggleNoteComplete(...a),
    keepSelectedConflictServerVersion: (...a: unknown[]) => noteActions.keepSelectedConflictServerVersion(...a),
    useSelectedConflictLocalVersion: (...a: unknown[]) => noteActions.useSelectedConflictLocalVersion(...a),
  });

  // 24.
  const tags = deps.createTagController({
    confirmDestructiveAction,
    els,
    findSelectedNote: (...a: unknown[]) => noteEditor.findSelectedNote(...a),
    isNoteLockedByOther: (...a: unknown[]) => noteEditor.isNoteLockedByOther(...a),
    renderer,
    requireCapability: requireDesktopCapability,
    setStatus: setPermissionStatus,
    state,
    sync,
  });
  Object.assign(actions, {
    editTag: (...a: unknown[]) => tags.editTag(...a),
    reconcileTagEditor: (...a: unknown[]) => tags.reconcileTagEditor(...a),
    removeAssignedTeamMember: (...a: unknown[]) => tags.removeAssignedTeamMember(...a),
    removeTag: (...a: unknown[]) => tags.removeTag(...a),
    removeTagFromSelectedNote: (...a: unknown[]) => tags.removeTagFromSelectedNote(...a),
    toggleManualNoteTag: (...a: unknown[]) => tags.toggleManualNoteTag(...a),
  });

  // 25.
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
  actions.toggleTagSection = (...a: unknown[]) => view.toggleTagSection(...a);

  // 26.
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
  late.startup = startup;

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
    if (next !== previous) void sync.saveProjectTitle?.(next);
  }

  function wireEvents(): void {
    els.desktopLoginForm?.addEventListener('submit', (event) => auth.handleDesktopLogin(event));
    els.forgotPasswordAction?.addEventListener('click', () => auth.showRecoveryPlaceholder('password'));
    els.forgotIdentityAction?.addEventListener('click', () => auth.showRecoveryPlaceholder('identity'));
    els.accountRecoveryCancel?.addEventListener('click', () => auth.hideRecoveryPanel());
    els.accountRecoveryEmail?.addEventListener('keydown', (event) => auth.handleRecoveryKeydown(event));

    invite.bindEvents?.();
    printExport.bindEvents?.();
    audioSettings.bindEvents?.();
    notices.bindEvents?.();
    appUpdates.bindEvents?.();
    messages.bindEvents?.();
    recordingInput.bindEvents?.({ recordButton: els.recordButton, quickRecordButton: els.quickRecordButton });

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
      if (requireSharedWorkspaceReady()) void sync.downloadAvailableNotes?.();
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
    els.teamUsageRefresh?.addEventListener('click', () => team.loadTeamUsage());
    tags.bindEvents?.();
    els.teamMemberForm?.addEventListener('submit', (event) => {
      event.preventDefault();
      void team.saveTeamMemberFromForm();
    });
    noteEditor.bindEvents?.();
    idleRelease.bindEvents?.();

    els.eventNameInput?.addEventListener('blur', () => commitProjectTitle());
    els.eventNameInput?.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      commitProjectTitle();
      const field = els.eventNameInput;
      setTimeout(() => field?.blur(), 0);
    });
  }

  // 27.
  localProject.bindPersistenceMirror?.();
  wireEvents();
  void lifecycle.start?.();
  auth.restoreLoginFields?.({ keep: options.keepLoginField });
  invite.initializeInviteFlow?.();
  void invite.initializeNativeInviteFlow?.();
  sleepRecovery.bindEvents?.({ foregroundEvents: false });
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
