// The team dialog's operations: loading the member list, adding and inviting people,
// and per-member changes of role, type and e-mail, resending invites, removing,
// restoring and deleting. Changes are applied to the list at once and put back when
// the service refuses them; one member has at most one request in flight, and a load
// that was out while something changed never overwrites an edit still saving.
import {
  createTeamInvite as defaultCreateTeamInvite,
  createTeamMember as defaultCreateTeamMember,
  deleteTeamMember as defaultDeleteTeamMember,
  fetchTeamMembers as defaultFetchTeamMembers,
  updateTeamMember as defaultUpdateTeamMember,
  type CloudSession,
  type TeamMemberPatch,
} from '../api';
import { showTeamUsagePanel } from '../config';
import { MEMBER_CATEGORY_ADULT_STAFF, memberCategoryLabel } from './memberCategories';
import { GATE_MESSAGES, hasCapability, normalizeRole, roleLabel } from '../permissions';
import type { TeamMemberCapacity } from '../state';
import {
  teamMemberFrom,
  EMAIL_PATTERN,
  isRevokedMember,
  mergeLoadedTeamMembers,
  normalizeTeamMemberCapacity,
  reconcileTeamMemberCapacity,
  teamInviteMessage,
  teamMemberLimitMessage,
  upsertTeamMember,
  type TeamInviteRecord,
  type TeamMember,
} from './teamMembers';
import { errorMessage, isPlainObject, textOf } from '../utils';

export const TEAM_LIMIT_CODE = 'team_member_limit_reached';

export const TEAM_MESSAGES = Object.freeze({
  cannotManage: GATE_MESSAGES.manageTeam,
  loading: 'Loading team...',
  loaded: 'Team permissions loaded.',
  empty: 'No team members found.',
  loadFailed: 'Could not load team members.',
  missingName: 'Enter a member name.',
  ownerTransfer: 'Owner can only be changed with Transfer Ownership.',
  ownersOnlyRole: 'Only owners can change owner members.',
  ownersOnlyRemove: 'Only owners can remove owner members.',
  categoryProtected: 'Owner and current-user member type cannot be changed here.',
  sendingInvite: 'Sending invite...',
  savingMember: 'Saving member...',
  saveFailed: 'Could not save team member.',
  roleRowFailed: 'Role save failed.',
  categoryRowFailed: 'Member type save failed.',
  updateFailed: 'Could not update team member.',
  invalidEmailRow: 'Enter a valid email.',
  invalidEmail: 'Enter a valid email address.',
  savingEmail: 'Saving email...',
  emailSaved: 'Email saved.',
  emailRemoved: 'Email removed.',
  emailRowFailed: 'Email save failed.',
  emailFailed: 'Could not update email.',
  addEmailFirst: 'Add an email first.',
  inviteSent: 'Invite sent.',
  inviteEmailFailed: 'Email failed.',
  inviteRowFailed: 'Invite failed.',
  resendFailed: 'Could not resend invite.',
  savingTeam: 'Saving team...',
  memberUpdated: 'Team member updated.',
  removeFirst: 'Remove this member before permanently deleting them.',
  ownerDelete: 'Owner records cannot be permanently deleted from this view.',
  deleting: 'Deleting...',
  deleteRowFailed: 'Delete failed.',
  deleteFailed: 'Could not permanently delete team member.',
  copied: 'Invite link copied.',
  copyFailed: 'Copy failed. Select the invite link below.',
});

const ROLE_LOG_LABEL = '[Vellumark team role]';

export type RowStatusKind = 'saving' | 'saved' | 'failed';

export interface TeamState {
  cloudSession: CloudSession | null;
  capabilities: Record<string, boolean>;
  currentMember: unknown;
  cloudStatus: string;
  teamDialogOpen: boolean;
  teamMembers: TeamMember[];
  teamMemberCapacity: TeamMemberCapacity;
  teamMembersBusy: boolean;
  teamMembersStatus: string;
  teamMemberPendingIds: string[];
  teamMemberRowStatuses: Record<string, unknown>;
  teamMemberEmailEditId: string;
  lastTeamInvite: unknown;
  teamUsageBusy: boolean;
  teamUsageStatus: string;
  teamUsageReport: unknown;
  teamUsageLoadedAt: string;
}

