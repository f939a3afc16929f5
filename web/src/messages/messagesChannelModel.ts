// Payloads for creating and renaming a channel, checked before sending so the
// channel composer can keep the member's choices and name the problem.
import { MessageComposeValidationError } from './messagesComposeModel';

export const CHANNEL_TITLE_MAX_LENGTH = 80;

export function normalizeChannelTitle(value: unknown): string {
  const title = typeof value === 'string' ? value.trim() : '';
  if (!title || title.length > CHANNEL_TITLE_MAX_LENGTH) {
    throw new MessageComposeValidationError(`Channel names must be between 1 and ${CHANNEL_TITLE_MAX_LENGTH} characters.`);
  }
  return title;
}

function distinctIds(ids: unknown): string[] {
  if (!Array.isArray(ids)) return [];
  const seen = new Set<string>();
  for (const raw of ids) {
    const id = typeof raw === 'string' || typeof raw === 'number' ? String(raw).trim() : '';
    if (id) seen.add(id);
  }
  return [...seen];
}

export function buildMessageChannelCreatePayload(input: { mutationId?: unknown; participantIds?: unknown; title?: unknown }): {
  clientMutationId: string;
  participantMemberIds: string[];
  title: string;
} {
  const title = normalizeChannelTitle(input.title);
  const clientMutationId = typeof input.mutationId === 'string' ? input.mutationId.trim() : '';
  if (!clientMutationId) throw new MessageComposeValidationError('A channel request id is required.');
  const participantMemberIds = distinctIds(input.participantIds);
  if (participantMemberIds.length === 0) {
    throw new MessageComposeValidationError('Choose at least one team member for this channel.');
  }
  return { clientMutationId, participantMemberIds, title };
}

export function buildMessageChannelRenamePayload(input: { baseUpdatedAtMs?: unknown; title?: unknown }): {
  baseUpdatedAtMs: number;
  title: string;
} {
  const title = normalizeChannelTitle(input.title);
  const base = input.baseUpdatedAtMs;
  if (typeof base !== 'number' || !Number.isSafeInteger(base) || base < 0) {
    throw new MessageComposeValidationError('The current channel version is required.');
  }
  return { baseUpdatedAtMs: base, title };
}
