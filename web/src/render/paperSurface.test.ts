import { describe, expect, it } from 'vitest';
import { PAPER_RULES_PER_RUN, syncPaperRuleLayer } from './paperSurface';

const METRICS = { rowHeight: 32, contentTop: 24, minRows: 2 };

function paper() {
  const list = document.createElement('div');
  list.innerHTML = '<div class="notes-scroll-content"><div class="paper-rule-layer"></div><div class="notes-flow"></div></div>';
  const content = list.querySelector<HTMLElement>('.notes-scroll-content')!;
  const layer = list.querySelector<HTMLElement>('.paper-rule-layer')!;
  let height = 0;
  Object.defineProperty(content, 'scrollHeight', { get: () => height });
  return { list, layer, setHeight: (value: number) => (height = value) };
}

// Where each rule is drawn: its run's place on the paper plus its place in the run.
const tops = (layer: HTMLElement) =>
  [...layer.querySelectorAll<HTMLElement>('.paper-rule')].map(
    (rule) => `${Number.parseFloat(rule.parentElement!.style.top) + Number.parseFloat(rule.style.top)}px`,
  );

describe('rule layer', () => {
  it('follows the paper as it grows and shrinks, keeping one margin rule and the rules in order', () => {
    const { list, layer, setHeight } = paper();
    const steps: Array<[number, number]> = [
      [24 + 32 * 10, 12],
      [24 + 32 * 3, 5],
      [24 + 32 * 3 + 1, 6],
      [0, 2],
      [24 + 32 * 40, 42],
      [24 + 32 * 200, 202],
      [24 + 32 * 64, 66],
      [24 + 32 * 62, 64],
      // Growing again brings back runs taken off before, some holding more rules than
      // wanted now.
      [24 + 32 * 130, 132],
      [24 + 32 * 100, 102],
      [24 + 32 * 300, 302],
      [24 + 32 * 10, 12],
    ];
    for (const [height, count] of steps) {
      setHeight(height);
      syncPaperRuleLayer(list, METRICS);
      expect(layer.querySelectorAll('.paper-red-rule')).toHaveLength(1);
      expect(layer.firstElementChild!.className).toBe('paper-red-rule');
      expect(tops(layer)).toEqual(Array.from({ length: count }, (_, n) => `${24 + n * 32}px`));
      expect(layer.querySelectorAll('.paper-rule-run')).toHaveLength(Math.ceil(count / PAPER_RULES_PER_RUN));
    }
  });

  it('brings back the runs it took off when the paper grows again', () => {
    const { list, layer, setHeight } = paper();
    setHeight(24 + 32 * 300);
    syncPaperRuleLayer(list, METRICS);
    const third = layer.querySelectorAll('.paper-rule-run')[2]!;
    setHeight(24 + 32 * 20);
    syncPaperRuleLayer(list, METRICS);
    expect(third.isConnected).toBe(false);
    setHeight(24 + 32 * 300);
    syncPaperRuleLayer(list, METRICS);
    expect(layer.querySelectorAll('.paper-rule-run')[2]).toBe(third);
    expect(tops(layer)).toEqual(Array.from({ length: 302 }, (_, n) => `${24 + n * 32}px`));
  });

  it('leaves the layer alone while its signature holds, and starts over when the offsets change', () => {
    const { list, layer, setHeight } = paper();
    setHeight(24 + 32 * 5);
    syncPaperRuleLayer(list, METRICS);
    const first = layer.querySelector('.paper-rule')!;
    first.setAttribute('data-seen', '');
    syncPaperRuleLayer(list, METRICS);
    expect(layer.querySelector('.paper-rule')).toBe(first);

    syncPaperRuleLayer(list, { ...METRICS, contentTop: 40 });
    expect(layer.querySelector('[data-seen]')).toBeNull();
    expect(tops(layer)[0]).toBe('40px');
    expect(layer.querySelectorAll('.paper-red-rule')).toHaveLength(1);
  });
});
