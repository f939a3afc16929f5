// The team member list the team dialog shows: its order, the active-member capacity,
// merging a loaded list with edits still in flight, and the texts of invites and of
// a full team. Pure: no document, no network.
import { roleSortValue } from '../permissions';
import type { TeamMember, TeamMemberCapacity } from '../state';

export type { TeamMember } from '../state';
import { isPlainObject, textOf } from '../utils';


// No white space anywhere, one "@" with something before it, and a dot with
// something on both sides after it.
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** A roster entry from the service: its id as text, the rest as sent. */
export function teamMemberFrom(record: unknown): TeamMember {
  const fields = isPlainObject(record) ? record : {};
  return { ...fields, id: textOf(fields.id) };
}

export function compareTeamMembers(a: TeamMember, b: TeamMember): number {
  return (
    nameCollator.compare(textOf(a.displayName), textOf(b.displayName)) ||
    roleSortValue(a.role) - roleSortValue(b.role) ||
    (textOf(a.id) < textOf(b.id) ? -1 : textOf(a.id) > textOf(b.id) ? 1 : 0)
  );
}

export function sortTeamMembers(members: readonly TeamMember[]): TeamMember[] {
  return [...members].sort(compareTeamMembers);
}

export function isRevokedMember(member: TeamMember | null | undefined): boolean {
  return member?.status === 'revoked';
}

function capacityFrom(activeMembers: number, maxMembers: number | null): TeamMemberCapacity {
  return {
    activeMembers,
    maxMembers,
    atLimit: maxMembers !== null && activeMembers >= maxMembers,
    remainingMembers: maxMembers === null ? null : Math.max(0, maxMembers - activeMembers),
  };
}

export function normalizeTeamMemberCapacity(value: unknown): TeamMemberCapacity {
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const active = Number(record.activeMembers);
  const limit = Number(record.maxMembers);
  return capacityFrom(
    Number.isInteger(active) && active >= 0 ? active : 0,
    record.maxMembers !== null && Number.isInteger(limit) && limit > 0 ? limit : null,
  );
}

/** The service's limit, with the active members counted on the list as it is now. */
export function reconcileTeamMemberCapacity(capacity: TeamMemberCapacity | null | undefined, members: readonly TeamMember[]): TeamMemberCapacity {
  const active = members.filter((member) => !isRevokedMember(member)).length;
  return capacityFrom(active, capacity?.maxMembers ?? null);
}

export function upsertTeamMember(members: readonly TeamMember[], member: TeamMember): TeamMember[] {
  return sortTeamMembers([...members.filter((existing) => existing.id !== member.id), member]);
}

/**
 * A loaded list that must not undo edits still in flight: pending members keep the
 * copy this desktop holds, including ones the loaded list does not know yet.
 */
export function mergeLoadedTeamMembers(
  loaded: readonly TeamMember[],
  current: readonly TeamMember[],
  pendingIds: readonly string[],
): TeamMember[] {
  const pending = new Set(pendingIds);
  const currentById = new Map(current.map((member) => [member.id, member]));
  const loadedIds = new Set(loaded.map((member) => member.id));
  const merged = loaded.map((member) => (pending.has(member.id) ? currentById.get(member.id) ?? member : member));
  for (const member of current) {
    if (pending.has(member.id) && !loadedIds.has(member.id)) merged.push(member);
  }
  return sortTeamMembers(merged);
}

export function teamMemberLimitMessage(capacity: TeamMemberCapacity | null | undefined): string {
  return capacity?.maxMembers
    ? `This team has reached its limit of ${capacity.maxMembers} active members. Remove a member before adding or restoring another.`
    : 'This team has reached its active member limit. Remove a member before adding or restoring another.';
}

export interface TeamInviteRecord {
  displayName: string;
  email: string;
  emailError: string;
  emailProvider: string;
  emailStatus: string;
  inviteLink: string;
}

export function teamInviteMessage(displayName: string, emailStatus: string, emailError = ''): string {
  const name = displayName.trim() || 'Member';
  switch (emailStatus) {
    case 'sent':
      return `Invite emailed to ${name}.`;
    case 'logged':
      return `Invite link created for ${name}. Email provider is in log mode.`;
    case 'skipped':
      return `${name} was added. Email is disabled.`;
    case 'failed':
      return emailError.trim() ? `${name} was added, but email failed: ${emailError.trim()}` : `${name} was added, but email failed.`;
    default:
      return `${name} was invited.`;
  }
}
