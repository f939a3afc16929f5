import { describe, expect, it, vi } from 'vitest';
import { MESSAGE_NOTIFICATIONS_DENIED_KEY, createDesktopMessageNotifier, isDocumentUnfocused } from './desktopMessageNotifications';

function setup(options: { granted?: boolean; answer?: string; denied?: boolean; focused?: boolean; hidden?: boolean; available?: boolean } = {}) {
  const store = new Map<string, string>(options.denied ? [[MESSAGE_NOTIFICATIONS_DENIED_KEY, '1']] : []);
  const storage = {
    getItem: (key: string) => store.get(key) ?? null,
    setItem: (key: string, value: string) => void store.set(key, value),
    removeItem: (key: string) => void store.delete(key),
  };
  const service = {
    available: () => options.available !== false,
    isPermissionGranted: vi.fn(async () => Boolean(options.granted)),
    requestPermission: vi.fn(async () => options.answer ?? 'denied'),
    sendNotification: vi.fn(async () => true),
  };
  const doc = { hidden: Boolean(options.hidden), hasFocus: () => options.focused !== false };
  const notifier = createDesktopMessageNotifier({ service, storage: () => storage, documentRef: () => doc });
  return { notifier, service, store };
}

describe('primeFromUserGesture', () => {
  it.each([
    ['already granted: forgets an old denial', { granted: true, denied: true }, true, false, undefined],
    ['granted when asked', { answer: 'granted' }, true, true, undefined],
    ['declined when asked: remembered', { answer: 'denied' }, false, true, '1'],
    ['dismissed when asked: remembered', { answer: 'default' }, false, true, '1'],
    ['declined before: not asked again', { denied: true }, false, false, '1'],
    ['no host: nothing asked or remembered', { available: false }, false, false, undefined],
  ])('%s', async (_label, options, answer, asked, stored) => {
    const { notifier, service, store } = setup(options);
    expect(await notifier.primeFromUserGesture()).toBe(answer);
    expect(service.requestPermission).toHaveBeenCalledTimes(asked ? 1 : 0);
    expect(store.get(MESSAGE_NOTIFICATIONS_DENIED_KEY)).toBe(stored);
  });

  it('answers false when the host fails', async () => {
    const { notifier, service } = setup();
    service.isPermissionGranted.mockRejectedValue(new Error('bridge gone'));
    expect(await notifier.primeFromUserGesture()).toBe(false);
  });
});

describe('notifyUnread', () => {
  it.each([
    ['unfocused and granted', { granted: true, focused: false }, true],
    ['hidden and granted', { granted: true, hidden: true }, true],
    ['focused', { granted: true }, false],
    ['not granted', { focused: false }, false],
  ])('%s', async (_label, options, posted) => {
    const { notifier, service } = setup(options);
    expect(await notifier.notifyUnread()).toBe(posted);
    if (posted) {
      expect(service.sendNotification).toHaveBeenCalledWith({
        title: 'Vellumark',
        body: 'You have a new team message.',
        group: 'vellumark-messages',
      });
    } else {
      expect(service.sendNotification).not.toHaveBeenCalled();
    }
  });

  it('answers false when posting fails', async () => {
    const { notifier, service } = setup({ granted: true, focused: false });
    service.sendNotification.mockRejectedValue(new Error('no daemon'));
    expect(await notifier.notifyUnread()).toBe(false);
  });

  it('judges a missing document as focused', () => {
    expect(isDocumentUnfocused(null)).toBe(false);
  });
});
