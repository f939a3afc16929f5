// Bringing the notebook back after the machine slept or the network returned. A
// sleeping machine stops the page's timers, so a wake shows up as a long gap between
// two ticks of the wake check. Recovery forgets what was in flight before the sleep
// (its answers would be stale), re-checks the update gate, retries sync (outbox,
// one cycle, phone clips) and then resumes messages and journaled uploads. Audio has
// a lifetime of its own: the microphone and record cues are prepared separately and
// abandoned as soon as the window leaves the foreground.

export const DEFAULT_WAKE_CHECK_INTERVAL_MS = 15000;
export const DEFAULT_WAKE_GAP_MS = 45000;
export const DEFAULT_RECOVERY_COOLDOWN_MS = 2000;

/** Whether the time between two wake checks means the machine slept in between. */
export function isWakeGap(previousCheckMs: number, nowMs: number, gapMs: number = DEFAULT_WAKE_GAP_MS): boolean {
  return nowMs - previousCheckMs > gapMs;
}

export interface SleepRecoverySync {
  markSessionExpired(error?: unknown): void;
  resetTransientSyncState(options?: { clearErrors?: boolean }): void;
  retrySync(options?: { force?: boolean }): Promise<unknown>;
}

export interface SleepRecoveryState {
  cloudSession: unknown;
  sessionExpired: boolean;
  syncLastError: string;
}

