// Tag management: the tag manager (create, rename, recolour, assign names, delete) and
// the selected note's own tags. Tag definitions are the team's: every change goes to
// the service through the tag's write lane, and the catalog here changes when the
// service acknowledges it. What the user typed stays in a durable draft meanwhile, with
// its status and Retry, Discard and Undo.
import { colorMap, deprecatedTagIds, type TagRecord } from '../config';
import type { Elements } from '../dom';
import { persistState } from '../local';
import {
  applyManualTags,
  assignedNames,
  collapseWhiteSpace,
  copyTagDefinition,
  expandHexColor,
  MAX_ASSIGNED_TEAM_MEMBERS,
  removeTagFromNotes,
  TAG_EDITOR_MESSAGES,
  tagForId,
  tagNameProblem,
  uniqueAssignedNames,
  type NoteRecord,
  type TagIntent,
} from '../notes';
import { hasCapability } from '../permissions';
import { isNoteCompleted, READ_ONLY_REASONS } from '../render';
import type { AppState } from '../state';
import { isRequiredUpdateGateActive } from '../updateGate';
import { uniqueTagId } from '../utils';
import {
  contextKey,
  createTagAutosave,
  createTagDraftController,
  STOPPED_DRAFT_STATUSES,
  type TagDraft,
  type TagSyncPort,
  type TagUndoRecord,
  type TagWriteResult,
} from './tagDrafts';

export const TAG_MESSAGES = Object.freeze({
  ...TAG_EDITOR_MESSAGES,
  cannotEditTags: 'Your role cannot edit tags.',
  cannotEditNotes: 'Your role cannot edit notes.',
});

export const TAG_UNDO_MS = 8000;
const DEFAULT_NEW_COLOR = 'gold';
const DEFAULT_COLOR = 'graphite';

export interface TagControllerSync extends TagSyncPort {
  queueNotePush(note: NoteRecord): Promise<unknown>;
}

