// Hold-to-record: turns a press and a release into one clip from the host's recorder
// and hands it to the recording pipeline.
//
// The hazards are interleavings across awaits. A press can be let go before the
// microphone is armed or while the host is still starting; the microphone can be given
// back while a start or stop is in flight; an arming can answer after a release. So:
// the capture intent is checked after every await, the host's start is cancelled by the
// press's own request id, arming answers are checked against a generation that every
// release moves on, and releases are chained and wait for the start and stop in flight.
import * as nativeBridge from '../local';
import type { AppState } from '../state';
import type { Elements } from '../dom';
import { boundedRecordingDuration, createRecordingDurationGuard, type RecordingDurationGuard } from './recordingDuration';
import { errorText } from '../utils';

export const MIN_RECORDING_SECONDS = 1;

export const RECORDING_STATUS = Object.freeze({
  arming: 'Arming mic...',
  ready: 'Ready',
  micUnavailable: 'Mic unavailable',
  nativeUnavailable: 'Native mic unavailable',
  starting: 'Starting mic...',
  recording: 'Recording',
  processing: 'Processing',
  captured: 'Captured',
  noAudio: 'No audio captured',
  tapIgnored: 'Tap ignored',
  processingFailed: 'Audio processing failed.',
  limitWarning: '15 seconds remaining',
});

/** The host commands the controller drives; tests replace them. */
export interface RecorderCommands {
  isAvailable: () => boolean;
  prime: () => Promise<unknown>;
  start: (requestId: string) => Promise<nativeBridge.HostRecord | null>;
  cancelStart: (requestId: string) => Promise<unknown>;
  stop: () => Promise<nativeBridge.HostRecord | null>;
  release: () => Promise<unknown>;
}

const hostRecorder: RecorderCommands = {
  isAvailable: nativeBridge.isNativeRecorderAvailable,
  prime: nativeBridge.primeNativeRecorder,
  start: nativeBridge.startNativeRecording,
  cancelStart: nativeBridge.cancelNativeRecordingStart,
  stop: nativeBridge.stopNativeRecording,
  release: nativeBridge.releaseNativeRecorder,
};

export interface RecordingClip {
  audioUrl: string;
  blob: Blob;
  createdAt: Date;
  durationSeconds: number;
  transcript: string;
  native?: boolean;
  [field: string]: unknown;
}

interface RecordingSession {
  finished: boolean;
  native: boolean;
  nativeStarted: boolean;
  nativeRequestId: string;
  stopRequested: boolean;
  stoppedByDurationLimit: boolean;
  durationGuard: RecordingDurationGuard;
}

type RecordingElements = Pick<
  Elements,
  'recordButton' | 'quickRecordButton' | 'recordStatus' | 'levelMeter' | 'draftInput'
>;

export interface RecordingControllerOptions {
  state: AppState;
  els: Partial<RecordingElements>;
  onRecordingComplete: (clip: RecordingClip) => unknown;
  recorder?: RecorderCommands;
  randomUuid?: () => string;
  revokeObjectUrl?: (url: string) => void;
  log?: (message: string, detail?: unknown) => void;
  now?: () => number;
}

