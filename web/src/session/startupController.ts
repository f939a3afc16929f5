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
});

// What opening a session asks of the other controllers. The ones the first
// synchronisation will use are handed in already and typed when it uses them.
export interface StartupCollaborators {
  auth: { applyCloudSession: (session: CloudSession) => unknown; endSession?: (session: CloudSession) => unknown };
  localProject?: { prepareLocalProjectFolder: (session: CloudSession) => Promise<unknown> } | null;
  invite?: { clearInviteTokenFromUrl: () => unknown } | null;
  messages?: { activateFromSession: (session: CloudSession) => Promise<unknown> } | null;
  recording?: { requestPermissions: () => Promise<unknown> } | null;
  renderer?: { render: () => void; renderSyncHealth: () => void } | null;
  appUpdates?: object | null;
  noteEditor?: object | null;
  recordingPipeline?: object | null;
  team?: object | null;
  sync?: object | null;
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

  // The first synchronisation after sign-in (outbox replay, tag and note sync, clip
  // checks, locks, team, journaled uploads, polling and update checks) arrives with
  // the sync controllers; until then the notebook opens on its local copy alone.
  async function runFirstSync(_session: CloudSession): Promise<void> {}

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

      await runFirstSync(session);
    } catch (error) {
      logger.warn('Vellumark startup failed.', error);
      showNotebook();
      showNotebookStatus(errorMessage(error).trim() || STARTUP_MESSAGES.needsRetry);
      options.renderer?.render();
      options.renderer?.renderSyncHealth();
    } finally {
      setBusy(false);
    }
    return true;
  }

  return { openCloudSession };
}

export type StartupController = ReturnType<typeof createStartupController>;
