import { readFileSync } from 'node:fs';
import { join } from 'node:path';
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
  it('plays each sound from the start on a fresh element at full volume', async () => {
    const { made, factory } = fakeElements([true, true]);
    const source = vi.fn((url: string) => url);
    const feedback = createMessageFeedback(factory, source);
    feedback.prime();
    feedback.prime();
    expect(made).toHaveLength(0);
    expect(await feedback.play()).toBe(true);
    expect(await feedback.play()).toBe(true);
    expect(made.map((m) => [m.url, m.preload, m.volume, m.currentTime, m.plays])).toEqual([
      ['assets/message-received.mp3?v=1', 'auto', 1, 0, 1],
      ['assets/message-received.mp3?v=1', 'auto', 1, 0, 1],
    ]);
    expect(feedback.playing()).toBe(made[1]);
    expect(source).toHaveBeenCalledTimes(1);
    expect(MESSAGE_RECEIVED_SOUND_URL).toBe('assets/message-received.mp3?v=1');
  });

  it.each([
    ['a fresh element rescues a refused play', [false, true], true, 2],
    ['gives up after the fresh element is refused too', [false, false], false, 2],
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

describe('the received-message sound file', () => {
  // Every frame header of the file: MPEG-1 Layer III at 48 kHz, 320 kbit/s, joint
  // stereo, unpadded (960 bytes each), followed by one ID3v1 tag and nothing else.
  it('is 70 frames of 320 kbit/s joint stereo MPEG-1 Layer III at 48 kHz with an ID3v1 tag', () => {
    const bytes = readFileSync(join(import.meta.dirname, '../../assets/message-received.mp3'));
    expect(bytes.length).toBe(67328);
    const frameBytes = (144 * 320000) / 48000;
    let offset = 0;
    let frames = 0;
    while (offset + 4 <= bytes.length && bytes[offset] === 0xff) {
      const header = bytes.readUInt32BE(offset);
      expect({
        sync: header >>> 21,
        version: (header >>> 19) & 3,
        layer: (header >>> 17) & 3,
        bitrate: (header >>> 12) & 15,
        rate: (header >>> 10) & 3,
        padding: (header >>> 9) & 1,
        mode: (header >>> 6) & 3,
      }).toEqual({ sync: 0x7ff, version: 3, layer: 1, bitrate: 14, rate: 1, padding: 0, mode: 1 });
      offset += frameBytes;
      frames += 1;
    }
    expect(frames).toBe(70);
    expect((frames * 1152) / 48000).toBeCloseTo(1.68, 2);
    expect(bytes.subarray(offset, offset + 3).toString('latin1')).toBe('TAG');
    expect(bytes.length - offset).toBe(128);
  });
});

describe('the sound played from another address', () => {
  it('asks the source once, ahead of the first sound, and plays from its answer', async () => {
    const { made, factory } = fakeElements([true, true]);
    const source = vi.fn(async (url: string) => `blob:${url}`);
    const feedback = createMessageFeedback(factory, source);
    feedback.prime();
    expect(source).toHaveBeenCalledTimes(1);
    expect(await feedback.play()).toBe(true);
    expect(await feedback.play()).toBe(true);
    expect(made.map((element) => element.url)).toEqual(['blob:assets/message-received.mp3?v=1', 'blob:assets/message-received.mp3?v=1']);
    expect(source).toHaveBeenCalledTimes(1);
  });
});
