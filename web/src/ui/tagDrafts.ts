// Durable drafts of tag edits, one per tag and signed-in owner, and the autosave that
// sends each edit as an intent through the tag's write lane. A save can fail, conflict
// or outlive a change of sign-in, so nothing typed is lost: the draft keeps the inputs
// and the last definition sent (for Retry) until the service acknowledges a matching
// definition or the user discards it.
import type { TagRecord } from '../config';
import { tagDraftOwner } from '../local';
import { assignedNames, copyTagDefinition, type TagIntent } from '../notes';
import type { AppState } from '../state';

export type TagWriteStatus = 'saved' | 'failed' | 'conflict' | 'invalidated' | 'invalid' | 'deleted';

/** What the team tag sync answers for one write. */
export interface TagWriteResult {
  status: TagWriteStatus | string;
  tag?: TagRecord | null;
  error?: unknown;
  unchanged?: boolean;
  notDispatched?: boolean;
}

/** The team tag sync as the tag editor uses it. */
export interface TagSyncPort {
  saveTagEdit(tag: TagRecord, intent: TagIntent | null, options?: { reviewed?: boolean }): Promise<TagWriteResult>;
  deleteTagDefinition(tagId: string, options: { baseVersion?: number | null; deletedAt?: string }): Promise<unknown>;
  /** Changes with sign-in, team, member, session token or sync generation. */
  tagEditContext(): unknown;
}

export type TagDraftStatus = 'draft' | 'saving' | 'failed' | 'conflict' | 'review' | 'deleted' | 'invalid' | 'blocked';

export interface TagDraft {
  owner: string;
  id: string;
  base: TagRecord;
  nameInput: string;
  memberInput: string;
  color: string;
  members: string[];
  status: TagDraftStatus | string;
  attempt: TagRecord | null;
  /** Raised on every remembered change; not saved. */
  revision?: number;
  /** Writes in flight; not saved. */
  pending?: number;
}

export interface TagUndoRecord {
  id: string;
  name: string;
  index: number;
  owner: string;
  context: string;
  version: number | null;
  expires: number;
}

export interface TagSaveFeedback {
  owner: string;
  id: string;
  status: string;
}

/** Statuses under which a draft takes no more writes until the user reviews it. */
export const STOPPED_DRAFT_STATUSES: ReadonlySet<string> = new Set(['conflict', 'failed', 'review', 'deleted']);

/** The editor's inputs as a draft takes them. */
export interface TagEditorInputs {
  id: string;
  base: TagRecord;
  nameInput: string;
  memberInput: string;
  color: string;
  members: string[];
}

export function contextKey(context: unknown): string {
  return typeof context === 'string' ? context : JSON.stringify(context ?? null);
}

function sameNames(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((name, index) => name === b[index]);
}

/** Whether the inputs say something the base does not. */
export function inputsDiffer(inputs: Omit<TagEditorInputs, 'id'>): boolean {
  return (
    inputs.nameInput.trim() !== inputs.base.name ||
    inputs.memberInput.trim() !== '' ||
    inputs.color !== inputs.base.color ||
    !sameNames(inputs.members, assignedNames(inputs.base))
  );
}

function draftsOf(state: Pick<AppState, 'tagEditorDrafts'>): TagDraft[] {
  return Array.isArray(state.tagEditorDrafts) ? (state.tagEditorDrafts as TagDraft[]) : [];
}

export interface TagDraftControllerOptions {
  state: Pick<AppState, 'tagEditorDrafts' | 'cloudSession'>;
  persist: () => void;
}

