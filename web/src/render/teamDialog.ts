// The team dialog: the summary of active and removed members, the role help, the Add
// Person form with its status line and the last invite's link, and the member list
// with each row's controls and protections. The list is rebuilt only when something
// it shows changed, so a render while the member types in a row's e-mail field does
// not take the field away.
import { showTeamUsagePanel } from '../config';
import type { Elements } from '../dom';
import { html, type Markup } from '../markup';
import { ROLE_HELP, ROLE_ORDER, normalizeRole, roleLabel } from '../permissions';
import type { AppState, TeamMember, TeamMemberCapacity } from '../state';
import { memberCategoryOptions } from '../team';
import { isPlainObject, textOf } from '../utils';

/** What the dialog's controls ask for; filled in by the team controller. */
export interface TeamDialogActions {
  updateTeamMemberRole?: (memberId: string, role: string) => unknown;
  updateTeamMemberCategory?: (memberId: string, category: string) => unknown;
  startTeamMemberEmailEdit?: (memberId: string) => unknown;
  saveTeamMemberEmail?: (memberId: string, value: unknown) => unknown;
  cancelTeamMemberEmailEdit?: () => unknown;
  resendTeamMemberInvite?: (memberId: string) => unknown;
  revokeTeamMember?: (memberId: string) => unknown;
  reactivateTeamMember?: (memberId: string) => unknown;
  permanentlyDeleteTeamMember?: (memberId: string) => unknown;
  copyLastInviteLink?: () => unknown;
}

export interface TeamDialogRendererOptions {
  state: AppState;
  els: Elements;
  actions?: TeamDialogActions;
}

type TeamDialogElements = Pick<
  Elements,
  | 'teamDialog'
  | 'teamDialogSummary'
  | 'teamMemberCount'
  | 'teamMemberForm'
  | 'teamMemberName'
  | 'teamMemberEmail'
  | 'teamMemberRole'
  | 'teamMemberCategory'
  | 'teamMemberSubmit'
  | 'teamMemberStatus'
  | 'teamInviteLinkCard'
  | 'teamMemberList'
>;

const EMAIL_PLACEHOLDER = 'name@example.com';

interface RowStatus {
  kind: string;
  message: string;
}

function rowStatusOf(statuses: Record<string, unknown>, memberId: string): RowStatus | null {
  const entry = statuses[memberId];
  if (!isPlainObject(entry)) return null;
  const message = textOf(entry.message);
  return message ? { kind: textOf(entry.kind), message } : null;
}

const isRemoved = (member: TeamMember) => member.status === 'revoked';

export function teamSummaryText(members: readonly TeamMember[], capacity: TeamMemberCapacity): string {
  const removed = members.filter(isRemoved).length;
  const active = capacity.maxMembers ? `${capacity.activeMembers} of ${capacity.maxMembers} active` : `${capacity.activeMembers} active`;
  return `${active}, ${removed} removed`;
}

export function teamMemberCountText(count: number): string {
  return `${count} ${count === 1 ? 'member' : 'members'}`;
}

interface InviteCard {
  label: string;
  detail: string;
}

export function inviteDeliveryText(status: string, provider: string, error: string): InviteCard {
  switch (status) {
    case 'sent':
      return {
        label: 'Email sent',
        detail: `Email sent${provider ? ` via ${provider}` : ''}. The link is below in case you need to resend it manually.`,
      };
    case 'logged':
      return { label: 'Logged only', detail: 'Email provider is in log mode. Use the link below for testing.' };
    case 'skipped':
      return { label: 'Email off', detail: 'Email sending is disabled. Share the link below manually.' };
    case 'failed':
      return { label: 'Email failed', detail: error || 'Email failed. Share the link below manually.' };
    default:
      return { label: 'Link ready', detail: 'Select this link on another device to accept the invite.' };
  }
}

