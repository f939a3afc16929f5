import { describe, expect, it } from 'vitest';
import type { PaperBlock } from './noteGroups';
import { paperKeyOf, patchPaperBlocks } from './paperPatch';

const row = (key: string, text = key): PaperBlock => ({ key, html: `<p data-paper-key="${key}">${text}</p>` });
// A piece whose markup is `text` whatever key it is shown under.
const piece = (key: string, text: string): PaperBlock => ({ key, bare: `<p>${text}</p>`, html: `<p data-paper-key="${key}">${text}</p>` });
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

  it('moves a piece shown under a new key instead of parsing it again, once per showing', () => {
    const container = document.createElement('div');
    patchPaperBlocks(container, [wrapper('by-tag:a', [piece('r:a:1', 'one'), piece('r:a:2', 'two')]), piece('loose', 'three')]);
    const [one, two] = [...container.querySelectorAll('p')];
    const three = container.querySelector('[data-paper-key="loose"]');

    // Another view: new containers and keys; the same note may show twice.
    patchPaperBlocks(container, [
      piece('r:2', 'two'),
      wrapper('by-scene:x', [piece('r:x:1', 'one'), piece('r:x:3', 'three')]),
      wrapper('by-scene:y', [piece('r:y:1', 'one')]),
    ]);
    expect(texts(container)).toEqual(['two', 'one', 'three', 'one']);
    const shown = [...container.querySelectorAll('p')];
    expect(shown[0]).toBe(two);
    expect(shown[2]).toBe(three);
    expect(shown.filter((element) => element === one)).toHaveLength(1);
    expect(new Set(shown).size).toBe(4);
    expect(shown.map((element) => paperKeyOf(element))).toEqual(['r:2', 'r:x:1', 'r:x:3', 'r:y:1']);
    expect(container.querySelector('[data-paper-key="by-tag:a"]')).toBeNull();

    // A moved piece is then kept in place like any other.
    patchPaperBlocks(container, [piece('r:2', 'two changed'), wrapper('by-scene:x', [piece('r:x:3', 'three')])]);
    expect(texts(container)).toEqual(['two changed', 'three']);
    expect(container.querySelectorAll('p')[1]).toBe(three);
  });
});

describe('patchPaperBlocks with runs of rows', () => {
  const chunk = (key: string, children: PaperBlock[]): PaperBlock => ({
    key,
    html: `<div class="paper-chunk" data-paper-key="${key}"></div>`,
    children,
    close: '</div>',
  });

  it('keeps a row that slides into the next run when one is inserted before it', () => {
    const container = document.createElement('div');
    patchPaperBlocks(container, [chunk('k:0', [piece('a', 'a'), piece('b', 'b')]), chunk('k:1', [piece('c', 'c')])]);
    const [a, b, c] = [...container.querySelectorAll('p')];
    const [first, second] = [...container.children];

    patchPaperBlocks(container, [chunk('k:0', [piece('new', 'new'), piece('a', 'a')]), chunk('k:1', [piece('b', 'b'), piece('c', 'c')])]);
    expect(texts(container)).toEqual(['new', 'a', 'b', 'c']);
    expect([...container.children]).toEqual([first, second]);
    const shown = [...container.querySelectorAll('p')];
    expect(shown.slice(1)).toEqual([a, b, c]);
    expect(b!.parentElement).toBe(second);

    // And back, when the first row goes again.
    patchPaperBlocks(container, [chunk('k:0', [piece('a', 'a'), piece('b', 'b')]), chunk('k:1', [piece('c', 'c')])]);
    expect([...container.querySelectorAll('p')]).toEqual([a, b, c]);
    expect(container.children).toHaveLength(2);
  });
});

describe('patchPaperBlocks given the same pieces again', () => {
  it('leaves the container alone, and still puts back a piece taken out from outside', () => {
    const container = document.createElement('div');
    const blocks = [row('a'), row('b')];
    patchPaperBlocks(container, blocks);
    const [a, b] = [...container.children];
    patchPaperBlocks(container, [...blocks]);
    expect([...container.children]).toEqual([a, b]);

    b!.remove();
    patchPaperBlocks(container, [...blocks]);
    expect(texts(container)).toEqual(['a', 'b']);
    expect(container.firstElementChild).toBe(a);
  });
});

