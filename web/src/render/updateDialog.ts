// The Updates button on the rail and the update dialog, drawn from state.appUpdate.
import { DESKTOP_BUILD_VERSION } from '../buildInfo';
import type { Elements } from '../dom';
import type { AppState } from '../state';
import { isRequiredUpdateGateActive } from '../updateGate';
import { updateInstallBlockReason } from '../updateInstallSafety';

type UpdateDialogElements = Pick<
  Elements,
  | 'appUpdateButton'
  | 'appUpdateDialog'
  | 'appUpdateTitle'
  | 'appUpdateSummary'
  | 'appUpdateDetail'
  | 'appUpdateProgress'
  | 'appUpdateProgressBar'
  | 'appUpdateClose'
  | 'appUpdateLater'
  | 'appUpdateDownload'
  | 'appUpdateInstall'
  | 'appUpdateRestart'
>;

export interface UpdateDialogOptions {
  state: AppState;
  els: Partial<UpdateDialogElements>;
  buildVersion?: string;
}

interface Texts {
  button: string;
  buttonDisabled: boolean;
  title: string;
  summary: string;
}

function textsFor(state: AppState, gate: boolean, build: string): Texts {
  const update = state.appUpdate;
  const version = update.availableVersion;
  switch (update.status) {
    case 'checking':
      return { button: 'Checking', buttonDisabled: true, title: 'Checking for Updates', summary: 'Looking for the latest Vellumark build.' };
    case 'available':
      return {
        button: version ? `Update ${version}` : 'Update',
        buttonDisabled: false,
        title: gate ? 'Update Required' : 'Update Available',
        summary: gate
          ? version
            ? `Update to ${version} before continuing.`
            : 'Update before continuing.'
          : version
            ? `Version ${version} is ready.`
            : 'An update is ready.',
      };
    case 'downloading':
      return { button: 'Updates', buttonDisabled: true, title: 'Downloading Update', summary: 'Keep Vellumark open while the update downloads.' };
    case 'installing':
      return { button: 'Updates', buttonDisabled: true, title: 'Installing Update', summary: 'Preparing the update.' };
    case 'installed':
      return {
        button: 'Restart',
        buttonDisabled: false,
        title: 'Update Ready',
        summary: version ? `Restart to complete the ${version} update.` : 'Restart to complete the update.',
      };
    case 'current':
      return { button: 'Up to date', buttonDisabled: false, title: 'Up to Date', summary: `Installed build ${build}.` };
    case 'unsupported':
      return {
        button: 'Updates',
        buttonDisabled: false,
        title: 'Desktop App Required',
        summary: 'Update checks are available in the installed desktop app.',
      };
    case 'error':
      return update.errorPhase === 'install'
        ? { button: 'Updates', buttonDisabled: false, title: 'Update Install Failed', summary: 'Vellumark could not install the update.' }
        : { button: 'Updates', buttonDisabled: false, title: 'Update Check Failed', summary: 'Vellumark could not check for updates.' };
    default:
      return {
        button: 'Updates',
        buttonDisabled: false,
        title: 'Check for Updates',
        summary: 'Check this installation against the latest desktop build.',
      };
  }
}

/** The detail line: every part that applies, joined by spaces. */
export function updateDetailText(state: AppState, build: string): string {
  const update = state.appUpdate;
  if (update.status === 'installed') return '';
  const parts: string[] = [];
  if (update.status !== 'current') parts.push(`Installed build ${build}.`);
  if (update.required && update.minimumSupportedVersion)
    parts.push(`Required for builds older than ${update.minimumSupportedVersion}.`);
  if (update.detail) parts.push(update.detail);
  if (update.status === 'available' && update.notes) parts.push(update.notes);
  if (update.status === 'error') {
    const cached = update.cachedUpdate as { body?: unknown } | null;
    if (cached && typeof cached.body === 'string' && cached.body) parts.push(`Cached release notes: ${cached.body}`);
    if (update.error) parts.push(update.error);
  }
  return parts.join(' ');
}

export function createUpdateDialogRenderer(options: UpdateDialogOptions) {
  const { state, els } = options;
  const build = options.buildVersion ?? DESKTOP_BUILD_VERSION;

  function renderAppUpdateControls(): void {
    const update = state.appUpdate;
    const gate = isRequiredUpdateGateActive(state);
    const texts = textsFor(state, gate, build);
    const version = update.availableVersion;

    const button = els.appUpdateButton;
    if (button) {
      button.textContent = texts.button;
      button.disabled = texts.buttonDisabled;
      const attention = gate || update.status === 'available' || update.status === 'installed';
      button.classList.toggle('update-attention', attention);
      button.title = gate
        ? `Version ${version} is required before shared notebook work can continue.`
        : update.status === 'available' || update.status === 'installed'
          ? `Version ${version} is available.`
          : 'Check for desktop updates.';
    }

    if (els.appUpdateDialog) els.appUpdateDialog.hidden = !update.dialogOpen;
    if (els.appUpdateTitle) els.appUpdateTitle.textContent = texts.title;
    if (els.appUpdateSummary) els.appUpdateSummary.textContent = texts.summary;
    if (els.appUpdateDetail) {
      const detail = updateDetailText(state, build);
      els.appUpdateDetail.textContent = detail;
      els.appUpdateDetail.hidden = detail === '';
    }

    const showsProgress = ['downloading', 'installing', 'installed'].includes(update.status);
    if (els.appUpdateProgress) els.appUpdateProgress.hidden = !showsProgress;
    if (els.appUpdateProgressBar) {
      const progress = Math.max(0, Math.min(100, Math.round(update.progress || 0)));
      els.appUpdateProgressBar.style.width = `${progress}%`;
      els.appUpdateProgressBar.setAttribute('aria-valuenow', String(progress));
    }

    if (els.appUpdateClose) els.appUpdateClose.hidden = gate;
    if (els.appUpdateLater) {
      els.appUpdateLater.hidden = gate;
      els.appUpdateLater.textContent =
        update.status === 'available' ? 'Not Now' : update.status === 'installed' ? 'Restart Later' : 'Close';
    }
    if (els.appUpdateInstall) {
      const reason = updateInstallBlockReason(state);
      els.appUpdateInstall.hidden = update.status !== 'available';
      els.appUpdateInstall.disabled = reason !== '';
      els.appUpdateInstall.title = reason || 'Install update';
    }
    if (els.appUpdateRestart) els.appUpdateRestart.hidden = update.status !== 'installed';
    if (els.appUpdateDownload) {
      els.appUpdateDownload.hidden = !(gate || update.status === 'error' || update.status === 'unsupported');
      els.appUpdateDownload.title = 'Open the latest Vellumark installer in your browser.';
      if (update.fallbackDownloadUrl) els.appUpdateDownload.href = update.fallbackDownloadUrl;
    }
  }

  return { renderAppUpdateControls };
}