export interface TeamElements {
  teamDialog?: HTMLElement | null;
  teamTab?: HTMLElement | null;
  teamMemberName?: HTMLInputElement | null;
  teamMemberEmail?: HTMLInputElement | null;
  teamMemberRole?: HTMLSelectElement | null;
  teamMemberCategory?: HTMLSelectElement | null;
  teamMemberList?: HTMLElement | null;
  recordStatus?: HTMLElement | null;
}

// The service calls the team manager makes, answering in roster records.
export interface TeamApi {
  fetchTeamMembers: (session: CloudSession) => Promise<{ members: TeamMember[]; capacity: unknown }>;
  createTeamMember: (
    session: CloudSession,
    member: { displayName: string; memberCategory: string; role: string },
  ) => Promise<TeamMember>;
  createTeamInvite: (
    session: CloudSession,
    invite: { displayName: string; email: string; memberCategory: string; role: string },
  ) => Promise<{ member: TeamMember; invite: unknown; email: unknown }>;
  updateTeamMember: (session: CloudSession, memberId: string, patch: TeamMemberPatch) => Promise<TeamMember>;
  deleteTeamMember: (session: CloudSession, memberId: string) => Promise<string>;
}

const serviceTeamApi: TeamApi = {
  fetchTeamMembers: async (session) => {
    const answer = await defaultFetchTeamMembers(session);
    return { members: answer.members.map(teamMemberFrom), capacity: answer.capacity };
  },
  createTeamMember: async (session, member) => teamMemberFrom(await defaultCreateTeamMember(session, member)),
  createTeamInvite: async (session, invite) => {
    const answer = await defaultCreateTeamInvite(session, invite);
    return { ...answer, member: teamMemberFrom(answer.member) };
  },
  updateTeamMember: async (session, memberId, patch) =>
    teamMemberFrom(await defaultUpdateTeamMember(session, memberId, patch)),
  deleteTeamMember: defaultDeleteTeamMember,
};

export interface TeamControllerOptions {
  state: TeamState;
  els: TeamElements;
  renderer?: { render?: () => unknown } | null;
  confirmDestructiveAction?: (request: { title: string; body: string; actionLabel: string }) => Promise<boolean> | boolean;
  // The required-update gate switches every team operation off while it is active.
  updateGate?: { active: () => boolean; message: () => string } | null;
  api?: Partial<TeamApi>;
  clipboard?: { writeText: (text: string) => Promise<unknown> } | null;
  logger?: Pick<Console, 'info' | 'warn'>;
  now?: () => Date;
}

function limitCapacityOf(error: unknown): unknown {
  const record = error as { code?: unknown; capacity?: unknown } | null;
  return record && typeof record === 'object' && record.code === TEAM_LIMIT_CODE && record.capacity ? record.capacity : null;
}

