import { describe, expect, it } from 'vitest';
import { html, joinMarkup, trustedMarkup, EMPTY_MARKUP } from './markup';

describe('html', () => {
  it.each([
    ['text is escaped', html`<p>${'<b>Tom & "Jerry"</b>'}</p>`, '<p>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</p>'],
    ['an attribute value is escaped', html`<i title="${'" onclick="x'}"></i>`, '<i title="&quot; onclick=&quot;x"></i>'],
    ['a single-quoted attribute is escaped', html`<i title='${"' onclick='x"}'></i>`, "<i title='&#039; onclick=&#039;x'></i>"],
    ['nested markup is kept', html`<p>${html`<b>${'a<b'}</b>`}</p>`, '<p><b>a&lt;b</b></p>'],
    ['a list of markup is kept piece by piece', html`<ul>${['a', '<b>'].map((x) => html`<li>${x}</li>`)}</ul>`, '<ul><li>a</li><li>&lt;b&gt;</li></ul>'],
    ['a list of text is escaped piece by piece', html`<p>${['<', '>']}</p>`, '<p>&lt;&gt;</p>'],
    ['a nested list is flattened', html`${[[html`<i></i>`, 'x&'], []]}`, '<i></i>x&amp;'],
    ['absent values leave nothing', html`<p>${null}${undefined}</p>`, '<p></p>'],
    ['numbers and booleans are written out', html`<p>${0}${-1.5}</p><i aria-pressed="${false}" aria-hidden="${true}"></i>`, '<p>0-1.5</p><i aria-pressed="false" aria-hidden="true"></i>'],
    ['markup on a condition', html`<p>${1 > 0 ? html`<b>yes</b>` : ''}${1 < 0 ? html`<b>no</b>` : ''}</p>`, '<p><b>yes</b></p>'],
    ['trusted markup is kept', html`<p>${trustedMarkup('<span class="icon"></span>')}</p>`, '<p><span class="icon"></span></p>'],
    ['a string that looks like markup is still text', html`${'<span class="icon"></span>'}`, '&lt;span class=&quot;icon&quot;&gt;&lt;/span&gt;'],
    ['empty markup is nothing', html`<p>${EMPTY_MARKUP}</p>`, '<p></p>'],
    ['an entity in text is escaped once', html`${'&amp;'}`, '&amp;amp;'],
  ])('%s', (_name, markup, expected) => {
    expect(String(markup)).toBe(expected);
  });

  it('refuses a value written into an unquoted attribute', () => {
    expect(() => html`<i title=${'x onmouseover=alert(1)'}></i>`).toThrow(/quoted/);
    expect(() => html`<i data-id = ${'x'}></i>`).toThrow(/quoted/);
  });

  // What the browser reads back is exactly the text that went in, and no element
  // appears that the template did not write.
  it.each([
    '<script>alert(1)</script>',
    '"><img src=x onerror=alert(1)>',
    "' autofocus onfocus='alert(1)",
    '&lt;already escaped&gt; &amp;',
    'Scene 2 — "Lights" & <Sound>',
    '</textarea><b>',
  ])('reads back %s as text', (hostile) => {
    const holder = document.createElement('div');
    holder.innerHTML = String(html`<p title="${hostile}" data-x='${hostile}'>${hostile}</p>`);
    expect(holder.children).toHaveLength(1);
    const paragraph = holder.firstElementChild as HTMLElement;
    expect(paragraph.childElementCount).toBe(0);
    expect(paragraph.textContent).toBe(hostile);
    expect(paragraph.title).toBe(hostile);
    expect(paragraph.dataset.x).toBe(hostile);
    expect(paragraph.getAttributeNames().sort()).toEqual(['data-x', 'title']);
  });
});

describe('joinMarkup', () => {
  it('joins markup with an escaped separator', () => {
    expect(String(joinMarkup([html`<b>a</b>`, html`<b>b</b>`], ' & '))).toBe('<b>a</b> &amp; <b>b</b>');
    expect(String(joinMarkup([]))).toBe('');
  });
});
