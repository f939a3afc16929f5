import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeFetch, TEST_SESSION, type FakeStep } from './fakeFetch';
import {
  NetworkRequestError,
  SessionExpiredError,
  authHeaders,
  desktopClipFileName,
  fetchWithNetworkRetry,
  isSessionExpiredError,
  retryAfterDelayMs,
  teamEndpoint,
  type RetryReport,
} from './shared';
import { fetchNoteLocks } from './notesClient';

function install(steps: FakeStep[]) {
  const fake = createFakeFetch(steps);
  vi.stubGlobal('fetch', fake.fetch);
  return fake;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Settles a pending promise so that its outcome can be asserted after timers ran.
function settle<T>(promise: Promise<T>) {
  const outcome: { value?: T; error?: unknown; done: boolean } = { done: false };
  promise.then(
    (value) => Object.assign(outcome, { value, done: true }),
    (error) => Object.assign(outcome, { error, done: true }),
  );
  return outcome;
}

describe('fetchWithNetworkRetry', () => {
  it('retries retryable statuses after each delay and returns the first good answer', async () => {
    const fake = install([{ status: 503 }, { status: 503 }, { status: 200, body: { ok: true } }]);
    const reports: RetryReport[] = [];
    const outcome = settle(fetchWithNetworkRetry('https://s.test/x', {}, { onRetry: (r) => reports.push(r) }));

    await vi.advanceTimersByTimeAsync(749);
    expect(fake.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1499);
    expect(fake.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);

    expect(outcome.done).toBe(true);
    expect((outcome.value as Response).status).toBe(200);
    expect(reports.map((r) => [r.attempt, r.response?.status])).toEqual([
      [1, 503],
      [2, 503],
    ]);
  });

  it('returns the last failure answer when every attempt fails with a status', async () => {
    install([{ status: 503 }, { status: 503 }, { status: 503, body: { message: 'Busy, try later.' } }]);
    const outcome = settle(fetchNoteLocks(TEST_SESSION));
    await vi.advanceTimersByTimeAsync(3000);
    expect(outcome.error).toBeInstanceOf(Error);
    expect((outcome.error as Error).message).toBe('Busy, try later.');
    expect(outcome.error).not.toBeInstanceOf(NetworkRequestError);
  });

  it.each([
    ['a long retry-after is capped at five seconds', '120', 5000],
    ['a zero retry-after waits the table delay', '0', 750],
    ['a retry-after shorter than the table delay waits the table delay', '0.2', 750],
  ])('%s', async (_label, retryAfter, expectedWait) => {
    const fake = install([{ status: 503, headers: { 'Retry-After': retryAfter } }, { status: 200 }]);
    const reports: RetryReport[] = [];
    settle(fetchWithNetworkRetry('https://s.test/x', {}, { onRetry: (r) => reports.push(r) }));
    await vi.advanceTimersByTimeAsync(expectedWait - 1);
    expect(fake.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls).toHaveLength(2);
    expect(reports[0]?.retryAfterMs).toBe(Math.min(Number(retryAfter) * 1000, 5000));
  });

  it.each([400, 401, 403, 404, 409, 423])('never retries a %i answer', async (status) => {
    const fake = install([{ status }, { status: 200 }]);
    const outcome = settle(fetchWithNetworkRetry('https://s.test/x'));
    await vi.advanceTimersByTimeAsync(10000);
    expect(fake.calls).toHaveLength(1);
    expect((outcome.value as Response).status).toBe(status);
  });

  it('gives up after three timed-out attempts with a retryable NetworkRequestError', async () => {
    const fake = install([{ hang: true }, { hang: true }, { hang: true }]);
    const outcome = settle(
      fetchWithNetworkRetry('https://s.test/slow', {}, { timeoutMs: 1000, failureMessage: 'Could not reach it.', logLabel: 'Slow request' }),
    );
    await vi.advanceTimersByTimeAsync(1000 + 750 + 1000 + 1500 + 1000);
    expect(fake.calls).toHaveLength(3);
    const error = outcome.error as NetworkRequestError;
    expect(error).toBeInstanceOf(NetworkRequestError);
    expect(error.message).toBe('Could not reach it.');
    expect(error.attempts).toBe(3);
    expect(error.retryable).toBe(true);
    expect(error.logLabel).toBe('Slow request');
    expect(error.url).toBe('https://s.test/slow');
    expect(error.elapsedMs).toBe(5250);
    expect(String((error.cause as Error).message)).toBe('Request timed out.');
    expect(console.warn).toHaveBeenCalledWith('Slow request failed.', error.cause);
  });

  it('recovers when a failed fetch is followed by an answer', async () => {
    const fake = install([{ fail: new TypeError('Failed to fetch') }, { status: 200 }]);
    const outcome = settle(fetchWithNetworkRetry('https://s.test/x'));
    await vi.advanceTimersByTimeAsync(750);
    expect(fake.calls).toHaveLength(2);
    expect((outcome.value as Response).status).toBe(200);
  });

  it('stops at once on a failure that is not a network failure', async () => {
    const fake = install([{ fail: new RangeError('Invalid header value') }, { status: 200 }]);
    const outcome = settle(fetchWithNetworkRetry('https://s.test/x'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.calls).toHaveLength(1);
    const error = outcome.error as NetworkRequestError;
    expect(error.attempts).toBe(1);
    expect(error.retryable).toBe(false);
    expect(error.message).toBe('Could not reach Vellumark. Check the internet connection and try again.');
  });

  it('does not retry after the caller cancels', async () => {
    const fake = install([{ hang: true }, { status: 200 }]);
    const controller = new AbortController();
    const outcome = settle(fetchWithNetworkRetry('https://s.test/x', { signal: controller.signal }));
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.calls).toHaveLength(1);
    expect(outcome.error).toBeInstanceOf(NetworkRequestError);
  });
});

describe('retryAfterDelayMs', () => {
  const now = Date.parse('2026-03-04T19:05:00.000Z');
  it.each([
    ['', 0],
    ['   ', 0],
    ['2', 2000],
    ['-3', 0],
    ['120', 5000],
    [new Date(now + 3000).toUTCString(), 3000],
    [new Date(now - 3000).toUTCString(), 0],
    ['soon', 0],
  ])('%j gives %i ms', (value, expected) => {
    expect(retryAfterDelayMs(value, now)).toBe(expected);
  });
});

describe('isSessionExpiredError', () => {
  it.each([
    [new SessionExpiredError(), true],
    [Object.assign(new Error('x'), { status: 401 }), true],
    [Object.assign(new Error('x'), { code: 'session_expired' }), true],
    [Object.assign(new Error('x'), { status: 403 }), false],
    [new Error('Session expired'), false],
    [null, false],
  ])('%o → %s', (error, expected) => {
    expect(isSessionExpiredError(error)).toBe(expected);
  });
});

describe('request building', () => {
  it('builds team paths from the encoded team id', () => {
    expect(teamEndpoint(TEST_SESSION)).toBe('https://service.test/teams/team%2F1');
    expect(teamEndpoint(TEST_SESSION, '//note-locks')).toBe('https://service.test/teams/team%2F1/note-locks');
  });

  it('sends the three client headers, letting an extra header of the same name win', () => {
    expect(authHeaders(TEST_SESSION, { 'X-Vellumark-Client': 'override', Accept: 'application/json' })).toEqual({
      Authorization: 'Bearer token-1',
      'X-Vellumark-Client': 'override',
      'X-Vellumark-Client-Version': '0.3.199',
      Accept: 'application/json',
    });
  });

  it.each([
    ['audio/wav', 'wav'],
    ['audio/mp4', 'm4a'],
    ['audio/x-m4a', 'm4a'],
    ['audio/ogg;codecs=opus', 'ogg'],
    ['audio/webm', 'webm'],
    ['', 'webm'],
  ])('names a %j clip with .%s', (type, extension) => {
    expect(desktopClipFileName('2026-03-04T19:05:00.123Z', type)).toBe(`desktop-note-2026-03-04T19-05-00-123Z.${extension}`);
  });
});
