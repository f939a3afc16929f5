import { describe, expect, it, vi } from 'vitest';
import { createRecordFeedbackRuntime } from './recordFeedbackRuntime';
import { desktopAudioFeedbackIsProtected } from './desktopAudioFeedbackProtection';

describe('record cue preparation', () => {
  it.each([
    ['prime', { ok: true }, null],
    ['prime', { ok: false, error: 'No output device' }, 'No output device'],
    ['recover', { ok: false }, 'Unknown native audio error.'],
  ] as const)('%s with the host answering %j logs %s', async (action, answer, logged) => {
    const log = vi.fn();
    const native = vi.fn(async () => answer);
    const runtime = createRecordFeedbackRuntime({ isNativeAvailable: () => true, primeNative: native, recoverNative: native, log });
    expect(await runtime[action]()).toEqual(answer);
    if (logged) expect(log).toHaveBeenCalledWith(`Vellumark could not ${action} native record cues.`, logged);
    else expect(log).not.toHaveBeenCalled();
  });

  it('turns a thrown error into a failed outcome', async () => {
    const log = vi.fn();
    const runtime = createRecordFeedbackRuntime({
      isNativeAvailable: () => true,
      recoverNative: async () => {
        throw new Error('Cue player timed out.');
      },
      log,
    });
    expect(await runtime.recover()).toEqual({ error: 'Cue player timed out.', ok: false });
    expect(log).toHaveBeenCalledWith('Vellumark could not recover native record cues.', 'Cue player timed out.');
  });

  it('uses the browser cues without the host', async () => {
    const primeBrowser = vi.fn(async () => ({ ok: true }));
    const primeNative = vi.fn();
    const runtime = createRecordFeedbackRuntime({ isNativeAvailable: () => false, primeBrowser, primeNative });
    await runtime.prime();
    expect(primeBrowser).toHaveBeenCalledTimes(1);
    expect(primeNative).not.toHaveBeenCalled();
  });
});

describe('message sound protection', () => {
  const playing = { paused: false, ended: false };
  it.each([
    [0, false, null, false],
    [1, false, null, true],
    [0, true, null, true],
    [0, false, playing, true],
    [0, false, { paused: true, ended: false }, false],
    [0, false, { paused: false, ended: true }, false],
  ])('finalizing %s, capturing %s, audio %j -> %s', (audioFinalizingCount, captureLifecycleActive, selectedAudio, expected) => {
    expect(desktopAudioFeedbackIsProtected({ audioFinalizingCount, captureLifecycleActive, selectedAudio })).toBe(expected);
  });
});
