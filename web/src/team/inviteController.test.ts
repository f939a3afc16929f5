import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addressWithoutInviteTokens,
  createInviteController,
  invitePasswordProblem,
  inviteTokenFromParsedUrl,
  passwordResetTokenFromParsedUrl,
  type InviteControllerOptions,
  type InviteState,
} from './inviteController';
import { cloudSessionFromAnswer, type CloudSession } from '../api';
import { capabilitiesForRole } from '../permissions';

const SCREENS = `
  <section id="invite-accept" hidden>
    <form id="invite-accept-form">
      <h1 id="invite-accept-title">Team Invite</h1>
      <p id="invite-accept-summary"></p>
      <input id="invite-password-input" type="password" />
      <input id="invite-password-confirm-input" type="password" />
      <button id="invite-accept-button" type="submit">Create Account</button>
      <button id="invite-sign-in-instead" type="button">Sign in instead</button>
      <p id="invite-accept-status"></p>
    </form>
  </section>
  <section id="desktop-login"></section>
  <div class="app-shell" hidden><p id="recording-status"></p></div>`;

function byId<T extends HTMLElement>(id: string) {
  return document.getElementById(id) as T;
}

function elements() {
  return {
    appShell: document.querySelector('.app-shell') as HTMLElement,
    desktopLogin: byId('desktop-login'),
    inviteAccept: byId('invite-accept'),
    inviteAcceptForm: byId<HTMLFormElement>('invite-accept-form'),
    inviteAcceptTitle: byId('invite-accept-title'),
    inviteAcceptSummary: byId('invite-accept-summary'),
    invitePasswordInput: byId<HTMLInputElement>('invite-password-input'),
    invitePasswordConfirmInput: byId<HTMLInputElement>('invite-password-confirm-input'),
    inviteAcceptButton: byId<HTMLButtonElement>('invite-accept-button'),
    inviteSignInInstead: byId<HTMLButtonElement>('invite-sign-in-instead'),
    inviteAcceptStatus: byId('invite-accept-status'),
    recordStatus: byId('recording-status'),
  };
}

const session: CloudSession = cloudSessionFromAnswer(
  {
    sessionToken: 'tok',
    team: { id: 'team-1', name: 'Othello', projectTitle: 'Othello Spring' },
    member: { id: 'mem-1', displayName: 'Sam', role: 'member' },
    capabilities: capabilitiesForRole('member'),
  },
  'Sam',
);

function setup(overrides: Partial<InviteControllerOptions> = {}, { signedIn = false, href = 'https://app.test/' } = {}) {
  const els = elements();
  const state: InviteState = { cloudSession: signedIn ? session : null, sessionExpired: false, cloudStatus: 'Ready' };
  if (signedIn) els.appShell.hidden = false;
  const location = { href };
  const history = {
    replaceState: vi.fn((_data: unknown, _unused: string, url?: string | URL | null) => {
      location.href = String(url);
    }),
  };
  const calls: string[] = [];
  const options: InviteControllerOptions = {
    els,
    state,
    location,
    history,
    nextTick: (callback) => callback(),
    logger: { warn: vi.fn() },
    onSessionReady: vi.fn(async () => true),
    recording: { releaseMic: vi.fn(async () => void calls.push('mic')) },
    sync: { releaseOwnedNoteLock: vi.fn(async () => void calls.push('lock')) },
    renderer: { render: vi.fn(() => void calls.push('render')) },
    activateTeamInvite: vi.fn(async () => session),
    activatePasswordReset: vi.fn(async () => session),
    listenForDeepLinkInvites: vi.fn(),
    listenForDeepLinkPasswordResets: vi.fn(),
    takePendingInviteTokens: vi.fn(async () => []),
    takePendingPasswordResetTokens: vi.fn(async () => []),
    ...overrides,
  };
  const controller = createInviteController(options);
  controller.bindEvents();
  const fill = (password: string, confirmation = password) => {
    els.invitePasswordInput.value = password;
    els.invitePasswordConfirmInput.value = confirmation;
  };
  const screen = () => ({
    shown: !els.inviteAccept.hidden,
    title: els.inviteAcceptTitle.textContent,
    summary: els.inviteAcceptSummary.textContent,
    status: els.inviteAcceptStatus.textContent,
    submit: els.inviteAcceptButton.textContent,
    secondary: els.inviteSignInInstead.textContent,
    inviteToken: els.inviteAccept.dataset.inviteToken,
    resetToken: els.inviteAccept.dataset.resetToken,
  });
  return { controller, els, state, options, location, history, calls, fill, screen };
}

