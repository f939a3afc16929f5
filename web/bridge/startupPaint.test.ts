import { describe, expect, it } from 'vitest';
import { reportFirstPaint } from './startupPaint';

describe('the start-up paint report', () => {
  it('looks on every frame until the first contentful paint, then reports how long ago it was', () => {
    const posted: number[] = [];
    const frames: (() => void)[] = [];
    const entries: { name: string; startTime: number }[] = [{ name: 'first-paint', startTime: 5 }];
    const perf = {
      getEntriesByType: () => entries as unknown as PerformanceEntryList,
      now: () => 130,
    };
    reportFirstPaint({ webkit: { messageHandlers: { vellumarkStartup: { postMessage: (ago) => posted.push(ago) } } } }, perf, (f) =>
      frames.push(f),
    );
    frames.shift()!();
    expect(posted).toEqual([]);
    entries.push({ name: 'first-contentful-paint', startTime: 100 });
    frames.shift()!();
    expect(posted).toEqual([30]);
    expect(frames).toEqual([]);
  });

  it('does nothing without the host', () => {
    const frames: (() => void)[] = [];
    reportFirstPaint({}, { getEntriesByType: () => [], now: () => 0 }, (f) => frames.push(f));
    expect(frames).toEqual([]);
  });
});
