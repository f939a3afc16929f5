import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAuthController, type AuthControllerOptions, type SignInState } from './authController';
import { showSessionExpiredLogin } from './sessionExpiredLogin';
import { cloudSessionFromAnswer, type CloudSession } from '../api';
import { capabilitiesForRole, legacyDesktopCapabilities } from '../permissions';

const SIGN_IN_MARKUP = `
  <section id="invite-accept" hidden></section>
  <section id="desktop-login">
    <form id="desktop-login-form">
      <input id="desktop-team-input" /><input id="desktop-name-input" /><input id="desktop-password-input" type="password" />
      <div id="account-recovery-panel" hidden>
        <input id="account-recovery-email" type="email" />
        <button id="account-recovery-submit" type="button">Send Recovery Email</button>
        <button id="account-recovery-cancel" type="button">Cancel</button>
      </div>
      <button type="submit">Sign In</button>
      <p id="desktop-login-status"></p>
    </form>
  </section>
  <div class="app-shell" hidden><p id="recording-status"></p><textarea id="draft-input"></textarea></div>`;

function byId<T extends HTMLElement>(id: string) {
  return document.getElementById(id) as T;
}

function elements() {
  return {
    desktopLogin: byId('desktop-login'),
    desktopLoginForm: byId<HTMLFormElement>('desktop-login-form'),
    desktopTeamInput: byId<HTMLInputElement>('desktop-team-input'),
    desktopNameInput: byId<HTMLInputElement>('desktop-name-input'),
    desktopPasswordInput: byId<HTMLInputElement>('desktop-password-input'),
    desktopLoginStatus: byId('desktop-login-status'),
    accountRecoveryPanel: byId('account-recovery-panel'),
    accountRecoveryEmail: byId<HTMLInputElement>('account-recovery-email'),
    accountRecoverySubmit: byId<HTMLButtonElement>('account-recovery-submit'),
    accountRecoveryCancel: byId<HTMLButtonElement>('account-recovery-cancel'),
    inviteAccept: byId('invite-accept'),
    appShell: document.querySelector('.app-shell') as HTMLElement,
    recordStatus: byId('recording-status'),
  };
}

function freshState(): SignInState {
  return {
    cloudSession: null,
    currentMember: null,
    capabilities: capabilitiesForRole('viewer'),
    sessionExpired: false,
    sessionExpiredAt: '',
    syncLastError: 'old error',
    clipPollWarning: 'warn',
    clipPollLastError: 'clip error',
    clipPollFailureCount: 3,
    eventName: 'Untitled Project',
    cloudStatus: 'Ready',
  };
}

const session = cloudSessionFromAnswer(
  {
    sessionToken: 'tok',
    deviceId: 'desktop-a',
    team: { id: 'team-1', name: 'Othello', projectTitle: 'Othello Spring' },
    member: { id: 'mem-1', displayName: 'Sam', role: 'member' },
    capabilities: capabilitiesForRole('member'),
  },
  'Sam',
);

function setup(overrides: Partial<AuthControllerOptions> = {}) {
  const els = elements();
  const state = freshState();
  const onSessionReady = vi.fn(overrides.onSessionReady ?? (async () => true));
  const onPasswordSetupRequired = vi.fn();
  const controller = createAuthController({ els, state, onPasswordSetupRequired, ...overrides, onSessionReady });
  const fill = (team: string, name: string, password: string) => {
    els.desktopTeamInput.value = team;
    els.desktopNameInput.value = name;
    els.desktopPasswordInput.value = password;
  };
  const formDisabled = () =>
    Array.from(els.desktopLoginForm.querySelectorAll<HTMLInputElement>('input, button')).map((c) => c.disabled);
  return { els, state, controller, onSessionReady, onPasswordSetupRequired, fill, formDisabled };
}

