// How thread lists and thread details from successive answers combine, and what
// counts as unread. Answers arrive out of order and in pages, so every merge is by
// id and every list is re-sorted rather than trusted in the order it came.
import { isPlainObject } from '../utils';

export type MessageRecord = Record<string, unknown>;

export interface MessageListAndDetail {
  threads: MessageRecord[];
  selectedThread: MessageRecord | null;
}


function idOf(record: MessageRecord): string {
  return typeof record.id === 'string' ? record.id : '';
}

function msOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function countOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

// Plain code-unit order, as the service compares ids.
function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The list order: open threads first, newer first, then by id, descending. */
export function compareMessageThreads(a: MessageRecord, b: MessageRecord): number {
  const resolvedA = a.status === 'resolved' ? 1 : 0;
  const resolvedB = b.status === 'resolved' ? 1 : 0;
  if (resolvedA !== resolvedB) return resolvedA - resolvedB;
  const byTime = msOf(b.updatedAtMs) - msOf(a.updatedAtMs);
  if (byTime !== 0) return byTime;
  return compareText(idOf(b), idOf(a));
}

function compareMessages(a: MessageRecord, b: MessageRecord): number {
  return msOf(a.createdAtMs) - msOf(b.createdAtMs) || compareText(idOf(a), idOf(b));
}

function byId(lists: unknown[][]): Map<string, MessageRecord> {
  const merged = new Map<string, MessageRecord>();
  for (const list of lists) {
    for (const record of list) {
      if (isPlainObject(record) && idOf(record)) merged.set(idOf(record), record);
    }
  }
  return merged;
}

function asList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function mergeMessageThreads(current: unknown, incoming: unknown): MessageRecord[] {
  return [...byId([asList(current), asList(incoming)]).values()].sort(compareMessageThreads);
}

function unionMessages(cached: unknown, incoming: unknown): MessageRecord[] {
  return [...byId([asList(cached), asList(incoming)]).values()].sort(compareMessages);
}

export function applyMessageThreadUpdate(
  threads: unknown,
  selectedThread: MessageRecord | null,
  thread: unknown,
): MessageListAndDetail {
  const list = asList(threads).filter(isPlainObject);
  if (!isPlainObject(thread) || !idOf(thread)) return { threads: mergeMessageThreads(list, []), selectedThread };
  const id = idOf(thread);
  const existing = list.find((row) => idOf(row) === id);
  const row = { ...(existing ?? {}), ...thread };
  const detail = selectedThread && idOf(selectedThread) === id ? { ...selectedThread, ...thread } : selectedThread;
  return { threads: mergeMessageThreads(list, [row]), selectedThread: detail };
}

export function mergeMessageThreadDetail(cached: MessageRecord | null | undefined, incoming: unknown): MessageRecord | null {
  const cache = isPlainObject(cached) ? cached : null;
  if (!isPlainObject(incoming) || !idOf(incoming)) return cache;
  const base = cache && idOf(cache) === idOf(incoming) ? cache : null;
  const listFrom = (key: string, fallback: unknown) => (Array.isArray(incoming[key]) ? incoming[key] : fallback);
  return {
    ...(base ?? {}),
    ...incoming,
    // A revalidated answer hands back the cached history itself: nothing to merge.
    messages: base && incoming.messages === base.messages ? (base.messages as MessageRecord[]) : unionMessages(base?.messages, incoming.messages),
    notes: listFrom('notes', asList(base?.notes)),
    participants: listFrom('participants', asList(base?.participants)),
    typingParticipants: listFrom('typingParticipants', asList(base?.typingParticipants)),
    readState: (isPlainObject(incoming.readState) ? incoming.readState : null) ?? (isPlainObject(base?.readState) ? base.readState : null),
  };
}

export function appendPersistedMessageReply(
  threads: unknown,
  selectedThread: MessageRecord | null,
  message: unknown,
): MessageListAndDetail {
  const list = asList(threads).filter(isPlainObject);
  if (!selectedThread || !idOf(selectedThread) || !isPlainObject(message) || !idOf(message)) {
    return { threads: list, selectedThread };
  }
  const threadId = idOf(selectedThread);
  const wasNew = !asList(selectedThread.messages).some((known) => isPlainObject(known) && idOf(known) === idOf(message));
  const messages = unionMessages(selectedThread.messages, [message]);
  const createdAtMs =
    typeof message.createdAtMs === 'number' && Number.isFinite(message.createdAtMs) ? message.createdAtMs : msOf(selectedThread.updatedAtMs);
  const latestMessage = { authorName: message.authorName, body: message.body, createdAtMs };
  const updatedAtMs = Math.max(msOf(selectedThread.updatedAtMs), createdAtMs);
  const detail = { ...selectedThread, messages, latestMessage, messageCount: messages.length, updatedAtMs };
  const row = list.find((candidate) => idOf(candidate) === threadId);
  if (!row) return { threads: list, selectedThread: detail };
  const oldCount = countOf(row.messageCount);
  const messageCount = wasNew ? Math.max(oldCount + 1, messages.length) : Math.max(oldCount, messages.length);
  return { threads: mergeMessageThreads(list, [{ ...row, latestMessage, updatedAtMs, messageCount }]), selectedThread: detail };
}

export function openMessageThreadCount(threads: unknown): number {
  return asList(threads).filter((thread) => isPlainObject(thread) && thread.status === 'open').length;
}

export function unreadMessageCount(threads: unknown): number {
  return asList(threads).reduce<number>((total, thread) => total + (isPlainObject(thread) ? countOf(thread.unreadCount) : 0), 0);
}

export function messageButtonLabel(unreadCount: number): string {
  return unreadCount > 0 ? `Messages (${unreadCount})` : 'Messages';
}

export function messageIsAfterReadState(message: unknown, readState: unknown): boolean {
  if (!isPlainObject(message) || !isPlainObject(readState)) return false;
  const messageAt = msOf(message.createdAtMs);
  const readAt = msOf(readState.lastReadAtMs);
  if (messageAt !== readAt) return messageAt > readAt;
  const lastId = typeof readState.lastReadMessageId === 'string' ? readState.lastReadMessageId : '';
  return !lastId || idOf(message) > lastId;
}

export function nextOpenMessageThread(threads: unknown): MessageRecord | null {
  const open = asList(threads).filter((thread): thread is MessageRecord => isPlainObject(thread) && thread.status === 'open');
  return open.find((thread) => countOf(thread.unreadCount) > 0) ?? open[0] ?? null;
}
