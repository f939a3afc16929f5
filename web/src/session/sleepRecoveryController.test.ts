import { describe, expect, it, vi } from 'vitest';
import { createSleepRecoveryController, isWakeGap, type SleepRecoveryOptions } from './sleepRecoveryController';
import { deferred } from '../deferred.fixture';

describe('isWakeGap', () => {
  it.each([
    [0, 15000, false],
    [0, 45000, false],
    [0, 45001, true],
    [1000, 47000, true],
    [5000, 4000, false], // a clock that stepped back is no sleep
  ])('from %i to %i: %s', (previous, now, woke) => {
    expect(isWakeGap(previous, now)).toBe(woke);
  });
});

function rig(overrides: Partial<SleepRecoveryOptions> = {}) {
  let clock = 1_000_000;
  const ticks: Array<() => void> = [];
  const calls: string[] = [];
  const state = { cloudSession: { sessionToken: 's' } as unknown, sessionExpired: false, syncLastError: '' };
  let active = true;
  let capturing = false;
  const sync = {
    markSessionExpired: vi.fn(() => void calls.push('expired')),
    resetTransientSyncState: vi.fn(() => void calls.push('reset')),
    retrySync: vi.fn(async () => void calls.push('retry')),
  };
  const windowEvents = new EventTarget();
  const controller = createSleepRecoveryController({
    isAppActive: () => active,
    isCaptureActive: () => capturing,
    recoverAudioFeedback: vi.fn(async () => void calls.push('cues')),
    recoverMessages: vi.fn(async () => void calls.push('messages')),
    recoverRecording: vi.fn(async () => {
      calls.push('microphone');
      return true;
    }),
    waitForAudioRelease: vi.fn(async () => void calls.push('release')),
    recordingPipeline: { resumeJournaledAudioClips: vi.fn(async () => void calls.push('journal')) },
    requiredUpdateGate: vi.fn(async () => {
      calls.push('gate');
      return false;
    }),
    state,
    sync,
    timers: {
      setInterval: (handler) => {
        ticks.push(handler);
        return ticks.length;
      },
      clearInterval: () => undefined,
      now: () => clock,
    },
    windowRef: windowEvents as unknown as Window,
    documentRef: null,
    logger: { warn: vi.fn() },
    ...overrides,
  });
  return {
    controller,
    state,
    sync,
    calls,
    windowEvents,
    advance: (ms: number) => void (clock += ms),
    tick: () => ticks.forEach((tick) => tick()),
    setActive: (value: boolean) => void (active = value),
    setCapturing: (value: boolean) => void (capturing = value),
  };
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

describe('wake recovery', () => {
  it('a 46 s gap between wake checks starts one recovery, a 45 s gap none', async () => {
    const r = rig();
    r.controller.bindEvents({ foregroundEvents: false });
    r.advance(45000);
    r.tick();
    await settle();
    expect(r.sync.retrySync).not.toHaveBeenCalled();
    r.advance(46000);
    r.tick();
    await settle();
    expect(r.sync.retrySync).toHaveBeenCalledTimes(1);
    expect(r.calls.filter((call) => !['release', 'cues', 'microphone'].includes(call))).toEqual([
      'reset',
      'gate',
      'retry',
      'messages',
      'journal',
    ]);
  });

  it('two "online" events a second apart run one recovery', async () => {
    const r = rig();
    r.controller.bindEvents();
    r.windowEvents.dispatchEvent(new Event('online'));
    await settle();
    r.advance(1000);
    r.windowEvents.dispatchEvent(new Event('online'));
    await settle();
    expect(r.sync.retrySync).toHaveBeenCalledTimes(1);
    r.advance(2000);
    r.windowEvents.dispatchEvent(new Event('online'));
    await settle();
    expect(r.sync.retrySync).toHaveBeenCalledTimes(2);
  });

  it('a recovery in flight is joined, not repeated', async () => {
    const r = rig();
    const held = deferred<void>();
    r.sync.retrySync.mockImplementationOnce(() => held.promise as Promise<undefined>);
    const first = r.controller.recoverNow('wake');
    r.advance(5000);
    expect(r.controller.recoverNow('online')).toBe(first);
    held.resolve();
    expect(await first).toBe(true);
  });

  it('with the session expired it neither syncs nor prompts a second time', async () => {
    const r = rig();
    r.state.sessionExpired = true;
    expect(await r.controller.recoverNow('wake')).toBe(false);
    expect(r.sync.retrySync).not.toHaveBeenCalled();
    expect(r.sync.markSessionExpired).toHaveBeenCalledTimes(1);
  });

  it('a retry that ends with an error resumes neither messages nor journaled audio', async () => {
    const r = rig();
    r.sync.retrySync.mockImplementationOnce(async () => {
      r.state.syncLastError = 'Could not reach Vellumark.';
    });
    expect(await r.controller.recoverNow('wake', { prepareAudio: false })).toBe(true);
    expect(r.calls).not.toContain('messages');
    expect(r.calls).not.toContain('journal');
  });

  it('does nothing in the background', async () => {
    const r = rig();
    r.setActive(false);
    expect(await r.controller.recoverNow('wake')).toBe(false);
    expect(r.sync.resetTransientSyncState).not.toHaveBeenCalled();
  });
});

describe('audio preparation', () => {
  it('waits for the microphone release, then re-arms the cues and checks recording', async () => {
    const r = rig();
    expect(await r.controller.recoverAudioNow()).toBe(true);
    expect(r.calls).toEqual(['release', 'cues', 'microphone']);
  });

  it('going to the background during a preparation abandons it', async () => {
    const release = deferred<void>();
    const r = rig({ waitForAudioRelease: () => release.promise });
    const preparing = r.controller.recoverAudioNow();
    r.controller.cancelAudioRecovery();
    release.resolve();
    expect(await preparing).toBe(false);
    expect(r.calls).not.toContain('cues');
  });

  it('never runs while a recording is being captured', async () => {
    const r = rig();
    r.setCapturing(true);
    expect(await r.controller.recoverAudioNow()).toBe(false);
    expect(r.calls).toEqual([]);
  });
});
