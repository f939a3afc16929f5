// Brings the sign-in screen back when the service rejects the session token. The
// notebook in memory stays as it is, so nothing typed is lost; signing in again
// picks up where the member left off.
import { SESSION_EXPIRED_MESSAGE } from '../api';

export const SESSION_EXPIRED_LOGIN_MESSAGE = 'Session expired. Sign in again to resume syncing. Local work is safe.';

export interface SessionExpiredLoginOptions {
  authController?: { setLoginBusy?: (busy: boolean) => void } | null;
  els: {
    appShell?: HTMLElement | null;
    inviteAccept?: HTMLElement | null;
    desktopLogin?: HTMLElement | null;
    desktopTeamInput?: HTMLInputElement | null;
    desktopNameInput?: HTMLInputElement | null;
    desktopPasswordInput?: HTMLInputElement | null;
    desktopLoginStatus?: HTMLElement | null;
    recordStatus?: HTMLElement | null;
  };
  renderer?: { renderSyncHealth?: () => unknown } | null;
  state: {
    sessionExpired: boolean;
    sessionExpiredAt: string;
    cloudStatus: string;
    cloudSession: unknown;
    currentMember: unknown;
  };
  requestFrame?: (callback: () => void) => unknown;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function showSessionExpiredLogin(options: SessionExpiredLoginOptions): void {
  const { els, state } = options;
  // Many requests can fail with the same expiry; only the first one switches the
  // screen, so a password the member has started typing is not wiped again.
  if (state.sessionExpired && els.desktopLogin && !els.desktopLogin.hidden) return;

  state.sessionExpired = true;
  if (!state.sessionExpiredAt) state.sessionExpiredAt = new Date().toISOString();
  state.cloudStatus = SESSION_EXPIRED_MESSAGE;
  if (els.recordStatus) els.recordStatus.textContent = SESSION_EXPIRED_MESSAGE;

  const session = state.cloudSession as { team?: { name?: unknown } } | null;
  const member = state.currentMember as { displayName?: unknown } | null;
  const teamName = text(session?.team?.name);
  const displayName = text(member?.displayName);
  if (els.desktopTeamInput && teamName) els.desktopTeamInput.value = teamName;
  if (els.desktopNameInput && displayName) els.desktopNameInput.value = displayName;
  if (els.desktopPasswordInput) els.desktopPasswordInput.value = '';

  if (els.desktopLoginStatus) els.desktopLoginStatus.textContent = SESSION_EXPIRED_LOGIN_MESSAGE;
  options.authController?.setLoginBusy?.(false);

  if (els.appShell) els.appShell.hidden = true;
  if (els.inviteAccept) els.inviteAccept.hidden = true;
  if (els.desktopLogin) els.desktopLogin.hidden = false;
  options.renderer?.renderSyncHealth?.();

  const frame =
    options.requestFrame ??
    ((callback: () => void) =>
      typeof requestAnimationFrame === 'function' ? requestAnimationFrame(callback) : setTimeout(callback, 0));
  frame(() => els.desktopPasswordInput?.focus());
}
