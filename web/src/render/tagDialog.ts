// The tag manager: the library of the team's tags and the editor form with its draft
// status, colour swatches, assigned names and preview. The form's own fields hold what
// the user types; this only draws what follows from them and from the state.
import { colorMap, colorPalette } from '../config';
import type { Elements } from '../dom';
import { tagDraftOwner } from '../local';
import { html, type Markup } from '../markup';
import { assignedNames, expandHexColor, readableColorName, resolveTagColor, type TagRecord } from '../notes';
import { hasCapability } from '../permissions';
import type { AppState } from '../state';
import { writeMarkup } from './selectedNotePanel';

export const TAG_DRAFT_STATUS_TEXT: Readonly<Record<string, string>> = Object.freeze({
  draft: 'Unsaved draft',
  saving: 'Saving…',
  failed: 'Could not save. Your draft is retained.',
  conflict: 'This tag changed elsewhere. Review the latest definition before editing again.',
  review: 'Recovered draft. Review it against the current tag before saving.',
  deleted: 'This tag was deleted.',
});
const LOCAL_SAVE_FAILED = ' Local storage failed; keep this window open.';
const STOPPED = new Set(['conflict', 'failed', 'review', 'deleted']);

interface DraftView {
  owner?: unknown;
  id?: unknown;
  status?: unknown;
  attempt?: unknown;
}

interface UndoView {
  id?: unknown;
  owner?: unknown;
  expires?: unknown;
}

interface FeedbackView {
  owner?: unknown;
  id?: unknown;
  status?: unknown;
}

export interface TagDialogActions {
  reconcileTagEditor?: () => unknown;
  editTag?: (tagId: string) => unknown;
  removeTag?: (tagId: string) => unknown;
  removeAssignedTeamMember?: (index: number) => unknown;
}

export interface TagDialogRendererOptions {
  state: AppState;
  els: Elements;
  actions?: TagDialogActions;
  /** Whether tag definitions may be changed now (the role, and no required-update gate). */
  canEdit?: () => boolean;
  now?: () => number;
}

/** The current owner's draft of a tag, if any. */
export function ownerDraft(state: Pick<AppState, 'tagEditorDrafts' | 'cloudSession'>, id: string | null): DraftView | null {
  if (!id || !Array.isArray(state.tagEditorDrafts)) return null;
  const owner = tagDraftOwner(state.cloudSession);
  return (state.tagEditorDrafts as DraftView[]).find((draft) => draft?.owner === owner && draft.id === id) ?? null;
}

/** The line under the form: the draft's status, or "Saved" after the last save of this tag. */
export function tagSaveStatusText(state: AppState, id: string | null): string {
  if (!id) return '';
  const draft = ownerDraft(state, id);
  if (draft) {
    const status = typeof draft.status === 'string' ? draft.status : 'draft';
    const text = TAG_DRAFT_STATUS_TEXT[status] ?? '';
    return state.localSnapshotSaved === false && text ? `${text}${LOCAL_SAVE_FAILED}` : text;
  }
  const feedback = state.tagSaveFeedback as FeedbackView | null | undefined;
  const owner = tagDraftOwner(state.cloudSession);
  return feedback && feedback.owner === owner && feedback.id === id && feedback.status === 'saved' ? 'Saved' : '';
}

function colorOfField(value: string): string {
  const trimmed = value.trim();
  return trimmed ? resolveTagColor(trimmed) : (colorMap.gold ?? '');
}

function swatchPressed(field: string, name: string): boolean {
  const value = field.trim().toLowerCase();
  return value === name.toLowerCase() || value === (colorMap[name] ?? '').toLowerCase();
}