export function createTeamController(options: TeamControllerOptions) {
  const { state, els } = options;
  const logger = options.logger ?? console;
  const now = options.now ?? (() => new Date());
  const api: TeamApi = { ...serviceTeamApi, ...options.api };
  let loadSequence = 0;
  let mutationSequence = 0;

  const render = () => options.renderer?.render?.();

  function setMainStatus(message: string) {
    state.cloudStatus = message;
    if (els.recordStatus) els.recordStatus.textContent = message;
  }

  function setDialogStatus(message: string) {
    state.teamMembersStatus = message;
  }

  function gateBlocks({ silent = false } = {}): boolean {
    if (!options.updateGate?.active()) return false;
    const message = options.updateGate.message();
    setDialogStatus(message);
    if (!silent) setMainStatus(message);
    render();
    return true;
  }

  const canManage = () => hasCapability(state.capabilities, 'canManageTeam');
  const signedIn = () => Boolean(state.cloudSession);
  // Every team call runs after a signed-in check; the session can still end on the way.
  const signedInSession = (): CloudSession => {
    if (!state.cloudSession) throw new Error('Sign in again to manage the team.');
    return state.cloudSession;
  };

  // Writes: the update gate, a session, and the role.
  function writeAllowed(): boolean {
    if (gateBlocks()) return false;
    if (!signedIn()) return false;
    if (!canManage()) {
      setDialogStatus(TEAM_MESSAGES.cannotManage);
      render();
      return false;
    }
    return true;
  }

  function findMember(memberId: unknown): TeamMember | null {
    return state.teamMembers.find((member) => member.id === memberId) ?? null;
  }

  function isPending(memberId: string): boolean {
    return state.teamMemberPendingIds.includes(memberId);
  }

  function setPending(memberId: string, pending: boolean) {
    const others = state.teamMemberPendingIds.filter((id) => id !== memberId);
    state.teamMemberPendingIds = pending ? [...others, memberId] : others;
  }

  function setRowStatus(memberId: string, kind: RowStatusKind, message: string) {
    state.teamMemberRowStatuses = {
      ...state.teamMemberRowStatuses,
      [memberId]: { kind, message, updatedAt: now().toISOString() },
    };
  }

  function currentMemberId(): string {
    return textOf((state.currentMember as { id?: unknown } | null)?.id);
  }

  function currentIsOwner(): boolean {
    return normalizeRole((state.currentMember as { role?: unknown } | null)?.role) === 'owner';
  }

  function isOwner(member: TeamMember): boolean {
    return normalizeRole(member.role) === 'owner';
  }

  function putMember(member: TeamMember) {
    state.teamMembers = upsertTeamMember(state.teamMembers, member);
    state.teamMemberCapacity = reconcileTeamMemberCapacity(state.teamMemberCapacity, state.teamMembers);
  }

  function takeLimitCapacity(error: unknown) {
    const capacity = limitCapacityOf(error);
    if (capacity) state.teamMemberCapacity = normalizeTeamMemberCapacity(capacity);
  }

  function keepInvite(answer: { invite?: unknown; email?: unknown; member?: TeamMember }, fallbackName: string, email: string) {
    const field = (holder: unknown, key: string) => textOf(isPlainObject(holder) ? holder[key] : undefined);
    const link = field(answer.invite, 'inviteLink');
    if (!link) {
      state.lastTeamInvite = null;
      return null;
    }
    const record: TeamInviteRecord = {
      displayName: textOf(answer.member?.displayName) || fallbackName,
      email,
      emailError: field(answer.email, 'error'),
      emailProvider: field(answer.email, 'provider'),
      emailStatus: field(answer.email, 'status'),
      inviteLink: link,
    };
    state.lastTeamInvite = record;
    return record;
  }

  // ---------------------------------------------------------------------------
  // The dialog

  function openTeamManager() {
    if (gateBlocks()) return;
    if (!canManage()) {
      setMainStatus(TEAM_MESSAGES.cannotManage);
      return;
    }
    state.teamDialogOpen = true;
    if (els.teamDialog) els.teamDialog.hidden = false;
    const loading = loadTeamMembers({ silent: true });
    render();
    els.teamMemberName?.focus();
    // The form is disabled while the members load, which refuses the focus
    // above; it goes to the name field once the form is usable again, unless
    // the person has already moved on.
    void loading.then(() => {
      const name = els.teamMemberName;
      if (!state.teamDialogOpen || !name || name.disabled) return;
      const active = name.ownerDocument.activeElement;
      if (active === name.ownerDocument.body || active === els.teamTab || active === null) name.focus();
    });
  }

  function closeTeamManager() {
    state.teamDialogOpen = false;
    if (els.teamDialog) els.teamDialog.hidden = true;
    render();
    els.teamTab?.focus();
  }

  async function loadTeamMembers({ silent = false }: { silent?: boolean } = {}) {
    if (gateBlocks({ silent })) return;
    if (!signedIn() || !canManage()) return;
    const load = ++loadSequence;
    const mutationsAtStart = mutationSequence;
    state.teamMembersBusy = true;
    if (!silent) setDialogStatus(TEAM_MESSAGES.loading);
    render();
    try {
      const loaded = await api.fetchTeamMembers(signedInSession());
      if (load !== loadSequence) return;
      const changedMeanwhile = mutationSequence !== mutationsAtStart;
      if (!changedMeanwhile || state.teamMemberPendingIds.length) {
        const members = Array.isArray(loaded?.members) ? (loaded.members as TeamMember[]) : [];
        state.teamMembers = mergeLoadedTeamMembers(members, state.teamMembers, state.teamMemberPendingIds);
        state.teamMemberCapacity = reconcileTeamMemberCapacity(normalizeTeamMemberCapacity(loaded?.capacity), state.teamMembers);
      }
      if (!changedMeanwhile) setDialogStatus(state.teamMembers.length ? TEAM_MESSAGES.loaded : TEAM_MESSAGES.empty);
    } catch (error) {
      if (load === loadSequence) setDialogStatus(errorMessage(error).trim() || TEAM_MESSAGES.loadFailed);
    } finally {
      if (load === loadSequence) {
        state.teamMembersBusy = false;
        render();
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Adding and inviting

  function resetForm() {
    if (els.teamMemberName) els.teamMemberName.value = '';
    if (els.teamMemberEmail) els.teamMemberEmail.value = '';
    if (els.teamMemberCategory) els.teamMemberCategory.value = MEMBER_CATEGORY_ADULT_STAFF;
    if (els.teamMemberRole) els.teamMemberRole.value = 'member';
  }

  async function saveTeamMemberFromForm() {
    if (!writeAllowed()) return;
    const displayName = els.teamMemberName?.value.trim() ?? '';
    const email = els.teamMemberEmail?.value.trim() ?? '';
    const memberCategory = els.teamMemberCategory?.value || MEMBER_CATEGORY_ADULT_STAFF;
    const role = els.teamMemberRole?.value || 'member';
    // An address that cannot be one is refused here, with the words a row's e-mail
    // uses, rather than sent for the service to refuse.
    const refusal = !displayName
      ? TEAM_MESSAGES.missingName
      : role === 'owner'
        ? TEAM_MESSAGES.ownerTransfer
        : state.teamMemberCapacity.atLimit
          ? teamMemberLimitMessage(state.teamMemberCapacity)
          : email && !EMAIL_PATTERN.test(email)
            ? TEAM_MESSAGES.invalidEmail
            : '';
    if (refusal) {
      setDialogStatus(refusal);
      render();
      return;
    }

    mutationSequence += 1;
    state.teamMembersBusy = true;
    setDialogStatus(email ? TEAM_MESSAGES.sendingInvite : TEAM_MESSAGES.savingMember);
    render();
    try {
      let member: TeamMember;
      let invite: TeamInviteRecord | null = null;
      if (email) {
        const answer = await api.createTeamInvite(signedInSession(), { displayName, email, memberCategory, role });
        member = answer.member;
        putMember(member);
        invite = keepInvite(answer, displayName, email);
      } else {
        member = await api.createTeamMember(signedInSession(), { displayName, memberCategory, role });
        putMember(member);
        state.lastTeamInvite = null;
      }
      resetForm();
      const name = textOf(member.displayName) || displayName;
      setDialogStatus(
        email
          ? teamInviteMessage(name, invite?.emailStatus ?? '', invite?.emailError ?? '')
          : `${name} is ${roleLabel(member.role ?? role)}.`,
      );
    } catch (error) {
      takeLimitCapacity(error);
      setDialogStatus(errorMessage(error).trim() || TEAM_MESSAGES.saveFailed);
    } finally {
      state.teamMembersBusy = false;
      render();
    }
  }

  // ---------------------------------------------------------------------------
  // Per-member changes, applied at once and put back on failure

  interface OptimisticChange {
    member: TeamMember;
    patch: TeamMemberPatch;
    savingRow: string;
    savingDialog: string;
    onSaved: (saved: TeamMember) => { row: string; dialog: string };
    rowFailure: string;
    dialogFailure: string;
    log?: { previous: string; next: string };
  }

  async function applyOptimisticChange(change: OptimisticChange) {
    const { member } = change;
    const previous = { ...member };
    mutationSequence += 1;
    setRowStatus(member.id, 'saving', change.savingRow);
    const logDetails = change.log
      ? { memberId: member.id, displayName: textOf(member.displayName), previousRole: change.log.previous, nextRole: change.log.next }
      : null;
    if (logDetails) logger.info(`${ROLE_LOG_LABEL} request`, logDetails);
    putMember({ ...member, ...change.patch });
    setPending(member.id, true);
    setDialogStatus(change.savingDialog);
    render();
    try {
      const saved = await api.updateTeamMember(signedInSession(), member.id, change.patch);
      putMember(saved);
      const texts = change.onSaved(saved);
      setRowStatus(member.id, 'saved', texts.row);
      if (logDetails) logger.info(`${ROLE_LOG_LABEL} saved`, logDetails);
      setDialogStatus(texts.dialog);
      return true;
    } catch (error) {
      putMember(previous);
      setRowStatus(member.id, 'failed', errorMessage(error).trim() || change.rowFailure);
      if (logDetails) logger.warn(`${ROLE_LOG_LABEL} failed`, { ...logDetails, error });
      setDialogStatus(errorMessage(error).trim() || change.dialogFailure);
      return false;
    } finally {
      setPending(member.id, false);
      render();
    }
  }

  function refuse(memberId: string, message: string) {
    setRowStatus(memberId, 'failed', message);
    setDialogStatus(message);
    render();
  }

  async function updateTeamMemberRole(memberId: string, role: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || member.role === role) return;
    if (isPending(member.id)) {
      setRowStatus(member.id, 'saving', `Still saving ${roleLabel(member.role)}...`);
      render();
      return;
    }
    if (role === 'owner') return refuse(member.id, TEAM_MESSAGES.ownerTransfer);
    if (isOwner(member) && !currentIsOwner()) return refuse(member.id, TEAM_MESSAGES.ownersOnlyRole);
    const name = textOf(member.displayName) || 'team member';
    await applyOptimisticChange({
      member,
      patch: { role },
      savingRow: `Saving ${roleLabel(role)}...`,
      savingDialog: `Saving ${name}...`,
      onSaved: (saved) => ({
        row: `Saved as ${roleLabel(saved.role)}`,
        dialog: `${textOf(saved.displayName) || name} is ${roleLabel(saved.role)}.`,
      }),
      rowFailure: TEAM_MESSAGES.roleRowFailed,
      dialogFailure: TEAM_MESSAGES.updateFailed,
      log: { previous: textOf(member.role), next: role },
    });
  }

  async function updateTeamMemberCategory(memberId: string, memberCategory: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || member.memberCategory === memberCategory) return;
    if (isPending(member.id)) {
      setRowStatus(member.id, 'saving', `Still saving ${memberCategoryLabel(member.memberCategory)}...`);
      render();
      return;
    }
    if (isOwner(member) || member.id === currentMemberId()) return refuse(member.id, TEAM_MESSAGES.categoryProtected);
    const name = textOf(member.displayName) || 'team member';
    await applyOptimisticChange({
      member,
      patch: { memberCategory },
      savingRow: `Saving ${memberCategoryLabel(memberCategory)}...`,
      savingDialog: `Saving ${name}...`,
      onSaved: (saved) => ({
        row: `Saved as ${memberCategoryLabel(saved.memberCategory)}`,
        dialog: `${textOf(saved.displayName) || name} is ${memberCategoryLabel(saved.memberCategory)}.`,
      }),
      rowFailure: TEAM_MESSAGES.categoryRowFailed,
      dialogFailure: TEAM_MESSAGES.updateFailed,
    });
  }

  // ---------------------------------------------------------------------------
  // E-mail

  function startTeamMemberEmailEdit(memberId: string) {
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    state.teamMemberEmailEditId = member.id;
    render();
    const input = els.teamMemberList?.querySelector<HTMLInputElement>('input[type="email"]');
    input?.focus();
    input?.select();
  }

  function cancelTeamMemberEmailEdit() {
    state.teamMemberEmailEditId = '';
    render();
  }

  async function saveTeamMemberEmail(memberId: string, value: unknown) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    const email = String(value ?? '').trim().toLowerCase();
    if (email && !EMAIL_PATTERN.test(email)) {
      setRowStatus(member.id, 'failed', TEAM_MESSAGES.invalidEmailRow);
      setDialogStatus(TEAM_MESSAGES.invalidEmail);
      render();
      return;
    }
    if (email === textOf(member.email)) {
      cancelTeamMemberEmailEdit();
      return;
    }
    const name = textOf(member.displayName) || 'Team member';
    const saved = await applyOptimisticChange({
      member,
      patch: { email },
      savingRow: TEAM_MESSAGES.savingEmail,
      savingDialog: `Saving ${name}...`,
      onSaved: () => ({
        row: email ? TEAM_MESSAGES.emailSaved : TEAM_MESSAGES.emailRemoved,
        dialog: email ? `${name} uses ${email}.` : `${name} no longer has an email.`,
      }),
      rowFailure: TEAM_MESSAGES.emailRowFailed,
      dialogFailure: TEAM_MESSAGES.emailFailed,
    });
    if (saved && state.teamMemberEmailEditId === member.id) {
      state.teamMemberEmailEditId = '';
      render();
    }
  }

  // ---------------------------------------------------------------------------
  // Invites

  async function resendTeamMemberInvite(memberId: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    const email = textOf(member.email);
    if (!email) return refuse(member.id, TEAM_MESSAGES.addEmailFirst);
    if (isOwner(member)) return refuse(member.id, TEAM_MESSAGES.ownerTransfer);

    mutationSequence += 1;
    setPending(member.id, true);
    setRowStatus(member.id, 'saving', TEAM_MESSAGES.sendingInvite);
    setDialogStatus(`Sending invite to ${textOf(member.displayName) || email}...`);
    render();
    try {
      const answer = await api.createTeamInvite(signedInSession(), {
        displayName: textOf(member.displayName),
        email,
        memberCategory: textOf(member.memberCategory) || MEMBER_CATEGORY_ADULT_STAFF,
        role: textOf(member.role),
      });
      if (answer.member) putMember(answer.member);
      const invite = keepInvite(answer, textOf(member.displayName), email);
      const emailStatus = invite?.emailStatus ?? '';
      if (emailStatus === 'failed') setRowStatus(member.id, 'failed', TEAM_MESSAGES.inviteEmailFailed);
      else setRowStatus(member.id, 'saved', TEAM_MESSAGES.inviteSent);
      setDialogStatus(teamInviteMessage(invite?.displayName ?? textOf(member.displayName), emailStatus, invite?.emailError ?? ''));
    } catch (error) {
      setRowStatus(member.id, 'failed', errorMessage(error).trim() || TEAM_MESSAGES.inviteRowFailed);
      setDialogStatus(errorMessage(error).trim() || TEAM_MESSAGES.resendFailed);
    } finally {
      setPending(member.id, false);
      render();
    }
  }

  async function copyLastInviteLink() {
    const link = textOf((state.lastTeamInvite as { inviteLink?: unknown } | null)?.inviteLink);
    if (!link) return;
    const clipboard = options.clipboard === undefined ? globalThis.navigator?.clipboard ?? null : options.clipboard;
    try {
      if (!clipboard) throw new Error('No clipboard.');
      await clipboard.writeText(link);
      setDialogStatus(TEAM_MESSAGES.copied);
    } catch {
      setDialogStatus(TEAM_MESSAGES.copyFailed);
    }
    render();
  }

  // ---------------------------------------------------------------------------
  // Removing, restoring and deleting

  async function patchMemberStatus(member: TeamMember, status: 'revoked' | 'active', success: string) {
    if (!canManage()) {
      setDialogStatus(TEAM_MESSAGES.cannotManage);
      render();
      return;
    }
    mutationSequence += 1;
    state.teamMembersBusy = true;
    setPending(member.id, true);
    setDialogStatus(TEAM_MESSAGES.savingTeam);
    render();
    try {
      const saved = await api.updateTeamMember(signedInSession(), member.id, { status });
      putMember(saved ?? { ...member, status });
      setDialogStatus(success || TEAM_MESSAGES.memberUpdated);
    } catch (error) {
      takeLimitCapacity(error);
      setDialogStatus(errorMessage(error).trim() || TEAM_MESSAGES.updateFailed);
    } finally {
      setPending(member.id, false);
      state.teamMembersBusy = false;
      render();
    }
  }

  async function revokeTeamMember(memberId: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    if (isOwner(member) && !currentIsOwner()) {
      setDialogStatus(TEAM_MESSAGES.ownersOnlyRemove);
      render();
      return;
    }
    const name = textOf(member.displayName) || 'Team member';
    const confirmed = await options.confirmDestructiveAction?.({
      title: `Remove ${name}?`,
      body: `${name} will be removed from the active team and will no longer be able to sign in as this team member. You can restore them later from Removed.`,
      actionLabel: 'Remove',
    });
    if (!confirmed) return;
    await patchMemberStatus(member, 'revoked', `${name} was removed from the active team.`);
  }

  async function reactivateTeamMember(memberId: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    if (state.teamMemberCapacity.atLimit) {
      setDialogStatus(teamMemberLimitMessage(state.teamMemberCapacity));
      render();
      return;
    }
    await patchMemberStatus(member, 'active', `${textOf(member.displayName) || 'Team member'} was restored.`);
  }

  async function permanentlyDeleteTeamMember(memberId: string) {
    if (!writeAllowed()) return;
    const member = findMember(memberId);
    if (!member || isPending(member.id)) return;
    const refusal = !isRevokedMember(member) ? TEAM_MESSAGES.removeFirst : isOwner(member) ? TEAM_MESSAGES.ownerDelete : '';
    if (refusal) {
      setDialogStatus(refusal);
      render();
      return;
    }
    const name = textOf(member.displayName) || 'Team member';
    const confirmed = await options.confirmDestructiveAction?.({
      title: `Permanently delete ${name}?`,
      body: `${name} will be permanently removed from the Team list. Their existing notes and audio history will stay in the production notebook. This cannot be undone.`,
      actionLabel: 'Delete',
    });
    if (!confirmed || !findMember(member.id) || isPending(member.id)) return;

    mutationSequence += 1;
    setPending(member.id, true);
    setRowStatus(member.id, 'saving', TEAM_MESSAGES.deleting);
    setDialogStatus(`Deleting ${name}...`);
    render();
    try {
      await api.deleteTeamMember(signedInSession(), member.id);
      state.teamMembers = state.teamMembers.filter((existing) => existing.id !== member.id);
      state.teamMemberCapacity = reconcileTeamMemberCapacity(state.teamMemberCapacity, state.teamMembers);
      const { [member.id]: _gone, ...rest } = state.teamMemberRowStatuses;
      state.teamMemberRowStatuses = rest;
      setDialogStatus(`${name} was permanently deleted from the Team list. Notes and audio were preserved.`);
    } catch (error) {
      setRowStatus(member.id, 'failed', errorMessage(error).trim() || TEAM_MESSAGES.deleteRowFailed);
      setDialogStatus(errorMessage(error).trim() || TEAM_MESSAGES.deleteFailed);
    } finally {
      setPending(member.id, false);
      render();
    }
  }

  // The usage pane is switched off: loading it only clears what it would show.
  async function loadTeamUsage() {
    if (!showTeamUsagePanel) {
      state.teamUsageBusy = false;
      state.teamUsageStatus = '';
      state.teamUsageReport = null;
      state.teamUsageLoadedAt = '';
    }
  }

  return {
    openTeamManager,
    closeTeamManager,
    loadTeamMembers,
    saveTeamMemberFromForm,
    updateTeamMemberRole,
    updateTeamMemberCategory,
    startTeamMemberEmailEdit,
    saveTeamMemberEmail,
    cancelTeamMemberEmailEdit,
    resendTeamMemberInvite,
    revokeTeamMember,
    reactivateTeamMember,
    permanentlyDeleteTeamMember,
    copyLastInviteLink,
    loadTeamUsage,
  };
}

export type TeamController = ReturnType<typeof createTeamController>;
