// The invite screen: joining a team from an invite link, setting a new password
// from a reset link, and choosing a personal password after a first sign-in with a
// temporary one. Each ends by exchanging the link's token and the new password for
// a session, which the start-up controller then opens.
import {
  activatePasswordReset as defaultActivatePasswordReset,
  activateTeamInvite as defaultActivateTeamInvite,
  type CloudSession,
  type RetryReport,
} from '../api';
import {
  listenForDeepLinkInvites as defaultListenForInvites,
  listenForDeepLinkPasswordResets as defaultListenForPasswordResets,
  takePendingInviteTokens as defaultTakePendingInviteTokens,
  takePendingPasswordResetTokens as defaultTakePendingPasswordResetTokens,
} from '../local';
import type { SessionReadyOptions } from '../session';
import { errorMessage } from '../utils';

export const MIN_INVITE_PASSWORD_LENGTH = 12;
export const MAX_INVITE_PASSWORD_LENGTH = 128;

export const INVITE_MESSAGES = Object.freeze({
  missingToken: 'Invite or password reset link is missing.',
  tooShort: `Password must be at least ${MIN_INVITE_PASSWORD_LENGTH} characters.`,
  tooLong: `Password must be ${MAX_INVITE_PASSWORD_LENGTH} characters or fewer.`,
  mismatch: 'Passwords do not match.',
  firstRetry: 'Connection hiccup. Trying again...',
  laterRetry: 'Still trying to reach Vellumark...',
});

const INVITE_TEXTS = {
  title: 'Team Invite',
  summarySignedIn:
    'Accept this invite to switch this device to the invited production team. Your current notebook will stay synced.',
  summarySignedOut: 'Accept this invite to open the shared production notebook on this device.',
  openedFromBrowser: 'Invite opened from browser.',
  submit: 'Create Account',
  busy: 'Creating account...',
  notebookFailure: 'Invite failed.',
  failure: 'Invite could not be activated.',
};

const RESET_TEXTS = {
  title: 'Reset Password',
  summarySignedIn: 'Set a new password for this account. Your current notebook will stay synced.',
  summarySignedOut: 'Set a new password for your Vellumark account.',
  openedFromBrowser: 'Password reset opened from browser.',
  submit: 'Set Password',
  busy: 'Setting password...',
  notebookFailure: 'Password reset failed.',
  failure: 'Password reset could not be completed.',
};

const FIRST_LOGIN_TEXTS = {
  title: 'Set Password',
  summary: 'Temporary password accepted. Set a personal password to finish signing in.',
  status: 'Create a password for this account.',
};

const LINK_SCHEMES = ['vellumark:', 'tallowbook:'];
const INVITE_QUERY_KEYS = ['invite', 'inviteToken', 'token'];
const RESET_QUERY_KEYS = ['passwordReset', 'reset', 'resetToken'];
const CLEARED_QUERY_KEYS = ['invite', 'inviteToken', 'passwordReset', 'reset', 'resetToken'];
const INVITE_PATH_PREFIXES = ['/invite/', '/vellumark/invite/', '/tallowbook/invite/'];

// ---------------------------------------------------------------------------
// Tokens in an address

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    // A malformed escape is kept as typed rather than losing the whole link.
    return segment;
  }
}

function firstQueryValue(url: URL, keys: readonly string[]): string | null {
  for (const key of keys) {
    if (url.searchParams.has(key)) return url.searchParams.get(key) ?? '';
  }
  return null;
}

function pathSegments(url: URL): string[] {
  return url.pathname.split('/').filter(Boolean);
}

function linkSchemeToken(url: URL, host: string): string | null {
  if (!LINK_SCHEMES.includes(url.protocol) || url.hostname !== host) return null;
  const segments = pathSegments(url);
  return segments.length ? decodeSegment(segments[segments.length - 1]!) : '';
}

export function inviteTokenFromParsedUrl(url: URL): string {
  const fromQuery = firstQueryValue(url, INVITE_QUERY_KEYS);
  if (fromQuery !== null) return fromQuery.trim();
  const fromScheme = linkSchemeToken(url, 'invite');
  if (fromScheme !== null) return fromScheme.trim();
  const segments = pathSegments(url);
  const at = segments.indexOf('invite');
  return at >= 0 && at + 1 < segments.length ? decodeSegment(segments[at + 1]!).trim() : '';
}

export function passwordResetTokenFromParsedUrl(url: URL): string {
  const fromQuery = firstQueryValue(url, RESET_QUERY_KEYS);
  if (fromQuery !== null) return fromQuery.trim();
  return (linkSchemeToken(url, 'password-reset') ?? '').trim();
}