export interface TagControllerOptions {
  confirmDestructiveAction: (request: { actionLabel: string; body: string; title: string }) => Promise<boolean>;
  els: Elements;
  findSelectedNote: () => NoteRecord | null;
  isNoteLockedByOther: (note: NoteRecord | null | undefined) => boolean;
  renderer: { render(): void };
  /** Refuses (and says why) while the session has expired, the update gate is up or the role lacks the capability. */
  requireCapability: (capability: string, message: string) => boolean;
  setStatus: (message: string) => void;
  state: AppState;
  sync: TagControllerSync;
  persist?: () => void;
  isRequiredUpdateGateActive?: (state: AppState) => boolean;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

function failed(error: unknown): TagWriteResult {
  return { status: 'failed', error };
}

export function createTagController(options: TagControllerOptions) {
  const { state, els, sync, renderer } = options;
  const persist = options.persist ?? (() => void persistState(state));
  const now = options.now ?? Date.now;
  const setTimer = options.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
  const gateActive = () => (options.isRequiredUpdateGateActive ?? isRequiredUpdateGateActive)(state);
  const canEdit = () => !gateActive() && hasCapability(state.capabilities, 'canEditNotes');
  const render = () => renderer.render();
  const context = () => contextKey(sync.tagEditContext());

  const drafts = createTagDraftController({ state, persist });
  const autosave = createTagAutosave({
    commit: (tagId, intent) => commitIntent(tagId, intent),
    invalidate: (tagId) => {
      const draft = drafts.get(tagId);
      if (draft && !STOPPED_DRAFT_STATUSES.has(draft.status)) {
        draft.status = 'review';
        persist();
      }
      render();
    },
    context,
    setTimer,
    clearTimer: options.clearTimer,
  });

  // The definition the editor's edit started from (the tag being edited, or the one
  // being created); the owner the editor last looked at; the form as a creation sent it.
  let editorBase: TagRecord | null = null;
  let editorOwner = drafts.owner();

  const undoRecord = (): TagUndoRecord | null => (state.tagUndo as TagUndoRecord | null | undefined) ?? null;

  // ---- the form ----

  function editorId(): string | null {
    return state.editingTagId ?? (typeof state.tagCreatingId === 'string' ? state.tagCreatingId : null);
  }

  function formInputs() {
    const id = editorId();
    if (!id || !editorBase) return null;
    return {
      id,
      base: editorBase,
      nameInput: els.tagName?.value ?? '',
      memberInput: els.tagAssignedMember?.value ?? '',
      color: els.tagColor?.value ?? '',
      members: [...state.editingTagMemberNames],
    };
  }

  function rememberDraft(rememberOptions: Parameters<typeof drafts.remember>[1] = {}): TagDraft | null {
    if (editorOwner !== drafts.owner()) return null;
    const inputs = formInputs();
    return inputs ? drafts.remember(inputs, rememberOptions) : null;
  }

  function formSignature(): string {
    return JSON.stringify([els.tagName?.value ?? '', els.tagAssignedMember?.value ?? '', els.tagColor?.value ?? '', state.editingTagMemberNames]);
  }

  function setColorFields(value: string): void {
    if (els.tagColor) els.tagColor.value = value;
    const shown = expandHexColor(colorMap[value.trim().toLowerCase()] ?? value);
    if (els.tagCustomColor && shown) els.tagCustomColor.value = shown;
  }

  function showFormMessage(message: string): void {
    state.tagFormMessage = message;
    options.setStatus(message);
  }

  function resetFormFields(): void {
    state.editingTagId = null;
    state.tagCreatingId = null;
    state.editingTagMemberNames = [];
    state.tagFormMessage = '';
    editorBase = null;
    if (els.tagName) els.tagName.value = '';
    if (els.tagAssignedMember) els.tagAssignedMember.value = '';
    setColorFields(DEFAULT_NEW_COLOR);
  }

  function resetTagForm(): void {
    rememberDraft();
    resetFormFields();
    render();
  }

  function loadEditor(tag: TagRecord, base: TagRecord): void {
    const draft = drafts.get(tag.id);
    editorBase = copyTagDefinition(draft?.base ?? base);
    state.editingTagId = tag.id;
    state.tagCreatingId = null;
    state.tagFormMessage = '';
    state.editingTagMemberNames = draft ? [...draft.members] : assignedNames(base);
    if (els.tagName) els.tagName.value = draft ? draft.nameInput : base.name;
    if (els.tagAssignedMember) els.tagAssignedMember.value = draft ? draft.memberInput : '';
    setColorFields(draft ? draft.color : base.color || DEFAULT_COLOR);
  }

  // ---- opening, reconciling ----

  function openTagManager(): void {
    if (gateActive()) {
      options.requireCapability('canEditNotes', TAG_MESSAGES.cannotEditTags);
      return;
    }
    state.tagDialogOpen = true;
    state.sidePanelTab = 'notes';
    render();
  }

  function closeTagManager(): void {
    rememberDraft();
    state.tagDialogOpen = false;
    state.tagFormMessage = '';
    render();
  }

  function reconcileTagEditor(): void {
    const owner = drafts.owner();
    if (owner !== editorOwner) {
      // Another sign-in: nothing of the previous member's editing stays on show.
      autosave.cancelAll();
      state.tagUndo = null;
      editorOwner = owner;
      resetFormFields();
    }
    let changed = false;
    const deleted = Array.isArray(state.deletedTagIds) ? state.deletedTagIds : [];
    for (const draft of state.tagEditorDrafts as TagDraft[]) {
      if (draft?.owner !== owner || !deleted.includes(draft.id) || draft.status === 'deleted') continue;
      draft.status = 'deleted';
      autosave.cancel(draft.id);
      if (undoRecord()?.id === draft.id) state.tagUndo = null;
      changed = true;
    }
    if (changed) persist();
  }

  function editTag(tagId: string): void {
    rememberDraft();
    reconcileTagEditor();
    const tag = state.tags.find((entry) => entry.id === tagId);
    if (!tag) return;
    loadEditor(tag, tag);
    state.tagDialogOpen = true;
    render();
    els.tagName?.focus();
    els.tagName?.select();
  }

  // ---- writes ----

  function writeRefused(tagId: string, draft: TagDraft | null): boolean {
    return (
      !canEdit() ||
      (Array.isArray(state.deletedTagIds) && state.deletedTagIds.includes(tagId)) ||
      !draft ||
      draft.owner !== drafts.owner() ||
      STOPPED_DRAFT_STATUSES.has(draft.status)
    );
  }

  async function send(tag: TagRecord, intent: TagIntent | null, reviewed: boolean): Promise<TagWriteResult> {
    try {
      return await sync.saveTagEdit(copyTagDefinition(tag), intent, reviewed ? { reviewed: true } : {});
    } catch (error) {
      return failed(error);
    }
  }

  /** One intent of the tag being edited, through its write lane; answers the status it ended with. */
  async function commitIntent(tagId: string, intent: TagIntent): Promise<string> {
    if (intent.type !== 'color' && autosave.has(tagId)) await autosave.flush(tagId);
    const draft = state.editingTagId === tagId ? rememberDraft({ keep: true }) : drafts.get(tagId);
    if (writeRefused(tagId, draft)) return 'blocked';
    const owner = drafts.owner();
    const sentContext = context();
    draft!.status = 'saving';
    draft!.pending = (draft!.pending ?? 0) + 1;
    const revision = draft!.revision ?? 0;
    persist();
    render();
    let result = await send(draft!.base, intent, false);
    if (context() !== sentContext) result = { status: 'invalidated' };
    drafts.complete(draft!, revision, result);
    if (result.status === 'saved' && result.tag) {
      if (state.editingTagId === tagId && editorBase) editorBase = copyTagDefinition(result.tag);
      const undo = undoRecord();
      if (undo?.id === tagId) undo.version = typeof result.tag.version === 'number' ? result.tag.version : null;
    } else if (result.status !== 'saved') {
      autosave.cancel(tagId);
    }
    state.tagSaveFeedback = { owner, id: tagId, status: result.status };
    render();
    return result.status;
  }

  function commitField(intent: TagIntent): void {
    const id = state.editingTagId;
    if (id) void autosave.commit(id, intent);
  }

  function mayEditTags(): boolean {
    return options.requireCapability('canEditNotes', TAG_MESSAGES.cannotEditTags);
  }

  function renameFromForm(): void {
    if (!mayEditTags()) return;
    const name = (els.tagName?.value ?? '').trim();
    const problem = tagNameProblem(name, state.tags, state.editingTagId);
    if (problem) {
      showFormMessage(problem);
      render();
      return;
    }
    commitField({ type: 'name', value: name });
  }

  function chooseColor(value: string, how: 'swatch' | 'picker-input' | 'picker-final'): void {
    if (!value || !mayEditTags()) return;
    setColorFields(value);
    const id = state.editingTagId;
    const draft = rememberDraft(id && how !== 'picker-input' ? { keep: true } : {});
    if (id && how !== 'picker-input') {
      if (draft && !STOPPED_DRAFT_STATUSES.has(draft.status)) draft.status = 'saving';
      autosave.color(id, value, how === 'swatch' ? undefined : 0);
      if (how === 'picker-final') void autosave.flush(id);
    }
    render();
  }

  function addAssignedMember(): void {
    if (!mayEditTags()) return;
    const field = els.tagAssignedMember;
    const name = collapseWhiteSpace(field?.value ?? '');
    if (!name) return;
    const names = [...state.editingTagMemberNames];
    const repeated = names.some((held) => held.toLowerCase() === name.toLowerCase());
    if (!repeated && names.length >= MAX_ASSIGNED_TEAM_MEMBERS) {
      // The text stays in the field.
      showFormMessage(TAG_MESSAGES.memberLimit);
      render();
      return;
    }
    if (field) field.value = '';
    state.tagFormMessage = '';
    if (!repeated) state.editingTagMemberNames = [...names, name];
    // While creating, names are only collected in the form.
    if (!repeated && state.editingTagId) commitField({ type: 'add-member', value: name });
    else rememberDraft();
    render();
  }

  function removeAssignedTeamMember(index: number): void {
    if (!mayEditTags()) return;
    const names = [...state.editingTagMemberNames];
    const name = names[index];
    if (name === undefined) return;
    names.splice(index, 1);
    state.editingTagMemberNames = names;
    const id = state.editingTagId;
    if (id && editorBase) {
      const expires = now() + TAG_UNDO_MS;
      state.tagUndo = {
        id,
        name,
        index,
        owner: drafts.owner(),
        context: context(),
        version: typeof editorBase.version === 'number' ? editorBase.version : null,
        expires,
      } satisfies TagUndoRecord;
      // Redrawn when the offer lapses, so the button goes with it.
      setTimer(() => {
        if (undoRecord()?.expires === expires) render();
      }, TAG_UNDO_MS + 1);
      commitField({ type: 'remove-member', value: name });
    } else {
      rememberDraft();
    }
    render();
  }

  function undoMemberRemoval(): void {
    const undo = undoRecord();
    state.tagUndo = null;
    if (
      !undo ||
      !canEdit() ||
      undo.expires <= now() ||
      undo.context !== context() ||
      undo.owner !== drafts.owner() ||
      state.editingTagId !== undo.id ||
      !editorBase
    ) {
      render();
      return;
    }
    const names = [...state.editingTagMemberNames];
    if (!names.some((held) => held.toLowerCase() === undo.name.toLowerCase())) {
      names.splice(Math.min(Math.max(undo.index, 0), names.length), 0, undo.name);
      state.editingTagMemberNames = names;
      commitField({ type: 'add-member', value: undo.name, index: undo.index });
    }
    render();
  }

  // ---- creating, retrying, discarding, deleting ----

  async function createFromForm(): Promise<void> {
    if (state.tagCreateSaving || state.tagCreatingId || !mayEditTags()) return;
    const name = (els.tagName?.value ?? '').trim();
    const problem = tagNameProblem(name, state.tags, null);
    if (problem) {
      showFormMessage(problem);
      render();
      return;
    }
    // Ids the service holds as deleted or retired cannot be given to a new tag.
    const taken = [
      ...state.tags,
      ...(Array.isArray(state.deletedTagIds) ? state.deletedTagIds : []).map((id) => ({ id })),
      ...deprecatedTagIds.map((id) => ({ id })),
    ];
    const names = uniqueAssignedNames([...state.editingTagMemberNames, els.tagAssignedMember?.value ?? '']).slice(
      0,
      MAX_ASSIGNED_TEAM_MEMBERS,
    );
    const definition: TagRecord = {
      id: uniqueTagId(name, taken),
      name,
      aliases: [],
      assignedTeamMembers: names,
      assignedTeamMember: names[0] ?? '',
      color: (els.tagColor?.value ?? '').trim() || DEFAULT_COLOR,
      prefixOnly: false,
      updatedAt: new Date(now()).toISOString(),
      version: null,
    };
    const sentForm = formSignature();
    const owner = drafts.owner();
    state.tagFormMessage = '';
    state.tagCreateSaving = true;
    state.tagCreatingId = definition.id;
    editorBase = copyTagDefinition(definition);
    const draft = rememberDraft({ status: 'saving', keep: true });
    if (draft) {
      draft.attempt = copyTagDefinition(definition);
      draft.pending = (draft.pending ?? 0) + 1;
    }
    const revision = draft?.revision ?? 0;
    persist();
    render();

    const result = await send(definition, null, true);
    state.tagCreateSaving = false;
    if (draft) drafts.complete(draft, revision, result, { explicit: true });
    if (result.status === 'saved' && drafts.owner() === owner) {
      if (formSignature() === sentForm) {
        if (state.tagCreatingId === definition.id) resetFormFields();
      } else if (state.tagCreatingId === definition.id && !state.editingTagId) {
        // Text typed while the creation was out is kept: the form now edits the new tag.
        state.editingTagId = definition.id;
        state.tagCreatingId = null;
        editorBase = copyTagDefinition(result.tag ?? definition);
        rememberDraft();
      }
    }
    state.tagSaveFeedback = { owner, id: definition.id, status: result.status };
    persist();
    render();
  }

  async function saveTagFromForm(): Promise<void> {
    if (state.editingTagId) renameFromForm();
    else await createFromForm();
  }

  async function retryTagSave(): Promise<void> {
    const id = editorId();
    const draft = drafts.get(id);
    if (!id || !draft || draft.status !== 'failed' || !draft.attempt || !mayEditTags()) return;
    const owner = drafts.owner();
    const attempt = copyTagDefinition(draft.attempt);
    draft.status = 'saving';
    draft.pending = (draft.pending ?? 0) + 1;
    const revision = draft.revision ?? 0;
    persist();
    render();
    const result = await send(attempt, null, true);
    drafts.complete(draft, revision, result, { explicit: true });
    if (result.status === 'saved' && drafts.owner() === owner && editorId() === id) {
      const acknowledged = copyTagDefinition(result.tag ?? attempt);
      state.editingTagId = id;
      state.tagCreatingId = null;
      editorBase = acknowledged;
      rememberDraft();
    } else if (state.tagCreatingId === id) {
      // Retry settles a failed creation either way; what failed again stays a draft.
      state.tagCreatingId = result.status === 'saved' ? null : state.tagCreatingId;
    }
    state.tagSaveFeedback = { owner, id, status: result.status };
    render();
  }

  function discardTagDraft(): void {
    const id = editorId();
    if (!id) return;
    autosave.cancel(id);
    drafts.remove(id);
    persist();
    resetFormFields();
    const tag = state.tags.find((entry) => entry.id === id);
    if (tag) editTag(id);
    else render();
  }

  async function removeTag(tagId: string): Promise<void> {
    if (!mayEditTags()) return;
    const tag = state.tags.find((entry) => entry.id === tagId);
    const sentContext = context();
    const confirmed = await options.confirmDestructiveAction({
      title: `Delete ${tag?.name || 'this tag'}?`,
      actionLabel: 'Delete tag',
      body: 'This removes the keyword from every note and cannot be undone.',
    });
    if (!confirmed || context() !== sentContext || !canEdit()) return;
    state.deletedTagIds = [...new Set([...(state.deletedTagIds ?? []), tagId])];
    state.tags = state.tags.filter((entry) => entry.id !== tagId);
    state.collapsedTagSectionIds = state.collapsedTagSectionIds.filter((id) => id !== tagId);
    state.notes = removeTagFromNotes(state.notes, tagId, state.tags);
    autosave.cancel(tagId);
    if (undoRecord()?.id === tagId) state.tagUndo = null;
    drafts.remove(tagId);
    if (editorId() === tagId) resetFormFields();
    persist();
    render();
    void sync.deleteTagDefinition(tagId, {
      baseVersion: typeof tag?.version === 'number' ? tag.version : null,
      deletedAt: new Date(now()).toISOString(),
    });
  }

  // ---- the selected note's tags ----

  function noteTagRefusal(note: NoteRecord, includePending: boolean): string {
    if (isNoteCompleted(note)) return READ_ONLY_REASONS.completed;
    if (options.isNoteLockedByOther(note)) return READ_ONLY_REASONS.lockedByOther;
    if (includePending && state.pendingNoteLockId === note.id) return READ_ONLY_REASONS.pending;
    return '';
  }

  function setNoteTag(note: NoteRecord, tagId: string, active: boolean): void {
    const manual = Array.isArray(note.manualTagIds) ? note.manualTagIds : [];
    const suppressed = Array.isArray(note.suppressedTagIds) ? note.suppressedTagIds : [];
    if (active) {
      note.manualTagIds = manual.filter((id) => id !== tagId);
      note.suppressedTagIds = suppressed.includes(tagId) ? [...suppressed] : [...suppressed, tagId];
    } else {
      note.manualTagIds = manual.includes(tagId) ? [...manual] : [...manual, tagId];
      note.suppressedTagIds = suppressed.filter((id) => id !== tagId);
    }
    applyManualTags(note, state.tags);
    persist();
    void sync.queueNotePush(note);
    render();
  }

  function toggleManualNoteTag(tagId: string): void {
    const note = options.findSelectedNote();
    if (!note || !options.requireCapability('canEditNotes', TAG_MESSAGES.cannotEditNotes)) return;
    const refusal = noteTagRefusal(note, true);
    if (refusal) {
      options.setStatus(refusal);
      return;
    }
    setNoteTag(note, tagId, Array.isArray(note.tagIds) && note.tagIds.includes(tagId));
  }

  async function removeTagFromSelectedNote(tagId: string): Promise<void> {
    const note = options.findSelectedNote();
    if (!note || !options.requireCapability('canEditNotes', TAG_MESSAGES.cannotEditNotes)) return;
    const refusal = noteTagRefusal(note, false);
    if (refusal) {
      options.setStatus(refusal);
      return;
    }
    const name = tagForId(state.tags, tagId).name;
    const confirmed = await options.confirmDestructiveAction({
      title: `Remove ${name} from this note?`,
      actionLabel: 'Remove tag',
      body: 'This removes the tag from this note only. The tag remains available for other notes.',
    });
    if (!confirmed) return;
    // Everything may have moved while the question was open.
    const current = options.findSelectedNote();
    if (current?.id !== note.id || !canEdit()) return;
    const again = noteTagRefusal(current, false);
    if (again) {
      options.setStatus(again);
      return;
    }
    if (Array.isArray(current.tagIds) && current.tagIds.includes(tagId)) setNoteTag(current, tagId, true);
  }

  function toggleNoteTagPicker(): void {
    const note = options.findSelectedNote();
    if (!note) return;
    state.noteTagPickerOpen = !state.noteTagPickerOpen;
    render();
  }

  // ---- events ----

  function onFormInput(): void {
    state.tagFormMessage = '';
    rememberDraft();
    render();
  }

  function bindEvents(): void {
    els.tagsTab?.addEventListener('click', () => openTagManager());
    els.tagDialogClose?.addEventListener('click', () => closeTagManager());
    els.tagDialog?.addEventListener('click', (event) => {
      if (event.target === els.tagDialog) closeTagManager();
    });
    els.tagForm?.addEventListener('submit', (event) => {
      event.preventDefault();
      void saveTagFromForm();
    });
    els.tagName?.addEventListener('input', onFormInput);
    els.tagName?.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !state.editingTagId || !editorBase) return;
      // Puts the saved name back; the dialog stays open.
      event.preventDefault();
      event.stopPropagation();
      if (els.tagName) els.tagName.value = editorBase.name;
      onFormInput();
    });
    els.tagAssignedMember?.addEventListener('input', onFormInput);
    els.tagAssignedMember?.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      addAssignedMember();
    });
    els.tagAssignedMemberAdd?.addEventListener('click', () => addAssignedMember());
    els.tagColorSwatches?.addEventListener('click', (event) => {
      const swatch = (event.target as Element | null)?.closest?.<HTMLElement>('[data-color]');
      if (swatch?.dataset.color) chooseColor(swatch.dataset.color, 'swatch');
    });
    els.tagCustomColor?.addEventListener('input', () => chooseColor(els.tagCustomColor?.value ?? '', 'picker-input'));
    els.tagCustomColor?.addEventListener('change', () => chooseColor(els.tagCustomColor?.value ?? '', 'picker-final'));
    els.tagUndo?.addEventListener('click', () => undoMemberRemoval());
    els.tagRetry?.addEventListener('click', () => void retryTagSave());
    els.tagDiscard?.addEventListener('click', () => discardTagDraft());
    els.tagCancel?.addEventListener('click', () => resetTagForm());
    els.noteTagToggle?.addEventListener('click', () => toggleNoteTagPicker());
  }

  return {
    bindEvents,
    openTagManager,
    closeTagManager,
    editTag,
    removeTag,
    removeAssignedTeamMember,
    removeTagFromSelectedNote,
    toggleManualNoteTag,
    resetTagForm,
    reconcileTagEditor,
    saveTagFromForm,
    retryTagSave,
    discardTagDraft,
    undoMemberRemoval,
    toggleNoteTagPicker,
  };
}

export type TagController = ReturnType<typeof createTagController>;