describe('patchPaperBlocks for another view', () => {
  it('moves every piece it can into the new containers and drops the old ones', () => {
    const container = document.createElement('div');
    const chunk = (key: string, children: PaperBlock[]): PaperBlock => ({
      key,
      html: `<div class="paper-chunk" data-paper-key="${key}"></div>`,
      children,
      close: '</div>',
    });
    patchPaperBlocks(container, [chunk('k:0', [piece('r:1', 'one'), piece('r:2', 'two')]), chunk('k:1', [piece('r:3', 'three')])]);
    const [one, two, three] = [...container.querySelectorAll('p')];
    const oldChunks = [...container.children];
    patchPaperBlocks(
      container,
      [wrapper('c:a', [chunk('k:0', [piece('r:3', 'three'), piece('r:1', 'one')])]), wrapper('c:b', [chunk('k:0', [piece('r:1b', 'one')])])],
      { anotherView: true },
    );
    expect(texts(container)).toEqual(['three', 'one', 'one']);
    const shown = [...container.querySelectorAll('p')];
    expect(shown.slice(0, 2)).toEqual([three, one]);
    expect(shown[2]).not.toBe(one);
    expect(container.contains(two!)).toBe(false);
    for (const old of oldChunks) expect(container.contains(old)).toBe(false);
  });
});

describe('patchPaperBlocks with pieces made just now', () => {
  it('parses them without looking elsewhere, except when the whole paper is regrouped', () => {
    const container = document.createElement('div');
    const wrapped = (key: string, children: PaperBlock[]) => wrapper(key, children);
    patchPaperBlocks(container, [wrapped('s', [piece('r:1', 'one')]), wrapped('t', [])]);
    const one = container.querySelector('p');
    const fresh = { ...piece('r:1', 'one'), fresh: true };

    patchPaperBlocks(container, [wrapped('s', []), wrapped('t', [fresh])]);
    expect(container.querySelector('p')).not.toBe(one);

    const again = container.querySelector('p');
    patchPaperBlocks(container, [wrapped('u', [fresh])], { anotherView: true });
    expect(container.querySelector('p')).toBe(again);
  });
});

describe('patchPaperBlocks keeps dropped pieces aside', () => {
  it('gives a piece shown twice its second element back when the view returns', () => {
    const container = document.createElement('div');
    const twice = () => [wrapper('c:sound', [piece('r:1', 'one')]), wrapper('c:light', [piece('r:1', 'one')])];
    patchPaperBlocks(container, twice());
    const [first, second] = [...container.querySelectorAll('p')];

    patchPaperBlocks(container, [wrapper('c:scene', [piece('r:1', 'one')])], { anotherView: true });
    expect(container.querySelectorAll('p')).toHaveLength(1);

    patchPaperBlocks(container, twice(), { anotherView: true });
    const shown = [...container.querySelectorAll('p')];
    expect(shown).toHaveLength(2);
    expect(new Set(shown)).toEqual(new Set([first, second]));
  });
});

describe('patchPaperBlocks building a view from other views', () => {
  const chunk = (key: string, children: PaperBlock[]): PaperBlock => ({
    key,
    html: `<div class="paper-chunk" data-paper-key="${key}"></div>`,
    children,
    close: '</div>',
  });

  it('moves pieces out of flows given up and leaves the flow it was given alone', () => {
    const donor = document.createElement('div');
    patchPaperBlocks(donor, [chunk('k:0', [piece('r:1', 'one'), piece('r:2', 'two')])]);
    const [one, two] = [...donor.querySelectorAll('p')];

    const fresh = document.createElement('div');
    patchPaperBlocks(fresh, [wrapper('c:x', [chunk('k:0', [piece('r:x:2', 'two'), piece('r:x:3', 'three')])]), piece('r:1', 'one')], {
      donors: [donor],
    });
    expect(texts(fresh)).toEqual(['two', 'three', 'one']);
    const shown = [...fresh.querySelectorAll('p')];
    expect(shown[0]).toBe(two);
    expect(shown[2]).toBe(one);
    expect(donor.querySelectorAll('p')).toHaveLength(0);
  });

  it('copies pieces of a flow still in use, as often as they are shown, without touching it', () => {
    const model = document.createElement('div');
    patchPaperBlocks(model, [chunk('k:0', [piece('r:1', 'one')])]);
    const one = model.querySelector('p')!;
    one.setAttribute('data-paper-row-span', '2');

    const fresh = document.createElement('div');
    patchPaperBlocks(fresh, [wrapper('c:a', [piece('r:a:1', 'one')]), wrapper('c:b', [piece('r:b:1', 'one')])], { models: [model] });
    const copies = [...fresh.querySelectorAll('p')];
    expect(texts(fresh)).toEqual(['one', 'one']);
    expect(copies).not.toContain(one);
    expect(copies[0]).not.toBe(copies[1]);
    expect(copies.map((copy) => paperKeyOf(copy))).toEqual(['r:a:1', 'r:b:1']);
    expect(model.querySelector('p')).toBe(one);

    // A copy is then kept in place like any other piece.
    patchPaperBlocks(fresh, [wrapper('c:a', [piece('r:a:1', 'one')]), wrapper('c:b', [])]);
    expect(fresh.querySelector('p')).toBe(copies[0]);
  });
});
