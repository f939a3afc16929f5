// The one request helper every service call goes through, the headers of an
// authenticated call, and the errors the interface reacts to.

import { DESKTOP_BUILD_VERSION } from '../buildInfo';

// The session fields this layer reads; the rest of the record belongs to sign-in.
export interface ServiceSession {
  apiBaseUrl: string;
  sessionToken: string | null;
  deviceId?: string;
  team?: { id?: string; name?: string; projectTitle?: string } | null;
  [field: string]: unknown;
}

// Parsed service answers are read field by field with fallbacks; nothing is trusted
// to have a given shape.
export type JsonBody = Record<string, unknown>;

export const DESKTOP_CLIENT_NAME = 'desktop';

export const DESKTOP_AUTH_HEADER_NAMES = Object.freeze({
  authorization: 'Authorization',
  client: 'X-Vellumark-Client',
  clientVersion: 'X-Vellumark-Client-Version',
});

export const NOTES_SINCE_HEADER = 'X-Vellumark-Notes-Since';
export const MESSAGES_VERSION_HEADER = 'X-Vellumark-Messages-Version';

export const DEFAULT_RETRY_DELAYS_MS: readonly number[] = [750, 1500];
export const DEFAULT_TIMEOUT_MS = 30000;
export const DEFAULT_FAILURE_MESSAGE = 'Could not reach Vellumark. Check the internet connection and try again.';
export const DEFAULT_LOG_LABEL = 'Network request';
export const MAX_RETRY_AFTER_DELAY_MS = 5000;
export const SESSION_EXPIRED_MESSAGE = 'Session expired. Sign in again to resume syncing.';

// ---------------------------------------------------------------------------
// Errors

function bodyText(body: JsonBody | null, key: string): string {
  const value = body?.[key];
  return typeof value === 'string' ? value.trim() : '';
}

// The human text of a failure answer: `message`, else `error`.
export function serverMessageOf(body: JsonBody | null): string {
  return bodyText(body, 'message') || bodyText(body, 'error');
}

export class SessionExpiredError extends Error {
  readonly code = 'session_expired';
  readonly status = 401;
  readonly serverMessage: string;
  constructor(message: string = SESSION_EXPIRED_MESSAGE, serverMessage = '') {
    super(message);
    this.name = 'SessionExpiredError';
    this.serverMessage = serverMessage;
  }
}

export class PermissionSyncError extends Error {
  readonly status = 403;
  readonly requiredCapability: string;
  constructor(message: string, requiredCapability = '') {
    super(message);
    this.name = 'PermissionSyncError';
    this.requiredCapability = requiredCapability;
  }
}

export class NoteSyncConflictError extends Error {
  readonly status = 409;
  readonly conflict: JsonBody | null;
  readonly note: JsonBody | null;
  constructor(message: string, conflict: JsonBody | null, note: JsonBody | null) {
    super(message);
    this.name = 'NoteSyncConflictError';
    this.conflict = conflict;
    this.note = note;
  }
}

export class TagSyncConflictError extends Error {
  readonly status = 409;
  readonly conflict: JsonBody | null;
  readonly tag: JsonBody | null;
  constructor(message: string, conflict: JsonBody | null, tag: JsonBody | null) {
    super(message);
    this.name = 'TagSyncConflictError';
    this.conflict = conflict;
    this.tag = tag;
  }
}

export interface NetworkRequestErrorDetails {
  attempts: number;
  cause: unknown;
  elapsedMs: number;
  logLabel: string;
  retryable: boolean;
  url: string;
}

export class NetworkRequestError extends Error {
  readonly attempts: number;
  override readonly cause: unknown;
  readonly elapsedMs: number;
  readonly logLabel: string;
  readonly retryable: boolean;
  readonly url: string;
  constructor(message: string, details: NetworkRequestErrorDetails) {
    super(message);
    this.name = 'NetworkRequestError';
    this.attempts = details.attempts;
    this.cause = details.cause;
    this.elapsedMs = details.elapsedMs;
    this.logLabel = details.logLabel;
    this.retryable = details.retryable;
    this.url = details.url;
  }
}

// A failure answer that the interface does not treat specially.
export class ServiceResponseError extends Error {
  status: number;
  code: string;
  constructor(message: string, status: number, code = '') {
    super(message);
    this.name = 'ServiceResponseError';
    this.status = status;
    this.code = code;
  }
}

export function isSessionExpiredError(error: unknown): boolean {
  if (error instanceof SessionExpiredError) return true;
  if (!error || typeof error !== 'object') return false;
  const record = error as { status?: unknown; code?: unknown };
  return record.status === 401 || record.code === 'session_expired';
}

