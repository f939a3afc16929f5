import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createUpdateDialogRenderer } from '../render';
import { createInitialState, type AppState } from '../state';
import { createAppUpdateController, type UpdateHost } from './appUpdates';
import { readUpdateActivity, UPDATE_ACTIVITY_LIMIT, logUpdateActivity, CACHED_UPDATE_KEY } from './updateStorage';

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const release = (version: string, extra: Record<string, unknown> = {}) => ({
  availableVersion: version,
  body: `Notes for ${version}`,
  currentVersion: '0.3.199',
  date: '2026-12-17T10:00:00Z',
  minimumSupportedVersion: '',
  rawJson: {},
  required: false,
  version,
  ...extra,
});

function fakeHost(overrides: Partial<UpdateHost> = {}): UpdateHost {
  return {
    checkAppUpdate: vi.fn(async () => release('0.3.200')),
    downloadAndInstallAppUpdate: vi.fn(async () => undefined),
    prepareForSystemUpdatePrompt: vi.fn(async () => true),
    restartDesktopApp: vi.fn(async () => true),
    openExternalUrl: vi.fn(async () => true),
    ...overrides,
  };
}

interface Setup {
  state: AppState;
  host: UpdateHost;
  storage: ReturnType<typeof memoryStorage>;
  active: { value: boolean };
  clock: { now: number };
  pending: { value: boolean };
  renders: number;
}

function setup(host = fakeHost(), storage = memoryStorage(), state = createInitialState()) {
  const s: Setup = { state, host, storage, active: { value: true }, clock: { now: 1_800_000_000_000 }, pending: { value: false }, renders: 0 };
  const controller = createAppUpdateController({
    state,
    els: {},
    isAppActive: () => s.active.value,
    renderer: { renderAppUpdateControls: () => void s.renders++ },
    sync: { hasPendingSharedNoteOperations: () => s.pending.value },
    host,
    storage,
    now: () => s.clock.now,
  });
  return { ...s, controller, s };
}

describe('checking for updates', () => {
  it('moves through checking to available, current, unsupported or error', async () => {
    const host = fakeHost();
    const { state, controller, storage } = setup(host);
    const statuses: string[] = [];
    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => {
      statuses.push(state.appUpdate.status);
      return release('0.3.200');
    });
    await expect(controller.checkForUpdates()).resolves.toMatchObject({ version: '0.3.200' });
    expect(statuses).toEqual(['checking']);
    expect(state.appUpdate).toMatchObject({ status: 'available', availableVersion: '0.3.200', notes: 'Notes for 0.3.200', dialogOpen: true, detail: '' });
    expect(JSON.parse(storage.items.get(CACHED_UPDATE_KEY)!)).toMatchObject({ version: '0.3.200', body: 'Notes for 0.3.200' });

    // Installed or installing: no check at all.
    for (const status of ['downloading', 'installing', 'installed']) {
      state.appUpdate.status = status;
      await controller.checkForUpdates();
    }
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);

    state.appUpdate.status = 'idle';
    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockResolvedValueOnce(null);
    await expect(controller.checkForUpdates()).resolves.toBeNull();
    expect(state.appUpdate).toMatchObject({ status: 'current', update: null });

    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockResolvedValueOnce({ unsupported: true });
    await controller.checkForUpdates();
    expect(state.appUpdate).toMatchObject({ status: 'unsupported', detail: 'Update checks run inside the installed desktop app.' });
    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockResolvedValueOnce({ unsupported: true });
    await controller.checkForUpdates({ silent: true });
    expect(state.appUpdate.status).toBe('idle');

    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('Could not fetch a valid release JSON from the remote'));
    await controller.checkForUpdates();
    expect(state.appUpdate).toMatchObject({
      status: 'error',
      errorPhase: 'check',
      error: 'Could not fetch a valid release JSON from the remote',
      detail: 'Could not check for updates. Your notes are safe. Last known latest build was 0.3.200.',
    });
    (host.checkAppUpdate as ReturnType<typeof vi.fn>).mockRejectedValueOnce('');
    await controller.checkForUpdates({ silent: true });
    expect(state.appUpdate).toMatchObject({ status: 'idle', error: 'Update check failed.', errorPhase: 'check' });
    expect(readUpdateActivity(storage).map((e) => e.event).slice(0, 3)).toEqual(['check-error', 'check-start', 'check-error']);
  });

  it('without a cached release the check error offers the installer', async () => {
    const { state, controller } = setup(fakeHost({ checkAppUpdate: vi.fn(async () => Promise.reject(new Error('offline'))) }));
    await controller.checkForUpdates();
    expect(state.appUpdate.detail).toBe('Could not check for updates. Your notes are safe. Use Download Installer if you need a clean copy.');
  });

  it('a required release opens the dialog unasked and says why', async () => {
    const { state, controller } = setup(fakeHost({ checkAppUpdate: vi.fn(async () => release('0.3.200', { required: true })) }));
    await controller.checkForUpdates({ silent: true });
    expect(state.appUpdate).toMatchObject({
      status: 'available',
      required: true,
      dialogOpen: true,
      detail: 'Version 0.3.200 is required before this app can keep using the shared notebook.',
    });
    controller.closeDialog();
    expect(state.appUpdate.dialogOpen).toBe(true);
  });
});

