import { describe, expect, it, vi } from 'vitest';
import { createMessageUnreadTracker } from './messageUnreadTracker';

const list = (counts: Record<string, unknown>) => Object.entries(counts).map(([id, unreadCount]) => ({ id, unreadCount }));

describe('createMessageUnreadTracker', () => {
  it('reports every unread thread first, then only rises, counting new threads from zero', () => {
    const onUnreadDiscovered = vi.fn();
    const tracker = createMessageUnreadTracker({ onUnreadDiscovered });
    tracker.observe(list({ a: 2, b: 0, ' c ': 1 }));
    tracker.observe(list({ a: 2, b: 0, c: 1 }));
    tracker.observe(list({ a: 3, b: 0, c: 0, d: 1, e: -2, f: 'x' }));
    tracker.observe(list({ a: 3, c: 1 }));
    expect(onUnreadDiscovered.mock.calls.map(([d]) => d)).toEqual([
      { initial: true, threadIds: ['a', 'c'], totalUnread: 3 },
      { initial: false, threadIds: ['a', 'd'], totalUnread: 4 },
      { initial: false, threadIds: ['c'], totalUnread: 4 },
    ]);
  });

  it('ignores appended pages and measures from a marked-read baseline', () => {
    const onUnreadDiscovered = vi.fn();
    const tracker = createMessageUnreadTracker({ onUnreadDiscovered });
    tracker.observe(list({ a: 0 }));
    tracker.observe(list({ old: 5 }), { append: true });
    tracker.markRead('a', 4);
    tracker.observe(list({ a: 4 }));
    expect(onUnreadDiscovered).not.toHaveBeenCalled();
    tracker.markRead('a', 0);
    tracker.observe(list({ a: 1 }));
    expect(onUnreadDiscovered).toHaveBeenLastCalledWith({ initial: false, threadIds: ['a'], totalUnread: 1 });
  });

  it('reports all unread threads again after a reset, even with a thread marked read in between', () => {
    const onUnreadDiscovered = vi.fn();
    const tracker = createMessageUnreadTracker({ onUnreadDiscovered });
    tracker.observe(list({ a: 1 }));
    tracker.reset();
    tracker.markRead('a', 1);
    tracker.observe(list({ a: 1, b: 2 }));
    expect(onUnreadDiscovered).toHaveBeenCalledTimes(2);
    expect(onUnreadDiscovered.mock.calls[1]![0]).toEqual({ initial: true, threadIds: ['a', 'b'], totalUnread: 3 });
  });
});
