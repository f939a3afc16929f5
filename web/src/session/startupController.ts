// Opens the notebook for a session that sign-in, invite acceptance or password setup
// produced: the role check, the team's local project, the microphone and record
// cues, and the switch from the sign-in screen to the notebook.
import type { CloudSession } from '../api';
import { DESKTOP_ROLE_REFUSAL, capabilitiesForRole, hasCapability } from '../permissions';
import { errorMessage } from '../utils';

export const STARTUP_MESSAGES = Object.freeze({
  refused: DESKTOP_ROLE_REFUSAL,
  openingProject: 'Opening local project folder...',
  checkingMicrophone: 'Checking microphone access...',
  preparingSounds: 'Preparing recording sounds...',
  cueFailure: 'Vellumark record feedback preparation failed.',
  needsRetry: 'Signed in, but startup sync needs retry.',
  editsQueued: 'Local edits are queued for sync.',
});

// What the first synchronisation asks of the sync controller.
export interface StartupSync {
  updateSyncButton(): void;
  restoreQueuedSyncOperations(options?: { silent?: boolean }): Promise<unknown>;
  syncTeamTags(options?: { forceFull?: boolean; silent?: boolean }): Promise<unknown>;
  syncSharedNotes(options?: { silent?: boolean; reloadQueue?: boolean; incrementalOnly?: boolean }): Promise<unknown>;
  hasPendingSharedNoteOperations(): boolean;
  refreshSharedNotebookFromServer(options?: { silent?: boolean }): Promise<unknown>;
  hydrateLocalAudioForNotes(options?: { silent?: boolean }): Promise<unknown>;
  checkForServerNotes(options?: { autoDownload?: boolean; silent?: boolean }): Promise<unknown>;
  refreshNoteLocks(options?: { silent?: boolean }): Promise<unknown>;
  downloadAvailableNotes(options?: Record<string, unknown>): Promise<unknown>;
  startClipPolling(): void;
}

// What opening a session asks of the other controllers. The ones the first
// synchronisation will use are handed in already and typed when it uses them.
export interface StartupCollaborators {
  auth: { applyCloudSession: (session: CloudSession) => unknown; endSession?: (session: CloudSession) => unknown };
  localProject?: { prepareLocalProjectFolder: (session: CloudSession) => Promise<unknown> } | null;
  invite?: { clearInviteTokenFromUrl: () => unknown } | null;
  messages?: { activateFromSession: (session: CloudSession) => Promise<unknown>; refresh?: (options?: { silent?: boolean }) => Promise<unknown> } | null;
  recording?: { requestPermissions: () => Promise<unknown> } | null;
  renderer?: { render: () => void; renderSyncHealth: () => void } | null;
  appUpdates?: { startRequiredUpdateGateChecks(): void; scheduleQuietCheck(): void } | null;
  noteEditor?: { classifyPendingNotes(): unknown } | null;
  recordingPipeline?: { resumeJournaledAudioClips(): Promise<unknown> } | null;
  team?: { loadTeamMembers(options?: { silent?: boolean }): Promise<unknown> } | null;
  sync?: StartupSync | null;
}

export interface StartupState {
  cloudSession: unknown;
  currentMember: unknown;
  capabilities: Record<string, boolean>;
  sessionExpired: boolean;
  cloudStatus: string;
  teamTagCatalogReady: boolean;
}

export interface StartupElements {
  desktopLogin?: HTMLElement | null;
  desktopLoginStatus?: HTMLElement | null;
  inviteAccept?: HTMLElement | null;
  appShell?: HTMLElement | null;
  recordStatus?: HTMLElement | null;
}

export interface StartupControllerOptions extends StartupCollaborators {
  // The record-cue runtime: `prime` on a first sign-in, `recover` after an expiry.
  recordFeedback?: { prime?: () => unknown; recover?: () => unknown } | null;
  canRecordNotes: () => boolean;
  els: StartupElements;
  state: StartupState;
  logger?: Pick<Console, 'warn'>;
}

export interface OpenSessionOptions {
  setBusy?: (busy: boolean) => void;
  statusElement?: HTMLElement | null;
}

