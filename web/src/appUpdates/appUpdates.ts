// The desktop update flow: quiet background checks, the required-update gate checks,
// the update dialog's actions (install with progress, restart, the installer page)
// and the activity log. The host does the checking, downloading, verifying and
// installing; this keeps the notebook's side of it.
import { latestDesktopReleaseDownloadUrl } from '../api';
import type { Elements } from '../dom';
import {
  checkAppUpdate,
  downloadAndInstallAppUpdate,
  openExternalUrl,
  prepareForSystemUpdatePrompt,
  restartDesktopApp,
  UPDATE_CHECK_TIMEOUT_MS,
  UPDATE_INSTALL_TIMEOUT_MS,
} from '../local';
import type { AppState } from '../state';
import { isRequiredUpdateGateActive } from '../updateGate';
import { updateInstallBlockReason } from '../updateInstallSafety';
import { errorText, isPlainObject } from '../utils';
import {
  logUpdateActivity,
  readCachedUpdate,
  readLastQuietCheck,
  writeCachedUpdate,
  writeLastQuietCheck,
} from './updateStorage';

export const QUIET_UPDATE_CHECK_MS = 24 * 60 * 60 * 1000;
export const QUIET_UPDATE_CHECK_DELAY_MS = 2200;
export const REQUIRED_UPDATE_GATE_CHECK_MS = 15 * 60 * 1000;

/** The host's update metadata as `src/local` normalises it. */
export interface DesktopUpdate {
  availableVersion: string;
  body: string;
  currentVersion: string;
  date: string;
  minimumSupportedVersion: string;
  rawJson: Record<string, unknown>;
  required: boolean;
  version: string;
}

export interface UpdateHost {
  checkAppUpdate(options: { timeoutMs: number }): Promise<unknown>;
  downloadAndInstallAppUpdate(
    update: Record<string, unknown>,
    onEvent: (event: unknown) => void,
    options: { timeoutMs: number },
  ): Promise<void>;
  prepareForSystemUpdatePrompt(): Promise<boolean>;
  restartDesktopApp(): Promise<boolean>;
  openExternalUrl(url: string): Promise<boolean>;
}

const nativeUpdateHost: UpdateHost = {
  checkAppUpdate,
  downloadAndInstallAppUpdate,
  prepareForSystemUpdatePrompt,
  restartDesktopApp,
  openExternalUrl,
};

interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const globalTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

type UpdateElements = Pick<
  Elements,
  | 'appUpdateButton'
  | 'appUpdateDialog'
  | 'appUpdateClose'
  | 'appUpdateLater'
  | 'appUpdateDownload'
  | 'appUpdateInstall'
  | 'appUpdateRestart'
>;

export interface AppUpdateOptions {
  state: AppState;
  els: Partial<UpdateElements>;
  isAppActive: () => boolean;
  renderer: { renderAppUpdateControls(): void };
  sync: { hasPendingSharedNoteOperations(): boolean };
  host?: UpdateHost;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  now?: () => number;
  timers?: Timers;
  documentRef?: Document;
}

export interface AppUpdateController {
  bindEvents(): void;
  checkForUpdates(options?: { silent?: boolean }): Promise<DesktopUpdate | null>;
  checkRequiredUpdateGate(options?: { force?: boolean; reason?: string; silent?: boolean }): Promise<boolean>;
  startRequiredUpdateGateChecks(): void;
  scheduleQuietCheck(): void;
  pauseBackgroundNetwork(): void;
  resumeForegroundNetwork(options?: { checkRequiredGate?: boolean }): Promise<void>;
  installUpdate(): Promise<void>;
  restartAfterUpdate(): Promise<void>;
  openInstallerDownload(): Promise<void>;
  openDialog(): void;
  closeDialog(): void;
}

const BUSY_STATUSES = new Set(['downloading', 'installing', 'installed']);

function asUpdate(value: unknown): DesktopUpdate | null {
  return isPlainObject(value) && typeof value.version === 'string' && value.version ? (value as unknown as DesktopUpdate) : null;
}