export function createTeamDialogRenderer({ state, els, actions = {} }: TeamDialogRendererOptions) {
  const dialogEls: TeamDialogElements = els;
  let listSignature = '';
  let inviteSignature = '';
  let bound = false;
  let roleHelpDrawn = false;

  const currentMemberId = () => textOf(state.currentMember?.id);

  function bind(): void {
    if (bound) return;
    bound = true;
    const list = dialogEls.teamMemberList;
    list?.addEventListener('change', (event) => {
      const select = event.target as HTMLSelectElement | null;
      const memberId = select?.dataset?.memberId;
      if (!select || !memberId) return;
      if (select.dataset.field === 'role') void actions.updateTeamMemberRole?.(memberId, select.value);
      else if (select.dataset.field === 'category') void actions.updateTeamMemberCategory?.(memberId, select.value);
    });
    list?.addEventListener('click', (event) => {
      const button = (event.target as Element | null)?.closest?.<HTMLElement>('[data-team-action]');
      const memberId = button?.dataset.memberId;
      if (!button || !memberId || !list.contains(button)) return;
      switch (button.dataset.teamAction) {
        case 'email-edit':
          void actions.startTeamMemberEmailEdit?.(memberId);
          break;
        case 'email-save':
          void actions.saveTeamMemberEmail?.(memberId, emailInputValue(list, memberId));
          break;
        case 'email-cancel':
          void actions.cancelTeamMemberEmailEdit?.();
          break;
        case 'resend':
          void actions.resendTeamMemberInvite?.(memberId);
          break;
        case 'remove':
          void actions.revokeTeamMember?.(memberId);
          break;
        case 'restore':
          void actions.reactivateTeamMember?.(memberId);
          break;
        case 'delete':
          void actions.permanentlyDeleteTeamMember?.(memberId);
          break;
      }
    });
    list?.addEventListener('keydown', (event) => {
      const input = event.target as HTMLInputElement | null;
      const memberId = input?.dataset?.emailMemberId;
      if (!input || !memberId) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        void actions.saveTeamMemberEmail?.(memberId, input.value);
      } else if (event.key === 'Escape') {
        // Leaves the edit, not the dialog.
        event.preventDefault();
        event.stopPropagation();
        void actions.cancelTeamMemberEmailEdit?.();
      }
    });
    dialogEls.teamInviteLinkCard?.addEventListener('click', (event) => {
      const button = (event.target as Element | null)?.closest?.('[data-team-action="copy-invite"]');
      if (button) void actions.copyLastInviteLink?.();
    });
  }

  function emailInputValue(list: HTMLElement, memberId: string): string {
    for (const input of Array.from(list.querySelectorAll<HTMLInputElement>('input[data-email-member-id]'))) {
      if (input.dataset.emailMemberId === memberId) return input.value;
    }
    return '';
  }

  function drawRoleHelp(): void {
    if (roleHelpDrawn) return;
    const target = dialogEls.teamDialog?.querySelector<HTMLElement>('.team-role-help-list');
    if (!target) return;
    roleHelpDrawn = true;
    target.innerHTML = html`${ROLE_HELP.map((entry) => html`<dt>${entry.label}</dt><dd>${entry.text}</dd>`)}`.text;
  }

  function roleOptions(member: TeamMember): Markup {
    const current = normalizeRole(member.role);
    const roles = current === 'owner' ? ['owner'] : ROLE_ORDER.filter((role) => role !== 'owner');
    return html`${roles.map((role) => html`<option value="${role}"${role === current ? html` selected` : ''}>${roleLabel(role)}</option>`)}`;
  }

  function categoryOptions(member: TeamMember): Markup {
    const current = memberCategoryOptions.some((option) => option.value === member.memberCategory)
      ? member.memberCategory
      : memberCategoryOptions[0]!.value;
    return html`${memberCategoryOptions.map(
      (option) => html`<option value="${option.value}"${option.value === current ? html` selected` : ''}>${option.label}</option>`,
    )}`;
  }

  function memberRow(member: TeamMember): Markup {
    const id = member.id;
    const name = textOf(member.displayName).trim() || 'Unnamed';
    const email = textOf(member.email);
    const removed = isRemoved(member);
    const isSelf = id === currentMemberId();
    const isOwner = normalizeRole(member.role) === 'owner';
    const pending = state.teamMemberPendingIds.includes(id);
    const protectedRow = isSelf || isOwner;
    const atLimit = state.teamMemberCapacity.atLimit;
    const off = (disabled: boolean) => (disabled || pending ? html` disabled` : '');
    const status = rowStatusOf(state.teamMemberRowStatuses, id);
    const editing = state.teamMemberEmailEditId === id;
    const emailControl = editing
      ? html`<span class="team-member-email-edit"><input type="email" class="team-member-email-input" data-email-member-id="${id}" placeholder="${EMAIL_PLACEHOLDER}" value="${email}" aria-label="${`Email for ${name}`}"${off(false)} /><button type="button" class="secondary-button small" data-team-action="email-save" data-member-id="${id}"${off(false)}>Save</button><button type="button" class="secondary-button small" data-team-action="email-cancel" data-member-id="${id}"${off(false)}>Cancel</button></span>`
      : html`<button type="button" class="link-button team-member-email" data-team-action="email-edit" data-member-id="${id}"${off(protectedRow)}>${email || (removed ? 'Removed from active team' : 'Add email')}</button>`;
    const endControls = removed
      ? html`<button type="button" class="secondary-button small" data-team-action="restore" data-member-id="${id}"${off(protectedRow || atLimit)}>Restore</button><button type="button" class="secondary-button small team-member-delete" data-team-action="delete" data-member-id="${id}" aria-label="${`Permanently delete ${name}`}"${off(isSelf || isOwner)}>X</button>`
      : html`<button type="button" class="secondary-button small" data-team-action="remove" data-member-id="${id}"${off(protectedRow)}>${isSelf ? 'You' : isOwner ? 'Owner' : 'Remove'}</button>`;
    const classes = ['team-member-row', removed ? 'removed' : '', pending ? 'pending' : ''].filter(Boolean).join(' ');
    return html`<div class="${classes}" data-member-id="${id}"><div class="team-member-identity"><strong class="team-member-name">${name}</strong>${emailControl}${
      status ? html`<span class="team-member-row-status ${status.kind}" role="status">${status.message}</span>` : ''
    }</div><div class="team-member-controls"><button type="button" class="secondary-button small" data-team-action="resend" data-member-id="${id}"${off(
      protectedRow || removed || !email,
    )}>Resend invite</button><select class="team-member-category-select" data-field="category" data-member-id="${id}" aria-label="${`Member type for ${name}`}"${off(
      protectedRow,
    )}>${categoryOptions(member)}</select><select class="team-member-role-select" data-field="role" data-member-id="${id}" aria-label="${`Role for ${name}`}"${off(
      protectedRow,
    )}>${roleOptions(member)}</select>${endControls}</div></div>`;
  }

  function listMarkup(): Markup {
    const members = state.teamMembers;
    if (!members.length) {
      return html`<p class="team-member-empty">${state.teamMembersBusy ? 'Loading team...' : 'Team members will appear here.'}</p>`;
    }
    const active = members.filter((member) => !isRemoved(member));
    const removed = members.filter(isRemoved);
    return html`<section class="team-member-section"><h4>Active <span class="count-badge">${String(active.length)}</span></h4>${
      active.length ? active.map(memberRow) : html`<p class="team-member-empty">No active team members.</p>`
    }</section>${
      removed.length
        ? html`<section class="team-member-section team-member-removed"><h4>Removed <span class="count-badge">${String(removed.length)}</span></h4>${removed.map(memberRow)}</section>`
        : ''
    }`;
  }

  function signature(): string {
    const capacity = state.teamMemberCapacity;
    return JSON.stringify([
      currentMemberId(),
      textOf(state.currentMember?.role),
      [capacity.activeMembers, capacity.maxMembers, capacity.atLimit],
      state.teamMembersBusy && state.teamMembers.length === 0,
      state.teamMemberEmailEditId,
      state.teamMembers.map((member) => {
        const status = rowStatusOf(state.teamMemberRowStatuses, member.id);
        return [
          member.id,
          member.displayName,
          member.email,
          member.memberCategory,
          member.role,
          member.status,
          state.teamMemberPendingIds.includes(member.id),
          status?.kind ?? '',
          status?.message ?? '',
        ];
      }),
    ]);
  }

  function renderInviteCard(): void {
    const card = dialogEls.teamInviteLinkCard;
    if (!card) return;
    const invite = isPlainObject(state.lastTeamInvite) ? state.lastTeamInvite : null;
    const link = textOf(invite?.inviteLink);
    if (!invite || !link) {
      card.hidden = true;
      if (inviteSignature) card.innerHTML = '';
      inviteSignature = '';
      return;
    }
    const name = textOf(invite.displayName).trim() || textOf(invite.email).trim() || 'New member';
    const delivery = inviteDeliveryText(textOf(invite.emailStatus), textOf(invite.emailProvider), textOf(invite.emailError).trim());
    const next = JSON.stringify([name, delivery, link]);
    card.hidden = false;
    if (next === inviteSignature) return;
    inviteSignature = next;
    card.innerHTML = html`<p class="team-invite-title">${`Invite for ${name}`}</p><p class="team-invite-delivery"><span class="team-invite-label">${delivery.label}</span> <span class="team-invite-detail">${delivery.detail}</span></p><div class="inline-field"><input type="text" class="team-invite-link" readonly value="${link}" aria-label="Invite link" /><button type="button" class="secondary-button small" data-team-action="copy-invite">Copy</button></div>`.text;
  }

  function renderForm(): void {
    const busy = state.teamMembersBusy;
    const capacity = state.teamMemberCapacity;
    if (dialogEls.teamMemberRole?.value === 'owner') dialogEls.teamMemberRole.value = 'member';
    for (const field of [dialogEls.teamMemberName, dialogEls.teamMemberEmail, dialogEls.teamMemberRole, dialogEls.teamMemberCategory]) {
      if (field && field.disabled !== busy) field.disabled = busy;
    }
    const submit = dialogEls.teamMemberSubmit;
    if (submit) {
      submit.disabled = busy || capacity.atLimit;
      const title = capacity.atLimit
        ? `Remove a member before adding another. This team allows ${capacity.maxMembers ?? capacity.activeMembers} active members.`
        : '';
      if (submit.title !== title) submit.title = title;
    }
    const status = dialogEls.teamMemberStatus;
    if (status && status.textContent !== state.teamMembersStatus) status.textContent = state.teamMembersStatus;
  }

  function renderTeamDialog(): void {
    bind();
    const dialog = dialogEls.teamDialog;
    if (dialog && dialog.hidden === state.teamDialogOpen) dialog.hidden = !state.teamDialogOpen;
    const usagePane = dialog?.querySelector<HTMLElement>('.team-usage-pane');
    if (usagePane) usagePane.hidden = !showTeamUsagePanel;
    if (!state.teamDialogOpen) return;
    drawRoleHelp();
    const summary = teamSummaryText(state.teamMembers, state.teamMemberCapacity);
    if (dialogEls.teamDialogSummary && dialogEls.teamDialogSummary.textContent !== summary) dialogEls.teamDialogSummary.textContent = summary;
    const count = teamMemberCountText(state.teamMembers.length);
    if (dialogEls.teamMemberCount && dialogEls.teamMemberCount.textContent !== count) dialogEls.teamMemberCount.textContent = count;
    renderForm();
    renderInviteCard();
    const list = dialogEls.teamMemberList;
    const next = signature();
    if (list && next !== listSignature) {
      listSignature = next;
      // An address being typed survives a rebuild caused by another row.
      const typing = list.querySelector<HTMLInputElement>('input[data-email-member-id]');
      const kept = typing ? { id: typing.dataset.emailMemberId, value: typing.value, focused: typing.ownerDocument.activeElement === typing } : null;
      list.innerHTML = listMarkup().text;
      const again = kept ? list.querySelector<HTMLInputElement>('input[data-email-member-id]') : null;
      if (kept && again && again.dataset.emailMemberId === kept.id) {
        again.value = kept.value;
        if (kept.focused) again.focus();
      }
    }
  }

  return { renderTeamDialog };
}

export type TeamDialogRenderer = ReturnType<typeof createTeamDialogRenderer>;
