// The "Third-Party Notices" dialog: the host's notices document, opened from the
// application menu.
import { listenForThirdPartyNoticesRequests } from '../local';
import type { Elements } from '../dom';

export const NOTICES_UNAVAILABLE_TEXT = 'Third-party notices are unavailable in this build.';

type NoticesElements = Pick<
  Elements,
  'thirdPartyNoticesDialog' | 'thirdPartyNoticesClose' | 'thirdPartyNoticesContent' | 'thirdPartyNoticesDone'
>;

export interface ThirdPartyNoticesOptions {
  els: Partial<NoticesElements>;
  documentRef?: Document;
  listenForRequests?: (callback: (notices: string) => void) => (() => void) | null;
  setTimer?: (callback: () => void, ms: number) => unknown;
}

export interface ThirdPartyNoticesController {
  bindEvents(): void;
  open(text?: unknown): void;
  close(): void;
  dispose(): void;
}

export function createThirdPartyNoticesController(options: ThirdPartyNoticesOptions): ThirdPartyNoticesController {
  const { els } = options;
  const doc = options.documentRef ?? document;
  const listenForRequests = options.listenForRequests ?? listenForThirdPartyNoticesRequests;
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => setTimeout(callback, ms));
  let unsubscribe: (() => void) | null = null;
  let bound = false;

  const isOpen = () => Boolean(els.thirdPartyNoticesDialog && !els.thirdPartyNoticesDialog.hidden);

  function open(text?: unknown): void {
    const notices = typeof text === 'string' ? text : '';
    const content = els.thirdPartyNoticesContent as HTMLTextAreaElement | null | undefined;
    if (content) {
      content.value = notices.trim() ? notices : NOTICES_UNAVAILABLE_TEXT;
      content.scrollTop = 0;
    }
    if (els.thirdPartyNoticesDialog) els.thirdPartyNoticesDialog.hidden = false;
    setTimer(() => els.thirdPartyNoticesDone?.focus(), 0);
  }

  function close(): void {
    if (els.thirdPartyNoticesDialog) els.thirdPartyNoticesDialog.hidden = true;
  }

  // Escape closes the dialog and goes no further: the window's own Escape handler
  // would otherwise also clear the selected note behind it.
  function onKeyDown(event: KeyboardEvent): void {
    if (event.key !== 'Escape' || !isOpen()) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    close();
  }

  function bindEvents(): void {
    if (bound) return;
    bound = true;
    els.thirdPartyNoticesClose?.addEventListener('click', close);
    els.thirdPartyNoticesDone?.addEventListener('click', close);
    doc.addEventListener('keydown', onKeyDown, true);
    unsubscribe = listenForRequests((notices) => open(notices));
  }

  function dispose(): void {
    close();
    if (bound) doc.removeEventListener('keydown', onKeyDown, true);
    bound = false;
    unsubscribe?.();
    unsubscribe = null;
  }

  return { bindEvents, open, close, dispose };
}