beforeEach(() => {
  document.body.innerHTML = SCREENS;
});

describe('tokens in an address', () => {
  it.each([
    ['https://app.test/?invite=abc', 'abc', ''],
    ['https://app.test/?inviteToken=%20abc%20', 'abc', ''],
    ['https://app.test/?token=abc', 'abc', ''],
    ['https://app.test/?token=second&invite=first', 'first', ''],
    ['https://app.test/?inviteToken=second&invite=', '', ''],
    ['vellumark://invite/abc%2Fdef', 'abc/def', ''],
    ['tallowbook://invite/x/y/last', 'last', ''],
    ['vellumark://invite/', '', ''],
    ['https://app.test/vellumark/invite/abc%20def/extra', 'abc def', ''],
    ['https://app.test/invites/abc', '', ''],
    ['https://app.test/?passwordReset=r1&reset=r2', '', 'r1'],
    ['https://app.test/?resetToken=r3', '', 'r3'],
    ['vellumark://password-reset/r%204', '', 'r 4'],
    ['tallowbook://password-reset/r5', '', 'r5'],
    // Resets have no path form outside the link schemes.
    ['https://app.test/password-reset/r6', '', ''],
    ['vellumark://invite/abc?reset=r7', 'abc', 'r7'],
  ])('%s', (href, invite, reset) => {
    const url = new URL(href);
    expect(inviteTokenFromParsedUrl(url)).toBe(invite);
    expect(passwordResetTokenFromParsedUrl(url)).toBe(reset);
  });

  it.each([
    ['https://app.test/?invite=a&inviteToken=b&passwordReset=c&reset=d&resetToken=e&view=tag', 'https://app.test/?view=tag'],
    ['https://app.test/invite/abc?debugSqliteRead=1', 'https://app.test/?debugSqliteRead=1'],
    ['https://app.test/tallowbook/invite/abc', 'https://app.test/'],
    ['https://app.test/notebook?view=tag', null],
  ])('clearing %s', (href, cleaned) => {
    expect(addressWithoutInviteTokens(href)).toBe(cleaned);
  });
});

describe('password rule', () => {
  const emoji = '\u{1F3AD}';
  it.each([
    ['a'.repeat(11), 'Password must be at least 12 characters.'],
    ['a'.repeat(12), null],
    ['a'.repeat(128), null],
    ['a'.repeat(129), 'Password must be 128 characters or fewer.'],
    // Eleven masks are 22 UTF-16 units but still only 11 characters.
    [emoji.repeat(11), 'Password must be at least 12 characters.'],
    ['a'.repeat(11) + emoji, null],
    [emoji.repeat(128), null],
  ])('%#', (password, message) => {
    expect(invitePasswordProblem(password, password)?.message ?? null).toBe(message);
  });

  it('wants the confirmation identical', () => {
    expect(invitePasswordProblem('correct horse battery', 'correct horse battery ')).toEqual({
      message: 'Passwords do not match.',
      field: 'confirm',
    });
  });
});

