import { describe, expect, it } from 'vitest';
import { escapeHtml, isTypingTarget, uniqueTagId } from './utils';

describe('escapeHtml', () => {
  it.each([
    ['<b>"x" & \'y\'</b>', '&lt;b&gt;&quot;x&quot; &amp; &#039;y&#039;&lt;/b&gt;'],
    ['&lt;', '&amp;lt;'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ])('escapes %s', (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });
});

describe('isTypingTarget', () => {
  it.each([
    ['input', true],
    ['textarea', true],
    ['select', true],
    ['button', false],
    ['div', false],
  ])('%s -> %s', (tag, expected) => {
    expect(isTypingTarget(document.createElement(tag))).toBe(expected);
  });

  it('is false for no target and for the window', () => {
    expect(isTypingTarget(null)).toBe(false);
    expect(isTypingTarget(window)).toBe(false);
  });
});

describe('uniqueTagId', () => {
  it.each([
    ['Sound FX', [], 'sound-fx'],
    ['sound-fx', [{ id: 'sound-fx' }], 'sound-fx-2'],
    ['Sound  FX!', [{ id: 'sound-fx' }, { id: 'sound-fx-2' }], 'sound-fx-3'],
    ['  --Props--  ', [], 'props'],
    ['!!!', [], 'tag'],
    ['', [{ id: 'tag' }], 'tag-2'],
    ['Éclairage', [], 'clairage'],
  ])('%s with %j -> %s', (name, tags, expected) => {
    expect(uniqueTagId(name, tags)).toBe(expected);
  });
});