function parse(href: string): URL | null {
  try {
    return new URL(href);
  } catch {
    return null;
  }
}

/** The address with every token part taken out, or null when there was none. */
export function addressWithoutInviteTokens(href: string): string | null {
  const url = parse(href);
  if (!url) return null;
  let changed = false;
  for (const key of CLEARED_QUERY_KEYS) {
    if (url.searchParams.has(key)) {
      url.searchParams.delete(key);
      changed = true;
    }
  }
  if (INVITE_PATH_PREFIXES.some((prefix) => url.pathname.startsWith(prefix))) {
    url.pathname = '/';
    changed = true;
  }
  return changed ? url.toString() : null;
}

/** Passwords are measured in code points, so an emoji is one character. */
export function invitePasswordProblem(password: string, confirmation: string): { message: string; field: 'password' | 'confirm' } | null {
  const length = Array.from(password).length;
  if (length < MIN_INVITE_PASSWORD_LENGTH) return { message: INVITE_MESSAGES.tooShort, field: 'password' };
  if (length > MAX_INVITE_PASSWORD_LENGTH) return { message: INVITE_MESSAGES.tooLong, field: 'password' };
  if (password !== confirmation) return { message: INVITE_MESSAGES.mismatch, field: 'confirm' };
  return null;
}

// ---------------------------------------------------------------------------
// The controller

export interface InviteElements {
  appShell?: HTMLElement | null;
  desktopLogin?: HTMLElement | null;
  inviteAccept?: HTMLElement | null;
  inviteAcceptForm?: HTMLFormElement | null;
  inviteAcceptTitle?: HTMLElement | null;
  inviteAcceptSummary?: HTMLElement | null;
  invitePasswordInput?: HTMLInputElement | null;
  invitePasswordConfirmInput?: HTMLInputElement | null;
  inviteAcceptButton?: HTMLButtonElement | null;
  inviteSignInInstead?: HTMLButtonElement | null;
  inviteAcceptStatus?: HTMLElement | null;
  recordStatus?: HTMLElement | null;
}

export interface InviteState {
  cloudSession: unknown;
  sessionExpired: boolean;
  cloudStatus: string;
}

type ActivationRequest = (input: { token: string; password: string; onRetry?: (report: RetryReport) => void }) => Promise<CloudSession>;
type LinkListener = (callback: (link: { token: string; url: string }) => void) => unknown;

export interface InviteControllerOptions {
  els: InviteElements;
  state: InviteState;
  onSessionReady: (session: CloudSession, options: SessionReadyOptions) => unknown;
  recording?: { releaseMic?: () => unknown } | null;
  sync?: { releaseOwnedNoteLock?: () => unknown } | null;
  renderer?: { render?: () => unknown } | null;
  activateTeamInvite?: ActivationRequest;
  activatePasswordReset?: ActivationRequest;
  listenForDeepLinkInvites?: LinkListener;
  listenForDeepLinkPasswordResets?: LinkListener;
  takePendingInviteTokens?: () => Promise<string[]>;
  takePendingPasswordResetTokens?: () => Promise<string[]>;
  location?: { href: string } | null;
  history?: { replaceState: (data: unknown, unused: string, url?: string | URL | null) => void } | null;
  logger?: Pick<Console, 'warn'>;
  nextTick?: (callback: () => void) => unknown;
}

export type InviteSource = 'url' | 'deep-link' | 'first-login' | string;

function hasOpenSession(state: InviteState): boolean {
  const session = state.cloudSession as { sessionToken?: unknown } | null;
  return Boolean(session && typeof session.sessionToken === 'string' && session.sessionToken) && !state.sessionExpired;
}