// ---------------------------------------------------------------------------
// Headers and URLs

export function authHeaders(session: ServiceSession | null | undefined, extra: Record<string, string> = {}) {
  return {
    [DESKTOP_AUTH_HEADER_NAMES.authorization]: `Bearer ${session?.sessionToken ?? ''}`,
    [DESKTOP_AUTH_HEADER_NAMES.client]: DESKTOP_CLIENT_NAME,
    [DESKTOP_AUTH_HEADER_NAMES.clientVersion]: DESKTOP_BUILD_VERSION,
    ...extra,
  } as Record<string, string>;
}

export function jsonAuthHeaders(session: ServiceSession | null | undefined, extra: Record<string, string> = {}) {
  return authHeaders(session, { 'Content-Type': 'application/json', ...extra });
}

export function teamEndpoint(session: ServiceSession | null | undefined, path = ''): string {
  const base = `${session?.apiBaseUrl ?? ''}/teams/${encodeURIComponent(String(session?.team?.id ?? ''))}`;
  const rest = path.replace(/^\/+/, '');
  return rest ? `${base}/${rest}` : base;
}

// Appends the non-empty entries of `params` as a query string.
export function withQuery(url: string, params: Record<string, string | number | null | undefined>): string {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === null || value === undefined || value === '') continue;
    query.set(key, String(value));
  }
  const text = query.toString();
  return text ? `${url}?${text}` : url;
}

export function desktopClipFileName(createdAtIso: string, contentType: string): string {
  const type = String(contentType ?? '').toLowerCase();
  const extension =
    type.includes('mp4') || type.includes('m4a')
      ? 'm4a'
      : type.includes('wav')
        ? 'wav'
        : type.includes('ogg')
          ? 'ogg'
          : 'webm';
  return `desktop-note-${String(createdAtIso).replace(/[:.]/g, '-')}.${extension}`;
}

// ---------------------------------------------------------------------------
// Answers

export async function responseJson(response: Response): Promise<JsonBody | null> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return null;
  }
  if (!text) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed && typeof parsed === 'object' ? (parsed as JsonBody) : null;
  } catch {
    return null;
  }
}

// The general status rule of team-scoped calls.
export function apiErrorFromResponse(response: Response, body: JsonBody | null, fallbackMessage: string): Error {
  const serverMessage = serverMessageOf(body);
  if (response.status === 401) return new SessionExpiredError(SESSION_EXPIRED_MESSAGE, serverMessage);
  return new ServiceResponseError(serverMessage || fallbackMessage, response.status, bodyText(body, 'code'));
}

// ---------------------------------------------------------------------------
// The request helper

export function isRetryableHttpStatus(status: number): boolean {
  return status === 408 || status === 429 || (status >= 500 && status <= 599);
}

export function retryAfterDelayMs(
  headerValue: string | null | undefined,
  nowMs: number = Date.now(),
  maxDelayMs: number = MAX_RETRY_AFTER_DELAY_MS,
): number {
  const text = String(headerValue ?? '').trim();
  if (!text) return 0;
  let delay: number;
  if (/^[+-]?\d+(\.\d+)?$/.test(text)) {
    delay = Math.max(0, Number(text) * 1000);
  } else {
    const at = Date.parse(text);
    delay = Number.isFinite(at) ? Math.max(0, at - nowMs) : 0;
  }
  return Math.min(delay, maxDelayMs);
}

const RETRYABLE_FAILURE_WORDS = ['load failed', 'failed to fetch', 'network', 'timed out', 'timeout', 'aborted', 'cancelled'];

function isRetryableFailure(error: unknown): boolean {
  const record = (error && typeof error === 'object' ? error : {}) as { name?: unknown; message?: unknown };
  if (record.name === 'AbortError' || record.name === 'TimeoutError') return true;
  const message = String(typeof record.message === 'string' ? record.message : error).toLowerCase();
  return RETRYABLE_FAILURE_WORDS.some((word) => message.includes(word));
}

function namedError(name: string, message: string): Error {
  const error = new Error(message);
  error.name = name;
  return error;
}

export interface RetryReport {
  attempt: number;
  response?: Response;
  retryAfterMs?: number;
  error?: unknown;
}

