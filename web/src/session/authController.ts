// The sign-in screen: the form, the two account-recovery requests, the hand-off to
// first-time password setup, and making a session the notebook's current one.
import {
  loginTeam as defaultLoginTeam,
  requestIdentityRecovery as defaultRequestIdentityRecovery,
  requestPasswordReset as defaultRequestPasswordReset,
  savedDesktopDisplayName,
  savedDesktopTeamName,
  signOutSession as defaultSignOutSession,
  type CloudSession,
  type RetryReport,
} from '../api';
import { normalizeCapabilities, normalizeMember } from '../permissions';
import { errorMessage } from '../utils';

export const SIGN_IN_MESSAGES = Object.freeze({
  missingFields: 'Enter the production team, your name, and password.',
  signingIn: 'Signing in...',
  firstRetry: 'Connection hiccup. Trying again...',
  laterRetry: 'Still trying to reach Vellumark...',
  failed: 'Sign in failed.',
  passwordSetup: 'Set a personal password to finish signing in.',
  chooseRecovery: 'Choose a password or sign-in recovery option.',
  recoveryFailed: 'Recovery email could not be requested.',
});

type RecoveryKind = 'password' | 'identity';

const RECOVERY_TEXTS: Record<
  RecoveryKind,
  { button: string; prompt: string; empty: string; sending: string; laterRetry: string; sent: string }
> = {
  password: {
    button: 'Send Reset Email',
    prompt: 'Enter your email address to reset your password.',
    empty: 'Enter the email address for your team account.',
    sending: 'Sending password reset email...',
    laterRetry: 'Still trying to send password reset email...',
    sent: 'If that email is on a team, we sent password reset instructions.',
  },
  identity: {
    button: 'Send Recovery Email',
    prompt: 'Enter your email address to recover your production team and name.',
    empty: 'Enter the email address on your team account.',
    sending: 'Sending recovery email...',
    laterRetry: 'Still trying to send recovery email...',
    sent: 'If that email is on a team, we sent the sign-in details.',
  },
};

export interface SignInElements {
  desktopLoginForm?: HTMLFormElement | null;
  desktopTeamInput?: HTMLInputElement | null;
  desktopNameInput?: HTMLInputElement | null;
  desktopPasswordInput?: HTMLInputElement | null;
  desktopLoginStatus?: HTMLElement | null;
  accountRecoveryPanel?: HTMLElement | null;
  accountRecoveryEmail?: HTMLInputElement | null;
  accountRecoverySubmit?: HTMLButtonElement | null;
  accountRecoveryCancel?: HTMLButtonElement | null;
  recordStatus?: HTMLElement | null;
}

// The fields of the notebook state that signing in touches.
export interface SignInState {
  cloudSession: unknown;
  currentMember: unknown;
  capabilities: Record<string, boolean>;
  sessionExpired: boolean;
  sessionExpiredAt: string;
  syncLastError: string;
  clipPollWarning: string;
  clipPollLastError: string;
  clipPollFailureCount: number;
  eventName: string;
  cloudStatus: string;
}

export interface SessionReadyOptions {
  setBusy: (busy: boolean) => void;
  statusElement: HTMLElement | null;
}

export interface AuthControllerOptions {
  els: SignInElements;
  state: SignInState;
  onSessionReady: (session: CloudSession, options: SessionReadyOptions) => unknown;
  onPasswordSetupRequired?: (answer: CloudSession, statusElement: HTMLElement | null) => unknown;
  loginTeam?: typeof defaultLoginTeam;
  requestIdentityRecovery?: typeof defaultRequestIdentityRecovery;
  requestPasswordReset?: typeof defaultRequestPasswordReset;
  signOutSession?: typeof defaultSignOutSession;
  logger?: Pick<Console, 'warn'>;
}

export interface RestoreLoginFieldsOptions {
  /** A field the user has already typed into keeps the user's text. */
  keep?: (field: HTMLInputElement) => boolean;
}

/** Fills the sign-in's team and name fields with the values saved at the last sign-in. */
export function fillSavedLoginFields(
  teamInput: HTMLInputElement | null | undefined,
  nameInput: HTMLInputElement | null | undefined,
  { keep = () => false }: RestoreLoginFieldsOptions = {},
): void {
  const team = savedDesktopTeamName();
  const name = savedDesktopDisplayName();
  if (teamInput && team && !keep(teamInput)) teamInput.value = team;
  if (nameInput && name && !keep(nameInput)) nameInput.value = name;
}