export function createStartupController(options: StartupControllerOptions) {
  const { els, state } = options;
  const logger = options.logger ?? console;

  function showNotebook() {
    if (els.desktopLogin) els.desktopLogin.hidden = true;
    if (els.inviteAccept) els.inviteAccept.hidden = true;
    options.invite?.clearInviteTokenFromUrl();
    if (els.appShell) els.appShell.hidden = false;
  }

  function showNotebookStatus(message: string) {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
  }

  async function prepareAudio(setStatus: (message: string) => void, afterExpiry: boolean) {
    if (!options.canRecordNotes()) return;
    setStatus(STARTUP_MESSAGES.checkingMicrophone);
    await options.recording?.requestPermissions();
    setStatus(STARTUP_MESSAGES.preparingSounds);
    try {
      const feedback = options.recordFeedback;
      await (afterExpiry ? feedback?.recover?.() : feedback?.prime?.());
    } catch (error) {
      logger.warn(STARTUP_MESSAGES.cueFailure, error);
    }
  }

  function startUpdateChecks() {
    options.appUpdates?.startRequiredUpdateGateChecks();
    options.appUpdates?.scheduleQuietCheck();
  }

  // The first synchronisation after sign-in, in an order that never lets the
  // service's copy overwrite a local edit still waiting in the outbox: the outbox is
  // replayed and flushed before anything is pulled, and the full refresh (which
  // replaces the notebook by the service's listing) runs only when nothing waits.
  async function runFirstSync(): Promise<void> {
    const sync = options.sync;
    if (options.messages?.refresh) {
      void options.messages.refresh({ silent: true }).catch((error: unknown) => logger.warn('Vellumark Messages refresh failed.', error));
    }
    sync?.updateSyncButton();
    if (sync) {
      await sync.restoreQueuedSyncOperations({ silent: false });
      await sync.syncTeamTags({ forceFull: true, silent: true });
      await sync.syncSharedNotes({ silent: true, reloadQueue: false, incrementalOnly: true });
      if (!sync.hasPendingSharedNoteOperations()) await sync.refreshSharedNotebookFromServer();
      else showNotebookStatus(STARTUP_MESSAGES.editsQueued);
    }
    await options.noteEditor?.classifyPendingNotes();
    if (sync) {
      await sync.hydrateLocalAudioForNotes({ silent: true });
      await sync.checkForServerNotes();
      await sync.refreshNoteLocks({ silent: true });
      await sync.downloadAvailableNotes();
    }
    if (hasCapability(state.capabilities, 'canManageTeam')) await options.team?.loadTeamMembers({ silent: true });
    await options.recordingPipeline?.resumeJournaledAudioClips();
    sync?.updateSyncButton();
    options.renderer?.renderSyncHealth();
    sync?.startClipPolling();
    startUpdateChecks();
  }

  async function openCloudSession(session: CloudSession, openOptions: OpenSessionOptions = {}): Promise<boolean> {
    const statusElement = openOptions.statusElement ?? els.desktopLoginStatus ?? null;
    const setBusy = openOptions.setBusy ?? (() => undefined);
    const setStatus = (message: string) => {
      if (statusElement) statusElement.textContent = message;
    };

    const wasExpired = state.sessionExpired;
    options.auth.applyCloudSession(session);

    if (!hasCapability(state.capabilities, 'canUseDesktop')) {
      // The desktop keeps no session it cannot use, here or on the service.
      options.auth.endSession?.(session);
      state.cloudSession = null;
      state.currentMember = null;
      state.capabilities = capabilitiesForRole('viewer');
      setStatus(STARTUP_MESSAGES.refused);
      setBusy(false);
      return false;
    }

    try {
      await options.messages?.activateFromSession(session);
      const teamName = typeof session.team?.name === 'string' ? session.team.name : '';
      state.cloudStatus = `Signed in as ${teamName}`;
      state.teamTagCatalogReady = false;
      options.renderer?.renderSyncHealth();

      setStatus(STARTUP_MESSAGES.openingProject);
      await options.localProject?.prepareLocalProjectFolder(session);

      await prepareAudio(setStatus, wasExpired);

      showNotebook();
      options.renderer?.render();
      if (els.recordStatus) els.recordStatus.textContent = state.cloudStatus;

      await runFirstSync();
    } catch (error) {
      // The notebook opens on its local copy; Retry and wake recovery run single sync
      // cycles, and polling waits for a start-up that succeeds.
      logger.warn('Vellumark startup failed.', error);
      showNotebook();
      showNotebookStatus(errorMessage(error).trim() || STARTUP_MESSAGES.needsRetry);
      options.renderer?.render();
      options.sync?.updateSyncButton();
      options.renderer?.renderSyncHealth();
      startUpdateChecks();
    } finally {
      setBusy(false);
    }
    return true;
  }

  return { openCloudSession };
}

export type StartupController = ReturnType<typeof createStartupController>;
