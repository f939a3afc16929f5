// The to-do packet: which departments can be printed, which notes a choice prints,
// and the packet's markup. Pure: nothing new is inferred, the packet uses the notes'
// own tags, scenes, completion and text.
import {
  completionSummary,
  departmentIsComplete,
  groupNotesByDay,
  noteNumbersById,
  sortedNotes,
  type NoteRecord,
  resolveTagColor,
  type TagRecord,
} from '../notes';
import type { AppState } from '../state';
import { html, joinMarkup, type Markup } from '../markup';
import { GRAPHITE } from './noteGroups';
import { groupNotesByScene } from './sceneGrouping';

export const UNTAGGED_EXPORT_ID = '__untagged';

export interface ExportOption {
  id: string;
  label: string;
  color: string;
  count: number;
  tag: TagRecord | null;
}

type PrintState = Pick<AppState, 'notes' | 'tags' | 'eventName' | 'eventDate'>;

function tagIdsOf(note: NoteRecord): string[] {
  return Array.isArray(note.tagIds) ? note.tagIds.filter((id): id is string => typeof id === 'string' && id !== '') : [];
}

/** Notes not yet complete in every department, in creation order. */
export function exportableTodoNotes(state: Pick<AppState, 'notes'>): NoteRecord[] {
  return sortedNotes(state.notes ?? []).filter((note) => !completionSummary(note).all);
}

function optionNotes(notes: readonly NoteRecord[], optionId: string): NoteRecord[] {
  if (optionId === UNTAGGED_EXPORT_ID) return notes.filter((note) => tagIdsOf(note).length === 0);
  return notes.filter((note) => tagIdsOf(note).includes(optionId) && !departmentIsComplete(note, optionId));
}

export function exportTagOptions(state: Pick<AppState, 'notes' | 'tags'>): ExportOption[] {
  const notes = exportableTodoNotes(state);
  const options: ExportOption[] = [];
  for (const tag of state.tags ?? []) {
    const count = optionNotes(notes, tag.id).length;
    if (count > 0) options.push({ id: tag.id, label: String(tag.name ?? tag.id), color: resolveTagColor(tag), count, tag });
  }
  const untagged = optionNotes(notes, UNTAGGED_EXPORT_ID).length;
  if (untagged > 0) options.push({ id: UNTAGGED_EXPORT_ID, label: 'Untagged', color: GRAPHITE, count: untagged, tag: null });
  return options;
}

export function defaultExportTagIds(state: Pick<AppState, 'notes' | 'tags'>): string[] {
  return exportTagOptions(state).map((option) => option.id);
}

export function normalizeExportTagIds(state: Pick<AppState, 'notes' | 'tags'>, ids: readonly unknown[] | null | undefined): string[] {
  const valid = new Set(defaultExportTagIds(state));
  const chosen: string[] = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    if (typeof id === 'string' && valid.has(id) && !chosen.includes(id)) chosen.push(id);
  }
  return chosen;
}

interface PacketSection {
  option: ExportOption;
  notes: NoteRecord[];
}

/** Sections in option order; a note with several chosen tags prints under the first only. */
function packetSections(state: PrintState, ids: readonly unknown[]): PacketSection[] {
  const chosen = new Set(normalizeExportTagIds(state, ids));
  const notes = exportableTodoNotes(state);
  const printed = new Set<string>();
  const sections: PacketSection[] = [];
  for (const option of exportTagOptions(state)) {
    if (!chosen.has(option.id)) continue;
    const sectionNotes = optionNotes(notes, option.id).filter((note) => !printed.has(note.id));
    for (const note of sectionNotes) printed.add(note.id);
    if (sectionNotes.length) sections.push({ option, notes: sectionNotes });
  }
  return sections;
}

export function selectedExportNotes(state: PrintState, ids: readonly unknown[]): NoteRecord[] {
  const byId = new Set(packetSections(state, ids).flatMap((section) => section.notes.map((note) => note.id)));
  return exportableTodoNotes(state).filter((note) => byId.has(note.id));
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export function renderPrintPacket(state: PrintState, ids: readonly unknown[]): string {
  const sections = packetSections(state, ids);
  const chosenLabels = exportTagOptions(state)
    .filter((option) => normalizeExportTagIds(state, ids).includes(option.id))
    .map((option) => option.label);
  const noteCount = sections.reduce((sum, section) => sum + section.notes.length, 0);
  const title = `${String(state.eventName || '').trim() || 'Untitled Project'} To-do List`;
  const context = [state.eventDate, chosenLabels.length ? chosenLabels.join(', ') : 'No tags selected', plural(noteCount, 'note')]
    .filter(Boolean)
    .join(' · ');
  const header = html`<header class="print-packet-header"><p class="eyebrow">Vellumark</p><h1>${title}</h1><p class="print-packet-context">${context}</p></header>`;

  if (sections.length === 0) {
    return html`<article class="print-packet">${header}<p class="print-packet-empty">No to-do notes match the selected tags.</p></article>`.text;
  }

  const numbers = noteNumbersById(state.notes ?? []);
  const catalog = new Map((state.tags ?? []).map((tag) => [tag.id, tag]));
  const noteMarkup = (note: NoteRecord): Markup => {
    const meta = [`Note ${numbers.get(note.id) ?? 0}`];
    const device = typeof note.remoteDeviceLabel === 'string' ? note.remoteDeviceLabel.trim() : '';
    if (device) meta.push(device);
    for (const id of tagIdsOf(note)) {
      const tag = catalog.get(id);
      if (tag) meta.push(String(tag.name));
    }
    return html`<div class="print-packet-note" data-note-id="${note.id}"><span class="print-packet-box" aria-hidden="true"></span><p class="print-packet-text">${
      note.body || note.rawText
    }</p><p class="print-packet-meta">${meta.join(' · ')}</p></div>`;
  };
  const sectionsMarkup = sections.map(
    (section) =>
      html`<section class="print-packet-section" style="--section-color: ${section.option.color}"><h2>${section.option.label}</h2>${groupNotesByDay(
        section.notes,
      ).map(
        (day) =>
          html`<div class="print-packet-day" data-note-day="${day.key}"><h3>${day.label}</h3>${groupNotesByScene(day.notes).map(
            (subgroup) => html`<div class="print-packet-scene"><h4>${subgroup.group.label}</h4>${subgroup.notes.map(noteMarkup)}</div>`,
          )}</div>`,
      )}</section>`,
  );
  return html`<article class="print-packet">${header}${joinMarkup(sectionsMarkup)}</article>`.text;
}
