import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMessageTypingPresence } from './messageTypingPresence';

describe('createMessageTypingPresence', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  function recorder(delayMs = 0) {
    const reports: [number, string, boolean][] = [];
    const onChange = (threadId: string, typing: boolean) => {
      reports.push([Date.now(), threadId, typing]);
      return delayMs ? new Promise((resolve) => setTimeout(resolve, delayMs)) : Promise.resolve();
    };
    return { reports, presence: createMessageTypingPresence({ onChange }) };
  }

  it('typing for 12 s reports at 0, 5 and 10 s, then not typing when the box loses focus', async () => {
    const { reports, presence } = recorder();
    presence.update('t1', { focused: true, hasText: true });
    for (let second = 1; second <= 12; second += 1) {
      await vi.advanceTimersByTimeAsync(1000);
      presence.update('t1', { focused: true, hasText: true });
    }
    presence.update('t1', { focused: false, hasText: true });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(reports).toEqual([
      [0, 't1', true],
      [5000, 't1', true],
      [10_000, 't1', true],
      [12_000, 't1', false],
    ]);
  });

  it('waits for a slow report before the next heartbeat', async () => {
    const { reports, presence } = recorder(2000);
    presence.update('t1', { focused: true, hasText: true });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(reports.map(([at]) => at)).toEqual([0, 5000, 12_000]);
    presence.stop({ notify: false });
  });

  it('switching threads ends the old one; a blank box or silent stop reports nothing more', async () => {
    const { reports, presence } = recorder();
    presence.update('t1', { focused: true, hasText: true });
    presence.update('t2', { focused: true, hasText: true });
    presence.update('t2', { focused: true, hasText: false });
    presence.update('t2', { focused: true, hasText: false });
    presence.update('t3', { focused: true, hasText: true });
    presence.stop({ notify: false });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reports.map(([, id, typing]) => [id, typing])).toEqual([
      ['t1', true],
      ['t1', false],
      ['t2', true],
      ['t2', false],
      ['t3', true],
    ]);
  });

  it('keeps its heartbeat when a report fails', async () => {
    const onChange = vi.fn().mockRejectedValue(new Error('offline'));
    const presence = createMessageTypingPresence({ onChange, heartbeatMs: 1000 });
    presence.update('t1', { focused: true, hasText: true });
    await vi.advanceTimersByTimeAsync(3000);
    expect(onChange).toHaveBeenCalledTimes(4);
    presence.stop();
    expect(onChange).toHaveBeenLastCalledWith('t1', false);
  });
});