export function createTagDialogRenderer({ state, els, actions = {}, canEdit, now = Date.now }: TagDialogRendererOptions) {
  const permitted = canEdit ?? (() => hasCapability(state.capabilities, 'canEditNotes'));
  let bound = false;

  function bind(): void {
    if (bound) return;
    bound = true;
    els.tagList?.addEventListener('click', (event) => {
      const target = event.target as Element | null;
      const remove = target?.closest?.<HTMLElement>('[data-delete-tag]');
      if (remove?.dataset.deleteTag) {
        // The press is the delete button's alone, never the row's.
        event.stopPropagation();
        void actions.removeTag?.(remove.dataset.deleteTag);
        return;
      }
      const edit = target?.closest?.<HTMLElement>('[data-edit-tag]');
      if (edit?.dataset.editTag) actions.editTag?.(edit.dataset.editTag);
    });
    els.tagAssignedMemberList?.addEventListener('click', (event) => {
      const button = (event.target as Element | null)?.closest?.<HTMLElement>('[data-remove-member-index]');
      const index = Number(button?.dataset.removeMemberIndex);
      if (button && Number.isInteger(index)) actions.removeAssignedTeamMember?.(index);
    });
  }

  function libraryRow(tag: TagRecord, allowed: boolean): Markup {
    const names = assignedNames(tag);
    const members = names.length ? `Assigned Team Members: ${names.join(', ')}` : 'No assigned team member';
    const editing = state.editingTagId === tag.id;
    return html`<div class="tag-row${editing ? ' editing' : ''}" data-tag-id="${tag.id}">
      <button class="tag-row-edit" type="button" data-edit-tag="${tag.id}" style="--tag-color: ${resolveTagColor(tag)}"${
        allowed ? '' : html` disabled`
      }><span class="tag-row-name">${tag.name}</span><span class="tag-row-members">${members}</span></button>${
        allowed
          ? html`<button class="secondary-button small tag-row-delete" type="button" data-delete-tag="${tag.id}" aria-label="${`Delete ${tag.name}`}">Delete</button>`
          : ''
      }
    </div>`;
  }

  function renderMembers(allowed: boolean): void {
    const list = els.tagAssignedMemberList;
    if (!list) return;
    const names = Array.isArray(state.editingTagMemberNames) ? state.editingTagMemberNames : [];
    const markup = names.length
      ? html`${names.map(
          (name, index) =>
            html`<li class="tag-assigned-member-chip">${name}<button class="link-button" type="button" data-remove-member-index="${String(index)}" aria-label="${`Remove ${name}`}"${
              allowed ? '' : html` disabled`
            }>x</button></li>`,
        )}`.text
      : html`<li class="tag-assigned-member-empty">No assigned team members</li>`.text;
    writeMarkup(list, markup);
  }

  function renderSwatches(allowed: boolean): void {
    const container = els.tagColorSwatches;
    if (!container) return;
    const field = els.tagColor?.value ?? '';
    const focused = container.ownerDocument.activeElement as HTMLElement | null;
    const focusedColor = focused && container.contains(focused) ? focused.dataset.color : undefined;
    writeMarkup(container, html`${colorPalette.map((name) => {
      const title = readableColorName(name);
      return html`<button class="tag-swatch" type="button" data-color="${name}" style="--swatch-color: ${colorMap[name] ?? ''}" title="${title}" aria-label="${title}" aria-pressed="${swatchPressed(field, name)}"${
        allowed ? '' : html` disabled`
      }></button>`;
    })}`.text);
    if (focusedColor) container.querySelector<HTMLElement>(`[data-color="${CSS.escape(focusedColor)}"]`)?.focus();
  }

  function renderTags(): void {
    actions.reconcileTagEditor?.();
    const open = Boolean(state.tagDialogOpen);
    if (els.tagDialog) els.tagDialog.hidden = !open;
    if (!open) return;
    bind();
    const allowed = permitted();
    const editing = Boolean(state.editingTagId);
    const id = state.editingTagId ?? (typeof state.tagCreatingId === 'string' ? state.tagCreatingId : null);

    if (els.tagSubmit) {
      els.tagSubmit.textContent = 'Add tag';
      els.tagSubmit.hidden = editing;
      // A creation in flight, or one not settled yet (failed, waiting for Retry or Discard).
      els.tagSubmit.disabled = !allowed || Boolean(state.tagCreateSaving) || Boolean(state.tagCreatingId);
    }
    if (els.tagCancel) els.tagCancel.hidden = !editing;
    if (els.tagCount) els.tagCount.textContent = `${state.tags.length} ${state.tags.length === 1 ? 'tag' : 'tags'}`;

    const draft = ownerDraft(state, id);
    const status = typeof draft?.status === 'string' ? draft.status : '';
    if (els.tagSaveStatus) {
      const message = typeof state.tagFormMessage === 'string' ? state.tagFormMessage : '';
      els.tagSaveStatus.textContent = message || tagSaveStatusText(state, id);
      els.tagSaveStatus.classList.toggle('error', Boolean(message) || status === 'failed' || status === 'conflict');
    }
    const undo = state.tagUndo as UndoView | null | undefined;
    const undoShown =
      allowed &&
      Boolean(undo) &&
      undo!.id === state.editingTagId &&
      undo!.owner === tagDraftOwner(state.cloudSession) &&
      typeof undo!.expires === 'number' &&
      undo!.expires > now() &&
      !STOPPED.has(status);
    if (els.tagUndo) els.tagUndo.hidden = !undoShown;
    if (els.tagRetry) els.tagRetry.hidden = !(allowed && status === 'failed' && Boolean(draft?.attempt));
    if (els.tagDiscard) els.tagDiscard.hidden = !(allowed && Boolean(draft) && status !== 'saving');

    renderMembers(allowed);
    renderSwatches(allowed);
    const colorField = els.tagColor?.value ?? '';
    const picker = els.tagCustomColor;
    if (picker && picker.ownerDocument.activeElement !== picker) {
      const shown = expandHexColor(colorMap[colorField.trim().toLowerCase()] ?? colorField);
      if (shown && picker.value !== shown) picker.value = shown;
    }
    if (els.tagFormPreviewPill) {
      els.tagFormPreviewPill.textContent = els.tagName?.value.trim() || 'New Tag';
      els.tagFormPreviewPill.style.setProperty('--tag-color', colorOfField(colorField));
    }
    if (els.tagList) writeMarkup(els.tagList, html`${state.tags.map((tag) => libraryRow(tag, allowed))}`.text);
  }

  return { renderTags };
}

export type TagDialogRenderer = ReturnType<typeof createTagDialogRenderer>;