export interface SleepRecoveryTimers {
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

export interface SleepRecoveryOptions {
  isAppActive: () => boolean;
  isCaptureActive: () => boolean;
  recoverAudioFeedback: () => Promise<unknown>;
  recoverMessages: () => Promise<unknown>;
  recoverRecording: () => Promise<boolean>;
  waitForAudioRelease: () => Promise<unknown>;
  recordingPipeline: { resumeJournaledAudioClips(): Promise<unknown> } | null;
  requiredUpdateGate: (options?: { silent?: boolean }) => Promise<boolean>;
  state: SleepRecoveryState;
  sync: SleepRecoverySync;
  wakeCheckIntervalMs?: number;
  wakeGapMs?: number;
  recoveryCooldownMs?: number;
  timers?: SleepRecoveryTimers;
  windowRef?: Pick<Window, 'addEventListener' | 'removeEventListener'> | null;
  documentRef?: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'> | null;
  logger?: Pick<Console, 'warn'>;
}

const defaultTimers: SleepRecoveryTimers = {
  setInterval: (handler, ms) => setInterval(handler, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

export function createSleepRecoveryController(options: SleepRecoveryOptions) {
  const { state, sync } = options;
  const timers = options.timers ?? defaultTimers;
  const logger = options.logger ?? console;
  const wakeCheckIntervalMs = options.wakeCheckIntervalMs ?? DEFAULT_WAKE_CHECK_INTERVAL_MS;
  const wakeGapMs = options.wakeGapMs ?? DEFAULT_WAKE_GAP_MS;
  const cooldownMs = options.recoveryCooldownMs ?? DEFAULT_RECOVERY_COOLDOWN_MS;
  const win = options.windowRef === undefined ? (typeof window === 'undefined' ? null : window) : options.windowRef;
  const doc = options.documentRef === undefined ? (typeof document === 'undefined' ? null : document) : options.documentRef;

  let lastCheckMs = timers.now();
  let recovery: Promise<boolean> | null = null;
  let audioPreparation: Promise<boolean> | null = null;
  let audioGeneration = 0;
  let lastRecoveryStartMs = Number.NEGATIVE_INFINITY;
  let wakeTimer: unknown = null;
  const unbinders: Array<() => void> = [];

  const signedIn = () => Boolean(state.cloudSession) && !state.sessionExpired;

  // ---- Audio -----------------------------------------------------------------

  function recoverAudioNow(_reason = 'audio'): Promise<boolean> {
    if (!signedIn() || !options.isAppActive() || options.isCaptureActive()) return Promise.resolve(false);
    if (audioPreparation) return audioPreparation;
    const generation = audioGeneration;
    const current = () =>
      generation === audioGeneration && options.isAppActive() && signedIn() && !options.isCaptureActive();
    const preparation = (async () => {
      try {
        await options.waitForAudioRelease();
        if (!current()) return false;
        await options.recoverAudioFeedback();
        if (!current()) return false;
        await options.recoverRecording();
        return current();
      } catch (error) {
        logger.warn('Vellumark audio preparation failed.', error);
        return false;
      }
    })();
    audioPreparation = preparation;
    void preparation.finally(() => {
      if (audioPreparation === preparation) audioPreparation = null;
    });
    return preparation;
  }

  /** Called on the way into the background: a preparation under way can never finish after it. */
  function cancelAudioRecovery(): void {
    audioGeneration += 1;
    audioPreparation = null;
  }

  // ---- Network recovery --------------------------------------------------------

  async function runRecovery(): Promise<boolean> {
    try {
      sync.resetTransientSyncState({ clearErrors: true });
      await options.requiredUpdateGate({ silent: true });
      await sync.retrySync({ force: true });
      if (state.sessionExpired) return false;
      if (!state.syncLastError) {
        const messages = options.recoverMessages().catch((error: unknown) => {
          logger.warn('Vellumark Messages recovery failed.', error);
        });
        await options.recordingPipeline?.resumeJournaledAudioClips();
        await messages;
      }
      return !state.sessionExpired;
    } catch (error) {
      logger.warn('Vellumark sleep recovery failed.', error);
      return false;
    }
  }

  function recoverNow(_reason = 'manual', recoverOptions: { prepareAudio?: boolean } = {}): Promise<boolean> {
    if (!state.cloudSession || !options.isAppActive()) return Promise.resolve(false);
    if (state.sessionExpired) {
      // Already showing the sign-in-again screen: no second prompt.
      sync.markSessionExpired();
      return Promise.resolve(false);
    }
    if (recoverOptions.prepareAudio ?? true) void recoverAudioNow('recovery');
    if (recovery) return recovery;
    const now = timers.now();
    if (now - lastRecoveryStartMs < cooldownMs) return Promise.resolve(false);
    lastRecoveryStartMs = now;
    const flight = runRecovery();
    recovery = flight;
    void flight.finally(() => {
      if (recovery === flight) recovery = null;
    });
    return flight;
  }

  // ---- Triggers ----------------------------------------------------------------

  function checkForWakeGap(): boolean {
    const now = timers.now();
    const woke = isWakeGap(lastCheckMs, now, wakeGapMs);
    lastCheckMs = now;
    if (woke) void recoverNow('wake');
    return woke;
  }

  function listen(target: { addEventListener: (type: string, handler: () => void) => void; removeEventListener: (type: string, handler: () => void) => void } | null, type: string, handler: () => void): void {
    if (!target) return;
    target.addEventListener(type, handler);
    unbinders.push(() => target.removeEventListener(type, handler));
  }

  function bindEvents(bindOptions: { foregroundEvents?: boolean } = {}): void {
    dispose();
    lastCheckMs = timers.now();
    wakeTimer = timers.setInterval(() => checkForWakeGap(), wakeCheckIntervalMs);
    listen(win, 'online', () => void recoverNow('online'));
    if (bindOptions.foregroundEvents) {
      listen(win, 'focus', () => void recoverNow('focus'));
      listen(doc, 'visibilitychange', () => {
        if (doc?.visibilityState === 'visible') void recoverNow('visible');
      });
    }
  }

  function dispose(): void {
    if (wakeTimer !== null) timers.clearInterval(wakeTimer);
    wakeTimer = null;
    for (const unbind of unbinders.splice(0)) unbind();
  }

  return { bindEvents, checkForWakeGap, recoverNow, recoverAudioNow, cancelAudioRecovery, dispose };
}

export type SleepRecoveryController = ReturnType<typeof createSleepRecoveryController>;
