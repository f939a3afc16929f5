// Tells the service that this member is typing a reply, repeating the report while
// they keep at it so it does not expire on the other desktops.

export const MESSAGE_TYPING_HEARTBEAT_MS = 5000;

export interface TypingPresenceTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export function createMessageTypingPresence(options: {
  heartbeatMs?: number;
  onChange: (threadId: string, typing: boolean) => unknown;
  windowRef?: TypingPresenceTimers;
}) {
  const timers: TypingPresenceTimers = options.windowRef ?? {
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
  };
  const heartbeatMs =
    typeof options.heartbeatMs === 'number' && options.heartbeatMs > 0 ? options.heartbeatMs : MESSAGE_TYPING_HEARTBEAT_MS;
  let activeThreadId = '';
  let timer: unknown = null;
  let generation = 0;

  async function report(threadId: string, typing: boolean): Promise<void> {
    try {
      await options.onChange(threadId, typing);
    } catch {
      // Presence is a courtesy; a lost report expires on its own at the service.
    }
  }

  function scheduleHeartbeat(threadId: string, armed: number): void {
    timer = timers.setTimeout(async () => {
      if (armed !== generation) return;
      timer = null;
      await report(threadId, true);
      if (armed === generation) scheduleHeartbeat(threadId, armed);
    }, heartbeatMs);
  }

  function stop(stopOptions: { notify?: boolean } = {}): void {
    const previous = activeThreadId;
    generation += 1;
    activeThreadId = '';
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    if (previous && stopOptions.notify !== false) void report(previous, false);
  }

  function update(threadId: unknown, state: { focused?: boolean; hasText?: boolean } = {}): void {
    const id = typeof threadId === 'string' ? threadId.trim() : '';
    if (!id || !state.focused || !state.hasText) {
      stop();
      return;
    }
    if (id === activeThreadId) return;
    stop();
    activeThreadId = id;
    const armed = generation;
    void report(id, true);
    scheduleHeartbeat(id, armed);
  }

  return { update, stop };
}
