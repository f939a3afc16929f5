import { describe, expect, it } from 'vitest';
import { createKeptPaperViews } from './paperViews';

const flow = (name: string) => {
  const element = document.createElement('div');
  element.dataset.view = name;
  return element;
};
const names = (flows: HTMLElement[]) => flows.map((element) => element.dataset.view);

describe('kept paper views', () => {
  it('hands a kept flow back once, and nothing for a view never kept', () => {
    const views = createKeptPaperViews(100);
    const tag = flow('tag');
    views.keep('tag', tag, 10);
    expect(views.take('scene')).toBeNull();
    expect(views.take('tag')).toBe(tag);
    expect(views.take('tag')).toBeNull();
    expect(views.rows()).toBe(0);
  });

  it.each([
    {
      name: 'keeps every view while the budget allows',
      limit: 100,
      kept: [['tag', 30], ['scene', 30], ['page', 30]] as const,
      left: ['tag', 'scene', 'page'],
      givenUp: [],
    },
    {
      name: 'gives up the least recently shown views first',
      limit: 70,
      kept: [['tag', 30], ['scene', 30], ['page', 30]] as const,
      left: ['scene', 'page'],
      givenUp: ['tag'],
    },
    {
      name: 'always keeps the view just left, however large',
      limit: 10,
      kept: [['tag', 30], ['scene', 300]] as const,
      left: ['scene'],
      givenUp: ['tag'],
    },
    {
      name: 'a view kept again counts as the newest',
      limit: 70,
      kept: [['tag', 30], ['scene', 30], ['tag', 30], ['page', 30]] as const,
      left: ['tag', 'page'],
      givenUp: ['scene'],
    },
  ])('$name', ({ limit, kept, left, givenUp }) => {
    const views = createKeptPaperViews(limit);
    const dropped: HTMLElement[] = [];
    for (const [view, rows] of kept) dropped.push(...views.keep(view, flow(view), rows));
    expect(views.views()).toEqual(left);
    expect(names(dropped)).toEqual(givenUp);
  });
});
