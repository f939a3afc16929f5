// The team's shared tag catalog.
import {
  PermissionSyncError,
  TagSyncConflictError,
  apiErrorFromResponse,
  authHeaders,
  callSettings,
  jsonAuthHeaders,
  jsonText,
  nonNullList,
  sendServiceRequest,
  sendTeamRequest,
  teamEndpoint,
  withQuery,
  type JsonBody,
  type ServiceSession,
} from './shared';
import { isPlainObject } from '../utils';

export const TAG_REQUESTS = Object.freeze({
  list: callSettings(
    'Could not reach Vellumark while loading team tags.',
    'Could not load team tags.',
    'Team tags list request',
  ),
  save: callSettings(
    'Could not reach Vellumark while saving this tag.',
    'Could not save team tag.',
    'Team tag save request',
  ),
  remove: callSettings(
    'Could not reach Vellumark while deleting this tag.',
    'Could not delete team tag.',
    'Team tag delete request',
  ),
});

function tagPath(tagId: string): string {
  return `tags/${encodeURIComponent(tagId)}`;
}

export async function fetchTeamTags(
  session: ServiceSession,
  options: { since?: string } = {},
): Promise<{ tags: JsonBody[]; serverTime: string }> {
  const body = await sendTeamRequest(
    withQuery(teamEndpoint(session, 'tags'), { since: options.since }),
    { method: 'GET', headers: authHeaders(session) },
    TAG_REQUESTS.list,
  );
  return { tags: nonNullList(body.tags), serverTime: typeof body.serverTime === 'string' ? body.serverTime : '' };
}

function tagWriteError(response: Response, body: JsonBody | null, fallback: string): Error {
  if (response.status === 403) {
    const message =
      (typeof body?.message === 'string' && body.message.trim()) ||
      (typeof body?.error === 'string' && body.error.trim()) ||
      'This role cannot edit tags.';
    return new PermissionSyncError(message, typeof body?.requiredCapability === 'string' ? body.requiredCapability : '');
  }
  if (response.status === 409) {
    const message =
      (typeof body?.message === 'string' && body.message.trim()) ||
      (typeof body?.error === 'string' && body.error.trim()) ||
      'This tag changed on another desktop.';
    return new TagSyncConflictError(
      message,
      isPlainObject(body?.conflict) ? body.conflict : null,
      isPlainObject(body?.tag) ? body.tag : null,
    );
  }
  return apiErrorFromResponse(response, body, fallback);
}

// `payload` is the tag definition as the catalog builds it for the service.
export async function saveTeamTag(session: ServiceSession, payload: JsonBody): Promise<JsonBody> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, tagPath(String(payload.id ?? ''))),
    { method: 'PUT', headers: jsonAuthHeaders(session), body: jsonText(payload) },
    TAG_REQUESTS.save,
  );
  if (!response.ok) throw tagWriteError(response, body, TAG_REQUESTS.save.fallbackMessage);
  if (!isPlainObject(body?.tag)) throw new Error('Server did not return the saved tag.');
  return body.tag;
}

export async function deleteTeamTag(
  session: ServiceSession,
  tagId: string,
  options: { deletedAt?: string; baseVersion?: number | null } = {},
): Promise<JsonBody> {
  const request: JsonBody = { deletedAt: options.deletedAt || new Date().toISOString() };
  if (options.baseVersion !== undefined && options.baseVersion !== null) request.baseVersion = options.baseVersion;
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, tagPath(tagId)),
    { method: 'DELETE', headers: jsonAuthHeaders(session), body: jsonText(request) },
    TAG_REQUESTS.remove,
  );
  if (!response.ok) throw tagWriteError(response, body, TAG_REQUESTS.remove.fallbackMessage);
  if (!isPlainObject(body?.tag)) throw new Error('Server did not return the deleted tag.');
  return body.tag;
}
