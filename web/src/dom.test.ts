import { describe, expect, it } from 'vitest';
import { ensureSelectedAudio, getElements } from './dom';

describe('the selected note audio control', () => {
  it('is made on first use, hidden, with controls, before the expiry notice, and then reused', () => {
    document.body.innerHTML = `
      <div id="selected-editor"><div id="selected-tags"></div><p id="selected-audio-expired" hidden>Audio expired</p></div>`;
    const els = getElements(document);
    expect(els.selectedAudio).toBeNull();
    const audio = ensureSelectedAudio(els, document)!;
    expect([audio.id, audio.controls, audio.hidden]).toEqual(['selected-audio', true, true]);
    expect(audio.nextElementSibling?.id).toBe('selected-audio-expired');
    expect(els.selectedAudio).toBe(audio);
    expect(ensureSelectedAudio(els, document)).toBe(audio);
    expect(document.querySelectorAll('#selected-audio')).toHaveLength(1);
  });

  it('follows an element swapped into the map, and answers null without an editor', () => {
    document.body.innerHTML = `<div id="selected-editor"><audio id="selected-audio" controls hidden></audio></div>`;
    const els = getElements(document);
    const fresh = document.createElement('audio');
    els.selectedAudio!.replaceWith(fresh);
    els.selectedAudio = fresh;
    expect(ensureSelectedAudio(els, document)).toBe(fresh);
    document.body.innerHTML = '';
    expect(ensureSelectedAudio(getElements(document), document)).toBeNull();
  });
});
