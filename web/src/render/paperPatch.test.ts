import { describe, expect, it } from 'vitest';
import type { PaperBlock } from './noteGroups';
import { patchPaperBlocks } from './paperPatch';

const row = (key: string, text = key): PaperBlock => ({ key, html: `<p data-paper-key="${key}">${text}</p>` });
const wrapper = (key: string, children: PaperBlock[], collapsed = false): PaperBlock => ({
  key,
  html: `<div data-paper-key="${key}" class="tag-section-content${collapsed ? ' collapsed' : ''}"><div class="tag-section-content-inner"></div></div>`,
  children,
});

function texts(container: Element): string[] {
  return [...container.querySelectorAll('p')].map((p) => p.textContent ?? '');
}

describe('patchPaperBlocks', () => {
  it('keeps unchanged elements, replaces changed ones, and follows the new order', () => {
    const container = document.createElement('div');
    patchPaperBlocks(container, [row('a'), row('b'), row('c')]);
    const [a, b, c] = [...container.children];
    b!.setAttribute('data-paper-row-span', '3');

    patchPaperBlocks(container, [row('c'), row('new'), row('a', 'a changed'), row('b')]);
    expect(texts(container)).toEqual(['c', 'new', 'a changed', 'b']);
    expect(container.children[0]).toBe(c);
    expect(container.children[2]).not.toBe(a);
    expect(container.children[3]).toBe(b);
    // A kept element keeps what measuring wrote on it.
    expect(b!.getAttribute('data-paper-row-span')).toBe('3');

    patchPaperBlocks(container, [row('b')]);
    expect(texts(container)).toEqual(['b']);
    expect(container.children[0]).toBe(b);
  });

  it('patches the children of a kept wrapper and rebuilds a changed one', () => {
    const container = document.createElement('div');
    patchPaperBlocks(container, [wrapper('s', [row('a'), row('b')])]);
    const section = container.firstElementChild!;
    const first = section.querySelector('p');
    patchPaperBlocks(container, [wrapper('s', [row('a'), row('b'), row('c')])]);
    expect(container.firstElementChild).toBe(section);
    expect(section.querySelector('p')).toBe(first);
    expect(texts(container)).toEqual(['a', 'b', 'c']);

    patchPaperBlocks(container, [wrapper('s', [row('a')], true)]);
    expect(container.firstElementChild).not.toBe(section);
    expect(container.firstElementChild!.classList.contains('collapsed')).toBe(true);
    expect(texts(container)).toEqual(['a']);
  });

  it('drops leftovers that carry no key', () => {
    const container = document.createElement('div');
    container.innerHTML = '<span>old markup</span><p>loose</p>';
    patchPaperBlocks(container, [row('a')]);
    expect(container.innerHTML).toBe('<p data-paper-key="a">a</p>');
  });
});
