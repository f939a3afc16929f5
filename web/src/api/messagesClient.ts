// Message threads and channels between team members.
import {
  MESSAGES_VERSION_HEADER,
  SessionExpiredError,
  apiErrorFromResponse,
  authHeaders,
  callSettings,
  jsonText,
  sendServiceRequest,
  teamEndpoint,
  withQuery,
  type CallSettings,
  type JsonBody,
  type ServiceSession,
} from './shared';
import { isPlainObject } from '../utils';

export class MessagesUnavailableError extends Error {
  readonly status = 404;
  constructor(message = 'Messages are unavailable.') {
    super(message);
    this.name = 'MessagesUnavailableError';
  }
}

export function isMessagesUnavailableError(error: unknown): boolean {
  return error instanceof MessagesUnavailableError;
}

const LOADING = 'Could not reach Vellumark while loading messages.';

export const MESSAGE_REQUESTS = Object.freeze({
  threads: callSettings(LOADING, 'Could not load messages.', 'Message thread list'),
  thread: callSettings(LOADING, 'Could not load this message thread.', 'Message thread detail'),
  candidates: callSettings(LOADING, 'Could not load team members for this message.', 'Message participant candidates'),
  create: callSettings(
    'Could not reach Vellumark while sending this message. Your draft is still here.',
    'Could not send this message.',
    'Message thread creation',
  ),
  channelCreate: callSettings(
    'Could not reach Vellumark while creating this channel. Your choices are still here.',
    'Could not create this channel.',
    'Message channel creation',
  ),
  channelRename: callSettings(
    'Could not reach Vellumark while renaming this channel.',
    'Could not rename this channel.',
    'Message channel rename',
  ),
  reply: callSettings(
    'Could not reach Vellumark while sending this reply. Your draft is still here.',
    'Could not send this reply.',
    'Message thread reply',
  ),
  read: callSettings(
    'Could not reach Vellumark while marking this message as read.',
    'Could not mark this message as read.',
    'Message thread read state',
  ),
  status: callSettings(
    'Could not reach Vellumark while updating this message thread.',
    'Could not update this message thread.',
    'Message thread status',
  ),
  typing: callSettings(
    'Could not update message typing presence.',
    'Could not update message typing presence.',
    'Message thread typing presence',
  ),
  remove: callSettings(
    'Could not reach Vellumark while deleting this archived thread.',
    'Could not delete this archived thread.',
    'Message thread deletion',
  ),
  participant: callSettings(
    'Could not reach Vellumark while updating this conversation.',
    'Could not update this conversation.',
    'Message participant update',
  ),
});

const INCOMPLETE_HISTORY = 'Could not load the complete message history. Please try again.';

function messageHeaders(session: ServiceSession, withBody: boolean, extra: Record<string, string> = {}) {
  return authHeaders(session, {
    Accept: 'application/json',
    ...(withBody ? { 'Content-Type': 'application/json' } : {}),
    ...extra,
  });
}

function threadIdOf(threadId: string): string {
  const id = String(threadId ?? '').trim();
  if (!id) throw new Error('Select a message thread.');
  return id;
}

function threadPath(threadId: string, rest = ''): string {
  return `message-threads/${encodeURIComponent(threadId)}${rest}`;
}

// Message failures carry the service's machine code, so the workspace can tell a
// changed thread from a missing one.
function decoratedError(response: Response, body: JsonBody | null, settings: CallSettings): Error {
  const error = apiErrorFromResponse(response, body, settings.fallbackMessage);
  if (error instanceof SessionExpiredError) return error;
  const record = error as Error & { status?: number; code?: string; details?: unknown };
  if (record.status === undefined) record.status = response.status;
  const code = body?.error ?? body?.code;
  record.code = typeof code === 'string' ? code : '';
  record.details = body ?? null;
  return record;
}

async function sendMessageRequest(
  url: string,
  method: string,
  settings: CallSettings,
  session: ServiceSession,
  payload?: unknown,
  extraHeaders: Record<string, string> = {},
): Promise<JsonBody> {
  const init: RequestInit = { method, headers: messageHeaders(session, payload !== undefined, extraHeaders) };
  if (payload !== undefined) init.body = jsonText(payload);
  const { response, body } = await sendServiceRequest(url, init, settings);
  if (!response.ok) throw decoratedError(response, body, settings);
  return body ?? {};
}

export interface MessageThreadsCursor {
  beforeUpdatedAtMs?: number | string;
  beforeThreadId?: string;
  beforeStatus?: string;
}

