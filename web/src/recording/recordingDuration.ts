// The two-minute limit of one capture: a warning shortly before, then the same stop as
// letting go. Each guard belongs to one session; a timer from an earlier start of the
// guard is recognised by its generation and does nothing.

export const RECORDING_WARNING_SECONDS = 105;
export const MAX_RECORDING_SECONDS = 120;

export interface RecordingDurationGuard {
  start(): void;
  clear(): void;
}

export interface DurationGuardOptions {
  onLimit: () => void;
  onWarning: () => void;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export function createRecordingDurationGuard({
  onLimit,
  onWarning,
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
}: DurationGuardOptions): RecordingDurationGuard {
  let generation = 0;
  let timers: unknown[] = [];

  function clear(): void {
    generation += 1;
    for (const timer of timers) clearTimer(timer);
    timers = [];
  }

  function start(): void {
    clear();
    const armed = generation;
    const when = (seconds: number, callback: () => void) =>
      setTimer(() => {
        if (armed === generation) callback();
      }, seconds * 1000);
    timers = [when(RECORDING_WARNING_SECONDS, onWarning), when(MAX_RECORDING_SECONDS, onLimit)];
  }

  return { start, clear };
}

/** The clip's duration in seconds, never past the limit when the limit stopped it. */
export function boundedRecordingDuration(seconds: number, stoppedByDurationLimit: boolean): number {
  if (!stoppedByDurationLimit) return seconds;
  return Number.isFinite(seconds) ? Math.min(seconds, MAX_RECORDING_SECONDS) : MAX_RECORDING_SECONDS;
}