describe('installing', () => {
  it('streams the download into progress, never 100 % before Finished', async () => {
    const seen: Array<[string, number, string]> = [];
    let host: UpdateHost;
    const { state, controller } = setup(
      (host = fakeHost({
        downloadAndInstallAppUpdate: vi.fn(async (_update, onEvent) => {
          const step = (event: unknown) => {
            onEvent(event);
            seen.push([state.appUpdate.status, state.appUpdate.progress, state.appUpdate.detail]);
          };
          step({ event: 'Started', data: { contentLength: 1000 } });
          step({ event: 'Progress', data: { chunkLength: 600 } });
          step({ event: 'Progress', data: { chunkLength: 500 } });
          step({ event: 'Finished' });
        }),
      })),
    );
    await controller.checkForUpdates();
    await controller.installUpdate();
    expect(seen).toEqual([
      ['downloading', 0, 'Downloading update...'],
      ['downloading', 60, 'Downloading update... 60%'],
      ['downloading', 99, 'Downloading update... 99%'],
      ['installing', 100, 'Installing update...'],
    ]);
    expect(state.appUpdate).toMatchObject({ status: 'installed', progress: 100, detail: '', errorPhase: '' });
    expect(host.prepareForSystemUpdatePrompt).toHaveBeenCalled();
  });

  it('without a content length shows progress 0 until Finished', async () => {
    const seen: number[] = [];
    const { state, controller } = setup(
      fakeHost({
        downloadAndInstallAppUpdate: vi.fn(async (_u, onEvent) => {
          onEvent({ event: 'Started', data: { contentLength: null } });
          onEvent({ event: 'Progress', data: { chunkLength: 5000 } });
          seen.push(state.appUpdate.progress);
          expect(state.appUpdate.detail).toBe('Downloading update...');
        }),
      }),
    );
    await controller.checkForUpdates();
    await controller.installUpdate();
    expect(seen).toEqual([0]);
  });

  it.each([
    ['recordingStartedAt', 1, 'Finish the current recording before installing the update.'],
    ['audioFinalizingCount', 2, 'Finish saving the current recording before installing the update.'],
    ['localOutboxWarning', 'Disk full', 'Local save failed. Keep Vellumark open and retry before installing the update.'],
  ] as const)('refuses while %s is set, without asking the host', async (key, value, reason) => {
    const host = fakeHost();
    const { state, controller } = setup(host);
    await controller.checkForUpdates();
    (state as unknown as Record<string, unknown>)[key] = value;
    await controller.installUpdate();
    expect(host.downloadAndInstallAppUpdate).not.toHaveBeenCalled();
    expect(state.appUpdate).toMatchObject({ status: 'available', detail: reason, installBlockedReason: reason });
  });

  it('a failed install keeps the app and offers retry and the installer', async () => {
    const host = fakeHost({
      downloadAndInstallAppUpdate: vi.fn(async () => Promise.reject(new Error('The signature verification failed'))),
    });
    const { state, controller, pending } = setup(host);
    pending.value = true;
    await controller.checkForUpdates();
    const install = controller.installUpdate();
    expect(state.appUpdate.detail).toBe(
      'Saved notebook changes will resume after Vellumark restarts. If your system asks for permission to install, complete that prompt to continue.',
    );
    await install;
    expect(state.appUpdate).toMatchObject({
      status: 'error',
      errorPhase: 'install',
      error: 'The signature verification failed',
      detail: 'The update did not install. Your current app is unchanged. You can retry or download the latest installer.',
    });
  });

  it('without a checked update there is nothing to install', async () => {
    const host = fakeHost();
    const { state, controller } = setup(host);
    await controller.installUpdate();
    expect(host.downloadAndInstallAppUpdate).not.toHaveBeenCalled();
    expect(state.appUpdate).toMatchObject({
      status: 'error',
      detail: 'No update package is ready yet. Check again after the update server is connected.',
    });
  });

  it('restarts, or says how to finish by hand', async () => {
    const host = fakeHost({ restartDesktopApp: vi.fn(async () => false) });
    const { state, controller } = setup(host);
    state.appUpdate.status = 'installed';
    state.recordingStartedAt = 5;
    await controller.restartAfterUpdate();
    expect(host.restartDesktopApp).not.toHaveBeenCalled();
    expect(state.appUpdate.detail).toBe('Finish the current recording before restarting.');
    state.recordingStartedAt = null;
    await controller.restartAfterUpdate();
    expect(state.appUpdate).toMatchObject({ status: 'installed', detail: 'Quit and reopen Vellumark to finish the update.' });
    (host.restartDesktopApp as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('no'));
    state.appUpdate.detail = '';
    await controller.restartAfterUpdate();
    expect(state.appUpdate.detail).toBe('Quit and reopen Vellumark to finish the update.');
  });

  it('opens the installer page, or explains why it could not', async () => {
    const host = fakeHost();
    const { state, controller } = setup(host);
    await controller.openInstallerDownload();
    expect(host.openExternalUrl).toHaveBeenCalledWith(state.appUpdate.fallbackDownloadUrl);
    expect(state.appUpdate.detail).toBe('Opening the latest installer in your browser.');
    (host.openExternalUrl as ReturnType<typeof vi.fn>).mockRejectedValueOnce('Vellumark blocked an unexpected installer URL.');
    await controller.openInstallerDownload();
    expect(state.appUpdate).toMatchObject({
      status: 'error',
      detail: 'Could not open the installer in your browser. Check your connection and try again.',
      error: 'Vellumark blocked an unexpected installer URL.',
    });
  });
});

