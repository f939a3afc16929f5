import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterFirstPaint, holdEarlyInput } from './earlyInput';

beforeEach(() => {
  document.body.innerHTML = `
    <form id="login" novalidate>
      <input id="team" /><input id="name" />
      <button id="go" type="submit">Sign In</button>
      <button id="forgot" type="button">Forgot password?</button>
    </form>`;
});

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const submit = (form: HTMLFormElement) => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));

describe('input before composition', () => {
  it('keeps a submit from going native and hands submits and clicks over in order, once', () => {
    const hold = holdEarlyInput(document);
    const form = byId<HTMLFormElement>('login');
    // Sent before anybody listens: the held submit must not submit natively.
    expect(submit(form)).toBe(false);
    byId('forgot').click();
    byId('go').click(); // a submit button arrives as its submit, not as a click
    const seen: string[] = [];
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      seen.push('submit');
    });
    byId('forgot').addEventListener('click', () => seen.push('forgot'));
    expect(seen).toEqual([]);
    hold.release();
    expect(seen).toEqual(['submit', 'forgot', 'submit']);
    hold.release();
    expect(seen).toEqual(['submit', 'forgot', 'submit']);
  });

  it('stops holding once released', () => {
    const hold = holdEarlyInput(document);
    hold.release();
    const form = byId<HTMLFormElement>('login');
    const seen: boolean[] = [];
    form.addEventListener('submit', (event) => seen.push(event.defaultPrevented));
    submit(form);
    expect(seen).toEqual([false]);
  });

  it('knows which fields were typed into', () => {
    const hold = holdEarlyInput(document);
    byId('team').dispatchEvent(new Event('input', { bubbles: true }));
    expect([hold.edited(byId('team')), hold.edited(byId('name')), hold.edited(null)]).toEqual([true, false, false]);
  });
});

describe('after the first paint', () => {
  afterEach(() => vi.useRealTimers());

  function fakeWindow(visibilityState: string) {
    vi.useFakeTimers();
    const frames: Array<() => void> = [];
    const win = {
      document: { visibilityState },
      requestAnimationFrame: (callback: () => void) => frames.push(callback),
      setTimeout: (callback: () => void, ms: number) => setTimeout(callback, ms),
    } as unknown as Window;
    return { win, frames };
  }

  it('runs in the task after the next frame, not inside it, and only once', () => {
    const { win, frames } = fakeWindow('visible');
    const run = vi.fn();
    afterFirstPaint(win, run, 200);
    vi.advanceTimersByTime(50);
    expect(run).not.toHaveBeenCalled();
    frames.shift()!();
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(500);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a frame that never comes', 'visible', 200],
    ['a document that is not shown', 'hidden', 0],
  ])('does not wait for %s longer than needed', (_, visibility, wait) => {
    const { win } = fakeWindow(visibility);
    const run = vi.fn();
    afterFirstPaint(win, run, 200);
    vi.advanceTimersByTime(Math.max(0, wait - 1));
    if (wait > 0) expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
  });
});