export function createAuthController(options: AuthControllerOptions) {
  const { els, state } = options;
  const loginTeam = options.loginTeam ?? defaultLoginTeam;
  const requests: Record<RecoveryKind, (email: string, o: { onRetry: (r: RetryReport) => void }) => Promise<unknown>> = {
    password: options.requestPasswordReset ?? defaultRequestPasswordReset,
    identity: options.requestIdentityRecovery ?? defaultRequestIdentityRecovery,
  };
  const signOutSession = options.signOutSession ?? defaultSignOutSession;
  const logger = options.logger ?? console;
  let recoverySubmitHandler: (() => void) | null = null;

  function setStatus(message: string) {
    if (els.desktopLoginStatus) els.desktopLoginStatus.textContent = message;
  }

  function setNotebookStatus(message: string) {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
  }

  function setLoginBusy(busy: boolean) {
    const form = els.desktopLoginForm;
    if (!form) return;
    form.setAttribute('aria-busy', busy ? 'true' : 'false');
    for (const control of Array.from(form.querySelectorAll<HTMLInputElement | HTMLButtonElement>('input, button'))) {
      control.disabled = busy;
    }
  }

  async function handleDesktopLogin(event?: Event) {
    event?.preventDefault();
    const teamName = els.desktopTeamInput?.value.trim() ?? '';
    const displayName = els.desktopNameInput?.value.trim() ?? '';
    const password = els.desktopPasswordInput?.value ?? '';
    if (!teamName || !displayName || !password) {
      setStatus(SIGN_IN_MESSAGES.missingFields);
      return;
    }
    setLoginBusy(true);
    setStatus(SIGN_IN_MESSAGES.signingIn);

    let session: CloudSession;
    try {
      session = await loginTeam({
        displayName,
        password,
        teamName,
        onRetry: ({ attempt }) => setStatus(attempt <= 1 ? SIGN_IN_MESSAGES.firstRetry : SIGN_IN_MESSAGES.laterRetry),
      });
    } catch (error) {
      setNotebookStatus(SIGN_IN_MESSAGES.failed);
      setStatus(errorMessage(error).trim() || SIGN_IN_MESSAGES.failed);
      setLoginBusy(false);
      return;
    }

    if (session.passwordSetupRequired || session.status === 'password_setup_required') {
      setStatus((typeof session.message === 'string' && session.message.trim()) || SIGN_IN_MESSAGES.passwordSetup);
      if (els.desktopPasswordInput) els.desktopPasswordInput.value = '';
      setLoginBusy(false);
      options.onPasswordSetupRequired?.(session, els.desktopLoginStatus ?? null);
      return;
    }

    // The start-up controller releases the form when it has finished or failed.
    try {
      await options.onSessionReady(session, { setBusy: setLoginBusy, statusElement: els.desktopLoginStatus ?? null });
    } catch (error) {
      setStatus(errorMessage(error).trim() || SIGN_IN_MESSAGES.failed);
      setLoginBusy(false);
    }
  }

  // Ends a session this desktop no longer keeps, so its token stops working on the
  // service at once. Nothing waits for it: the notebook has already moved on.
  function endSession(session: CloudSession | null | undefined) {
    if (!session?.sessionToken) return;
    signOutSession(session).catch((error: unknown) => logger.warn('Vellumark sign-out failed.', error));
  }

  function applyCloudSession(session: CloudSession) {
    const previous = state.cloudSession as CloudSession | null | undefined;
    if (previous && previous.sessionToken !== session?.sessionToken) endSession(previous);
    state.cloudSession = session;
    const member = normalizeMember(session?.member);
    state.currentMember = member;
    state.capabilities = normalizeCapabilities(session?.capabilities, member?.role ?? 'viewer');
    state.sessionExpired = false;
    state.sessionExpiredAt = '';
    state.syncLastError = '';
    state.clipPollWarning = '';
    state.clipPollLastError = '';
    state.clipPollFailureCount = 0;
    const title = session?.team?.projectTitle;
    if (typeof title === 'string' && title.trim()) state.eventName = title.trim();
  }

  function restoreLoginFields(options: RestoreLoginFieldsOptions = {}) {
    fillSavedLoginFields(els.desktopTeamInput, els.desktopNameInput, options);
  }

  function setRecoveryBusy(busy: boolean) {
    for (const control of [els.accountRecoveryEmail, els.accountRecoverySubmit, els.accountRecoveryCancel]) {
      if (control) control.disabled = busy;
    }
  }

  function unwireRecoverySubmit() {
    if (recoverySubmitHandler) els.accountRecoverySubmit?.removeEventListener('click', recoverySubmitHandler);
    recoverySubmitHandler = null;
  }

  async function submitRecovery(kind: RecoveryKind) {
    const texts = RECOVERY_TEXTS[kind];
    const email = els.accountRecoveryEmail?.value.trim() ?? '';
    if (!email) {
      setStatus(texts.empty);
      els.accountRecoveryEmail?.focus();
      return;
    }
    setRecoveryBusy(true);
    setStatus(texts.sending);
    try {
      await requests[kind](email, {
        onRetry: ({ attempt }) => setStatus(attempt <= 1 ? SIGN_IN_MESSAGES.firstRetry : texts.laterRetry),
      });
      setStatus(texts.sent);
    } catch (error) {
      setStatus(errorMessage(error).trim() || SIGN_IN_MESSAGES.recoveryFailed);
    } finally {
      setRecoveryBusy(false);
    }
  }

  function showRecoveryPlaceholder(kind: string) {
    if (kind !== 'password' && kind !== 'identity') {
      setStatus(SIGN_IN_MESSAGES.chooseRecovery);
      return;
    }
    const texts = RECOVERY_TEXTS[kind];
    const panel = els.accountRecoveryPanel;
    if (!panel) {
      setStatus(texts.prompt);
      return;
    }
    panel.hidden = false;
    unwireRecoverySubmit();
    if (els.accountRecoverySubmit) {
      els.accountRecoverySubmit.textContent = texts.button;
      recoverySubmitHandler = () => void submitRecovery(kind);
      els.accountRecoverySubmit.addEventListener('click', recoverySubmitHandler);
    }
    setStatus(texts.prompt);
    els.accountRecoveryEmail?.focus();
  }

  function hideRecoveryPanel() {
    if (els.accountRecoveryPanel) els.accountRecoveryPanel.hidden = true;
    unwireRecoverySubmit();
  }

  function handleRecoveryKeydown(event: KeyboardEvent) {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    els.accountRecoverySubmit?.click();
  }

  return {
    handleDesktopLogin,
    applyCloudSession,
    endSession,
    restoreLoginFields,
    showRecoveryPlaceholder,
    hideRecoveryPanel,
    handleRecoveryKeydown,
    setLoginBusy,
  };
}

export type AuthController = ReturnType<typeof createAuthController>;
