import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRecordingController, type RecorderCommands, type RecordingClip } from './recording';
import { boundedRecordingDuration } from './recordingDuration';
import { createInitialState } from '../state';
import { deferred } from '../deferred.fixture';

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

function hostClip(durationSeconds: number, extra: Record<string, unknown> = {}) {
  return {
    audioUrl: 'blob:clip',
    blob: new Blob([new Uint8Array(64)], { type: 'audio/wav' }),
    createdAt: new Date(1000),
    durationSeconds,
    cuePlayback: { ok: true, error: '', outputDeviceName: 'Speakers' },
    peakAmplitude: 0.4,
    rmsAmplitude: 0.1,
    sampleRate: 48000,
    sampleCount: 48000,
    native: true,
    transcript: '',
    ...extra,
  };
}

function setup(recorderOverrides: Partial<RecorderCommands> = {}) {
  const state = createInitialState();
  const recordButton = document.createElement('button');
  recordButton.innerHTML = '<span class="record-copy">Hold SPACE to speak</span>';
  const quickRecordButton = document.createElement('button');
  const recordStatus = document.createElement('p');
  const levelMeter = document.createElement('div');
  const draftInput = document.createElement('textarea');
  const calls: string[] = [];
  const recorder: RecorderCommands = {
    isAvailable: () => true,
    prime: vi.fn(async () => {
      calls.push('prime');
      return {};
    }),
    start: vi.fn(async (requestId: string) => {
      calls.push(`start ${requestId}`);
      return { cuePlayback: { ok: true } };
    }),
    cancelStart: vi.fn(async (requestId: string) => {
      calls.push(`cancel ${requestId}`);
    }),
    stop: vi.fn(async () => {
      calls.push('stop');
      return hostClip(2.5);
    }),
    release: vi.fn(async () => {
      calls.push('release');
    }),
    ...recorderOverrides,
  };
  const completed: RecordingClip[] = [];
  const onRecordingComplete = vi.fn(async (clip: RecordingClip) => {
    calls.push('complete');
    completed.push(clip);
  });
  const log = vi.fn();
  const revokeObjectUrl = vi.fn();
  let uuid = 0;
  const controller = createRecordingController({
    state,
    els: { recordButton, quickRecordButton, recordStatus, levelMeter, draftInput },
    onRecordingComplete,
    recorder,
    randomUuid: () => `uuid-${++uuid}`,
    revokeObjectUrl,
    log,
    now: () => 5000,
  });
  const status = () => recordStatus.textContent;
  return { state, controller, recorder, calls, completed, onRecordingComplete, log, revokeObjectUrl, status, recordButton, quickRecordButton, levelMeter, draftInput };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('hold to record with the host recorder', () => {
  it('records from press to release and hands the clip on', async () => {
    const t = setup();
    await t.controller.requestPermissions();
    expect(t.status()).toBe('Ready');
    await t.controller.startRecording();
    expect(t.calls).toContain('start uuid-1');
    expect(t.status()).toBe('Recording');
    expect(t.recordButton.classList.contains('recording')).toBe(true);
    expect(t.recordButton.getAttribute('aria-pressed')).toBe('true');
    expect(t.recordButton.querySelector('.record-copy')?.textContent).toBe('Recording');
    expect(t.quickRecordButton.getAttribute('aria-label')).toBe('Recording note');
    expect(t.levelMeter.classList.contains('active')).toBe(true);
    expect(t.state.recordingStartedAt).toBe(5000);
    expect(t.controller.isCaptureLifecycleActive()).toBe(true);

    await t.controller.stopRecording();
    expect(t.onRecordingComplete).toHaveBeenCalledTimes(1);
    expect(t.completed[0]).toMatchObject({ native: true, durationSeconds: 2.5, transcript: '', sampleCount: 48000 });
    expect(t.status()).toBe('Captured');
    expect(t.recordButton.classList.contains('recording')).toBe(false);
    expect(t.recordButton.getAttribute('aria-label')).toBe('Hold Space to record note');
    expect(t.levelMeter.classList.contains('active')).toBe(false);
    expect(t.state.recordingStartedAt).toBeNull();
    expect(t.controller.isCaptureLifecycleActive()).toBe(false);
  });

  it('keeps a draft the user typed when recording starts', async () => {
    const t = setup();
    t.draftInput.value = 'Check the gobo in scene 2';
    await t.controller.startRecording();
    await t.controller.stopRecording();
    expect(t.draftInput.value).toBe('Check the gobo in scene 2');
  });

  it('ignores a second press while a capture is in progress', async () => {
    const t = setup();
    await t.controller.startRecording();
    await t.controller.startRecording();
    expect(t.recorder.start).toHaveBeenCalledTimes(1);
  });

  it('cancels exactly its own request when let go before arming finishes', async () => {
    const arming = deferred<unknown>();
    const t = setup({ prime: vi.fn(() => arming.promise) });
    const armed = t.controller.requestPermissions();
    expect(t.status()).toBe('Arming mic...');
    await flush();
    expect(t.recorder.prime).toHaveBeenCalledTimes(1);
    const started = t.controller.startRecording();
    await flush();
    await t.controller.stopRecording();
    expect(t.recorder.cancelStart).toHaveBeenCalledWith('uuid-1');
    arming.resolve({});
    await armed;
    await started;
    expect(t.recorder.start).not.toHaveBeenCalled();
    expect(t.status()).toBe('Tap ignored');
    expect(t.recordButton.classList.contains('recording')).toBe(false);
    expect(t.controller.isCaptureLifecycleActive()).toBe(false);
    expect(t.onRecordingComplete).not.toHaveBeenCalled();
  });

  it('discards a recording the host started after the user let go', async () => {
    const starting = deferred<Record<string, unknown> | null>();
    const t = setup({ start: vi.fn(() => starting.promise) });
    const started = t.controller.startRecording();
    await flush();
    expect(t.recorder.start).toHaveBeenCalledWith('uuid-1');
    await t.controller.stopRecording();
    expect(t.recorder.cancelStart).toHaveBeenCalledWith('uuid-1');
    starting.resolve({ cuePlayback: { ok: true } });
    await started;
    expect(t.recorder.stop).toHaveBeenCalledTimes(1);
    expect(t.revokeObjectUrl).toHaveBeenCalledWith('blob:clip');
    expect(t.onRecordingComplete).not.toHaveBeenCalled();
    expect(t.status()).toBe('Tap ignored');
    expect(t.controller.isCaptureLifecycleActive()).toBe(false);
  });

  it('shows "Tap ignored" when the host refuses a start that was cancelled', async () => {
    const starting = deferred<Record<string, unknown> | null>();
    const t = setup({ start: vi.fn(() => starting.promise) });
    const started = t.controller.startRecording();
    await flush();
    await t.controller.stopRecording();
    starting.reject(new Error('Recording start was cancelled.'));
    await started;
    expect(t.status()).toBe('Tap ignored');
    expect(t.state.nativeRecorderError).toBe('');
  });

  it.each([
    ['an empty clip', async () => hostClip(0, { blob: new Blob([]), audioUrl: '' }), 'No audio captured', false],
    ['a clip under a second', async () => hostClip(0.62), 'Tap ignored', true],
    [
      'a failed stop',
      async () => {
        throw new Error('Native recorder is not armed.');
      },
      'Native recorder is not armed.',
      false,
    ],
    [
      'a failed stop without a message',
      async () => {
        throw {};
      },
      'Audio processing failed.',
      false,
    ],
  ])('hands nothing on for %s', async (_name, stop, expected, revoked) => {
    const t = setup({ stop: vi.fn(stop) });
    await t.controller.startRecording();
    await t.controller.stopRecording();
    expect(t.onRecordingComplete).not.toHaveBeenCalled();
    expect(t.status()).toBe(expected);
    expect(t.revokeObjectUrl).toHaveBeenCalledTimes(revoked ? 1 : 0);
    expect(t.controller.isCaptureLifecycleActive()).toBe(false);
  });

  it('shows the pipeline failure message when the hand-on fails', async () => {
    const t = setup();
    t.onRecordingComplete.mockRejectedValueOnce(new Error('Disk full'));
    t.state.lastAutoAddedText = 'old';
    await t.controller.startRecording();
    await t.controller.stopRecording();
    expect(t.status()).toBe('Disk full');
    expect(t.state.lastAutoAddedText).toBe('');
  });

  it('reports a start failure and lets the next press try again', async () => {
    const t = setup({
      start: vi.fn(async () => {
        throw new Error('No microphone input device is available.');
      }),
    });
    await t.controller.startRecording();
    expect(t.status()).toBe('No microphone input device is available.');
    expect(t.state.nativeRecorderReady).toBe(false);
    expect(t.state.nativeRecorderError).toBe('No microphone input device is available.');
    expect(t.recordButton.classList.contains('recording')).toBe(false);
    expect(t.controller.isCaptureLifecycleActive()).toBe(false);
    await t.controller.startRecording();
    expect(t.recorder.start).toHaveBeenCalledTimes(2);
  });

  it('logs cue failures without touching the status line', async () => {
    const t = setup({
      start: vi.fn(async () => ({ cuePlayback: { ok: false, error: 'No output device' } })),
      stop: vi.fn(async () => hostClip(2, { cuePlayback: { ok: false, error: '' } })),
    });
    await t.controller.startRecording();
    expect(t.status()).toBe('Recording');
    await t.controller.stopRecording();
    expect(t.status()).toBe('Captured');
    expect(t.log).toHaveBeenCalledWith('Vellumark native start cue did not play.', 'No output device');
    expect(t.log).toHaveBeenCalledWith('Vellumark native stop cue did not play.', 'Unknown output error');
  });

  it('warns at 105 s and stops at 120 s, bounding the reported duration', async () => {
    vi.useFakeTimers();
    const t = setup({ stop: vi.fn(async () => hostClip(120.4)) });
    await t.controller.startRecording();
    vi.advanceTimersByTime(104_999);
    expect(t.status()).toBe('Recording');
    vi.advanceTimersByTime(1);
    expect(t.status()).toBe('15 seconds remaining');
    vi.advanceTimersByTime(15_000);
    await flush();
    expect(t.recorder.stop).toHaveBeenCalledTimes(1);
    expect(t.completed[0].durationSeconds).toBe(120);
    // Letting go of the key afterwards finds nothing to stop.
    await t.controller.stopRecording();
    expect(t.recorder.stop).toHaveBeenCalledTimes(1);
  });

  it('bounds the duration only when the limit stopped the clip', () => {
    expect(boundedRecordingDuration(130, false)).toBe(130);
    expect(boundedRecordingDuration(119.5, true)).toBe(119.5);
    expect(boundedRecordingDuration(121, true)).toBe(120);
    expect(boundedRecordingDuration(Number.NaN, true)).toBe(120);
  });
});

describe('arming and releasing the microphone', () => {
  it('arms once and reports a failure as "Mic unavailable"', async () => {
    const t = setup({
      prime: vi.fn(async () => {
        throw new Error('Microphone preparation timed out. Please try again.');
      }),
    });
    const [first, second] = await Promise.all([t.controller.requestPermissions(), t.controller.requestPermissions()]);
    expect([first, second]).toEqual([false, false]);
    expect(t.recorder.prime).toHaveBeenCalledTimes(1);
    expect(t.status()).toBe('Mic unavailable');
    expect(t.state.nativeRecorderError).toBe('Microphone preparation timed out. Please try again.');
  });

  it('skips arming when ready unless asked to verify', async () => {
    const t = setup();
    expect(await t.controller.requestPermissions()).toBe(true);
    expect(await t.controller.requestPermissions()).toBe(true);
    expect(t.recorder.prime).toHaveBeenCalledTimes(1);
    expect(await t.controller.requestPermissions({ verify: true })).toBe(true);
    expect(t.recorder.prime).toHaveBeenCalledTimes(2);
  });

  it('drops an arming answer that arrives after a release', async () => {
    const arming = deferred<unknown>();
    const t = setup({ prime: vi.fn(() => arming.promise) });
    const armed = t.controller.requestPermissions();
    await flush();
    const released = t.controller.releaseMic();
    arming.resolve({});
    expect(await armed).toBe(false);
    await released;
    expect(t.state.nativeRecorderReady).toBe(false);
    expect(t.status()).toBe('Arming mic...');
  });

  it('finishes and hands on a capture before the microphone closes', async () => {
    const stopping = deferred<Record<string, unknown> | null>();
    const t = setup({
      stop: vi.fn(() => {
        t.calls.push('stop');
        return stopping.promise;
      }),
    });
    await t.controller.startRecording();
    const released = t.controller.releaseMic();
    await flush();
    expect(t.recorder.release).not.toHaveBeenCalled();
    stopping.resolve({
      audioUrl: 'blob:clip',
      blob: new Blob([new Uint8Array(64)], { type: 'audio/wav' }),
      durationSeconds: 2,
      cuePlayback: { ok: true },
    });
    await released;
    expect(t.calls.slice(-3)).toEqual(['stop', 'complete', 'release']);
    expect(t.state.nativeRecorderReady).toBe(false);
    expect(await t.controller.waitForAudioRelease()).toBeUndefined();
  });

  it('waits for the previous release before arming again', async () => {
    const releasing = deferred<void>();
    const t = setup({ release: vi.fn(() => releasing.promise) });
    void t.controller.releaseMic();
    const armed = t.controller.requestPermissions();
    await flush();
    expect(t.recorder.prime).not.toHaveBeenCalled();
    releasing.resolve();
    expect(await armed).toBe(true);
  });

  it('cannot record without the host', async () => {
    const t = setup({ isAvailable: () => false });
    t.state.cloudStatus = 'Signed in as Hamlet';
    expect(await t.controller.requestPermissions()).toBe(false);
    expect(t.state.cloudStatus).toBe('Signed in as Hamlet');
    await t.controller.startRecording();
    expect(t.recorder.start).not.toHaveBeenCalled();
    expect(t.status()).toBe('Mic unavailable');
  });
});
