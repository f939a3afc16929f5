// The blocks last built for each view, handed back on a switch to that view when
// nothing they were built from changed. Grouping the notes and checking every row
// again cost more than the rest of such a switch. Notes are changed in place, so
// "nothing changed" is decided by reading again, once per render, a flat list of
// everything the paper's grouping and rows read (of every note, since a note's number
// counts the notes it does not show) and comparing it value by value.
import { departmentIsComplete } from '../notes';
import type { NoteRecord } from '../notes';
import type { PaperBlock } from './noteGroups';
import { processingTemplate, rowContextKey, type RowState } from './noteRows';

export interface PaperBuild {
  blocks: PaperBlock[];
  /** The paper shows its empty row. */
  empty: boolean;
}

function pushList(inputs: unknown[], value: unknown): void {
  if (!Array.isArray(value)) {
    inputs.push(-1);
    return;
  }
  inputs.push(value.length);
  for (const entry of value) inputs.push(typeof entry === 'object' && entry !== null ? JSON.stringify(entry) : entry);
}

function pushRefs(inputs: unknown[], value: unknown): void {
  if (!Array.isArray(value)) {
    inputs.push(-1);
    return;
  }
  inputs.push(value.length);
  for (const ref of value) {
    if (!ref || typeof ref !== 'object') inputs.push(ref, null, null);
    else {
      const { key, label, value: text } = ref as { key?: unknown; label?: unknown; value?: unknown };
      inputs.push(key, label, text);
    }
  }
}

function isLiveLock(lock: unknown, now: number): lock is { noteId?: unknown; field?: unknown; deviceId?: unknown; deviceLabel?: unknown } {
  if (!lock || typeof lock !== 'object') return false;
  const expires = Date.parse(String((lock as { expiresAt?: unknown }).expiresAt ?? ''));
  return Number.isFinite(expires) && expires > now;
}

/**
 * Everything the paper's blocks are built from, as plain values; null when blocks
 * must be built afresh anyway (a completion animation runs: its rows move with the
 * clock).
 */
export function paperBuildInputs(state: RowState, now: number, inputs: unknown[] = []): unknown[] | null {
  inputs.length = 0;
  const notes: unknown[] = Array.isArray(state.notes) ? state.notes : [];
  // The selection is not among them: the renderer marks it on the rows in the document.
  inputs.push(state.sortMode, state.completionView, rowContextKey({ ...state, completionTagId: null }));
  inputs.push(Boolean(state.messages?.enabled));
  pushList(inputs, state.messages?.selectedNoteIds);
  pushList(inputs, state.collapsedTagSectionIds);
  // A lock shows only while it lasts: the locks alive now, not the list. This
  // desktop's own lock shows on no row (the selected row is marked in the document),
  // so claiming, renewing and letting go of it build nothing.
  const ownDevice = state.cloudSession?.deviceId;
  for (const lock of Array.isArray(state.noteLocks) ? (state.noteLocks as unknown[]) : []) {
    if (isLiveLock(lock, now) && lock.deviceId !== ownDevice) inputs.push(lock.noteId, lock.field, lock.deviceId, lock.deviceLabel);
  }
  inputs.push(notes.length);
  for (const entry of notes) {
    if (!entry || typeof entry !== 'object') {
      inputs.push(entry);
      continue;
    }
    const note = entry as NoteRecord;
    if (note.completionAnimationState === 'completing') return null;
    inputs.push(
      note.id,
      note.createdAt,
      note.body,
      note.rawText,
      note.aiTagging,
      note.submitterName,
      note.submitterMemberId,
      note.remoteNoteAuthor,
      note.remoteDeviceLabel,
      note.remoteNoteId,
      note.remoteNoteSyncedAt,
      note.remoteNoteVersion,
      Boolean(note.syncConflict),
      Boolean(note.syncPermissionIssue),
      note.completionAnimationState ?? '',
      processingTemplate(note)?.text ?? '',
      note.primaryTagId,
      Boolean(note.completedAt),
      typeof note.departmentCompletion === 'object' && note.departmentCompletion !== null,
    );
    pushList(inputs, note.tagIds);
    for (const id of Array.isArray(note.tagIds) ? note.tagIds : []) inputs.push(typeof id === 'string' && departmentIsComplete(note, id));
    inputs.push(typeof note.primaryTagId === 'string' && departmentIsComplete(note, note.primaryTagId));
    pushRefs(inputs, note.sceneRefs);
    pushRefs(inputs, note.pageRefs);
  }
  return inputs;
}

function sameInputs(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (!Object.is(a[i], b[i])) return false;
  return true;
}

export interface PaperBlockMemo {
  /** The view's blocks: those built last time for it when nothing they read changed, else `build()`'s. */
  blocksFor(view: string, state: RowState, now: number, build: () => PaperBuild): PaperBuild;
  clear(): void;
}

export function createPaperBlockMemo(): PaperBlockMemo {
  const built = new Map<string, { inputs: unknown[]; result: PaperBuild }>();
  // Read once per render into one reused list; only a build keeps a copy.
  const scratch: unknown[] = [];
  return {
    blocksFor(view, state, now, build) {
      const inputs = paperBuildInputs(state, now, scratch);
      const known = built.get(view);
      if (inputs && known && sameInputs(known.inputs, inputs)) return known.result;
      const result = build();
      if (inputs) built.set(view, { inputs: inputs.slice(), result });
      else built.delete(view);
      return result;
    },
    clear: () => built.clear(),
  };
}
