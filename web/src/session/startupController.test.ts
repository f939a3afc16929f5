import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createStartupController, type StartupControllerOptions, type StartupState } from './startupController';
import { createAuthController } from './authController';
import { cloudSessionFromAnswer } from '../api';
import { capabilitiesForRole } from '../permissions';

beforeEach(() => {
  document.body.innerHTML = `
    <section id="invite-accept"></section>
    <section id="desktop-login"><p id="desktop-login-status"></p></section>
    <div class="app-shell" hidden><p id="recording-status"></p></div>`;
});

function sessionFor(role: string) {
  return cloudSessionFromAnswer(
    {
      sessionToken: 'tok',
      team: { id: 'team-1', name: 'Othello', projectTitle: '' },
      member: { id: 'mem-1', displayName: 'Sam', role },
      capabilities: capabilitiesForRole(role),
    },
    'Sam',
  );
}

function setup(overrides: Partial<StartupControllerOptions> = {}) {
  const els = {
    desktopLogin: document.getElementById('desktop-login'),
    desktopLoginStatus: document.getElementById('desktop-login-status'),
    inviteAccept: document.getElementById('invite-accept'),
    appShell: document.querySelector('.app-shell') as HTMLElement,
    recordStatus: document.getElementById('recording-status'),
  };
  const state = {
    cloudSession: null,
    currentMember: null,
    capabilities: capabilitiesForRole('viewer'),
    sessionExpired: false,
    sessionExpiredAt: '',
    syncLastError: '',
    clipPollWarning: '',
    clipPollLastError: '',
    clipPollFailureCount: 0,
    eventName: 'Untitled Project',
    cloudStatus: 'Ready',
    teamTagCatalogReady: true,
  };
  const signOutSession = vi.fn(async () => undefined);
  const auth = createAuthController({ els, state, onSessionReady: () => undefined, signOutSession });
  const calls: string[] = [];
  const record = (name: string) => vi.fn(async () => void calls.push(name));
  const options: StartupControllerOptions = {
    auth,
    localProject: { prepareLocalProjectFolder: record('project') },
    invite: { clearInviteTokenFromUrl: vi.fn(() => void calls.push('clear-invite')) },
    messages: { activateFromSession: record('messages'), refresh: record('messages:refresh') },
    team: { loadTeamMembers: record('team:load') },
    recording: { requestPermissions: record('microphone') },
    recordFeedback: { prime: record('cues:prime'), recover: record('cues:recover') },
    renderer: { render: vi.fn(() => void calls.push('render')), renderSyncHealth: vi.fn() },
    canRecordNotes: () => true,
    els,
    state: state as StartupState,
    logger: { warn: vi.fn() },
    ...overrides,
  };
  const controller = createStartupController(options);
  return { controller, state, els, calls, options, signOutSession };
}

describe('openCloudSession', () => {
  it('opens the notebook in order and releases the sign-in form', async () => {
    const { controller, state, els, calls } = setup();
    const setBusy = vi.fn();
    const statuses: string[] = [];
    const observer = new MutationObserver(() => statuses.push(els.desktopLoginStatus!.textContent ?? ''));
    observer.observe(els.desktopLoginStatus!, { childList: true, characterData: true, subtree: true });

    await expect(controller.openCloudSession(sessionFor('member'), { setBusy })).resolves.toBe(true);
    await Promise.resolve();
    observer.disconnect();

    expect(calls).toEqual(['messages', 'project', 'microphone', 'cues:prime', 'clear-invite', 'render', 'messages:refresh']);
    expect(statuses).toEqual(['Opening local project folder...', 'Checking microphone access...', 'Preparing recording sounds...']);
    expect([els.desktopLogin!.hidden, els.inviteAccept!.hidden, els.appShell!.hidden]).toEqual([true, true, false]);
    expect(state).toMatchObject({ cloudStatus: 'Signed in as Othello', teamTagCatalogReady: false, currentMember: { role: 'member' } });
    expect(setBusy).toHaveBeenLastCalledWith(false);
  });

  it.each(['mobile', 'recorder'])('refuses a %s member, ends the session on the service and keeps the sign-in screen', async (role) => {
    const { controller, state, els, calls, signOutSession } = setup();
    const setBusy = vi.fn();
    const refused = sessionFor(role);
    await expect(controller.openCloudSession(refused, { setBusy })).resolves.toBe(false);
    expect(signOutSession).toHaveBeenCalledWith(refused);
    expect(els.desktopLoginStatus!.textContent).toBe('This role cannot use the desktop notebook.');
    expect(state).toMatchObject({ cloudSession: null, currentMember: null, capabilities: capabilitiesForRole('viewer') });
    expect(calls).toEqual([]);
    expect(els.appShell!.hidden).toBe(true);
    expect(setBusy).toHaveBeenCalledWith(false);
  });

  it('a re-sign-in after an expiry prepares the record cues in recover mode', async () => {
    const { controller, state, calls } = setup();
    state.sessionExpired = true;
    await controller.openCloudSession(sessionFor('owner'));
    expect(calls).toContain('cues:recover');
    expect(calls).not.toContain('cues:prime');
    expect(state.sessionExpired).toBe(false);
  });

  it('skips the microphone for roles that cannot record', async () => {
    const { controller, calls } = setup({ canRecordNotes: () => false });
    await controller.openCloudSession(sessionFor('viewer'));
    expect(calls).toEqual(['messages', 'project', 'clear-invite', 'render', 'messages:refresh']);
  });

  it('loads the team roster after opening only for roles that manage the team', async () => {
    for (const [role, loads] of [['owner', true], ['admin', true], ['member', false]] as const) {
      const { controller, calls } = setup();
      await controller.openCloudSession(sessionFor(role));
      expect(calls.includes('team:load'), role).toBe(loads);
    }
  });

  it('a cue failure is only logged', async () => {
    const { controller, els, options } = setup({
      recordFeedback: {
        prime: () => {
          throw new Error('no output device');
        },
      },
    });
    await expect(controller.openCloudSession(sessionFor('member'))).resolves.toBe(true);
    expect(options.logger!.warn).toHaveBeenCalledWith('Vellumark record feedback preparation failed.', expect.any(Error));
    expect(els.appShell!.hidden).toBe(false);
  });

  it('a failing step still shows the notebook with the failure as status', async () => {
    const { controller, state, els } = setup({
      localProject: {
        prepareLocalProjectFolder: async () => {
          throw new Error('');
        },
      },
    });
    await expect(controller.openCloudSession(sessionFor('member'))).resolves.toBe(true);
    expect(els.appShell!.hidden).toBe(false);
    expect(els.desktopLogin!.hidden).toBe(true);
    expect(state.cloudStatus).toBe('Signed in, but startup sync needs retry.');
    expect(els.recordStatus!.textContent).toBe('Signed in, but startup sync needs retry.');
  });
});

