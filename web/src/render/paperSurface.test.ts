import { describe, expect, it } from 'vitest';
import { syncPaperRuleLayer } from './paperSurface';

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

// Where the rules are drawn: the first at the block's top, one per tile below it.
const ruled = (layer: HTMLElement) => {
  const rules = layer.querySelector<HTMLElement>('.paper-rules')!;
  return { top: rules.style.top, height: rules.style.height, tile: rules.style.backgroundSize };
};

describe('rule layer', () => {
  it('follows the paper as it grows and shrinks, one margin rule and one block of rules', () => {
    const { list, layer, setHeight } = paper();
    const steps: Array<[number, number]> = [
      [24 + 32 * 10, 12],
      [24 + 32 * 3, 5],
      [24 + 32 * 3 + 1, 6],
      [0, 2],
      [24 + 32 * 20_000, 20_002],
      [24 + 32 * 62, 64],
    ];
    for (const [height, count] of steps) {
      setHeight(height);
      syncPaperRuleLayer(list, METRICS);
      expect(layer.children).toHaveLength(2);
      expect(layer.firstElementChild!.className).toBe('paper-red-rule');
      expect(ruled(layer)).toEqual({ top: '24px', height: `${count * 32}px`, tile: '100% 32px' });
      expect(layer.getAttribute('data-paper-rule-count')).toBe(String(count));
    }
  });

  it('leaves the layer alone while its signature holds, and follows new offsets', () => {
    const { list, layer, setHeight } = paper();
    setHeight(24 + 32 * 5);
    syncPaperRuleLayer(list, METRICS);
    const rules = layer.querySelector('.paper-rules')!;
    const signature = layer.getAttribute('data-paper-rule-signature');
    syncPaperRuleLayer(list, METRICS);
    expect(layer.querySelector('.paper-rules')).toBe(rules);
    expect(layer.getAttribute('data-paper-rule-signature')).toBe(signature);

    syncPaperRuleLayer(list, { ...METRICS, contentTop: 40, rowHeight: 30 });
    expect(ruled(layer)).toEqual({ top: '40px', height: `${7 * 30}px`, tile: '100% 30px' });
    expect(layer.querySelectorAll('.paper-red-rule')).toHaveLength(1);
  });
});
