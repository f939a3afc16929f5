import { describe, expect, it } from 'vitest';
import { createMessageSoundPolicy } from './messageSoundPolicy';

function policyAt(start = 1_000_000) {
  const clock = { now: start };
  const policy = createMessageSoundPolicy({ now: () => clock.now });
  const after = (ms: number) => {
    clock.now += ms;
  };
  return { policy, after };
}

const active = { appActive: true, audioProtected: false, muted: false };
const away = { ...active, appActive: false };

describe('createMessageSoundPolicy', () => {
  it.each([
    ['no threads', { ...active, threadIds: [' ', ''] }, 'no-unread-thread'],
    ['muted', { ...active, muted: true, threadIds: ['a'] }, 'muted'],
    ['audio protected', { ...active, audioProtected: true, threadIds: ['a'] }, 'audio-protected'],
    ['the thread being read', { ...active, threadIds: ['a', ' a'], visibleThreadId: 'a' }, 'visible-thread'],
  ])('refuses: %s', (_label, request, reason) => {
    expect(createMessageSoundPolicy({ now: () => 0 }).decide(request)).toEqual({ play: false, reason, threadId: '' });
  });

  it('sounds for another thread than the one on screen, and for the visible one when in the background', () => {
    expect(createMessageSoundPolicy().decide({ ...active, threadIds: ['a', 'b'], visibleThreadId: 'a' })).toMatchObject({
      play: true,
      reason: 'allowed',
      threadId: 'b',
    });
    expect(createMessageSoundPolicy().decide({ ...away, threadIds: ['a'], visibleThreadId: 'a' })).toMatchObject({ play: true });
  });

  it('plays one sound for a burst, then per thread at most every 2 minutes', () => {
    const { policy, after } = policyAt();
    expect(policy.decide({ ...active, threadIds: ['a'] })).toMatchObject({ play: true, threadId: 'a' });
    after(10_000);
    expect(policy.decide({ ...active, threadIds: ['b'] }).reason).toBe('global-cooldown');
    after(20_000);
    expect(policy.decide({ ...active, threadIds: ['a'] }).reason).toBe('thread-cooldown');
    expect(policy.decide({ ...active, threadIds: ['a', 'b'] })).toMatchObject({ play: true, threadId: 'b' });
    after(120_000);
    expect(policy.decide({ ...active, threadIds: ['a'] })).toMatchObject({ play: true, threadId: 'a' });
  });

  it('in the background plays once per 2 minutes, until the app comes back', () => {
    const { policy, after } = policyAt();
    expect(policy.decide({ ...away, threadIds: ['a'] }).play).toBe(true);
    after(40_000);
    expect(policy.decide({ ...away, threadIds: ['b'] }).reason).toBe('background-cooldown');
    after(80_000);
    expect(policy.decide({ ...away, threadIds: ['c'] })).toMatchObject({ play: true, threadId: 'c' });
    after(40_000);
    expect(policy.decide({ ...away, threadIds: ['d'] }).reason).toBe('background-cooldown');
    policy.setAppActive(true);
    expect(policy.decide({ ...active, threadIds: ['d'] })).toMatchObject({ play: true, threadId: 'd' });
  });

  it('forgets every cooldown on reset', () => {
    const { policy } = policyAt();
    expect(policy.decide({ ...away, threadIds: ['a'] }).play).toBe(true);
    policy.reset();
    expect(policy.decide({ ...away, threadIds: ['a'] }).play).toBe(true);
  });
});