describe('the first synchronisation', () => {
  function firstSyncRig(pending: boolean, fail?: string) {
    const calls: string[] = [];
    const step = (name: string) =>
      vi.fn(async () => {
        calls.push(name);
        if (name === fail) throw new Error(`${name} broke`);
      });
    const sync = {
      updateSyncButton: vi.fn(() => void calls.push('button')),
      restoreQueuedSyncOperations: step('outbox'),
      syncTeamTags: step('tags'),
      syncSharedNotes: step('cycle'),
      hasPendingSharedNoteOperations: () => pending,
      refreshSharedNotebookFromServer: step('full-refresh'),
      hydrateLocalAudioForNotes: step('hydrate'),
      checkForServerNotes: step('clip-check'),
      refreshNoteLocks: step('locks'),
      downloadAvailableNotes: step('download'),
      startClipPolling: vi.fn(() => void calls.push('polling')),
    };
    const rig = setup({
      sync,
      messages: { activateFromSession: vi.fn(async () => undefined), refresh: step('messages-refresh') },
      noteEditor: { classifyPendingNotes: step('classify') },
      team: { loadTeamMembers: step('members') },
      recordingPipeline: { resumeJournaledAudioClips: step('journal') },
      appUpdates: {
        startRequiredUpdateGateChecks: vi.fn(() => void calls.push('gate-checks')),
        scheduleQuietCheck: vi.fn(() => void calls.push('quiet-check')),
      },
    });
    return { ...rig, sync, calls };
  }

  it('runs its steps in order and ends by polling and starting the update checks', async () => {
    const { controller, sync, calls } = firstSyncRig(false);
    await controller.openCloudSession(sessionFor('owner'));
    expect(calls).toEqual([
      'messages-refresh',
      'button',
      'outbox',
      'tags',
      'cycle',
      'full-refresh',
      'classify',
      'hydrate',
      'clip-check',
      'locks',
      'download',
      'members',
      'journal',
      'button',
      'polling',
      'gate-checks',
      'quiet-check',
    ]);
    expect(sync.restoreQueuedSyncOperations).toHaveBeenCalledWith({ silent: false });
    expect(sync.syncTeamTags).toHaveBeenCalledWith({ forceFull: true, silent: true });
    expect(sync.syncSharedNotes).toHaveBeenCalledWith({ silent: true, reloadQueue: false, incrementalOnly: true });
  });

  it('with local edits still queued it skips the full refresh, so they cannot be overwritten', async () => {
    const { controller, calls, state } = firstSyncRig(true);
    await controller.openCloudSession(sessionFor('member'));
    expect(calls).not.toContain('full-refresh');
    expect(calls).not.toContain('members');
    expect(state.cloudStatus).toBe('Local edits are queued for sync.');
  });

  it('a step that throws shows the notebook with its message, starts the update checks and no polling', async () => {
    const { controller, calls, state, els } = firstSyncRig(false, 'cycle');
    await expect(controller.openCloudSession(sessionFor('member'))).resolves.toBe(true);
    expect(calls).not.toContain('polling');
    expect(calls.slice(-3)).toEqual(['button', 'gate-checks', 'quiet-check']);
    expect(state.cloudStatus).toBe('cycle broke');
    expect(els.appShell!.hidden).toBe(false);
  });
});
