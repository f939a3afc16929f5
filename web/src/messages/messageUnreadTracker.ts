// Tells newly arrived unread messages apart from ones already announced, by
// comparing each list answer with the previous one.

export interface UnreadDiscovery {
  initial: boolean;
  threadIds: string[];
  totalUnread: number;
}

function unreadOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

export function createMessageUnreadTracker(options: { onUnreadDiscovered?: (discovery: UnreadDiscovery) => void }) {
  let baseline = new Map<string, number>();
  // Marking a thread read before the first list must not make that list look like a
  // later one: the first list after sign-in announces every unread thread.
  let observed = false;

  function observe(threads: unknown, observeOptions: { append?: boolean } = {}): void {
    // An older page says nothing about what arrived since the last poll.
    if (observeOptions.append) return;
    const next = new Map<string, number>();
    for (const thread of Array.isArray(threads) ? threads : []) {
      if (!thread || typeof thread !== 'object') continue;
      const record = thread as Record<string, unknown>;
      const id = typeof record.id === 'string' ? record.id.trim() : '';
      if (id) next.set(id, unreadOf(record.unreadCount));
    }
    const initial = !observed;
    const previous = baseline;
    const threadIds = [...next].filter(([id, count]) => count > (initial ? 0 : (previous.get(id) ?? 0))).map(([id]) => id);
    baseline = next;
    observed = true;
    if (threadIds.length === 0) return;
    const totalUnread = [...next.values()].reduce((sum, count) => sum + count, 0);
    options.onUnreadDiscovered?.({ initial, threadIds, totalUnread });
  }

  function markRead(threadId: unknown, unreadCount: unknown = 0): void {
    const id = typeof threadId === 'string' ? threadId.trim() : '';
    if (!id) return;
    baseline.set(id, unreadOf(unreadCount));
  }

  function reset(): void {
    baseline = new Map();
    observed = false;
  }

  return { observe, markRead, reset };
}