export async function fetchMessageThreads(
  session: ServiceSession,
  options: { limit?: number; cursor?: MessageThreadsCursor | null } = {},
): Promise<JsonBody> {
  const cursor = options.cursor;
  const url = withQuery(teamEndpoint(session, 'message-threads'), {
    limit: options.limit ?? 50,
    order: 'status',
    beforeUpdatedAtMs: cursor?.beforeUpdatedAtMs,
    beforeThreadId: cursor?.beforeThreadId,
    beforeStatus: cursor?.beforeStatus,
  });
  const settings = MESSAGE_REQUESTS.threads;
  const { response, body } = await sendServiceRequest(url, { method: 'GET', headers: messageHeaders(session, false) }, settings);
  if (response.status === 404) throw new MessagesUnavailableError();
  if (!response.ok) throw decoratedError(response, body, settings);
  return body ?? {};
}

// Revalidates a cached thread: when the service says the history did not change,
// the cached messages stand in for the ones it left out.
export async function fetchMessageThread(
  session: ServiceSession,
  threadId: string,
  cachedThread?: JsonBody | null,
): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  const cachedVersion =
    isPlainObject(cachedThread) &&
    cachedThread.id === id &&
    Array.isArray(cachedThread.messages) &&
    /^\d+$/.test(String(cachedThread.historyVersion ?? ''))
      ? String(cachedThread.historyVersion)
      : '';
  const url = teamEndpoint(session, threadPath(id));
  const request = (version: string) =>
    sendMessageRequest(url, 'GET', MESSAGE_REQUESTS.thread, session, undefined, version ? { [MESSAGES_VERSION_HEADER]: version } : {});

  let version = cachedVersion;
  for (;;) {
    const answer = await request(version);
    const thread = isPlainObject(answer.thread) ? answer.thread : null;
    if (thread?.messagesUnchanged === true) {
      if (!version) throw new Error(INCOMPLETE_HISTORY);
      if (thread.id === id && String(thread.historyVersion ?? '') === version) {
        return { ...answer, thread: { ...thread, messages: (cachedThread as JsonBody).messages } };
      }
      version = '';
      continue;
    }
    if (!thread || thread.id !== id || !Array.isArray(thread.messages)) throw new Error(INCOMPLETE_HISTORY);
    return answer;
  }
}

export async function fetchMessageParticipantCandidates(session: ServiceSession): Promise<JsonBody[]> {
  const body = await sendMessageRequest(
    teamEndpoint(session, 'message-participant-candidates'),
    'GET',
    MESSAGE_REQUESTS.candidates,
    session,
  );
  return Array.isArray(body.members) ? body.members : [];
}

export async function createMessageThread(
  session: ServiceSession,
  payload: { clientMutationId: string; message: string; notes: { id: string; version: number }[]; participantMemberIds: string[] },
): Promise<JsonBody> {
  return sendMessageRequest(teamEndpoint(session, 'message-threads'), 'POST', MESSAGE_REQUESTS.create, session, payload);
}

export async function createMessageChannel(
  session: ServiceSession,
  payload: { clientMutationId: string; participantMemberIds: string[]; title: string },
): Promise<JsonBody> {
  return sendMessageRequest(teamEndpoint(session, 'message-channels'), 'POST', MESSAGE_REQUESTS.channelCreate, session, payload);
}

export async function renameMessageChannel(
  session: ServiceSession,
  threadId: string,
  payload: { baseUpdatedAtMs: number; title: string },
): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id, '/channel')), 'PUT', MESSAGE_REQUESTS.channelRename, session, payload);
}

export async function replyToMessageThread(
  session: ServiceSession,
  threadId: string,
  payload: { clientMutationId: string; message: string },
): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id, '/messages')), 'POST', MESSAGE_REQUESTS.reply, session, payload);
}

export async function markMessageThreadRead(session: ServiceSession, threadId: string, messageId: string): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id, '/read')), 'PUT', MESSAGE_REQUESTS.read, session, { messageId });
}

export async function updateMessageThreadStatus(
  session: ServiceSession,
  threadId: string,
  payload: { baseUpdatedAtMs: number; status: 'open' | 'resolved' },
): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id, '/status')), 'PUT', MESSAGE_REQUESTS.status, session, payload);
}

export async function updateMessageThreadTyping(session: ServiceSession, threadId: string, isTyping: boolean): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id, '/typing')), 'PUT', MESSAGE_REQUESTS.typing, session, {
    isTyping: Boolean(isTyping),
  });
}

export async function deleteMessageThread(session: ServiceSession, threadId: string, baseUpdatedAtMs: number): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  return sendMessageRequest(teamEndpoint(session, threadPath(id)), 'DELETE', MESSAGE_REQUESTS.remove, session, { baseUpdatedAtMs });
}

export async function updateMessageThreadParticipant(
  session: ServiceSession,
  threadId: string,
  memberId: string,
  status: 'active' | 'removed',
): Promise<JsonBody> {
  const id = threadIdOf(threadId);
  const member = String(memberId ?? '').trim();
  if (!member) throw new Error('Choose a team member.');
  return sendMessageRequest(
    teamEndpoint(session, threadPath(id, `/participants/${encodeURIComponent(member)}`)),
    'PUT',
    MESSAGE_REQUESTS.participant,
    session,
    { status },
  );
}
