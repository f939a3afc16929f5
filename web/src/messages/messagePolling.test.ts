import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMessagePoller } from './messagePolling';
import { messagePollIntervalMs, messageThreadListRefreshDue } from './messagesPollingPolicy';

describe('poll cadence', () => {
  it('polls every 3 s with the dialog open and every 15 s with it closed', () => {
    expect(messagePollIntervalMs({ dialogOpen: true })).toBe(3000);
    expect(messagePollIntervalMs({ dialogOpen: false })).toBe(15000);
    expect(messagePollIntervalMs()).toBe(15000);
  });

  it.each([
    ['dialog closed', { dialogOpen: false, lastRefreshAtMs: 99_000, nowMs: 100_000 }, true],
    ['open, clock unknown', { dialogOpen: true, lastRefreshAtMs: 1, nowMs: Number.NaN }, false],
    ['open, never refreshed', { dialogOpen: true, lastRefreshAtMs: 0, nowMs: 100_000 }, true],
    ['open, refresh time not a number', { dialogOpen: true, lastRefreshAtMs: '5', nowMs: 100_000 }, true],
    ['open, 14.999 s ago', { dialogOpen: true, lastRefreshAtMs: 85_001, nowMs: 100_000 }, false],
    ['open, 15 s ago', { dialogOpen: true, lastRefreshAtMs: 85_000, nowMs: 100_000 }, true],
  ])('list refresh due: %s', (_label, options, expected) => {
    expect(messageThreadListRefreshDue(options)).toBe(expected);
  });
});

describe('createMessagePoller', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('never overlaps polls and measures the period from the end of the previous poll', async () => {
    const starts: number[] = [];
    const poller = createMessagePoller({
      intervalMs: 1000,
      onPoll: () => {
        starts.push(Date.now());
        return new Promise((resolve) => setTimeout(resolve, 400));
      },
    });
    poller.start();
    await vi.advanceTimersByTimeAsync(1000);
    void poller.tick(); // a manual tick while one is in flight does nothing
    await vi.advanceTimersByTimeAsync(3000);
    poller.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts).toEqual([1000, 2400, 3800]);
  });

  it('skips a tick when it should not poll, swallows errors and keeps polling', async () => {
    let allowed = false;
    const onPoll = vi.fn(async () => {
      throw new Error('offline');
    });
    const poller = createMessagePoller({ intervalMs: 1000, onPoll, shouldPoll: () => allowed });
    poller.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(onPoll).not.toHaveBeenCalled();
    allowed = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(onPoll).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it('reads the interval before every wait and switches at once on reschedule', async () => {
    let open = false;
    const onPoll = vi.fn();
    const poller = createMessagePoller({ intervalMs: () => messagePollIntervalMs({ dialogOpen: open }), onPoll });
    poller.reschedule(); // not started: nothing
    await vi.advanceTimersByTimeAsync(20_000);
    expect(onPoll).not.toHaveBeenCalled();
    poller.start();
    await vi.advanceTimersByTimeAsync(5000);
    open = true;
    poller.reschedule();
    await vi.advanceTimersByTimeAsync(3000);
    expect(onPoll).toHaveBeenCalledTimes(1);
    expect(Date.now()).toBe(28_000);
    open = false;
    poller.reschedule();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(onPoll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(onPoll).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it.each([0, -5, Number.NaN, undefined])('an interval of %s falls back to 15 s', async (intervalMs) => {
    const onPoll = vi.fn();
    const poller = createMessagePoller({ intervalMs, onPoll });
    poller.start();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(onPoll).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onPoll).toHaveBeenCalledTimes(1);
    poller.stop();
  });

  it('a reschedule during a slow poll leaves one timer, not two', async () => {
    const onPoll = vi.fn(() => new Promise((resolve) => setTimeout(resolve, 500)));
    const poller = createMessagePoller({ intervalMs: 1000, onPoll });
    poller.start();
    await vi.advanceTimersByTimeAsync(1200); // first poll in flight
    poller.reschedule();
    await vi.advanceTimersByTimeAsync(5000);
    // 1000, then 2200 (the reschedule at 1200; the poll ending at 1500 starts no second
    // chain), then a second after each 500 ms poll ends: 3700, 5200.
    expect(onPoll).toHaveBeenCalledTimes(4);
    poller.stop();
  });
});