describe('opening the screen', () => {
  it('nothing opens without a token', () => {
    const { controller, els } = setup();
    expect(controller.showInviteAcceptance('  ')).toBe(false);
    expect(controller.showPasswordResetAcceptance(undefined, { source: 'first-login' })).toBe(false);
    expect(els.inviteAccept.hidden).toBe(true);
    expect(els.desktopLogin.hidden).toBe(false);
  });

  it('an invite while signed out offers to sign in instead and leaves back to the sign-in screen', () => {
    const { controller, els, screen, calls, fill, location } = setup({}, { href: 'https://app.test/invite/abc' });
    fill('left over from before');
    expect(controller.showInviteAcceptance(' abc ', { source: 'deep-link' })).toBe(true);
    expect(screen()).toEqual({
      shown: true,
      title: 'Team Invite',
      summary: 'Accept this invite to open the shared production notebook on this device.',
      status: 'Invite opened from browser.',
      submit: 'Create Account',
      secondary: 'Sign in instead',
      inviteToken: 'abc',
      resetToken: undefined,
    });
    expect(els.desktopLogin.hidden).toBe(true);
    expect(els.invitePasswordInput.value).toBe('');
    expect(document.activeElement).toBe(els.invitePasswordInput);
    expect(calls).toEqual([]);

    els.inviteSignInInstead.click();
    expect(screen()).toMatchObject({ shown: false, inviteToken: undefined, resetToken: undefined });
    expect([els.desktopLogin.hidden, els.appShell.hidden]).toEqual([false, true]);
    expect(location.href).toBe('https://app.test/');
  });

  it('an invite while signed in releases the note lock and the microphone, and Cancel returns to the notebook', () => {
    const { controller, els, screen, calls } = setup({}, { signedIn: true });
    controller.showInviteAcceptance('abc', { source: 'url' });
    expect(calls).toEqual(['lock', 'mic']);
    expect(screen()).toMatchObject({
      summary: 'Accept this invite to switch this device to the invited production team. Your current notebook will stay synced.',
      status: '',
      secondary: 'Cancel',
    });
    expect(els.appShell.hidden).toBe(true);

    els.inviteSignInInstead.click();
    expect([els.inviteAccept.hidden, els.appShell.hidden, els.desktopLogin.hidden]).toEqual([true, false, true]);
    expect(calls).toEqual(['lock', 'mic', 'render']);
  });

  it('a failed release is logged and the screen still opens', async () => {
    const warn = vi.fn();
    const { controller, els } = setup(
      { logger: { warn }, recording: { releaseMic: () => Promise.reject(new Error('busy')) } },
      { signedIn: true },
    );
    expect(controller.showInviteAcceptance('abc')).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(els.inviteAccept.hidden).toBe(false);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'first-login',
      false,
      {
        title: 'Set Password',
        summary: 'Temporary password accepted. Set a personal password to finish signing in.',
        status: 'Create a password for this account.',
      },
    ],
    ['deep-link', false, { title: 'Reset Password', summary: 'Set a new password for your Vellumark account.', status: 'Password reset opened from browser.' }],
    [
      'url',
      true,
      {
        title: 'Reset Password',
        summary: 'Set a new password for this account. Your current notebook will stay synced.',
        status: '',
      },
    ],
  ])('a reset from %s (signed in: %s)', (source, signedIn, texts) => {
    const { controller, screen } = setup({}, { signedIn });
    controller.showInviteAcceptance('older-invite');
    controller.showPasswordResetAcceptance('r1', { source });
    expect(screen()).toEqual({
      shown: true,
      ...texts,
      submit: 'Set Password',
      secondary: signedIn ? 'Cancel' : 'Sign in instead',
      inviteToken: undefined,
      resetToken: 'r1',
    });
  });
});

