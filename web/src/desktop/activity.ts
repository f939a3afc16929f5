// Whether the notebook is the application the user is working in. The window's focus,
// the document's visibility and the host window's own focus signal all feed one
// boolean; listeners hear only real changes, each with the signal that caused it.
import { getNativeWindow as hostWindow, type HostWindow } from '../local';

export interface ActivityChange {
  reason: string;
}
export type ActivityListener = (active: boolean, change: ActivityChange) => void;

export interface DesktopActivityOptions {
  documentRef?: Document | null;
  windowRef?: Window | null;
  getNativeWindow?: () => HostWindow | null;
}

export interface DesktopActivityController {
  isActive(): boolean;
  subscribe(listener: ActivityListener | unknown, options?: { emitCurrent?: boolean }): () => void;
  setActive(value: boolean, reason?: string): boolean;
  bindEvents(): Promise<void>;
  destroy(): void;
}

/** Active unless the document is hidden or lacks focus; active when focus cannot be asked. */
export function readDomActivity(documentRef: Document | null | undefined): boolean {
  if (!documentRef) return true;
  if (documentRef.hidden || documentRef.visibilityState === 'hidden') return false;
  if (typeof documentRef.hasFocus !== 'function') return true;
  try {
    return documentRef.hasFocus();
  } catch {
    return true;
  }
}

export function createDesktopActivityController(options: DesktopActivityOptions = {}): DesktopActivityController {
  const doc = options.documentRef ?? null;
  const win = options.windowRef ?? null;
  const getNativeWindow = options.getNativeWindow ?? hostWindow;
  let active = readDomActivity(doc);
  const listeners = new Set<ActivityListener>();
  let binding: Promise<void> | null = null;
  let unbinders: Array<() => void> = [];
  let destroyed = false;

  const documentHidden = () => Boolean(doc && (doc.hidden || doc.visibilityState === 'hidden'));

  function setActive(value: boolean, reason = 'manual'): boolean {
    const next = Boolean(value);
    if (next === active) return false;
    active = next;
    for (const listener of [...listeners]) {
      try {
        listener(active, { reason });
      } catch (error) {
        console.error('A desktop activity listener failed.', error);
      }
    }
    return true;
  }

  function subscribe(listener: ActivityListener | unknown, { emitCurrent = false } = {}): () => void {
    if (typeof listener !== 'function') return () => undefined;
    const fn = listener as ActivityListener;
    listeners.add(fn);
    if (emitCurrent) fn(active, { reason: 'initial' });
    return () => {
      listeners.delete(fn);
    };
  }

  function listen(target: EventTarget | null, type: string, handler: () => void): void {
    if (!target) return;
    target.addEventListener(type, handler);
    unbinders.push(() => target.removeEventListener(type, handler));
  }

  async function bindHostFocus(): Promise<void> {
    try {
      const nativeWindow = getNativeWindow();
      if (!nativeWindow) return;
      const unlisten = await nativeWindow.onFocusChanged((focused) =>
        setActive(Boolean(focused) && !documentHidden(), 'native-focus'),
      );
      if (typeof unlisten !== 'function') return;
      if (destroyed) unlisten();
      else unbinders.push(unlisten);
    } catch {
      // A plain browser, or a host without the subscription: the document's own
      // focus and visibility signals stay in charge.
    }
  }

  function bindEvents(): Promise<void> {
    if (binding) return binding;
    listen(win, 'focus', () => {
      if (!documentHidden()) setActive(true, 'window-focus');
    });
    listen(win, 'blur', () => setActive(false, 'window-blur'));
    listen(doc, 'visibilitychange', () => {
      if (documentHidden()) setActive(false, 'document-hidden');
      else if (readDomActivity(doc)) setActive(true, 'document-visible');
    });
    binding = bindHostFocus();
    return binding;
  }

  function destroy(): void {
    destroyed = true;
    for (const unbind of unbinders) {
      try {
        unbind();
      } catch {
        // Already gone.
      }
    }
    unbinders = [];
    listeners.clear();
  }

  return { isActive: () => active, subscribe, setActive, bindEvents, destroy };
}
