import { describe, expect, it } from 'vitest';
import { escapeHtml, isTypingTarget, uniqueTagId, nameKey } from './utils';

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

describe('nameKey', () => {
  it.each([
    ['one name in composed and decomposed form', '\u00c9lise Durand', 'E\u0301lise Durand', true],
    ['capitals beyond ASCII', '\u00c9LISE', '\u00e9lise', true],
    ['full case folding', 'Stra\u00dfe', 'STRASSE', true],
    ['Cyrillic in either case', '\u0413\u0430\u043c\u043b\u0435\u0442', '\u0413\u0410\u041c\u041b\u0415\u0422', true],
    ['white space', '  Zoe \t Lee ', 'zoe lee', true],
    ['two different names', '\u0413\u0430\u043c\u043b\u0435\u0442', '\u0427\u0430\u0439\u043a\u0430', false],
  ])('%s', (_label, a, b, same) => {
    expect(nameKey(a) === nameKey(b)).toBe(same);
  });
});