describe('start-up', () => {
  it('an address with both kinds opens only the reset screen', () => {
    const { controller, screen } = setup({}, { href: 'https://app.test/?invite=i1&reset=r1' });
    controller.initializeInviteFlow();
    expect(screen()).toMatchObject({ shown: true, title: 'Reset Password', resetToken: 'r1', inviteToken: undefined });
  });

  it('an address with an invite opens the invite screen; a plain address opens nothing', () => {
    const invited = setup({}, { href: 'https://app.test/invite/abc' });
    invited.controller.initializeInviteFlow();
    expect(invited.screen()).toMatchObject({ shown: true, title: 'Team Invite', inviteToken: 'abc', status: '' });

    document.body.innerHTML = SCREENS;
    const plain = setup({}, { href: 'https://app.test/' });
    plain.controller.initializeInviteFlow();
    expect(plain.screen().shown).toBe(false);
  });

  it('opens the last pending host token and each later link event', async () => {
    let deliverInvite: ((link: { token: string; url: string }) => void) | undefined;
    const { controller, screen } = setup({
      listenForDeepLinkInvites: (callback) => {
        deliverInvite = callback;
      },
      takePendingInviteTokens: async () => ['first', 'second', 'last'],
    });
    await controller.initializeNativeInviteFlow();
    expect(screen()).toMatchObject({ shown: true, inviteToken: 'last', status: 'Invite opened from browser.' });

    deliverInvite!({ token: 'newer', url: 'vellumark://invite/newer' });
    expect(screen().inviteToken).toBe('newer');
  });

  it('logs each host failure and carries on with the other link kind', async () => {
    const warn = vi.fn();
    const { controller, screen } = setup({
      logger: { warn },
      listenForDeepLinkInvites: () => {
        throw new Error('no bridge');
      },
      takePendingInviteTokens: async () => {
        throw new Error('host busy');
      },
      takePendingPasswordResetTokens: async () => ['r9'],
    });
    await controller.initializeNativeInviteFlow();
    expect(warn.mock.calls.map(([label]) => label)).toEqual([
      'Could not listen for Vellumark invite links.',
      'Could not load pending Vellumark invite links.',
    ]);
    expect(screen()).toMatchObject({ shown: true, resetToken: 'r9', status: 'Password reset opened from browser.' });
  });
});