export function createTagDraftController({ state, persist }: TagDraftControllerOptions) {
  const owner = () => tagDraftOwner(state.cloudSession);

  function get(id: string | null | undefined): TagDraft | null {
    if (!id) return null;
    const current = owner();
    return draftsOf(state).find((draft) => draft.owner === current && draft.id === id) ?? null;
  }

  function remove(id: string): void {
    const current = owner();
    const kept = draftsOf(state).filter((draft) => !(draft.owner === current && draft.id === id));
    if (kept.length !== draftsOf(state).length) state.tagEditorDrafts = kept;
  }

  /**
   * Takes the editor's inputs into the tag's draft: a clean editor drops a plain draft
   * (or makes none), anything else is kept, with the given status. `keep` makes a draft
   * even for clean inputs (a write is about to go out for it).
   */
  function remember(inputs: TagEditorInputs, options: { status?: TagDraftStatus; keep?: boolean } = {}): TagDraft | null {
    let draft = get(inputs.id);
    const dirty = inputsDiffer(inputs);
    if (!dirty && !options.keep) {
      if (!draft) return null;
      if (draft.status === 'draft') {
        remove(inputs.id);
        persist();
        return null;
      }
    }
    if (!draft) {
      draft = {
        owner: owner(),
        id: inputs.id,
        base: copyTagDefinition(inputs.base),
        nameInput: '',
        memberInput: '',
        color: '',
        members: [],
        status: 'draft',
        attempt: null,
        revision: 0,
        pending: 0,
      };
      state.tagEditorDrafts = [...draftsOf(state), draft];
    }
    draft.nameInput = inputs.nameInput;
    draft.memberInput = inputs.memberInput;
    draft.color = inputs.color;
    draft.members = [...inputs.members];
    draft.revision = (draft.revision ?? 0) + 1;
    if (options.status) draft.status = options.status;
    persist();
    return draft;
  }

  /**
   * Settles one write of a draft. `sent` is the draft as it was when the write went out
   * and `revision` its revision then; a draft replaced or discarded since is left alone.
   */
  function complete(sent: TagDraft, revision: number, result: TagWriteResult, options: { explicit?: boolean } = {}): void {
    if (get(sent.id) !== sent) return;
    const draft = sent;
    draft.pending = Math.max(0, (draft.pending ?? 0) - 1);
    if (result.status === 'saved') {
      const acknowledged = result.tag ? copyTagDefinition(result.tag) : draft.base;
      const matches = !inputsDiffer({ ...draft, base: acknowledged });
      const untouched = Boolean(options.explicit) && draft.revision === revision;
      if (draft.pending === 0 && (matches || untouched)) {
        remove(draft.id);
      } else {
        draft.base = acknowledged;
        draft.status = draft.pending > 0 ? 'saving' : 'draft';
        draft.attempt = null;
      }
    } else {
      draft.status = result.status === 'invalidated' ? 'review' : result.status;
      draft.attempt =
        result.status === 'failed' ? copyTagDefinition(result.tag ?? draft.attempt ?? draft.base) : null;
    }
    persist();
  }

  return { get, remember, remove, complete, owner };
}

export type TagDraftController = ReturnType<typeof createTagDraftController>;

export const TAG_COLOR_SAVE_DELAY_MS = 300;

export interface TagAutosaveOptions {
  /** Sends one intent for a tag (the controller's commit, which keeps the draft's books). */
  commit: (tagId: string, intent: TagIntent) => Promise<unknown>;
  /** A scheduled colour save found the edit context changed: the draft asks for review. */
  invalidate: (tagId: string) => void;
  context: () => string;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

interface PendingColor {
  color: string;
  context: string;
  handle: unknown;
}

/** Colour saves debounced per tag; everything else goes out at once through `commit`. */
export function createTagAutosave(options: TagAutosaveOptions) {
  const setTimer = options.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
  const clearTimer = options.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  const pending = new Map<string, PendingColor>();

  function fire(tagId: string): Promise<unknown> {
    const entry = pending.get(tagId);
    if (!entry) return Promise.resolve();
    pending.delete(tagId);
    clearTimer(entry.handle);
    if (entry.context !== options.context()) {
      options.invalidate(tagId);
      return Promise.resolve();
    }
    return options.commit(tagId, { type: 'color', value: entry.color });
  }

  /** Schedules a colour save; a newer choice replaces the one waiting. */
  function color(tagId: string, value: string, delayMs = TAG_COLOR_SAVE_DELAY_MS): void {
    const previous = pending.get(tagId);
    if (previous) clearTimer(previous.handle);
    const entry: PendingColor = { color: value, context: options.context(), handle: null };
    pending.set(tagId, entry);
    entry.handle = setTimer(() => {
      if (pending.get(tagId) === entry) void fire(tagId);
    }, delayMs);
  }

  return {
    commit: (tagId: string, intent: TagIntent) => options.commit(tagId, intent),
    color,
    /** Sends a waiting colour save now. */
    flush: (tagId: string) => fire(tagId),
    has: (tagId: string) => pending.has(tagId),
    cancel(tagId: string): void {
      const entry = pending.get(tagId);
      if (entry) clearTimer(entry.handle);
      pending.delete(tagId);
    },
    cancelAll(): void {
      for (const entry of pending.values()) clearTimer(entry.handle);
      pending.clear();
    },
  };
}

export type TagAutosave = ReturnType<typeof createTagAutosave>;
