import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeFetch, type FakeStep } from './fakeFetch';
import {
  cloudSessionFromAnswer,
  desktopDeviceId,
  loginTeam,
  requestIdentityRecovery,
  requestPasswordReset,
  savedDesktopDisplayName,
  savedDesktopTeamName,
  signOutSession,
} from './authClient';
import { isSessionExpiredError } from './shared';
import { capabilitiesForRole, legacyDesktopCapabilities } from '../permissions';

function install(steps: FakeStep[]) {
  const fake = createFakeFetch(steps);
  vi.stubGlobal('fetch', fake.fetch);
  return fake;
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const accessAnswer = {
  sessionToken: 'tok',
  deviceId: 'desktop-x',
  team: { id: 'team-1', name: 'Othello', projectTitle: 'Othello 2026' },
  member: { id: 'mem-1', displayName: 'Sam', role: 'member' },
  capabilities: capabilitiesForRole('member'),
};

describe('device id', () => {
  it('is created once in the documented form and then reused', () => {
    const first = desktopDeviceId();
    expect(first).toMatch(/^desktop-[0-9a-z]+-[0-9a-z]{8}$/);
    expect(desktopDeviceId()).toBe(first);
    expect(localStorage.getItem('tallowbook-desktop-device-id')).toBe(first);
  });
});

describe('loginTeam', () => {
  it('sends the sign-in and builds the session', async () => {
    const fake = install([{ status: 200, body: accessAnswer }]);
    const session = await loginTeam({ displayName: ' Sam ', password: ' pw ', teamName: ' Othello ' });
    expect(fake.calls[0]).toMatchObject({
      method: 'POST',
      url: 'http://127.0.0.1:8787/teams/login',
      body: { deviceId: desktopDeviceId(), deviceLabel: 'Sam', password: ' pw ', productionTeam: 'Othello' },
    });
    expect(fake.calls[0]!.headers.has('Authorization')).toBe(false);
    expect(session).toMatchObject({
      apiBaseUrl: 'http://127.0.0.1:8787',
      sessionToken: 'tok',
      member: { displayName: 'Sam', id: 'mem-1', role: 'member' },
      capabilities: capabilitiesForRole('member'),
    });
  });

  it('remembers the typed team and name even when the sign-in fails', async () => {
    install([{ status: 401, body: { error: 'Production team, name, or password is incorrect.', message: 'Production team, name, or password is incorrect.' } }]);
    const error = await loginTeam({ displayName: 'Sam', password: 'wrong', teamName: 'Othello ' }).catch((e: unknown) => e);
    expect((error as Error).message).toBe('Production team, name, or password is incorrect.');
    expect(isSessionExpiredError(error)).toBe(false);
    expect([savedDesktopTeamName(), savedDesktopDisplayName()]).toEqual(['Othello', 'Sam']);
  });

  it('refuses a blank name before any request', async () => {
    const fake = install([]);
    await expect(loginTeam({ displayName: '  ', password: 'x', teamName: 'T' })).rejects.toThrow('Enter your name.');
    expect(fake.calls).toHaveLength(0);
  });

  it('retries a failed connection after 450 ms and reports it', async () => {
    vi.useFakeTimers();
    try {
      const fake = install([{ fail: new TypeError('Failed to fetch') }, { status: 200, body: accessAnswer }]);
      const attempts: number[] = [];
      const pending = loginTeam({ displayName: 'Sam', password: 'pw', teamName: 'T', onRetry: (r) => attempts.push(r.attempt) });
      await vi.advanceTimersByTimeAsync(449);
      expect(fake.calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      await expect(pending).resolves.toMatchObject({ sessionToken: 'tok' });
      expect(attempts).toEqual([1]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('turns a temporary-password answer into a password-setup result', async () => {
    install([
      {
        status: 200,
        body: {
          status: 'password_setup_required',
          message: 'Set a personal password to finish signing in.',
          passwordSetup: { token: 'setup-1' },
          member: { id: 'mem-2', displayName: 'Samantha', role: 'owner' },
          team: { id: 'team-1', name: 'Othello', projectTitle: '' },
        },
      },
    ]);
    const result = await loginTeam({ displayName: 'samantha', password: 'temp', teamName: 'Othello' });
    expect(result).toMatchObject({ passwordSetupRequired: true, sessionToken: null, passwordSetup: { token: 'setup-1' } });
    expect(savedDesktopDisplayName()).toBe('Samantha');
  });
});

describe('signOutSession', () => {
  const session = cloudSessionFromAnswer(accessAnswer, 'Sam', 'https://service.test');

  it('ends the session with its own token, once, without retrying', async () => {
    const fake = install([{ status: 200, body: { ok: true } }]);
    await signOutSession(session);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0]).toMatchObject({ method: 'POST', url: 'https://service.test/teams/team-1/sign-out', body: {} });
    expect(fake.calls[0]!.headers.get('Authorization')).toBe('Bearer tok');
  });

  it.each([
    ['an already ended session (401)', [{ status: 401, body: { code: 'session_expired' } }], undefined],
    ['a failure', [{ status: 500, body: {} }], 'Sign out failed.'],
  ] as const)('%s', async (_label, steps, failure) => {
    const fake = install([...steps]);
    const outcome = signOutSession(session);
    if (failure) await expect(outcome).rejects.toThrow(failure);
    else await expect(outcome).resolves.toBeUndefined();
    expect(fake.calls).toHaveLength(1);
  });

  it('sends nothing for a session without a token', async () => {
    const fake = install([]);
    await signOutSession({ ...session, sessionToken: null });
    await signOutSession(null);
    expect(fake.calls).toHaveLength(0);
  });
});

describe('cloudSessionFromAnswer', () => {
  it('an answer without member or capabilities gives an owner named as typed with the legacy rights', () => {
    const session = cloudSessionFromAnswer({ sessionToken: 't', team: { id: 'x' } }, ' Jo ');
    expect(session.member).toEqual({ displayName: 'Jo', id: '', role: 'owner' });
    expect(session.capabilities).toEqual(legacyDesktopCapabilities());
  });

  it('a password-setup answer without a member gives a viewer', () => {
    const result = cloudSessionFromAnswer({ passwordSetup: { token: 'p' } }, 'Jo');
    expect(result.member.role).toBe('viewer');
    expect(result.sessionToken).toBeNull();
  });

  it('capabilities are normalised against the member role', () => {
    const session = cloudSessionFromAnswer({ member: { role: 'viewer' }, capabilities: { canEditNotes: true, canUseDesktop: 'no' } }, 'x');
    expect(session.capabilities).toEqual({ ...capabilitiesForRole('viewer'), canEditNotes: true });
  });
});

describe('recovery requests', () => {
  it.each([
    ['password', requestPasswordReset, '/account-recovery/password', 'Password reset could not be requested.'],
    ['identity', requestIdentityRecovery, '/account-recovery/identity', 'Recovery email could not be requested.'],
  ])('%s: sends the trimmed address and reads only the error text of a failure', async (_kind, call, path, fallback) => {
    const fake = install([{ status: 200, body: { ok: true } }, { status: 400, body: { message: 'ignored' } }]);
    await expect(call(' a@b.test ')).resolves.toEqual({ ok: true });
    expect(fake.calls[0]).toMatchObject({ url: `http://127.0.0.1:8787${path}`, body: { email: 'a@b.test' } });
    await expect(call('a@b.test')).rejects.toThrow(fallback);
    await expect(call('   ')).rejects.toThrow('Enter your email address.');
    expect(fake.calls).toHaveLength(2);
  });
});
