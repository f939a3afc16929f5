// The received-message sound, found ahead of the first message so the first sound is
// not late, and played through the page's own audio element.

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
  let address: string | Promise<string> | null = null;
  // The element sounding now, kept until the next sound replaces it.
  let current: MessageSoundElement | null = null;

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

  // The sound is found (in the desktop, its bytes read) ahead of the first message,
  // so the first sound is not late.
  function prime(): void {
    void soundAddress();
  }

  // Every sound gets an element of its own. An element left paused between sounds
  // keeps an audio stream open, and such a stream can stall on its next play without
  // any error (WebKitGTK on PulseAudio does); a fresh one starts clean. A refused
  // play gets one more fresh element before the sound is given up.
  async function play(): Promise<boolean> {
    const url = await soundAddress();
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const element = createElement(url);
      if (await tryPlay(element)) {
        current = element;
        return true;
      }
    }
    current = null;
    return false;
  }

  return { prime, play, playing: () => current };
}

const feedback = createMessageFeedback(defaultFactory, blobSoundSource);

export function primeMessageFeedback(): void {
  feedback.prime();
}

export function playMessageReceived(): Promise<boolean> {
  return feedback.play();
}
