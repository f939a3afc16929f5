// A poller whose period runs from the end of one poll to the start of the next,
// so a slow service never gets a second request from us while one is pending.

export const DEFAULT_MESSAGE_POLL_INTERVAL_MS = 15000;

export interface MessagePollerTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface MessagePoller {
  start(): void;
  stop(): void;
  reschedule(): void;
  tick(): Promise<void>;
}

export function createMessagePoller(options: {
  intervalMs?: number | (() => number);
  onPoll: () => unknown;
  shouldPoll?: () => boolean;
  windowRef?: MessagePollerTimers;
}): MessagePoller {
  const timers: MessagePollerTimers = options.windowRef ?? {
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
  };
  let started = false;
  let inFlight = false;
  let timer: unknown = null;
  // A timer armed before a stop or reschedule must not chain a second schedule.
  let generation = 0;

  function currentInterval(): number {
    const raw = typeof options.intervalMs === 'function' ? options.intervalMs() : options.intervalMs;
    return typeof raw === 'number' && Number.isFinite(raw) && raw > 0 ? raw : DEFAULT_MESSAGE_POLL_INTERVAL_MS;
  }

  function cancel(): void {
    generation += 1;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  }

  function schedule(): void {
    cancel();
    const armed = generation;
    timer = timers.setTimeout(async () => {
      if (armed !== generation) return;
      timer = null;
      await tick();
      if (started && armed === generation) schedule();
    }, currentInterval());
  }

  async function tick(): Promise<void> {
    if (inFlight) return;
    if (options.shouldPoll && !options.shouldPoll()) return;
    inFlight = true;
    try {
      await options.onPoll();
    } catch {
      // The next poll tries again; a failed poll reports itself through the workspace.
    } finally {
      inFlight = false;
    }
  }

  return {
    start() {
      started = true;
      schedule();
    },
    stop() {
      started = false;
      cancel();
    },
    reschedule() {
      if (started) schedule();
    },
    tick,
  };
}