export function randomUuidV4(): string {
  const cryptoRef = globalThis.crypto;
  if (typeof cryptoRef?.randomUUID === 'function') return cryptoRef.randomUUID();
  const bytes = new Uint8Array(16);
  if (cryptoRef?.getRandomValues) cryptoRef.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function setRecordButtonsActive(els: Partial<RecordingElements>, active: boolean): void {
  const main = els.recordButton;
  const quick = els.quickRecordButton;
  for (const button of [main, quick]) {
    if (!button) continue;
    button.classList.toggle('recording', active);
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
  if (main) {
    const copy = main.querySelector('.record-copy');
    if (copy) copy.textContent = active ? 'Recording' : 'Hold SPACE to speak';
    main.setAttribute('aria-label', active ? 'Recording note' : 'Hold Space to record note');
  }
  quick?.setAttribute('aria-label', active ? 'Recording note' : 'Hold to record note');
}

export function createRecordingController(options: RecordingControllerOptions) {
  const { state, els, onRecordingComplete } = options;
  const recorder = options.recorder ?? hostRecorder;
  const randomUuid = options.randomUuid ?? randomUuidV4;
  const revokeObjectUrl = options.revokeObjectUrl ?? ((url: string) => URL.revokeObjectURL(url));
  const log = options.log ?? ((message: string, detail?: unknown) => console.warn(message, detail));
  const now = options.now ?? Date.now;

  let nativePrimeRequest: Promise<boolean> | null = null;
  let nativeGeneration = 0;
  let nativeReleaseRequest: Promise<void> = Promise.resolve();
  let nativeStartRequest: Promise<void> | null = null;
  let nativeStopRequest: Promise<void> | null = null;
  let recordingIntentActive = false;
  let activeSession: RecordingSession | null = null;

  function setStatus(message: string): void {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
  }

  function setButtonsActive(active: boolean): void {
    setRecordButtonsActive(els, active);
  }

  function setMeterActive(active: boolean): void {
    els.levelMeter?.classList.toggle('active', active);
  }

  function buttonsShowRecording(): boolean {
    return Boolean(
      els.recordButton?.classList.contains('recording') || els.quickRecordButton?.classList.contains('recording'),
    );
  }

  function isCaptureLifecycleActive(): boolean {
    return recordingIntentActive || activeSession !== null || state.recordingStartedAt !== null;
  }

  function logCueFailure(name: 'start' | 'stop', cue: unknown): void {
    const playback = cue as { ok?: unknown; error?: unknown } | null | undefined;
    if (!playback || playback.ok !== false) return;
    const detail = typeof playback.error === 'string' && playback.error ? playback.error : 'Unknown output error';
    log(`Vellumark native ${name} cue did not play.`, detail);
  }

  function revoke(url: unknown): void {
    if (typeof url !== 'string' || !url) return;
    try {
      revokeObjectUrl(url);
    } catch (error) {
      log('Could not release recorded audio.', error);
    }
  }

  // ---- Arming ----

  function requestPermissions({ verify = false }: { verify?: boolean } = {}): Promise<boolean> {
    if (!recorder.isAvailable()) {
      // Without the host there is no recorder to arm. The page alone is a typed notebook,
      // so the status line keeps what it says; a press is what reports the missing mic.
      state.nativeRecorderAvailable = false;
      return Promise.resolve(false);
    }
    state.nativeRecorderAvailable = true;
    if (isCaptureLifecycleActive()) return Promise.resolve(state.nativeRecorderReady);
    if (state.nativeRecorderReady && !verify) return Promise.resolve(true);
    if (nativePrimeRequest) return nativePrimeRequest;

    setStatus(RECORDING_STATUS.arming);
    const generation = nativeGeneration;
    const releaseBefore = nativeReleaseRequest;
    let request: Promise<boolean> | null = null;
    request = (async (): Promise<boolean> => {
      try {
        await releaseBefore;
        if (generation !== nativeGeneration || isCaptureLifecycleActive()) return false;
        await recorder.prime();
        if (generation !== nativeGeneration) return false;
        state.nativeRecorderReady = true;
        state.nativeRecorderError = '';
        if (!isCaptureLifecycleActive()) setStatus(RECORDING_STATUS.ready);
        return true;
      } catch (error) {
        if (generation !== nativeGeneration) return false;
        state.nativeRecorderReady = false;
        state.nativeRecorderError = errorText(error) || RECORDING_STATUS.nativeUnavailable;
        setStatus(RECORDING_STATUS.micUnavailable);
        log('Vellumark could not arm the microphone.', error);
        return false;
      } finally {
        if (nativePrimeRequest === request) nativePrimeRequest = null;
      }
    })();
    nativePrimeRequest = request;
    return request;
  }

  // ---- Pressing ----

  function newSession(): RecordingSession {
    const session: RecordingSession = {
      finished: false,
      native: true,
      nativeStarted: false,
      nativeRequestId: randomUuid(),
      stopRequested: false,
      stoppedByDurationLimit: false,
      durationGuard: createRecordingDurationGuard({
        onWarning: () => {
          if (activeSession === session && !session.finished) setStatus(RECORDING_STATUS.limitWarning);
        },
        onLimit: () => {
          session.stoppedByDurationLimit = true;
          void stopRecording();
        },
      }),
    };
    return session;
  }

  function userLetGo(session: RecordingSession): boolean {
    return session.stopRequested || !recordingIntentActive;
  }

  function finishCancelledStart(session: RecordingSession): void {
    if (activeSession !== session) return;
    session.durationGuard.clear();
    setButtonsActive(false);
    setMeterActive(false);
    setStatus(RECORDING_STATUS.tapIgnored);
    state.recordingStartedAt = null;
    recordingIntentActive = false;
    activeSession = null;
  }

  async function discardStartedRecording(session: RecordingSession): Promise<void> {
    session.finished = true;
    session.durationGuard.clear();
    try {
      const result = await recorder.stop();
      logCueFailure('stop', result?.cuePlayback);
      revoke(result?.audioUrl);
    } catch (error) {
      log('Could not discard a cancelled recording.', error);
    }
    finishCancelledStart(session);
  }

  async function runHostStart(): Promise<void> {
    recordingIntentActive = true;
    state.speechFinal = '';
    state.speechInterim = '';
    const session = newSession();
    activeSession = session;
    // The draft keeps what the user typed: host clips are transcribed by the service,
    // never dictated into the draft, so there is nothing of ours in it to clear.
    setStatus(state.nativeRecorderReady ? RECORDING_STATUS.starting : RECORDING_STATUS.arming);
    setButtonsActive(true);
    try {
      await nativeReleaseRequest;
      if (nativePrimeRequest) await nativePrimeRequest;
      if (userLetGo(session)) {
        finishCancelledStart(session);
        return;
      }
      const result = await recorder.start(session.nativeRequestId);
      logCueFailure('start', result?.cuePlayback);
      if (activeSession !== session) return;
      if (userLetGo(session)) {
        await discardStartedRecording(session);
        return;
      }
      state.recordingStartedAt = now();
      session.nativeStarted = true;
      state.nativeRecorderReady = true;
      state.nativeRecorderError = '';
      setStatus(RECORDING_STATUS.recording);
      setMeterActive(true);
      session.durationGuard.start();
    } catch (error) {
      if (activeSession !== session) return;
      if (userLetGo(session)) {
        finishCancelledStart(session);
        return;
      }
      state.nativeRecorderReady = false;
      state.nativeRecorderError = errorText(error) || RECORDING_STATUS.nativeUnavailable;
      setStatus(state.nativeRecorderError);
      setButtonsActive(false);
      setMeterActive(false);
      session.durationGuard.clear();
      activeSession = null;
      recordingIntentActive = false;
      log('Vellumark could not start recording.', error);
    }
  }

  function startRecording(): Promise<void> {
    if (buttonsShowRecording() || activeSession) return Promise.resolve();
    if (!recorder.isAvailable()) {
      // Recording needs the host's recorder; the page alone keeps working as a typed notebook.
      setStatus(RECORDING_STATUS.micUnavailable);
      return Promise.resolve();
    }
    const request = runHostStart();
    nativeStartRequest = request;
    void request.finally(() => {
      if (nativeStartRequest === request) nativeStartRequest = null;
    });
    return request;
  }

  // ---- Releasing the press ----

  async function runHostStop(session: RecordingSession): Promise<void> {
    session.durationGuard.clear();
    setButtonsActive(false);
    setStatus(RECORDING_STATUS.processing);
    setMeterActive(false);
    if (!session.nativeStarted) {
      // The start flow sees the flag and cleans up; the host drops a start it was told
      // to cancel, even when the cancel arrives before the start.
      session.stopRequested = true;
      try {
        await recorder.cancelStart(session.nativeRequestId);
      } catch (error) {
        log('Could not cancel the recording start.', error);
      }
      return;
    }
    if (session.finished) return;
    session.finished = true;

    let clip: RecordingClip | null = null;
    try {
      const result = await recorder.stop();
      logCueFailure('stop', result?.cuePlayback);
      const blob = result?.blob instanceof Blob ? result.blob : undefined;
      const duration = Number(result?.durationSeconds);
      if (!result || !blob || blob.size === 0) {
        setStatus(RECORDING_STATUS.noAudio);
      } else if (!(duration >= MIN_RECORDING_SECONDS)) {
        revoke(result.audioUrl);
        setStatus(RECORDING_STATUS.tapIgnored);
      } else {
        clip = {
          ...result,
          durationSeconds: boundedRecordingDuration(duration, session.stoppedByDurationLimit),
          native: true,
          transcript: '',
        } as RecordingClip;
      }
    } catch (error) {
      setStatus(errorText(error) || RECORDING_STATUS.processingFailed);
      log('Vellumark could not finish the recording.', error);
    } finally {
      state.recordingStartedAt = null;
      recordingIntentActive = false;
      if (activeSession === session) activeSession = null;
    }
    if (!clip) return;
    setStatus(RECORDING_STATUS.captured);
    try {
      await onRecordingComplete(clip);
    } catch (error) {
      setStatus(errorText(error) || RECORDING_STATUS.processingFailed);
    } finally {
      state.lastAutoAddedText = '';
    }
  }

  function stopRecording(): Promise<void> {
    recordingIntentActive = false;
    const session = activeSession;
    if (!session) {
      if (buttonsShowRecording()) {
        setButtonsActive(false);
        setMeterActive(false);
      }
      return Promise.resolve();
    }
    session.durationGuard.clear();
    if (session.finished) return nativeStopRequest ?? Promise.resolve();
    const request = runHostStop(session);
    nativeStopRequest = request;
    void request.finally(() => {
      if (nativeStopRequest === request) nativeStopRequest = null;
    });
    return request;
  }

  // ---- Giving the microphone back ----

  function releaseMic(): Promise<void> {
    recordingIntentActive = false;
    nativeGeneration += 1;
    nativePrimeRequest = null;
    if (!recorder.isAvailable()) return nativeReleaseRequest;
    if (activeSession?.native) void stopRecording();
    state.nativeRecorderReady = false;

    // Taken now, not after the wait: a press that comes later waits for this release,
    // so waiting for its start here would wait for ever.
    const previous = nativeReleaseRequest;
    const startInFlight = nativeStartRequest;
    const stopInFlight = nativeStopRequest;
    const request = (async () => {
      await previous;
      if (startInFlight) await startInFlight;
      if (stopInFlight) await stopInFlight;
      try {
        await recorder.release();
      } catch (error) {
        log('Vellumark could not release the microphone.', error);
      }
    })();
    nativeReleaseRequest = request;
    return request;
  }

  return {
    requestPermissions,
    startRecording,
    stopRecording,
    releaseMic,
    isCaptureLifecycleActive,
    waitForAudioRelease: () => nativeReleaseRequest,
  };
}
