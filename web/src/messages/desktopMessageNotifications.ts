// System notifications for team messages while the window is not in front. Only the
// desktop host can post them; a member who declined is not asked again.
import { getHostBridge, isNotificationPermissionGranted, requestNotificationPermission, sendSystemNotification } from '../local';

export const MESSAGE_NOTIFICATION_TITLE = 'Vellumark';
export const MESSAGE_NOTIFICATION_BODY = 'You have a new team message.';
export const MESSAGE_NOTIFICATION_GROUP = 'vellumark-messages';
export const MESSAGE_NOTIFICATIONS_DENIED_KEY = 'vellumark.desktop-message-notifications.denied.v1';

export interface NotificationService {
  // False in a plain browser: there is nobody to ask, and no answer worth remembering.
  available(): boolean;
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  sendNotification(options: { title: string; body: string; group: string }): Promise<boolean>;
}

interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function isDocumentUnfocused(doc: Pick<Document, 'hidden' | 'hasFocus'> | null | undefined): boolean {
  if (!doc) return false;
  if (doc.hidden) return true;
  return typeof doc.hasFocus === 'function' ? !doc.hasFocus() : false;
}

function defaultStorage(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function createDesktopMessageNotifier(options: {
  service?: NotificationService;
  storage?: () => KeyValueStore | null;
  documentRef?: () => Pick<Document, 'hidden' | 'hasFocus'> | null;
} = {}) {
  const service: NotificationService = options.service ?? {
    available: () => Boolean(getHostBridge()?.notification),
    isPermissionGranted: isNotificationPermissionGranted,
    requestPermission: requestNotificationPermission,
    sendNotification: sendSystemNotification,
  };
  const storage = options.storage ?? defaultStorage;
  const documentRef = options.documentRef ?? (() => (typeof document === 'undefined' ? null : document));

  function rememberDenied(denied: boolean): void {
    try {
      if (denied) storage()?.setItem(MESSAGE_NOTIFICATIONS_DENIED_KEY, '1');
      else storage()?.removeItem(MESSAGE_NOTIFICATIONS_DENIED_KEY);
    } catch {
      // Storage can be full or blocked; the worst case is one more question.
    }
  }

  function deniedBefore(): boolean {
    try {
      return storage()?.getItem(MESSAGE_NOTIFICATIONS_DENIED_KEY) === '1';
    } catch {
      return false;
    }
  }

  async function primeFromUserGesture(): Promise<boolean> {
    try {
      if (!service.available()) return false;
      if (await service.isPermissionGranted()) {
        rememberDenied(false);
        return true;
      }
      if (deniedBefore()) return false;
      const granted = (await service.requestPermission()) === 'granted';
      rememberDenied(!granted);
      return granted;
    } catch {
      return false;
    }
  }

  async function notifyUnread(): Promise<boolean> {
    try {
      if (!service.available() || !isDocumentUnfocused(documentRef())) return false;
      if (!(await service.isPermissionGranted())) return false;
      return await service.sendNotification({
        title: MESSAGE_NOTIFICATION_TITLE,
        body: MESSAGE_NOTIFICATION_BODY,
        group: MESSAGE_NOTIFICATION_GROUP,
      });
    } catch {
      return false;
    }
  }

  return { primeFromUserGesture, notifyUnread };
}

export const desktopMessageNotifier = createDesktopMessageNotifier();
