// Signing in, account recovery, invite and password-reset activation, and the few
// sign-in values this desktop remembers (never the password or the session).
import { API_BASE_URL, DESKTOP_DEVICE_STORAGE_KEY, DESKTOP_DISPLAY_NAME_STORAGE_KEY, DESKTOP_TEAM_NAME_STORAGE_KEY, isAllowedServiceBaseUrl } from '../cloudConfig';
import { legacyDesktopCapabilities, normalizeCapabilities, normalizeMember, type CapabilityMap, type MemberRecord } from '../permissions';
import {
  DEFAULT_FAILURE_MESSAGE,
  DEFAULT_LOG_LABEL,
  callSettings,
  jsonAuthHeaders,
  jsonText,
  sendServiceRequest,
  teamEndpoint,
  type JsonBody,
  type RetryReport,
} from './shared';
import { isPlainObject } from '../utils';

export const SIGN_IN_RETRY_DELAYS_MS: readonly number[] = [450, 1200];

function accountSettings(fallbackMessage: string) {
  return callSettings(DEFAULT_FAILURE_MESSAGE, fallbackMessage, DEFAULT_LOG_LABEL, SIGN_IN_RETRY_DELAYS_MS, 30000);
}

export const ACCOUNT_REQUESTS = Object.freeze({
  login: accountSettings('Sign in failed.'),
  identityRecovery: accountSettings('Recovery email could not be requested.'),
  passwordReset: accountSettings('Password reset could not be requested.'),
  inviteAccept: accountSettings('Invite could not be accepted.'),
  inviteActivate: accountSettings('Invite could not be activated.'),
  resetActivate: accountSettings('Password reset could not be completed.'),
  // Ending a session is worth one attempt: a token left behind still expires on its own.
  signOut: callSettings(DEFAULT_FAILURE_MESSAGE, 'Sign out failed.', DEFAULT_LOG_LABEL, [], 10000),
});

export interface CloudSession {
  apiBaseUrl: string;
  sessionToken: string | null;
  deviceId: string;
  team: { id: string; name: string; projectTitle: string } | null;
  member: MemberRecord;
  capabilities: CapabilityMap;
  passwordSetupRequired?: boolean;
  [field: string]: unknown;
}

// ---------------------------------------------------------------------------
// Remembered values

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function readStored(key: string): string {
  try {
    return storage()?.getItem(key) ?? '';
  } catch {
    return '';
  }
}

function writeStored(key: string, value: string) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // A full or blocked storage only costs the convenience of a pre-filled field.
  }
}

function randomBase36(length: number): string {
  let out = '';
  const bytes = new Uint8Array(length);
  globalThis.crypto?.getRandomValues?.(bytes);
  for (let i = 0; i < length; i += 1) {
    const byte = bytes[i] || Math.floor(Math.random() * 256);
    out += (byte % 36).toString(36);
  }
  return out;
}

export function desktopDeviceId(): string {
  const stored = readStored(DESKTOP_DEVICE_STORAGE_KEY).trim();
  if (stored) return stored;
  const id = `desktop-${Date.now().toString(36)}-${randomBase36(8)}`;
  writeStored(DESKTOP_DEVICE_STORAGE_KEY, id);
  return id;
}

export function savedDesktopDisplayName(): string {
  return readStored(DESKTOP_DISPLAY_NAME_STORAGE_KEY);
}

export function saveDesktopDisplayName(name: string) {
  writeStored(DESKTOP_DISPLAY_NAME_STORAGE_KEY, String(name ?? '').trim());
}

export function savedDesktopTeamName(): string {
  return readStored(DESKTOP_TEAM_NAME_STORAGE_KEY);
}

export function saveDesktopTeamName(name: string) {
  writeStored(DESKTOP_TEAM_NAME_STORAGE_KEY, String(name ?? '').trim());
}

// ---------------------------------------------------------------------------
// Sessions

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function isPasswordSetupAnswer(answer: JsonBody | null | undefined): boolean {
  if (!answer) return false;
  return (
    answer.passwordSetupRequired === true ||
    answer.status === 'password_setup_required' ||
    Boolean(text(isPlainObject(answer.passwordSetup) ? answer.passwordSetup.token : ''))
  );
}

// Turns an access answer into the session record the notebook keeps in memory.
export function cloudSessionFromAnswer(answer: JsonBody, fallbackDisplayName: string, apiBaseUrl = API_BASE_URL): CloudSession {
  const passwordSetup = isPasswordSetupAnswer(answer);
  const member = normalizeMember(answer.member) ?? {
    displayName: String(fallbackDisplayName ?? '').trim(),
    id: '',
    role: passwordSetup ? 'viewer' : 'owner',
  };
  const team = isPlainObject(answer.team)
    ? { ...answer.team, id: text(answer.team.id), name: text(answer.team.name), projectTitle: text(answer.team.projectTitle) }
    : null;
  if (passwordSetup) {
    return {
      ...answer,
      apiBaseUrl,
      deviceId: text(answer.deviceId),
      team,
      member,
      capabilities: normalizeCapabilities(answer.capabilities, 'viewer'),
      passwordSetupRequired: true,
      sessionToken: null,
    };
  }
  return {
    ...answer,
    apiBaseUrl,
    sessionToken: text(answer.sessionToken),
    deviceId: text(answer.deviceId),
    team,
    member,
    capabilities: isPlainObject(answer.capabilities)
      ? normalizeCapabilities(answer.capabilities, member.role)
      : legacyDesktopCapabilities(),
  };
}

