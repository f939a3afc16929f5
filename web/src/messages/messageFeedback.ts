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

export function createMessageFeedback(factory: MessageSoundFactory = defaultFactory) {
  let element: MessageSoundElement | null = null;

  function createElement(): MessageSoundElement | null {
    try {
      const created = factory(MESSAGE_RECEIVED_SOUND_URL);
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

  function prime(): void {
    element ??= createElement();
  }

  // A media element can be left unusable (a decode error, a lost output device);
  // one fresh element gets a second chance before the sound is given up.
  async function play(): Promise<boolean> {
    prime();
    if (await tryPlay(element)) return true;
    element = createElement();
    return tryPlay(element);
  }

  return { prime, play };
}

const feedback = createMessageFeedback();

export function primeMessageFeedback(): void {
  feedback.prime();
}

export function playMessageReceived(): Promise<boolean> {
  return feedback.play();
}