describe('submitting', () => {
  const submit = (els: ReturnType<typeof elements>) =>
    els.inviteAcceptForm.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));

  it('refuses without any token', async () => {
    const { controller, els, options } = setup();
    await controller.handleInviteAccept();
    expect(els.inviteAcceptStatus.textContent).toBe('Invite or password reset link is missing.');
    expect(options.activateTeamInvite).not.toHaveBeenCalled();
  });

  it.each([
    ['short', 'a'.repeat(11), 'a'.repeat(11), 'Password must be at least 12 characters.', 'invite-password-input'],
    ['long', 'a'.repeat(129), 'a'.repeat(129), 'Password must be 128 characters or fewer.', 'invite-password-input'],
    ['mismatched', 'a'.repeat(12), 'b'.repeat(12), 'Passwords do not match.', 'invite-password-confirm-input'],
  ])('a %s password sends nothing and keeps what was typed', async (_label, password, confirmation, message, focused) => {
    const { controller, els, options, fill } = setup();
    controller.showInviteAcceptance('abc');
    fill(password, confirmation);
    await controller.handleInviteAccept();
    expect(els.inviteAcceptStatus.textContent).toBe(message);
    expect(document.activeElement?.id).toBe(focused);
    expect(els.invitePasswordInput.value).toBe(password);
    expect(options.activateTeamInvite).not.toHaveBeenCalled();
  });

  it('activates an invite and hands the session on with the screen still busy', async () => {
    let ready: (value: unknown) => void = () => undefined;
    const onSessionReady = vi.fn(() => new Promise((resolve) => (ready = resolve)));
    const { controller, els, options, fill } = setup({ onSessionReady });
    controller.showInviteAcceptance('abc');
    fill('a long enough password');
    submit(els);
    await vi.waitFor(() => expect(onSessionReady).toHaveBeenCalled());
    expect(options.activateTeamInvite).toHaveBeenCalledWith(
      expect.objectContaining({ token: 'abc', password: 'a long enough password' }),
    );
    expect(options.activatePasswordReset).not.toHaveBeenCalled();
    expect(els.inviteAcceptStatus.textContent).toBe('Creating account...');
    const [handed, readyOptions] = onSessionReady.mock.calls[0] as unknown as [CloudSession, { setBusy: (b: boolean) => void; statusElement: HTMLElement }];
    expect(handed).toBe(session);
    expect(readyOptions.statusElement).toBe(els.inviteAcceptStatus);
    expect(els.inviteAcceptButton.disabled).toBe(true);
    readyOptions.setBusy(false);
    expect([els.invitePasswordInput, els.invitePasswordConfirmInput, els.inviteAcceptButton, els.inviteSignInInstead].map((c) => c.disabled)).toEqual([false, false, false, false]);
    ready(true);
  });

  it('once the notebook has taken over, the hidden screen keeps neither the password nor the token', async () => {
    const { controller, els, fill } = setup({
      onSessionReady: vi.fn(async () => {
        els.inviteAccept.hidden = true;
        return true;
      }),
    });
    controller.showPasswordResetAcceptance('r1', { source: 'first-login' });
    fill('a long enough password');
    await controller.handleInviteAccept();
    expect([els.invitePasswordInput.value, els.invitePasswordConfirmInput.value]).toEqual(['', '']);
    expect(els.inviteAccept.dataset.resetToken).toBeUndefined();
  });

  it('the token the screen shows is the one used, whatever the address holds', async () => {
    const { controller, options, fill } = setup({}, { href: 'https://app.test/?reset=r1' });
    controller.initializeInviteFlow();
    controller.showInviteAcceptance('i2', { source: 'deep-link' });
    fill('a long enough password');
    await controller.handleInviteAccept();
    expect(options.activateTeamInvite).toHaveBeenCalledWith(expect.objectContaining({ token: 'i2' }));
    expect(options.activatePasswordReset).not.toHaveBeenCalled();
  });

  it('a reset token in the address wins over an invite token when the screen holds neither', async () => {
    const { controller, els, options, fill } = setup({}, { href: 'https://app.test/?invite=i1&reset=r1' });
    els.inviteAccept.hidden = false;
    fill('a long enough password');
    await controller.handleInviteAccept();
    expect(options.activatePasswordReset).toHaveBeenCalledWith(expect.objectContaining({ token: 'r1' }));
    expect(options.activateTeamInvite).not.toHaveBeenCalled();
  });

  it.each([
    ['invite', 'showInviteAcceptance', 'activateTeamInvite', 'Invite failed.', 'Invite could not be activated.'],
    ['reset', 'showPasswordResetAcceptance', 'activatePasswordReset', 'Password reset failed.', 'Password reset could not be completed.'],
  ] as const)('a failed %s shows the service message, else its own, and can be tried again', async (kind, open, request, notebook, fallback) => {
    const statuses: string[] = [];
    const status = () => statuses.push(byId('invite-accept-status').textContent ?? '');
    const failing = vi.fn(async (input: { onRetry?: (r: { attempt: number }) => void }) => {
      status();
      input.onRetry?.({ attempt: 1 });
      status();
      input.onRetry?.({ attempt: 2 });
      status();
      throw new Error('This link is no longer valid.');
    });
    const { controller, els, state, fill } = setup({ [request]: failing });
    controller[open]('tok');
    fill('a long enough password');
    await controller.handleInviteAccept();
    status();
    expect(statuses).toEqual([
      kind === 'invite' ? 'Creating account...' : 'Setting password...',
      'Connection hiccup. Trying again...',
      'Still trying to reach Vellumark...',
      'This link is no longer valid.',
    ]);
    expect(state.cloudStatus).toBe(notebook);
    expect(els.recordStatus.textContent).toBe(notebook);
    expect(els.inviteAcceptButton.disabled).toBe(false);

    failing.mockImplementationOnce(async () => {
      throw new Error('');
    });
    await controller.handleInviteAccept();
    expect(els.inviteAcceptStatus.textContent).toBe(fallback);
    expect(failing).toHaveBeenLastCalledWith(expect.objectContaining({ token: 'tok' }));
  });
});
