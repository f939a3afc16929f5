import { describe, expect, it, vi } from 'vitest';
import { MESSAGE_RECEIVED_SOUND_URL, createMessageFeedback, type MessageSoundElement } from './messageFeedback';

function fakeElements(playResults: boolean[]) {
  const made: (MessageSoundElement & { url: string; loads: number; plays: number })[] = [];
  const factory = (url: string) => {
    const element = {
      url,
      preload: 'none',
      volume: 0.2,
      currentTime: 0.9,
      loads: 0,
      plays: 0,
      load() {
        this.loads += 1;
      },
      play() {
        this.plays += 1;
        return playResults.shift() ? Promise.resolve() : Promise.reject(new Error('NotAllowedError'));
      },
    };
    made.push(element);
    return element;
  };
  return { made, factory };
}

describe('createMessageFeedback', () => {
  it('primes one preloading element at full volume, and plays it from the start', async () => {
    const { made, factory } = fakeElements([true, true]);
    const feedback = createMessageFeedback(factory);
    feedback.prime();
    feedback.prime();
    expect(made).toHaveLength(1);
    expect(made[0]).toMatchObject({ url: 'assets/message-received.mp3?v=1', preload: 'auto', volume: 1, loads: 1 });
    expect(await feedback.play()).toBe(true);
    expect(made[0]!.currentTime).toBe(0);
    expect(await feedback.play()).toBe(true);
    expect(made).toHaveLength(1);
    expect(MESSAGE_RECEIVED_SOUND_URL).toBe('assets/message-received.mp3?v=1');
  });

  it.each([
    ['a fresh element rescues a failed play', [false, true], true, 2],
    ['gives up after the fresh element fails too', [false, false], false, 2],
  ])('%s', async (_label, results, played, elements) => {
    const { made, factory } = fakeElements(results);
    expect(await createMessageFeedback(factory).play()).toBe(played);
    expect(made).toHaveLength(elements);
  });

  it('answers false where no audio element can be made', async () => {
    const factory = vi.fn(() => {
      throw new Error('no media');
    });
    expect(await createMessageFeedback(factory).play()).toBe(false);
  });
});
