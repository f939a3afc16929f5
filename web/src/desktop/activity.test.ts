import { describe, expect, it, vi } from 'vitest';
import { createDesktopActivityController, readDomActivity } from './activity';

// A document and window that the test drives by hand.
function fakePage({ hidden = false, focused = true } = {}) {
  const doc = new EventTarget() as EventTarget & { hidden: boolean; visibilityState: string; hasFocus: () => boolean };
  const state = { hidden, focused };
  Object.defineProperty(doc, 'hidden', { get: () => state.hidden });
  Object.defineProperty(doc, 'visibilityState', { get: () => (state.hidden ? 'hidden' : 'visible') });
  doc.hasFocus = () => state.focused;
  const win = new EventTarget();
  let hostHandler: ((focused: boolean) => void) | null = null;
  const hostUnlisten = vi.fn();
  const nativeWindow = {
    label: 'main',
    onFocusChanged: (handler: (focused: boolean) => void) => {
      hostHandler = handler;
      return hostUnlisten;
    },
  };
  return {
    state,
    doc: doc as unknown as Document,
    win: win as unknown as Window,
    nativeWindow,
    hostUnlisten,
    hostFocus: (focused: boolean) => hostHandler?.(focused),
    fire: (target: EventTarget, type: string) => target.dispatchEvent(new Event(type)),
  };
}

describe('readDomActivity', () => {
  it.each([
    [{ hidden: true, focused: true }, false],
    [{ hidden: false, focused: false }, false],
    [{ hidden: false, focused: true }, true],
  ])('reads %o as %s', (page, expected) => {
    expect(readDomActivity(fakePage(page).doc)).toBe(expected);
  });

  it('counts a document that cannot be asked for focus as active', () => {
    expect(readDomActivity({ hidden: false } as Document)).toBe(true);
    expect(readDomActivity(null)).toBe(true);
  });
});

describe('createDesktopActivityController', () => {
  function setUp(page = fakePage()) {
    const activity = createDesktopActivityController({
      documentRef: page.doc,
      windowRef: page.win,
      getNativeWindow: () => page.nativeWindow,
    });
    const heard: Array<[boolean, string]> = [];
    activity.subscribe((active: boolean, change: { reason: string }) => heard.push([active, change.reason]));
    return { page, activity, heard };
  }

  it('tells listeners of real changes only, with the reason', () => {
    const { activity, heard } = setUp();
    expect(activity.setActive(true, 'same')).toBe(false);
    expect(activity.setActive(false, 'away')).toBe(true);
    expect(activity.setActive(false, 'again')).toBe(false);
    expect(heard).toEqual([[false, 'away']]);
  });

  it('emits the current value at once when asked, and ignores listeners that are not functions', () => {
    const { activity } = setUp(fakePage({ focused: false }));
    const listener = vi.fn();
    activity.subscribe(listener, { emitCurrent: true });
    expect(listener).toHaveBeenCalledWith(false, { reason: 'initial' });
    expect(activity.subscribe('not a function')).toBeTypeOf('function');
  });

  it('follows window focus, visibility and the host window', async () => {
    const { page, activity, heard } = setUp();
    await activity.bindEvents();
    page.fire(page.win, 'blur');
    page.state.hidden = true;
    page.fire(page.doc, 'visibilitychange');
    // Focus while hidden does not make the notebook active.
    page.fire(page.win, 'focus');
    page.state.hidden = false;
    page.fire(page.doc, 'visibilitychange');
    page.hostFocus(false);
    page.hostFocus(true);
    expect(heard).toEqual([
      [false, 'window-blur'],
      [true, 'document-visible'],
      [false, 'native-focus'],
      [true, 'native-focus'],
    ]);
  });

  it('counts host focus as inactive while the document is hidden', async () => {
    const { page, activity } = setUp();
    await activity.bindEvents();
    page.state.hidden = true;
    page.hostFocus(true);
    expect(activity.isActive()).toBe(false);
    page.state.hidden = false;
    page.hostFocus(true);
    expect(activity.isActive()).toBe(true);
  });

  it('binds once, survives a host without the subscription, and unbinds on destroy', async () => {
    const page = fakePage();
    const throwing = createDesktopActivityController({
      documentRef: page.doc,
      windowRef: page.win,
      getNativeWindow: () => {
        throw new Error('no host');
      },
    });
    await expect(throwing.bindEvents()).resolves.toBeUndefined();

    const { activity, heard, page: bound } = setUp();
    const first = activity.bindEvents();
    expect(activity.bindEvents()).toBe(first);
    await first;
    activity.destroy();
    expect(bound.hostUnlisten).toHaveBeenCalledTimes(1);
    bound.fire(bound.win, 'blur');
    expect(heard).toEqual([]);
  });
});