// ---------------------------------------------------------------------------
// Calls

type RetryOption = { onRetry?: (report: RetryReport) => void };

function requireServiceOrigin(apiBaseUrl: string) {
  if (!isAllowedServiceBaseUrl(apiBaseUrl)) {
    throw new Error('The team service address must be an https address.');
  }
}

async function accountCall(
  path: string,
  payload: JsonBody,
  settings: ReturnType<typeof accountSettings>,
  messageKeys: ('message' | 'error')[],
  onRetry?: (report: RetryReport) => void,
  apiBaseUrl = API_BASE_URL,
): Promise<JsonBody> {
  requireServiceOrigin(apiBaseUrl);
  const { response, body } = await sendServiceRequest(
    `${apiBaseUrl}${path}`,
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: jsonText(payload) },
    settings,
    onRetry,
  );
  if (!response.ok) {
    const message = messageKeys.map((key) => text(body?.[key]).trim()).find(Boolean);
    // No status on the error: a wrong password (401) must never read as an expired session.
    throw new Error(message || settings.fallbackMessage);
  }
  return body ?? {};
}

export interface LoginInput extends RetryOption {
  displayName: string;
  password: string;
  teamName: string;
}

export async function loginTeam(input: LoginInput): Promise<CloudSession> {
  const displayName = String(input.displayName ?? '').trim();
  if (!displayName) throw new Error('Enter your name.');
  const teamName = String(input.teamName ?? '').trim();
  saveDesktopDisplayName(displayName);
  saveDesktopTeamName(teamName);
  const answer = await accountCall(
    '/teams/login',
    { deviceId: desktopDeviceId(), deviceLabel: displayName, password: input.password, productionTeam: teamName },
    ACCOUNT_REQUESTS.login,
    ['message', 'error'],
    input.onRetry,
  );
  const session = cloudSessionFromAnswer(answer, displayName);
  if (session.passwordSetupRequired && session.member.displayName) saveDesktopDisplayName(session.member.displayName);
  return session;
}

function recoveryEmail(email: string): string {
  const trimmed = String(email ?? '').trim();
  if (!trimmed) throw new Error('Enter your email address.');
  return trimmed;
}

export async function requestIdentityRecovery(email: string, options: RetryOption = {}): Promise<JsonBody> {
  return accountCall('/account-recovery/identity', { email: recoveryEmail(email) }, ACCOUNT_REQUESTS.identityRecovery, ['error'], options.onRetry);
}

export async function requestPasswordReset(email: string, options: RetryOption = {}): Promise<JsonBody> {
  return accountCall('/account-recovery/password', { email: recoveryEmail(email) }, ACCOUNT_REQUESTS.passwordReset, ['error'], options.onRetry);
}

function linkToken(token: string, missing: string): string {
  const trimmed = String(token ?? '').trim();
  if (!trimmed) throw new Error(missing);
  return trimmed;
}

// The invite and reset answers name the member, which becomes the remembered name.
function sessionFromActivation(answer: JsonBody, nameHolder: 'invite' | 'passwordReset'): CloudSession {
  const holder = answer[nameHolder];
  const displayName = text(isPlainObject(holder) ? holder.displayName : '').trim();
  if (displayName) saveDesktopDisplayName(displayName);
  return cloudSessionFromAnswer(answer, displayName);
}

export async function acceptTeamInvite(token: string, options: RetryOption = {}): Promise<CloudSession> {
  const answer = await accountCall(
    '/invites/accept',
    { deviceId: desktopDeviceId(), token: linkToken(token, 'Invite link is missing.') },
    ACCOUNT_REQUESTS.inviteAccept,
    ['error'],
    options.onRetry,
  );
  return sessionFromActivation(answer, 'invite');
}

export async function activateTeamInvite(input: { token: string; password: string } & RetryOption): Promise<CloudSession> {
  const answer = await accountCall(
    '/invites/activate',
    { deviceId: desktopDeviceId(), password: input.password, token: linkToken(input.token, 'Invite link is missing.') },
    ACCOUNT_REQUESTS.inviteActivate,
    ['error'],
    input.onRetry,
  );
  return sessionFromActivation(answer, 'invite');
}

export async function activatePasswordReset(input: { token: string; password: string } & RetryOption): Promise<CloudSession> {
  const answer = await accountCall(
    '/password-resets/activate',
    { deviceId: desktopDeviceId(), password: input.password, token: linkToken(input.token, 'Password reset link is missing.') },
    ACCOUNT_REQUESTS.resetActivate,
    ['error'],
    input.onRetry,
  );
  return sessionFromActivation(answer, 'passwordReset');
}

// Ends a session on the service, so its token stops working at once rather than
// when it expires. A session the service already ended (401) counts as ended.
export async function signOutSession(session: CloudSession | null | undefined): Promise<void> {
  if (!session?.sessionToken || !session.team?.id) return;
  requireServiceOrigin(session.apiBaseUrl);
  const settings = ACCOUNT_REQUESTS.signOut;
  const { response } = await sendServiceRequest(
    teamEndpoint(session, 'sign-out'),
    { method: 'POST', headers: jsonAuthHeaders(session), body: jsonText({}) },
    settings,
  );
  if (!response.ok && response.status !== 401) throw new Error(settings.fallbackMessage);
}
