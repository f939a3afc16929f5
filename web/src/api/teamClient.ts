// The team's project settings, members, invites and usage.
import {
  ServiceResponseError,
  apiErrorFromResponse,
  authHeaders,
  callSettings,
  jsonAuthHeaders,
  jsonText,
  sendServiceRequest,
  sendTeamRequest,
  teamEndpoint,
  withQuery,
  type CallSettings,
  type JsonBody,
  type ServiceSession,
} from './shared';
import { isPlainObject } from '../utils';

export const TEAM_REQUESTS = Object.freeze({
  metadata: callSettings(
    'Could not reach Vellumark while loading project settings.',
    'Could not load project settings.',
    'Team metadata request',
  ),
  metadataUpdate: callSettings(
    'Could not reach Vellumark while updating project settings.',
    'Could not update project settings.',
    'Team metadata update request',
  ),
  members: callSettings(
    'Could not reach Vellumark while loading team members.',
    'Could not load team members.',
    'Team members list request',
  ),
  memberCreate: callSettings(
    'Could not reach Vellumark while saving this team member.',
    'Could not save team member.',
    'Team member create request',
  ),
  inviteCreate: callSettings(
    'Could not reach Vellumark while sending this team invite.',
    'Could not send team invite.',
    'Team invite create request',
  ),
  memberUpdate: callSettings(
    'Could not reach Vellumark while updating this team member.',
    'Could not update team member.',
    'Team member update request',
  ),
  memberDelete: callSettings(
    'Could not reach Vellumark while deleting this team member.',
    'Could not permanently delete team member.',
    'Team member delete request',
  ),
  usage: callSettings(
    'Could not reach Vellumark while loading team usage.',
    'Could not load team usage.',
    'Team usage request',
  ),
});

export const TEAM_MEMBER_LIMIT_CODE = 'team_member_limit_reached';

function memberPath(memberId: string): string {
  return `members/${encodeURIComponent(memberId)}`;
}

// Member writes: a full team is reported with its capacity so the dialog can say so.
async function sendMemberWrite(url: string, init: RequestInit, settings: CallSettings): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(url, init, settings);
  if (!response.ok) {
    const error = apiErrorFromResponse(response, body, settings.fallbackMessage);
    if (body?.code === TEAM_MEMBER_LIMIT_CODE && error instanceof ServiceResponseError) {
      error.code = TEAM_MEMBER_LIMIT_CODE;
      (error as ServiceResponseError & { capacity?: unknown }).capacity = body.capacity ?? null;
    }
    throw error;
  }
  return body ?? {};
}

export async function fetchTeamMetadata(session: ServiceSession): Promise<JsonBody> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'metadata'),
    { method: 'GET', headers: authHeaders(session) },
    TEAM_REQUESTS.metadata,
  );
  if (!isPlainObject(body.team)) throw new Error('Server did not return project settings.');
  return body.team;
}

export async function updateTeamMetadata(session: ServiceSession, patch: { projectTitle: string }): Promise<JsonBody> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'metadata'),
    { method: 'PUT', headers: jsonAuthHeaders(session), body: jsonText(patch) },
    TEAM_REQUESTS.metadataUpdate,
  );
  if (!isPlainObject(body.team)) throw new Error('Server did not return project settings.');
  return body.team;
}

export async function fetchTeamMembers(
  session: ServiceSession,
): Promise<{ members: JsonBody[]; capacity: JsonBody | null }> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'members'),
    { method: 'GET', headers: authHeaders(session) },
    TEAM_REQUESTS.members,
  );
  return {
    members: Array.isArray(body.members) ? body.members : [],
    capacity: isPlainObject(body.capacity) ? body.capacity : null,
  };
}

export interface NewTeamMember {
  displayName: string;
  memberCategory: string;
  role: string;
}

export async function createTeamMember(session: ServiceSession, member: NewTeamMember): Promise<JsonBody> {
  const body = await sendMemberWrite(
    teamEndpoint(session, 'members'),
    {
      method: 'POST',
      headers: jsonAuthHeaders(session),
      body: jsonText({ displayName: member.displayName, memberCategory: member.memberCategory, role: member.role }),
    },
    TEAM_REQUESTS.memberCreate,
  );
  if (!isPlainObject(body.member)) throw new Error('Server did not return the team member.');
  return body.member;
}

export async function createTeamInvite(
  session: ServiceSession,
  invite: NewTeamMember & { email: string },
): Promise<{ member: JsonBody; invite: JsonBody; email: JsonBody | null }> {
  const body = await sendMemberWrite(
    teamEndpoint(session, 'invites'),
    {
      method: 'POST',
      headers: jsonAuthHeaders(session),
      body: jsonText({
        displayName: invite.displayName,
        email: invite.email,
        memberCategory: invite.memberCategory,
        role: invite.role,
      }),
    },
    TEAM_REQUESTS.inviteCreate,
  );
  if (!isPlainObject(body.member) || !isPlainObject(body.invite)) {
    throw new Error('Server did not return the team invite.');
  }
  return { member: body.member, invite: body.invite, email: isPlainObject(body.email) ? body.email : null };
}

export type TeamMemberPatch = { role: string } | { memberCategory: string } | { email: string } | { status: string };

export async function updateTeamMember(session: ServiceSession, memberId: string, patch: TeamMemberPatch): Promise<JsonBody> {
  const body = await sendMemberWrite(
    teamEndpoint(session, memberPath(memberId)),
    { method: 'PUT', headers: jsonAuthHeaders(session), body: jsonText(patch) },
    TEAM_REQUESTS.memberUpdate,
  );
  if (!isPlainObject(body.member)) throw new Error('Server did not return the team member.');
  return body.member;
}

export async function deleteTeamMember(session: ServiceSession, memberId: string): Promise<string> {
  const body = await sendTeamRequest(
    teamEndpoint(session, memberPath(memberId)),
    { method: 'DELETE', headers: authHeaders(session) },
    TEAM_REQUESTS.memberDelete,
  );
  const deleted = typeof body.deletedMemberId === 'string' ? body.deletedMemberId : '';
  if (!deleted) throw new Error('Server did not confirm the deleted team member.');
  return deleted;
}

export async function fetchTeamUsage(session: ServiceSession, range: { from?: string; to?: string } = {}): Promise<JsonBody> {
  return sendTeamRequest(
    withQuery(teamEndpoint(session, 'usage'), { from: range.from, to: range.to }),
    { method: 'GET', headers: authHeaders(session) },
    TEAM_REQUESTS.usage,
  );
}