beforeEach(() => {
  document.body.innerHTML = SIGN_IN_MARKUP;
  localStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('signing in', () => {
  it.each([
    ['', 'Sam', 'pw'],
    ['Othello', '  ', 'pw'],
    ['Othello', 'Sam', ''],
  ])('refuses team %j, name %j, password %j without a request', async (team, name, password) => {
    const loginTeam = vi.fn();
    const { controller, fill, els } = setup({ loginTeam });
    fill(team, name, password);
    await controller.handleDesktopLogin();
    expect(loginTeam).not.toHaveBeenCalled();
    expect(els.desktopLoginStatus.textContent).toBe('Enter the production team, your name, and password.');
  });

  it('keeps the form disabled and hands the session on', async () => {
    let release: () => void = () => undefined;
    const { controller, fill, onSessionReady, formDisabled, els } = setup({
      loginTeam: vi.fn(async () => session),
      onSessionReady: vi.fn(() => new Promise<void>((resolve) => (release = resolve))),
    });
    fill(' Othello ', ' Sam ', ' secret ');
    const done = controller.handleDesktopLogin(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(onSessionReady).toHaveBeenCalled());
    expect(formDisabled().every(Boolean)).toBe(true);
    expect(els.desktopLoginStatus.textContent).toBe('Signing in...');
    const [handed, handOptions] = onSessionReady.mock.calls[0] as unknown as [CloudSession, { statusElement: HTMLElement; setBusy: (b: boolean) => void }];
    expect(handed).toBe(session);
    expect(handOptions.statusElement).toBe(els.desktopLoginStatus);
    handOptions.setBusy(false);
    release();
    await done;
    expect(formDisabled().some(Boolean)).toBe(false);
  });

  it('sends the trimmed team and name and the password as typed, and shows retry progress', async () => {
    const statuses: string[] = [];
    const loginTeam = vi.fn(async (input: Parameters<NonNullable<AuthControllerOptions['loginTeam']>>[0]) => {
      input.onRetry?.({ attempt: 1 });
      statuses.push(document.getElementById('desktop-login-status')!.textContent ?? '');
      input.onRetry?.({ attempt: 2 });
      statuses.push(document.getElementById('desktop-login-status')!.textContent ?? '');
      return session;
    });
    const { controller, fill } = setup({ loginTeam });
    fill(' Othello ', ' Sam ', ' secret ');
    await controller.handleDesktopLogin();
    expect(loginTeam.mock.calls[0]![0]).toMatchObject({ teamName: 'Othello', displayName: 'Sam', password: ' secret ' });
    expect(statuses).toEqual(['Connection hiccup. Trying again...', 'Still trying to reach Vellumark...']);
  });

  it('shows the service text of a failed sign-in and enables the form again', async () => {
    const { controller, fill, els, state, formDisabled, onSessionReady } = setup({
      loginTeam: vi.fn(async () => {
        throw new Error('Production team, name, or password is incorrect.');
      }),
    });
    fill('Othello', 'Sam', 'wrong');
    await controller.handleDesktopLogin();
    expect(els.desktopLoginStatus.textContent).toBe('Production team, name, or password is incorrect.');
    expect(state.cloudStatus).toBe('Sign in failed.');
    expect(formDisabled().some(Boolean)).toBe(false);
    expect(els.desktopTeamInput.value).toBe('Othello');
    expect(onSessionReady).not.toHaveBeenCalled();
  });

  it('leads a temporary password to password setup with the field cleared', async () => {
    const answer = cloudSessionFromAnswer({ status: 'password_setup_required', passwordSetup: { token: 'setup-1' } }, 'Sam');
    const { controller, fill, els, onPasswordSetupRequired, onSessionReady } = setup({ loginTeam: vi.fn(async () => answer) });
    fill('Othello', 'Sam', 'temporary-pass');
    await controller.handleDesktopLogin();
    expect(els.desktopLoginStatus.textContent).toBe('Set a personal password to finish signing in.');
    expect(els.desktopPasswordInput.value).toBe('');
    expect(onPasswordSetupRequired).toHaveBeenCalledWith(answer, els.desktopLoginStatus);
    expect(onSessionReady).not.toHaveBeenCalled();
  });
});

describe('applyCloudSession', () => {
  it('makes the session current and clears expiry and poll warnings', () => {
    const { controller, state } = setup();
    state.sessionExpired = true;
    state.sessionExpiredAt = 'yesterday';
    controller.applyCloudSession(session);
    expect(state).toMatchObject({
      cloudSession: session,
      currentMember: { displayName: 'Sam', id: 'mem-1', role: 'member' },
      capabilities: capabilitiesForRole('member'),
      sessionExpired: false,
      sessionExpiredAt: '',
      syncLastError: '',
      clipPollWarning: '',
      clipPollLastError: '',
      clipPollFailureCount: 0,
      eventName: 'Othello Spring',
    });
  });

  it('ends a replaced session on the service, and never the one it keeps', async () => {
    const signOutSession = vi.fn(async () => undefined);
    const { controller, state } = setup({ signOutSession });
    controller.applyCloudSession(session);
    controller.applyCloudSession(session);
    expect(signOutSession).not.toHaveBeenCalled();
    const next = { ...session, sessionToken: 'tok-2' };
    controller.applyCloudSession(next);
    expect(signOutSession).toHaveBeenCalledTimes(1);
    expect(signOutSession).toHaveBeenCalledWith(session);
    expect(state.cloudSession).toBe(next);
  });

  it('a sign-out that fails is logged and changes nothing else', async () => {
    const logger = { warn: vi.fn() };
    const signOutSession = vi.fn(async () => Promise.reject(new Error('Sign out failed.')));
    const { controller, state } = setup({ signOutSession, logger });
    controller.endSession(session);
    controller.endSession({ ...session, sessionToken: null });
    await vi.waitFor(() => expect(logger.warn).toHaveBeenCalledTimes(1));
    expect(signOutSession).toHaveBeenCalledTimes(1);
    expect(state.cloudSession).toBeNull();
  });

  it('keeps the project name when the team has a blank title, and answers without member get legacy rights', () => {
    const { controller, state } = setup();
    controller.applyCloudSession(cloudSessionFromAnswer({ sessionToken: 't', team: { id: 'x', projectTitle: '  ' } }, 'Jo'));
    expect(state.eventName).toBe('Untitled Project');
    expect(state.currentMember).toEqual({ displayName: 'Jo', id: '', role: 'owner' });
    expect(state.capabilities).toEqual(legacyDesktopCapabilities());
  });
});

describe('remembered fields', () => {
  it('fills team and name from the last sign-in', () => {
    localStorage.setItem('vellumark-desktop-team-name', 'Othello');
    localStorage.setItem('tallowbook-desktop-display-name', 'Sam');
    const { controller, els } = setup();
    controller.restoreLoginFields();
    expect([els.desktopTeamInput.value, els.desktopNameInput.value, els.desktopPasswordInput.value]).toEqual(['Othello', 'Sam', '']);
  });

  it('leaves a field the user already typed into (or cleared) as the user left it', () => {
    localStorage.setItem('vellumark-desktop-team-name', 'Othello');
    localStorage.setItem('tallowbook-desktop-display-name', 'Sam');
    const { controller, els } = setup();
    els.desktopTeamInput.value = 'Hamlet';
    els.desktopNameInput.value = '';
    controller.restoreLoginFields({ keep: () => true });
    expect([els.desktopTeamInput.value, els.desktopNameInput.value]).toEqual(['Hamlet', '']);
    controller.restoreLoginFields({ keep: (field) => field === els.desktopTeamInput });
    expect([els.desktopTeamInput.value, els.desktopNameInput.value]).toEqual(['Hamlet', 'Sam']);
  });
});

describe('account recovery panel', () => {
  it.each([
    [
      'password',
      'Send Reset Email',
      'Enter your email address to reset your password.',
      'Enter the email address for your team account.',
      'If that email is on a team, we sent password reset instructions.',
    ],
    [
      'identity',
      'Send Recovery Email',
      'Enter your email address to recover your production team and name.',
      'Enter the email address on your team account.',
      'If that email is on a team, we sent the sign-in details.',
    ],
  ])('%s: opens, checks the address, sends and shows the neutral answer', async (kind, button, prompt, empty, sent) => {
    const request = vi.fn(async () => ({ ok: true }));
    const other = vi.fn(async () => ({ ok: true }));
    const { controller, els } = setup(
      kind === 'password'
        ? { requestPasswordReset: request, requestIdentityRecovery: other }
        : { requestIdentityRecovery: request, requestPasswordReset: other },
    );
    controller.showRecoveryPlaceholder(kind);
    expect(els.accountRecoveryPanel.hidden).toBe(false);
    expect(els.accountRecoverySubmit.textContent).toBe(button);
    expect(els.desktopLoginStatus.textContent).toBe(prompt);
    expect(document.activeElement).toBe(els.accountRecoveryEmail);

    els.accountRecoverySubmit.click();
    expect(els.desktopLoginStatus.textContent).toBe(empty);
    expect(request).not.toHaveBeenCalled();

    els.accountRecoveryEmail.value = ' stage@example.test ';
    controller.handleRecoveryKeydown(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    await vi.waitFor(() => expect(els.desktopLoginStatus.textContent).toBe(sent));
    expect(request).toHaveBeenCalledTimes(1);
    expect((request.mock.calls[0] as unknown[])[0]).toBe('stage@example.test');
    expect(other).not.toHaveBeenCalled();
    expect(els.accountRecoveryEmail.disabled).toBe(false);
  });

  it('switching kinds leaves one wired handler, and Cancel unwires it', async () => {
    const reset = vi.fn(async () => ({}));
    const identity = vi.fn(async () => ({}));
    const { controller, els } = setup({ requestPasswordReset: reset, requestIdentityRecovery: identity });
    controller.showRecoveryPlaceholder('password');
    controller.showRecoveryPlaceholder('identity');
    els.accountRecoveryEmail.value = 'a@b.test';
    els.accountRecoverySubmit.click();
    await vi.waitFor(() => expect(identity).toHaveBeenCalledTimes(1));
    expect(reset).not.toHaveBeenCalled();

    controller.hideRecoveryPanel();
    expect(els.accountRecoveryPanel.hidden).toBe(true);
    els.accountRecoverySubmit.click();
    expect(identity).toHaveBeenCalledTimes(1);
  });

  it('shows the failure text and disables the panel while sending', async () => {
    let fail: (e: Error) => void = () => undefined;
    const { controller, els } = setup({
      requestPasswordReset: vi.fn(() => new Promise<Record<string, unknown>>((_, reject) => (fail = reject))),
    });
    controller.showRecoveryPlaceholder('password');
    els.accountRecoveryEmail.value = 'a@b.test';
    els.accountRecoverySubmit.click();
    expect(els.desktopLoginStatus.textContent).toBe('Sending password reset email...');
    expect([els.accountRecoveryEmail.disabled, els.accountRecoverySubmit.disabled, els.accountRecoveryCancel.disabled]).toEqual([
      true,
      true,
      true,
    ]);
    fail(new Error('Enter a valid email address.'));
    await vi.waitFor(() => expect(els.desktopLoginStatus.textContent).toBe('Enter a valid email address.'));
    expect(els.accountRecoverySubmit.disabled).toBe(false);
  });

  it('an unknown kind only asks to choose', () => {
    const { controller, els } = setup();
    controller.showRecoveryPlaceholder('username');
    expect(els.accountRecoveryPanel.hidden).toBe(true);
    expect(els.desktopLoginStatus.textContent).toBe('Choose a password or sign-in recovery option.');
  });
});

describe('showSessionExpiredLogin', () => {
  function signedIn() {
    const ctx = setup();
    ctx.controller.applyCloudSession(session);
    ctx.els.desktopLogin.hidden = true;
    ctx.els.appShell.hidden = false;
    ctx.controller.setLoginBusy(true);
    ctx.fill('', '', 'old password');
    (document.getElementById('draft-input') as HTMLTextAreaElement).value = 'Fix the gobo in scene 3';
    return ctx;
  }

  it('returns to the sign-in screen pre-filled, keeps local work and focuses the password', () => {
    const { els, state, controller, formDisabled } = signedIn();
    const renderSyncHealth = vi.fn();
    const frames: Array<() => void> = [];
    showSessionExpiredLogin({ authController: controller, els, renderer: { renderSyncHealth }, state, requestFrame: (cb) => frames.push(cb) });

    expect(state.sessionExpired).toBe(true);
    expect(state.cloudStatus).toBe('Session expired. Sign in again to resume syncing.');
    expect(state.cloudSession).toBe(session);
    expect([els.desktopTeamInput.value, els.desktopNameInput.value, els.desktopPasswordInput.value]).toEqual(['Othello', 'Sam', '']);
    expect(els.desktopLoginStatus.textContent).toBe('Session expired. Sign in again to resume syncing. Local work is safe.');
    expect(formDisabled().some(Boolean)).toBe(false);
    expect([els.appShell.hidden, els.inviteAccept.hidden, els.desktopLogin.hidden]).toEqual([true, true, false]);
    expect(renderSyncHealth).toHaveBeenCalled();
    expect((document.getElementById('draft-input') as HTMLTextAreaElement).value).toBe('Fix the gobo in scene 3');
    frames.forEach((frame) => frame());
    expect(document.activeElement).toBe(els.desktopPasswordInput);
  });

  it('a second expiry report does not wipe a password being typed', () => {
    const { els, state, controller } = signedIn();
    const options = { authController: controller, els, state, requestFrame: () => undefined };
    showSessionExpiredLogin(options);
    els.desktopPasswordInput.value = 'half-typ';
    showSessionExpiredLogin(options);
    expect(els.desktopPasswordInput.value).toBe('half-typ');
  });
});