export interface RequestSettings {
  failureMessage?: string;
  logLabel?: string;
  onRetry?: (report: RetryReport) => void;
  retryDelaysMs?: readonly number[];
  timeoutMs?: number;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function fetchOnce(url: string, init: RequestInit, timeoutMs: number): Promise<Response> {
  if (typeof AbortController !== 'function') return fetch(url, init);
  const controller = new AbortController();
  const outer = init.signal;
  const forward = () => controller.abort(outer?.reason ?? namedError('AbortError', 'Request cancelled.'));
  if (outer) {
    if (outer.aborted) forward();
    else outer.addEventListener('abort', forward, { once: true });
  }
  const timer =
    timeoutMs > 0
      ? setTimeout(() => controller.abort(namedError('TimeoutError', 'Request timed out.')), timeoutMs)
      : undefined;
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    outer?.removeEventListener('abort', forward);
  }
}

function reportRetry(settings: RequestSettings, report: RetryReport) {
  try {
    settings.onRetry?.(report);
  } catch (error) {
    console.warn('Retry progress report failed.', error);
  }
}

// Sends one request with retries. A failure status is returned as an answer once
// the attempts are used up; only failures without an answer throw.
export async function fetchWithNetworkRetry(
  url: string,
  init: RequestInit = {},
  settings: RequestSettings = {},
): Promise<Response> {
  const delays = settings.retryDelaysMs ?? DEFAULT_RETRY_DELAYS_MS;
  const timeoutMs = settings.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const logLabel = settings.logLabel ?? DEFAULT_LOG_LABEL;
  const startedAt = Date.now();
  let lastFailure: unknown = null;
  let attempts = 0;
  for (let attempt = 0; attempt <= delays.length; attempt += 1) {
    const isLast = attempt === delays.length;
    attempts = attempt + 1;
    let response: Response;
    try {
      response = await fetchOnce(url, init, timeoutMs);
    } catch (error) {
      lastFailure = error;
      // A caller that cancelled wants no further attempts.
      if (isLast || !isRetryableFailure(error) || init.signal?.aborted) break;
      reportRetry(settings, { attempt: attempt + 1, error });
      await sleep(delays[attempt] ?? 0);
      continue;
    }
    if (isLast || !isRetryableHttpStatus(response.status)) return response;
    const retryAfterMs = retryAfterDelayMs(response.headers.get('retry-after'));
    // The discarded answer's body is not needed; free its connection.
    response.body?.cancel().catch(() => undefined);
    reportRetry(settings, { attempt: attempt + 1, response, retryAfterMs });
    await sleep(Math.max(delays[attempt] ?? 0, retryAfterMs));
  }
  console.warn(`${logLabel} failed.`, lastFailure);
  throw new NetworkRequestError(settings.failureMessage ?? DEFAULT_FAILURE_MESSAGE, {
    attempts,
    cause: lastFailure,
    elapsedMs: Math.max(0, Date.now() - startedAt),
    logLabel,
    retryable: isRetryableFailure(lastFailure),
    url,
  });
}

// The settings of one call in the request table.
export interface CallSettings {
  retryDelaysMs: readonly number[];
  timeoutMs: number;
  failureMessage: string;
  fallbackMessage: string;
  logLabel: string;
}

export function callSettings(
  failureMessage: string,
  fallbackMessage: string,
  logLabel: string,
  retryDelaysMs: readonly number[] = DEFAULT_RETRY_DELAYS_MS,
  timeoutMs: number = DEFAULT_TIMEOUT_MS,
): CallSettings {
  return Object.freeze({ retryDelaysMs, timeoutMs, failureMessage, fallbackMessage, logLabel });
}

export interface ServiceAnswer {
  response: Response;
  body: JsonBody | null;
}

// One call: the request with its table settings, then the parsed body.
export async function sendServiceRequest(
  url: string,
  init: RequestInit,
  settings: CallSettings,
  onRetry?: (report: RetryReport) => void,
): Promise<ServiceAnswer> {
  const response = await fetchWithNetworkRetry(url, init, { ...settings, onRetry });
  const body = await responseJson(response);
  return { response, body };
}

// Sends a team-scoped call and applies the general status rule.
export async function sendTeamRequest(
  url: string,
  init: RequestInit,
  settings: CallSettings,
  onRetry?: (report: RetryReport) => void,
): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(url, init, settings, onRetry);
  if (!response.ok) throw apiErrorFromResponse(response, body, settings.fallbackMessage);
  return body ?? {};
}

export function jsonText(value: unknown): string {
  return JSON.stringify(value);
}

export function nonNullList(value: unknown): JsonBody[] {
  return Array.isArray(value) ? value.filter((item) => item !== null && item !== undefined) : [];
}