describe('background checks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('joins gate checks, spaces them 15 minutes apart unless forced, and skips while inactive', async () => {
    const host = fakeHost();
    const { controller, clock, active } = setup(host);
    const [a, b] = [controller.checkRequiredUpdateGate({ force: true }), controller.checkRequiredUpdateGate({ force: true })];
    await Promise.all([a, b]);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);
    await controller.checkRequiredUpdateGate();
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);
    clock.now += 15 * 60 * 1000;
    await controller.checkRequiredUpdateGate();
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);
    active.value = false;
    await controller.checkRequiredUpdateGate({ force: true });
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);
  });

  it('reports the gate as active after a check finds a required release', async () => {
    const { controller } = setup(fakeHost({ checkAppUpdate: vi.fn(async () => release('0.4.0', { required: true })) }));
    await expect(controller.checkRequiredUpdateGate({ force: true })).resolves.toBe(true);
  });

  it('runs the periodic gate check every 15 minutes, stopped in the background', async () => {
    const host = fakeHost({ checkAppUpdate: vi.fn(async () => null) });
    const { controller, clock } = setup(host);
    controller.startRequiredUpdateGateChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);
    clock.now += 15 * 60 * 1000;
    await vi.advanceTimersByTimeAsync(15 * 60 * 1000);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);
    controller.pauseBackgroundNetwork();
    clock.now += 60 * 60 * 1000;
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);
    await controller.resumeForegroundNetwork({ checkRequiredGate: true });
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(3);
  });

  it('runs the quiet check at most once a day, across restarts', async () => {
    const storage = memoryStorage();
    const host = fakeHost({ checkAppUpdate: vi.fn(async () => null) });
    const first = setup(host, storage);
    first.controller.scheduleQuietCheck();
    first.controller.scheduleQuietCheck();
    await vi.advanceTimersByTimeAsync(2199);
    expect(host.checkAppUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);
    expect(first.state.appUpdate.dialogOpen).toBe(false);

    // A restart an hour later: the same storage says it ran today.
    const second = setup(host, storage);
    second.clock.now = first.clock.now + 60 * 60 * 1000;
    second.controller.scheduleQuietCheck();
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(1);
    second.clock.now = first.clock.now + 24 * 60 * 60 * 1000;
    second.controller.scheduleQuietCheck();
    await vi.advanceTimersByTimeAsync(2200);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);

    // Unreadable storage counts as a recent check.
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => undefined };
    const third = setup(host, broken as unknown as ReturnType<typeof memoryStorage>);
    third.controller.scheduleQuietCheck();
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.checkAppUpdate).toHaveBeenCalledTimes(2);
  });
});

