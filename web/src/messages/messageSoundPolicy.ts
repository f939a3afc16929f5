// Whether a received-message sound may play. One sound announces a burst, a member
// away from the window hears at most one sound every two minutes, and a thread
// already on screen never sounds.

export const MESSAGE_SOUND_GLOBAL_COOLDOWN_MS = 30000;
export const MESSAGE_SOUND_THREAD_COOLDOWN_MS = 120000;
export const MESSAGE_SOUND_BACKGROUND_COOLDOWN_MS = 120000;

export interface MessageSoundDecision {
  play: boolean;
  reason: string;
  threadId: string;
}

export interface MessageSoundRequest {
  appActive?: boolean;
  audioProtected?: boolean;
  muted?: boolean;
  threadIds?: unknown;
  visibleThreadId?: unknown;
}

function distinctIds(ids: unknown): string[] {
  if (!Array.isArray(ids)) return [];
  const seen = new Set<string>();
  for (const raw of ids) {
    const id = typeof raw === 'string' ? raw.trim() : '';
    if (id) seen.add(id);
  }
  return [...seen];
}

export function createMessageSoundPolicy(options: { now?: () => number } = {}) {
  const now = options.now ?? (() => Date.now());
  let lastSoundAt: number | null = null;
  let lastBackgroundSoundAt: number | null = null;
  let backgroundLatch = false;
  const lastThreadSoundAt = new Map<string, number>();

  const refuse = (reason: string): MessageSoundDecision => ({ play: false, reason, threadId: '' });
  const within = (since: number | null, at: number, windowMs: number) => since !== null && at - since < windowMs;

  function decide(request: MessageSoundRequest = {}): MessageSoundDecision {
    let threadIds = distinctIds(request.threadIds);
    if (threadIds.length === 0) return refuse('no-unread-thread');
    if (request.muted) return refuse('muted');
    if (request.audioProtected) return refuse('audio-protected');
    const visible = typeof request.visibleThreadId === 'string' ? request.visibleThreadId.trim() : '';
    if (request.appActive && visible) {
      threadIds = threadIds.filter((id) => id !== visible);
      if (threadIds.length === 0) return refuse('visible-thread');
    }
    const at = now();
    if (within(lastSoundAt, at, MESSAGE_SOUND_GLOBAL_COOLDOWN_MS)) return refuse('global-cooldown');
    if (!request.appActive && backgroundLatch) {
      if (within(lastBackgroundSoundAt, at, MESSAGE_SOUND_BACKGROUND_COOLDOWN_MS)) return refuse('background-cooldown');
      backgroundLatch = false;
    }
    const threadId = threadIds.find((id) => !within(lastThreadSoundAt.get(id) ?? null, at, MESSAGE_SOUND_THREAD_COOLDOWN_MS));
    if (threadId === undefined) return refuse('thread-cooldown');
    lastSoundAt = at;
    lastThreadSoundAt.set(threadId, at);
    if (!request.appActive) {
      backgroundLatch = true;
      lastBackgroundSoundAt = at;
    }
    return { play: true, reason: 'allowed', threadId };
  }

  function setAppActive(active: boolean): void {
    if (active) backgroundLatch = false;
  }

  function reset(): void {
    lastSoundAt = null;
    lastBackgroundSoundAt = null;
    backgroundLatch = false;
    lastThreadSoundAt.clear();
  }

  return { decide, setAppActive, reset };
}
