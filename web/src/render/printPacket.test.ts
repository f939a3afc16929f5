import { describe, expect, it } from 'vitest';
import type { NoteRecord } from '../notes';
import { createInitialState, type AppState } from '../state';
import {
  defaultExportTagIds,
  exportTagOptions,
  normalizeExportTagIds,
  renderPrintPacket,
  selectedExportNotes,
  UNTAGGED_EXPORT_ID,
} from './printPacket';

const done = { completedAt: '2026-03-02T19:00:00.000Z', completedBy: 'Bo' };
let minute = 0;

function note(id: string, extra: Partial<NoteRecord> = {}): NoteRecord {
  minute += 1;
  return {
    id,
    rawText: `raw ${id}`,
    body: `body ${id}`,
    createdAt: new Date(Date.parse('2026-03-02T18:00:00Z') + minute * 60_000).toISOString(),
    tagIds: [],
    sceneRefs: [],
    pageRefs: [],
    completedAt: null,
    completedBy: '',
    ...extra,
  } as NoteRecord;
}

function stateWith(notes: NoteRecord[]): AppState {
  return Object.assign(createInitialState(), { notes, eventName: 'Hamlet', eventDate: 'March 2, 2026' });
}

const both = note('both', { tagIds: ['sound', 'lighting'] });
const soundDoneForBoth = note('sound-done', { tagIds: ['sound', 'lighting'], departmentCompletion: { sound: done } });
const onlySoundDone = note('only-sound-done', { tagIds: ['sound'], departmentCompletion: { sound: done }, completedAt: done.completedAt });
const plain = note('plain', { body: '<b>untagged</b>', remoteDeviceLabel: 'Phone 2' });
const notes = [both, soundDoneForBoth, onlySoundDone, plain];

describe('export options', () => {
  it('counts unfinished notes per department in catalog order, untagged last', () => {
    expect(exportTagOptions(stateWith(notes)).map((o) => [o.id, o.label, o.count])).toEqual([
      ['lighting', 'Lighting', 2],
      ['sound', 'Sound', 1],
      [UNTAGGED_EXPORT_ID, 'Untagged', 1],
    ]);
  });

  it('keeps only valid, distinct choices', () => {
    const state = stateWith(notes);
    expect(normalizeExportTagIds(state, ['sound', 'props', 'sound', 7, UNTAGGED_EXPORT_ID])).toEqual(['sound', UNTAGGED_EXPORT_ID]);
    expect(defaultExportTagIds(stateWith([onlySoundDone]))).toEqual([]);
  });

  it.each([
    [['sound'], ['both']],
    [['lighting'], ['both', 'sound-done']],
    [[UNTAGGED_EXPORT_ID], ['plain']],
    [[], []],
    [['props'], []],
  ])('choosing %j prints %j', (ids, expected) => {
    expect(selectedExportNotes(stateWith(notes), ids).map((n) => n.id)).toEqual(expected);
  });
});

describe('the packet', () => {
  function packet(ids: string[]) {
    const container = document.createElement('div');
    container.innerHTML = renderPrintPacket(stateWith(notes), ids);
    return container;
  }

  it('prints a note with several chosen departments once, under the first in catalog order', () => {
    const html = packet(['sound', 'lighting', UNTAGGED_EXPORT_ID]);
    const sections = [...html.querySelectorAll('.print-packet-section')].map((section) => [
      section.querySelector('h2')!.textContent,
      [...section.querySelectorAll<HTMLElement>('.print-packet-note')].map((n) => n.dataset.noteId),
    ]);
    expect(sections).toEqual([
      ['Lighting', ['both', 'sound-done']],
      ['Untagged', ['plain']],
    ]);
    expect(html.querySelector('h1')!.textContent).toBe('Hamlet To-do List');
    expect(html.querySelector('.print-packet-context')!.textContent).toBe('March 2, 2026 · Lighting, Sound, Untagged · 3 notes');
    expect(html.querySelector('.print-packet-day h3')!.textContent).toBe('Monday, March 2, 2026');
    expect(html.querySelector('.print-packet-scene h4')!.textContent).toBe('No Scene');
  });

  it('escapes note text and shows number, device and catalog tag names', () => {
    const html = packet([UNTAGGED_EXPORT_ID]);
    const entry = html.querySelector('.print-packet-note')!;
    expect(entry.querySelector('.print-packet-text')!.textContent).toBe('<b>untagged</b>');
    expect(entry.querySelector('b')).toBeNull();
    expect(entry.querySelector('.print-packet-meta')!.textContent).toBe('Note 4 · Phone 2');
    expect(html.querySelector('.print-packet-context')!.textContent).toContain('1 note');
  });

  it('says so when nothing matches', () => {
    const html = packet([]);
    expect(html.querySelector('.print-packet-empty')!.textContent).toBe('No to-do notes match the selected tags.');
    expect(html.querySelector('.print-packet-context')!.textContent).toContain('No tags selected');
  });
});