export function createInviteController(options: InviteControllerOptions) {
  const { els, state } = options;
  const logger = options.logger ?? console;
  const activateInvite = options.activateTeamInvite ?? defaultActivateTeamInvite;
  const activateReset = options.activatePasswordReset ?? defaultActivatePasswordReset;
  const nextTick = options.nextTick ?? ((callback: () => void) => setTimeout(callback, 0));
  const win = typeof window === 'undefined' ? null : window;
  const location = options.location === undefined ? win?.location ?? null : options.location;
  const history = options.history === undefined ? win?.history ?? null : options.history;

  function setText(element: HTMLElement | null | undefined, text: string) {
    if (element) element.textContent = text;
  }

  function setStatus(message: string) {
    setText(els.inviteAcceptStatus, message);
  }

  function setInviteBusy(busy: boolean) {
    els.inviteAccept?.setAttribute('aria-busy', busy ? 'true' : 'false');
    for (const control of [els.invitePasswordInput, els.invitePasswordConfirmInput, els.inviteAcceptButton, els.inviteSignInInstead]) {
      if (control) control.disabled = busy;
    }
  }

  function clearFields() {
    if (els.invitePasswordInput) els.invitePasswordInput.value = '';
    if (els.invitePasswordConfirmInput) els.invitePasswordConfirmInput.value = '';
  }

  function setTokens(invite: string, reset: string) {
    const screen = els.inviteAccept;
    if (!screen) return;
    if (invite) screen.dataset.inviteToken = invite;
    else delete screen.dataset.inviteToken;
    if (reset) screen.dataset.resetToken = reset;
    else delete screen.dataset.resetToken;
  }

  function releaseHeldResources() {
    const release = (label: string, run: () => unknown) => {
      try {
        void Promise.resolve(run()).catch((error) => logger.warn(label, error));
      } catch (error) {
        logger.warn(label, error);
      }
    };
    release('Could not release the note lock for the invite screen.', () => options.sync?.releaseOwnedNoteLock?.());
    release('Could not release the microphone for the invite screen.', () => options.recording?.releaseMic?.());
  }

  function openScreen(
    kind: 'invite' | 'reset',
    token: string,
    texts: { title: string; summary: string; status: string; submit: string },
    signedIn: boolean,
  ) {
    if (signedIn) releaseHeldResources();
    if (els.desktopLogin) els.desktopLogin.hidden = true;
    if (els.appShell) els.appShell.hidden = true;
    if (els.inviteAccept) els.inviteAccept.hidden = false;
    setTokens(kind === 'invite' ? token : '', kind === 'reset' ? token : '');
    setText(els.inviteAcceptTitle, texts.title);
    setText(els.inviteAcceptSummary, texts.summary);
    setStatus(texts.status);
    clearFields();
    setInviteBusy(false);
    setText(els.inviteAcceptButton, texts.submit);
    setText(els.inviteSignInInstead, signedIn ? 'Cancel' : 'Sign in instead');
    nextTick(() => els.invitePasswordInput?.focus());
  }

  function showInviteAcceptance(token: unknown, { source = '' }: { source?: InviteSource } = {}): boolean {
    const clean = typeof token === 'string' ? token.trim() : '';
    if (!clean) return false;
    const signedIn = hasOpenSession(state);
    openScreen(
      'invite',
      clean,
      {
        title: INVITE_TEXTS.title,
        summary: signedIn ? INVITE_TEXTS.summarySignedIn : INVITE_TEXTS.summarySignedOut,
        status: source === 'deep-link' ? INVITE_TEXTS.openedFromBrowser : '',
        submit: INVITE_TEXTS.submit,
      },
      signedIn,
    );
    return true;
  }

  function showPasswordResetAcceptance(token: unknown, { source = '' }: { source?: InviteSource } = {}): boolean {
    const clean = typeof token === 'string' ? token.trim() : '';
    if (!clean) return false;
    const signedIn = hasOpenSession(state);
    const texts =
      source === 'first-login'
        ? { title: FIRST_LOGIN_TEXTS.title, summary: FIRST_LOGIN_TEXTS.summary, status: FIRST_LOGIN_TEXTS.status }
        : {
            title: RESET_TEXTS.title,
            summary: signedIn ? RESET_TEXTS.summarySignedIn : RESET_TEXTS.summarySignedOut,
            status: source === 'deep-link' ? RESET_TEXTS.openedFromBrowser : '',
          };
    openScreen('reset', clean, { ...texts, submit: RESET_TEXTS.submit }, signedIn);
    return true;
  }

  function clearInviteTokenFromUrl() {
    if (!location || !history) return;
    const cleaned = addressWithoutInviteTokens(location.href);
    if (cleaned === null) return;
    try {
      history.replaceState(null, '', cleaned);
    } catch (error) {
      logger.warn('Could not clear the invite link from the address.', error);
    }
  }

  function showPasswordLogin() {
    if (els.inviteAccept) els.inviteAccept.hidden = true;
    setTokens('', '');
    clearFields();
    setInviteBusy(false);
    if (hasOpenSession(state)) {
      if (els.appShell) els.appShell.hidden = false;
      options.renderer?.render?.();
    } else if (els.desktopLogin) {
      els.desktopLogin.hidden = false;
    }
    clearInviteTokenFromUrl();
  }

  function addressUrl(): URL | null {
    return location ? parse(location.href) : null;
  }

  async function handleInviteAccept(event?: Event) {
    event?.preventDefault();
    // The token the screen shows wins over the address: an invite opened from a link
    // after the page was loaded for a reset must not set the reset's password.
    let resetToken = els.inviteAccept?.dataset.resetToken ?? '';
    let inviteToken = els.inviteAccept?.dataset.inviteToken ?? '';
    const address = resetToken || inviteToken ? null : addressUrl();
    if (address) {
      resetToken = passwordResetTokenFromParsedUrl(address);
      inviteToken = inviteTokenFromParsedUrl(address);
    }
    if (!resetToken && !inviteToken) {
      setStatus(INVITE_MESSAGES.missingToken);
      return;
    }
    const password = els.invitePasswordInput?.value ?? '';
    const problem = invitePasswordProblem(password, els.invitePasswordConfirmInput?.value ?? '');
    if (problem) {
      setStatus(problem.message);
      (problem.field === 'confirm' ? els.invitePasswordConfirmInput : els.invitePasswordInput)?.focus();
      return;
    }

    const texts = resetToken ? RESET_TEXTS : INVITE_TEXTS;
    setInviteBusy(true);
    setStatus(texts.busy);
    let session: CloudSession;
    try {
      session = await (resetToken ? activateReset : activateInvite)({
        token: resetToken || inviteToken,
        password,
        onRetry: ({ attempt }) => setStatus(attempt <= 1 ? INVITE_MESSAGES.firstRetry : INVITE_MESSAGES.laterRetry),
      });
    } catch (error) {
      state.cloudStatus = texts.notebookFailure;
      setText(els.recordStatus, texts.notebookFailure);
      setStatus(errorMessage(error).trim() || texts.failure);
      setInviteBusy(false);
      return;
    }

    // The start-up controller releases the screen when it has finished or failed.
    try {
      await options.onSessionReady(session, { setBusy: setInviteBusy, statusElement: els.inviteAcceptStatus ?? null });
      // The notebook took over and hid the screen: the new password and the spent
      // token must not linger in the hidden fields.
      if (els.inviteAccept?.hidden) {
        clearFields();
        setTokens('', '');
      }
    } catch (error) {
      setStatus(errorMessage(error).trim() || texts.failure);
      setInviteBusy(false);
    }
  }

  function bindEvents() {
    els.inviteAcceptForm?.addEventListener('submit', (event) => void handleInviteAccept(event));
    els.inviteSignInInstead?.addEventListener('click', () => showPasswordLogin());
  }

  function initializeInviteFlow() {
    const address = addressUrl();
    if (!address) return;
    const resetToken = passwordResetTokenFromParsedUrl(address);
    if (resetToken) {
      showPasswordResetAcceptance(resetToken, { source: 'url' });
      return;
    }
    const inviteToken = inviteTokenFromParsedUrl(address);
    if (inviteToken) showInviteAcceptance(inviteToken, { source: 'url' });
  }

  // Nothing here is awaited by start-up: a host that is slow to answer must not hold
  // the sign-in screen back, and each link kind fails on its own.
  function initializeNativeInviteFlow(): Promise<void> {
    const listen = (label: string, subscribe: LinkListener | undefined, show: typeof showInviteAcceptance) => {
      try {
        subscribe?.((link) => show(link.token, { source: 'deep-link' }));
      } catch (error) {
        logger.warn(label, error);
      }
    };
    listen(
      'Could not listen for Vellumark invite links.',
      options.listenForDeepLinkInvites ?? defaultListenForInvites,
      showInviteAcceptance,
    );
    listen(
      'Could not listen for Vellumark password reset links.',
      options.listenForDeepLinkPasswordResets ?? defaultListenForPasswordResets,
      showPasswordResetAcceptance,
    );

    const collect = async (label: string, take: () => Promise<string[]>, show: typeof showInviteAcceptance) => {
      try {
        const tokens = await take();
        const last = Array.isArray(tokens) ? tokens[tokens.length - 1] : undefined;
        if (last) show(last, { source: 'deep-link' });
      } catch (error) {
        logger.warn(label, error);
      }
    };
    // Invites first, then resets, so that with both pending the reset screen is the
    // one left showing, as it is for an address that carries both.
    return collect(
      'Could not load pending Vellumark invite links.',
      options.takePendingInviteTokens ?? defaultTakePendingInviteTokens,
      showInviteAcceptance,
    ).then(() =>
      collect(
        'Could not load pending Vellumark password reset links.',
        options.takePendingPasswordResetTokens ?? defaultTakePendingPasswordResetTokens,
        showPasswordResetAcceptance,
      ),
    );
  }

  return {
    bindEvents,
    initializeInviteFlow,
    initializeNativeInviteFlow,
    showInviteAcceptance,
    showPasswordResetAcceptance,
    showPasswordLogin,
    handleInviteAccept,
    clearInviteTokenFromUrl,
    setInviteBusy,
  };
}

export type InviteController = ReturnType<typeof createInviteController>;