export function createAppUpdateController(options: AppUpdateOptions): AppUpdateController {
  const { state, els, isAppActive, renderer, sync } = options;
  const host = options.host ?? nativeUpdateHost;
  const storage = options.storage === undefined ? undefined : options.storage;
  const now = options.now ?? (() => Date.now());
  const timers = options.timers ?? globalTimers;
  const doc = options.documentRef ?? (typeof document === 'undefined' ? null : document);
  const update = state.appUpdate;

  let checkInFlight: Promise<DesktopUpdate | null> | null = null;
  let gateCheckInFlight: Promise<boolean> | null = null;
  let lastGateCheckAt = 0;
  let gateChecksWanted = false;
  let gateTimer: unknown = null;
  let quietChecksWanted = false;
  let quietTimer: unknown = null;
  let bound = false;

  const iso = () => new Date(now()).toISOString();
  const gateActive = () => isRequiredUpdateGateActive(state);
  const render = () => renderer.renderAppUpdateControls();
  const log = (event: string, details: { message?: unknown; required?: unknown; version?: unknown } = {}) =>
    logUpdateActivity(event, details, iso(), storage);

  if (!update.cachedUpdate) update.cachedUpdate = readCachedUpdate(storage);

  function openDialog(): void {
    update.dialogOpen = true;
    render();
  }

  function closeDialog(): void {
    // A required update keeps the dialog open: shared work cannot go on without it.
    if (gateActive()) return;
    update.dialogOpen = false;
    render();
  }

  function currentUpdate(): DesktopUpdate | null {
    return asUpdate(update.update);
  }

  async function runCheck(silent: boolean): Promise<DesktopUpdate | null> {
    if (!silent) update.dialogOpen = true;
    update.status = 'checking';
    update.detail = 'Checking the latest desktop build...';
    update.error = '';
    update.errorPhase = '';
    update.progress = 0;
    update.contentLength = 0;
    update.downloadedBytes = 0;
    log('check-start');
    render();
    try {
      const result = await host.checkAppUpdate({ timeoutMs: UPDATE_CHECK_TIMEOUT_MS });
      if (isPlainObject(result) && result.unsupported === true) {
        log('unsupported');
        update.status = silent ? 'idle' : 'unsupported';
        update.detail = silent ? '' : 'Update checks run inside the installed desktop app.';
        render();
        return null;
      }
      const found = asUpdate(result);
      if (!found) {
        update.status = 'current';
        update.checkedAt = iso();
        update.update = null;
        update.required = false;
        update.availableVersion = '';
        update.minimumSupportedVersion = '';
        update.notes = '';
        update.detail = '';
        log('current');
        render();
        return null;
      }
      const cached = writeCachedUpdate(found as unknown as Record<string, unknown>, iso(), storage);
      if (cached) update.cachedUpdate = cached;
      update.availableVersion = found.version;
      update.checkedAt = iso();
      update.minimumSupportedVersion = found.minimumSupportedVersion ?? '';
      update.notes = found.body ?? '';
      update.required = Boolean(found.required);
      update.status = 'available';
      update.update = found;
      update.installBlockedReason = '';
      update.detail = found.required
        ? `Version ${found.version} is required before this app can keep using the shared notebook.`
        : '';
      if (found.required) update.dialogOpen = true;
      log('available', { required: found.required, version: found.version });
      render();
      return found;
    } catch (error) {
      const message = errorText(error) || 'Update check failed.';
      log('check-error', { message });
      update.error = message;
      update.errorPhase = 'check';
      if (silent) {
        update.status = 'idle';
      } else {
        update.status = 'error';
        const cached = update.cachedUpdate as { version?: string } | null;
        update.detail = cached?.version
          ? `Could not check for updates. Your notes are safe. Last known latest build was ${cached.version}.`
          : 'Could not check for updates. Your notes are safe. Use Download Installer if you need a clean copy.';
      }
      render();
      return null;
    }
  }

  function checkForUpdates({ silent = false }: { silent?: boolean } = {}): Promise<DesktopUpdate | null> {
    if (BUSY_STATUSES.has(update.status)) {
      if (!silent) openDialog();
      return Promise.resolve(currentUpdate());
    }
    if (checkInFlight) {
      if (!silent) openDialog();
      return checkInFlight;
    }
    checkInFlight = runCheck(silent).finally(() => {
      checkInFlight = null;
    });
    return checkInFlight;
  }

  function checkRequiredUpdateGate({ force = false }: { force?: boolean; reason?: string; silent?: boolean } = {}): Promise<boolean> {
    if (!isAppActive()) return Promise.resolve(gateActive());
    if (gateCheckInFlight) return gateCheckInFlight;
    if (!force && now() - lastGateCheckAt < REQUIRED_UPDATE_GATE_CHECK_MS) return Promise.resolve(gateActive());
    lastGateCheckAt = now();
    gateCheckInFlight = checkForUpdates({ silent: true })
      .then(() => gateActive())
      .finally(() => {
        gateCheckInFlight = null;
      });
    return gateCheckInFlight;
  }

  function startGateTimer(): void {
    if (gateTimer !== null) return;
    gateTimer = timers.setInterval(() => {
      void checkRequiredUpdateGate({ reason: 'periodic' });
    }, REQUIRED_UPDATE_GATE_CHECK_MS);
  }

  function startRequiredUpdateGateChecks(): void {
    gateChecksWanted = true;
    if (!isAppActive() || gateTimer !== null) return;
    void checkRequiredUpdateGate({ force: true, reason: 'startup' });
    startGateTimer();
  }

  function scheduleQuietCheck(): void {
    quietChecksWanted = true;
    if (quietTimer !== null || !isAppActive()) return;
    if (now() - readLastQuietCheck(now(), storage) < QUIET_UPDATE_CHECK_MS) return;
    quietTimer = timers.setTimeout(() => {
      quietTimer = null;
      if (!isAppActive()) return;
      writeLastQuietCheck(now(), storage);
      void checkForUpdates({ silent: true });
    }, QUIET_UPDATE_CHECK_DELAY_MS);
  }

  function pauseBackgroundNetwork(): void {
    if (gateTimer !== null) timers.clearInterval(gateTimer);
    gateTimer = null;
    if (quietTimer !== null) timers.clearTimeout(quietTimer);
    quietTimer = null;
  }

  async function resumeForegroundNetwork({ checkRequiredGate = false }: { checkRequiredGate?: boolean } = {}): Promise<void> {
    if (!isAppActive()) return;
    if (gateChecksWanted) {
      startGateTimer();
      if (checkRequiredGate) await checkRequiredUpdateGate({ force: true, reason: 'foreground' });
    }
    if (quietChecksWanted) scheduleQuietCheck();
  }

  function handleInstallEvent(message: unknown): void {
    if (!isPlainObject(message)) return;
    const data = isPlainObject(message.data) ? message.data : {};
    if (message.event === 'Started') {
      const length = Number(data.contentLength);
      update.status = 'downloading';
      update.contentLength = Number.isFinite(length) && length > 0 ? length : 0;
      update.downloadedBytes = 0;
      update.progress = 0;
      update.detail = 'Downloading update...';
    } else if (message.event === 'Progress') {
      const chunk = Number(data.chunkLength);
      update.downloadedBytes += Number.isFinite(chunk) && chunk > 0 ? chunk : 0;
      if (update.contentLength > 0) {
        // 100 % is kept for "Finished": a full byte count is not yet an installed update.
        update.progress = Math.min(99, Math.round((update.downloadedBytes / update.contentLength) * 100));
        update.detail = `Downloading update... ${update.progress}%`;
      } else {
        update.progress = 0;
        update.detail = 'Downloading update...';
      }
    } else if (message.event === 'Finished') {
      update.status = 'installing';
      update.progress = 100;
      update.detail = 'Installing update...';
    } else {
      return;
    }
    render();
  }

  async function installUpdate(): Promise<void> {
    const reason = updateInstallBlockReason(state);
    if (reason) {
      update.status = 'available';
      update.detail = reason;
      update.installBlockedReason = reason;
      render();
      return;
    }
    const pending = currentUpdate();
    if (!pending) {
      update.status = 'error';
      update.errorPhase = 'install';
      update.detail = 'No update package is ready yet. Check again after the update server is connected.';
      render();
      return;
    }
    const resumes =
      state.syncBusy || sync.hasPendingSharedNoteOperations() || state.pendingNotePushIds.length > 0
        ? 'Saved notebook changes will resume after Vellumark restarts. '
        : '';
    update.status = 'installing';
    update.progress = 0;
    update.error = '';
    update.errorPhase = '';
    update.installBlockedReason = '';
    update.detail = `${resumes}If your system asks for permission to install, complete that prompt to continue.`;
    log('install-start', { required: pending.required, version: pending.version });
    render();
    try {
      await host.prepareForSystemUpdatePrompt();
    } catch (error) {
      log('approval-prompt-prepare-error', { message: errorText(error), version: pending.version });
    }
    try {
      await host.downloadAndInstallAppUpdate(pending as unknown as Record<string, unknown>, handleInstallEvent, {
        timeoutMs: UPDATE_INSTALL_TIMEOUT_MS,
      });
      update.status = 'installed';
      update.progress = 100;
      update.detail = '';
      update.errorPhase = '';
      log('installed', { required: pending.required, version: pending.version });
    } catch (error) {
      const message = errorText(error) || 'Update install failed.';
      log('install-error', { message, required: pending.required, version: pending.version });
      update.status = 'error';
      update.errorPhase = 'install';
      update.error = message;
      update.detail =
        'The update did not install. Your current app is unchanged. You can retry or download the latest installer.';
    }
    render();
  }

  async function restartAfterUpdate(): Promise<void> {
    if (state.recordingStartedAt) {
      update.status = 'installed';
      update.detail = 'Finish the current recording before restarting.';
      render();
      return;
    }
    try {
      const restarted = await host.restartDesktopApp();
      if (restarted) return;
      log('restart-manual', { version: update.availableVersion });
    } catch (error) {
      log('restart-error', { message: errorText(error), version: update.availableVersion });
    }
    update.status = 'installed';
    update.detail = 'Quit and reopen Vellumark to finish the update.';
    render();
  }

  async function openInstallerDownload(): Promise<void> {
    const url = update.fallbackDownloadUrl || latestDesktopReleaseDownloadUrl();
    log('installer-open-start', { version: update.availableVersion });
    try {
      await host.openExternalUrl(url);
      update.detail = 'Opening the latest installer in your browser.';
      log('installer-opened', { version: update.availableVersion });
    } catch (error) {
      const message = errorText(error) || 'Could not open the installer.';
      update.status = 'error';
      update.detail = 'Could not open the installer in your browser. Check your connection and try again.';
      update.error = message;
      log('installer-open-error', { message, version: update.availableVersion });
    }
    render();
  }

  function bindEvents(): void {
    if (bound) return;
    bound = true;
    els.appUpdateButton?.addEventListener('click', () => {
      if (BUSY_STATUSES.has(update.status) || update.status === 'available' || update.status === 'checking') {
        openDialog();
        return;
      }
      void checkForUpdates({ silent: false });
    });
    els.appUpdateClose?.addEventListener('click', closeDialog);
    els.appUpdateLater?.addEventListener('click', closeDialog);
    els.appUpdateInstall?.addEventListener('click', () => void installUpdate());
    els.appUpdateRestart?.addEventListener('click', () => void restartAfterUpdate());
    els.appUpdateDownload?.addEventListener('click', (event) => {
      event.preventDefault();
      void openInstallerDownload();
    });
    els.appUpdateDialog?.addEventListener('click', (event) => {
      if (event.target === els.appUpdateDialog) closeDialog();
    });
    doc?.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !update.dialogOpen) return;
      event.stopPropagation();
      closeDialog();
    });
  }

  return {
    bindEvents,
    checkForUpdates,
    checkRequiredUpdateGate,
    startRequiredUpdateGateChecks,
    scheduleQuietCheck,
    pauseBackgroundNetwork,
    resumeForegroundNetwork,
    installUpdate,
    restartAfterUpdate,
    openInstallerDownload,
    openDialog,
    closeDialog,
  };
}
