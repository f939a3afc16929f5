import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  flushLocalStateWrite,
  LOCAL_STATE_STORAGE_KEY,
  LOCAL_WRITE_FALLBACK_MS,
  loadLocalState,
  QUOTA_RETRY_MAX_MS,
  QUOTA_RETRY_MS,
  writeLocalStateText,
  scheduleLocalStateWrite,
} from './localStore';

let frames: FrameRequestCallback[] = [];
let writes: string[] = [];
let hidden = false;

beforeEach(() => {
  vi.useFakeTimers();
  frames = [];
  writes = [];
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  const held = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => held.get(key) ?? null,
    setItem: (key: string, value: string) => {
      writes.push(value);
      held.set(key, value);
    },
  });
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});

afterEach(() => {
  flushLocalStateWrite();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

// Runs the frame callbacks due, then the task after them.
async function paint(): Promise<void> {
  for (const callback of frames.splice(0)) callback(0);
  await vi.advanceTimersByTimeAsync(0);
}

function schedule(text: string) {
  const done = vi.fn();
  scheduleLocalStateWrite(() => text, text.length, done);
  return done;
}

const stored = () => localStorage.getItem(LOCAL_STATE_STORAGE_KEY);

describe('writing the saved record after the frame', () => {
  it('writes once, after the next frame, the newest of the records saved before it', async () => {
    const dones = ['{"n":1}', '{"n":2}', '{"n":3}'].map(schedule);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual([]);
    expect(dones[0]).not.toHaveBeenCalled();
    await paint();
    expect(writes).toEqual(['{"n":3}']);
    for (const done of dones) expect(done).toHaveBeenCalledWith('saved');
  });

  it.each([
    ['the record is read back', () => expect(loadLocalState()).toEqual({ n: 1 })],
    ['the page is hidden', () => {
      hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    }],
    ['the page is left', () => window.dispatchEvent(new Event('pagehide'))],
    ['the page is about to unload', () => window.dispatchEvent(new Event('beforeunload'))],
    ['asked to, as before signing out', () => flushLocalStateWrite()],
  ])('writes at once when %s', (_name, act) => {
    const done = schedule('{"n":1}');
    act();
    expect(stored()).toBe('{"n":1}');
    expect(done).toHaveBeenCalledWith('saved');
    // Leaving the page is undone by coming back to it.
    window.dispatchEvent(new Event('pageshow'));
  });

  it('writes at once while the page is hidden or being left, and waits again once it is back', () => {
    hidden = true;
    schedule('{"n":1}');
    expect(stored()).toBe('{"n":1}');
    hidden = false;
    window.dispatchEvent(new Event('pagehide'));
    schedule('{"n":2}');
    expect(stored()).toBe('{"n":2}');
    window.dispatchEvent(new Event('pageshow'));
    schedule('{"n":3}');
    expect(stored()).toBe('{"n":2}');
  });

  it('writes when frames have stopped coming', async () => {
    schedule('{"n":1}');
    await vi.advanceTimersByTimeAsync(LOCAL_WRITE_FALLBACK_MS - 1);
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual(['{"n":1}']);
  });

  it('never writes a record in the frame of one written before it', async () => {
    schedule('{"n":1}');
    loadLocalState();
    await vi.advanceTimersByTimeAsync(100);
    schedule('{"n":2}');
    const [earlier, own] = frames.splice(0);
    earlier!(0);
    await vi.advanceTimersByTimeAsync(LOCAL_WRITE_FALLBACK_MS - 100);
    expect(writes).toEqual(['{"n":1}']);
    own!(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(['{"n":1}', '{"n":2}']);
  });

  it('offers a record the storage keeps refusing after pauses that double up to a limit, and at once after a success', () => {
    let capacity = 0;
    const offered: number[] = [];
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: (_key: string, value: string) => {
        offered.push(Date.now());
        if (value.length > capacity) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
    });
    const big = '{"notes":"' + 'x'.repeat(100) + '"}';
    const start = Date.now();
    // Tried every second for a long while: offered at once, then after 30 s, 60 s, 120 s...
    for (let second = 0; second <= 2000; second += 1) {
      vi.setSystemTime(start + second * 1000);
      writeLocalStateText(big);
    }
    const pauses = offered.slice(1).map((at, i) => Math.round((at - offered[i]!) / 1000));
    const expected = [1, 2, 4, 8, 16, 32].map((n) => Math.min(n * QUOTA_RETRY_MS, QUOTA_RETRY_MAX_MS) / 1000);
    expect(pauses.slice(0, 6)).toEqual(expected);
    // Once a record fits, the next refusal pauses for the first, short, time again.
    capacity = Number.POSITIVE_INFINITY;
    vi.setSystemTime(start + 3_000_000);
    expect(writeLocalStateText('{}')).toBe('saved');
    capacity = 0;
    offered.length = 0;
    for (let second = 0; second <= 40; second += 1) {
      vi.setSystemTime(start + 3_000_000 + second * 1000);
      writeLocalStateText(big);
    }
    expect(offered.length).toBe(2);
  });

  it('tells every waiting save that the storage refused the record', async () => {
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
    });
    const dones = ['{"n":1}', '{"n":2}'].map(schedule);
    await paint();
    for (const done of dones) expect(done).toHaveBeenCalledWith('quota');
  });
});