describe('activity log', () => {
  it('keeps the newest entries, trimmed', () => {
    const storage = memoryStorage();
    for (let i = 0; i < UPDATE_ACTIVITY_LIMIT + 5; i++)
      logUpdateActivity(`event-${i}`, { message: 'x'.repeat(500), version: '9'.repeat(50), required: i === 24 }, 'now', storage);
    const log = readUpdateActivity(storage);
    expect(log).toHaveLength(UPDATE_ACTIVITY_LIMIT);
    expect(log[0]).toEqual({ at: 'now', event: 'event-24', message: 'x'.repeat(160), required: true, version: '9'.repeat(32) });
  });
});

describe('update dialog', () => {
  function render(update: Partial<AppState['appUpdate']>, extra: Partial<AppState> = {}) {
    document.body.innerHTML = `
      <button id="b"></button><section id="d" hidden><h2 id="t"></h2><p id="s"></p><p id="x"></p>
      <div id="p"><div id="pb"></div></div><button id="c"></button><button id="l"></button>
      <a id="dl" href="#"></a><button id="i"></button><button id="r"></button></section>`;
    const q = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
    const els = {
      appUpdateButton: q<HTMLButtonElement>('b'), appUpdateDialog: q('d'), appUpdateTitle: q('t'), appUpdateSummary: q('s'),
      appUpdateDetail: q('x'), appUpdateProgress: q('p'), appUpdateProgressBar: q('pb'), appUpdateClose: q<HTMLButtonElement>('c'),
      appUpdateLater: q<HTMLButtonElement>('l'), appUpdateDownload: q<HTMLAnchorElement>('dl'), appUpdateInstall: q<HTMLButtonElement>('i'),
      appUpdateRestart: q<HTMLButtonElement>('r'),
    };
    const state = createInitialState();
    Object.assign(state.appUpdate, { dialogOpen: true }, update);
    Object.assign(state, extra);
    createUpdateDialogRenderer({ state, els, buildVersion: '0.3.199' }).renderAppUpdateControls();
    return els;
  }

  it.each([
    [{ status: 'idle' }, 'Updates', 'Check for Updates', 'Check this installation against the latest desktop build.'],
    [{ status: 'checking' }, 'Checking', 'Checking for Updates', 'Looking for the latest Vellumark build.'],
    [{ status: 'available', availableVersion: '0.3.200' }, 'Update 0.3.200', 'Update Available', 'Version 0.3.200 is ready.'],
    [{ status: 'available', availableVersion: '0.3.200', required: true }, 'Update 0.3.200', 'Update Required', 'Update to 0.3.200 before continuing.'],
    [{ status: 'downloading' }, 'Updates', 'Downloading Update', 'Keep Vellumark open while the update downloads.'],
    [{ status: 'installing' }, 'Updates', 'Installing Update', 'Preparing the update.'],
    [{ status: 'installed', availableVersion: '0.3.200' }, 'Restart', 'Update Ready', 'Restart to complete the 0.3.200 update.'],
    [{ status: 'current' }, 'Up to date', 'Up to Date', 'Installed build 0.3.199.'],
    [{ status: 'unsupported' }, 'Updates', 'Desktop App Required', 'Update checks are available in the installed desktop app.'],
    [{ status: 'error', errorPhase: 'install' }, 'Updates', 'Update Install Failed', 'Vellumark could not install the update.'],
    [{ status: 'error', errorPhase: 'check' }, 'Updates', 'Update Check Failed', 'Vellumark could not check for updates.'],
  ])('%o', (update, button, title, summary) => {
    const els = render(update);
    expect([els.appUpdateButton.textContent, els.appUpdateTitle.textContent, els.appUpdateSummary.textContent]).toEqual([button, title, summary]);
  });

  it('under the gate the dialog cannot be dismissed and offers the installer', () => {
    const els = render({ status: 'available', availableVersion: '0.3.200', required: true, minimumSupportedVersion: '0.3.200', notes: 'Fixes' });
    expect(els.appUpdateClose.hidden).toBe(true);
    expect(els.appUpdateLater.hidden).toBe(true);
    expect(els.appUpdateDownload.hidden).toBe(false);
    expect(els.appUpdateInstall.hidden).toBe(false);
    expect(els.appUpdateButton.title).toBe('Version 0.3.200 is required before shared notebook work can continue.');
    expect(els.appUpdateDetail.textContent).toBe('Installed build 0.3.199. Required for builds older than 0.3.200. Fixes');
  });

  it('shows progress, the install block reason and the error detail', () => {
    const downloading = render({ status: 'downloading', progress: 42 });
    expect(downloading.appUpdateProgress.hidden).toBe(false);
    expect(downloading.appUpdateProgressBar.style.width).toBe('42%');
    expect(downloading.appUpdateButton.disabled).toBe(true);

    const blocked = render({ status: 'available', availableVersion: '0.3.200' }, { recordingStartedAt: 1 });
    expect(blocked.appUpdateInstall.disabled).toBe(true);
    expect(blocked.appUpdateInstall.title).toBe('Finish the current recording before installing the update.');
    expect(blocked.appUpdateLater.textContent).toBe('Not Now');

    const failed = render({ status: 'error', errorPhase: 'install', error: 'The signature verification failed', detail: 'The update did not install.', cachedUpdate: { body: 'Fixes' } });
    expect(failed.appUpdateDetail.textContent).toBe(
      'Installed build 0.3.199. The update did not install. Cached release notes: Fixes The signature verification failed',
    );
    expect(failed.appUpdateDownload.hidden).toBe(false);
    expect(failed.appUpdateProgress.hidden).toBe(true);

    const installed = render({ status: 'installed', detail: 'x' });
    expect(installed.appUpdateDetail.hidden).toBe(true);
    expect(installed.appUpdateRestart.hidden).toBe(false);
    expect(installed.appUpdateLater.textContent).toBe('Restart Later');
  });
});
