// The received-message sound. The element is created and loaded ahead of the first
// message (from a user gesture) so the first sound is not late or refused.

export const MESSAGE_RECEIVED_SOUND_URL = 'assets/message-received.mp3?v=1';

export interface MessageSoundElement {
  preload: string;
  volume: number;
  currentTime: number;
  load(): void;
  play(): Promise<unknown> | unknown;
}

export type MessageSoundFactory = (url: string) => MessageSoundElement | null;

function defaultFactory(url: string): MessageSoundElement | null {
  if (typeof Audio !== 'function') return null;
  return new Audio(url);
}

/** Where the element loads the sound from: the file's address, or another for it. */
export type MessageSoundSource = (url: string) => string | Promise<string>;

// WebKitGTK's media player loads only web addresses (http, https, blob, data, file),
// never the application's own scheme the page is served from, so in the desktop the
// sound is read once and played from a blob of its bytes. Anywhere the read fails,
// the file's own address is the best there is.
export async function blobSoundSource(url: string): Promise<string> {
  if (typeof URL?.createObjectURL !== 'function') return url;
  try {
    // eslint-disable-next-line no-restricted-globals -- the page's own sound file, not the service; for as long as WebKitGTK refuses media from application schemes
    const response = await fetch(url);
    return response.ok ? URL.createObjectURL(await response.blob()) : url;
  } catch {
    return url;
  }
}

export function createMessageFeedback(factory: MessageSoundFactory = defaultFactory, source: MessageSoundSource = (url) => url) {
  let element: MessageSoundElement | null = null;
  let address: string | Promise<string> | null = null;

  function createElement(url: string): MessageSoundElement | null {
    try {
      const created = factory(url);
      if (!created) return null;
      created.preload = 'auto';
      created.volume = 1;
      created.load();
      return created;
    } catch {
      return null;
    }
  }

  async function tryPlay(target: MessageSoundElement | null): Promise<boolean> {
    if (!target) return false;
    try {
      target.currentTime = 0;
      await target.play();
      return true;
    } catch {
      return false;
    }
  }

  function soundAddress(): string | Promise<string> {
    if (address === null) {
      try {
        address = source(MESSAGE_RECEIVED_SOUND_URL);
      } catch {
        address = MESSAGE_RECEIVED_SOUND_URL;
      }
    }
    return address;
  }

  function prime(): void {
    if (element) return;
    const url = soundAddress();
    if (typeof url === 'string') element = createElement(url);
    else void url.then((resolved) => void (element ??= createElement(resolved)));
  }

  // A media element can be left unusable (a decode error, a lost output device);
  // one fresh element gets a second chance before the sound is given up.
  async function play(): Promise<boolean> {
    const url = await soundAddress();
    element ??= createElement(url);
    if (await tryPlay(element)) return true;
    element = createElement(url);
    return tryPlay(element);
  }

  return { prime, play };
}

const feedback = createMessageFeedback(defaultFactory, blobSoundSource);

export function primeMessageFeedback(): void {
  feedback.prime();
}

export function playMessageReceived(): Promise<boolean> {
  return feedback.play();
}
