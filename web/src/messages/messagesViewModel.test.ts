import { describe, expect, it } from 'vitest';
import {
  appendPersistedMessageReply,
  applyMessageThreadUpdate,
  mergeMessageThreadDetail,
  mergeMessageThreads,
  messageButtonLabel,
  messageIsAfterReadState,
  nextOpenMessageThread,
  openMessageThreadCount,
  unreadMessageCount,
} from './messagesViewModel';

const ids = (list: { id?: unknown }[]) => list.map((r) => r.id);

describe('mergeMessageThreads', () => {
  it('sorts open before archived, newer first, ties by id descending', () => {
    const threads = [
      { id: 't1', status: 'resolved', updatedAtMs: 900 },
      { id: 't2', status: 'open', updatedAtMs: 100 },
      { id: 't3', status: 'open', updatedAtMs: 500 },
      { id: 't4', status: 'open', updatedAtMs: 500 },
      { status: 'open', updatedAtMs: 999 },
    ];
    expect(ids(mergeMessageThreads([], threads))).toEqual(['t4', 't3', 't2', 't1']);
  });

  it('replaces a row already present with the incoming one and resorts', () => {
    const current = [
      { id: 'a', status: 'open', updatedAtMs: 300, title: 'old' },
      { id: 'b', status: 'open', updatedAtMs: 200 },
    ];
    const merged = mergeMessageThreads(current, [{ id: 'b', status: 'open', updatedAtMs: 400, title: 'new' }]);
    expect(merged.map((r) => [r.id, r.updatedAtMs])).toEqual([
      ['b', 400],
      ['a', 300],
    ]);
    expect(merged[0]!.title).toBe('new');
  });
});

describe('applyMessageThreadUpdate', () => {
  it('lays the answer over the row and the open detail of the same thread', () => {
    const threads = [
      { id: 'a', status: 'open', updatedAtMs: 300, unreadCount: 2 },
      { id: 'b', status: 'open', updatedAtMs: 200 },
    ];
    const detail = { id: 'a', status: 'open', messages: [{ id: 'm1' }] };
    const result = applyMessageThreadUpdate(threads, detail, { id: 'a', status: 'resolved', updatedAtMs: 350 });
    expect(result.threads.map((r) => [r.id, r.status, r.unreadCount])).toEqual([
      ['b', 'open', undefined],
      ['a', 'resolved', 2],
    ]);
    expect(result.selectedThread).toEqual({ id: 'a', status: 'resolved', updatedAtMs: 350, messages: [{ id: 'm1' }] });
    expect(applyMessageThreadUpdate(threads, { id: 'b' }, { id: 'a', title: 'x' }).selectedThread).toEqual({ id: 'b' });
  });
});

describe('mergeMessageThreadDetail', () => {
  const cached = {
    id: 't',
    title: 'old',
    messages: [
      { id: 'm2', createdAtMs: 20, body: 'cached' },
      { id: 'm1', createdAtMs: 10 },
    ],
    notes: [{ text: 'note' }],
    participants: [{ memberId: 'p1' }],
    typingParticipants: [{ name: 'Ana' }],
    readState: { lastReadAtMs: 10 },
  };

  it('unions the messages (incoming wins) and keeps lists the answer leaves out', () => {
    const merged = mergeMessageThreadDetail(cached, {
      id: 't',
      title: 'new',
      messages: [
        { id: 'm3', createdAtMs: 20 },
        { id: 'm2', createdAtMs: 20, body: 'fresh' },
      ],
    });
    expect(merged).toMatchObject({ title: 'new', notes: cached.notes, participants: cached.participants, readState: cached.readState });
    expect(merged!.messages).toEqual([
      { id: 'm1', createdAtMs: 10 },
      { id: 'm2', createdAtMs: 20, body: 'fresh' },
      { id: 'm3', createdAtMs: 20 },
    ]);
    expect(merged!.typingParticipants).toEqual(cached.typingParticipants);
  });

  it('takes lists and read state the answer carries', () => {
    const merged = mergeMessageThreadDetail(cached, { id: 't', participants: [], typingParticipants: [], readState: { lastReadAtMs: 20 } });
    expect(merged).toMatchObject({ participants: [], typingParticipants: [], readState: { lastReadAtMs: 20 } });
  });

  it('keeps the cache for an answer without id and replaces it for another thread', () => {
    expect(mergeMessageThreadDetail(cached, { title: 'no id' })).toBe(cached);
    expect(mergeMessageThreadDetail(cached, { id: 'other', messages: [{ id: 'x', createdAtMs: 1 }] })).toEqual({
      id: 'other',
      messages: [{ id: 'x', createdAtMs: 1 }],
      notes: [],
      participants: [],
      typingParticipants: [],
      readState: null,
    });
  });
});

describe('appendPersistedMessageReply', () => {
  const threads = [
    { id: 'other', status: 'open', updatedAtMs: 500 },
    { id: 't', status: 'open', updatedAtMs: 100, messageCount: 5 },
  ];
  const detail = { id: 't', updatedAtMs: 100, messages: [{ id: 'm1', createdAtMs: 90 }] };

  it('adds a new message to the detail and the row, which moves up', () => {
    const result = appendPersistedMessageReply(threads, detail, { id: 'm2', authorName: 'Ana', body: 'Done', createdAtMs: 600 });
    const latestMessage = { authorName: 'Ana', body: 'Done', createdAtMs: 600 };
    expect(result.selectedThread).toMatchObject({ messageCount: 2, updatedAtMs: 600, latestMessage });
    expect(ids(result.selectedThread!.messages as { id: string }[])).toEqual(['m1', 'm2']);
    expect(result.threads[0]).toMatchObject({ id: 't', messageCount: 6, updatedAtMs: 600, latestMessage });
  });

  it('counts a message already known once, and dates a timeless one by the thread', () => {
    const result = appendPersistedMessageReply(threads, detail, { id: 'm1', body: 'again' });
    expect(result.selectedThread).toMatchObject({ messageCount: 1, updatedAtMs: 100, latestMessage: { createdAtMs: 100 } });
    expect(result.threads.find((r) => r.id === 't')).toMatchObject({ messageCount: 5 });
  });

  it('ignores a reply without a thread or message id', () => {
    expect(appendPersistedMessageReply(threads, detail, { body: 'x' }).selectedThread).toBe(detail);
    expect(appendPersistedMessageReply(threads, null, { id: 'm9' }).selectedThread).toBeNull();
  });
});

describe('unread counts and labels', () => {
  const threads = [
    { id: 'a', status: 'resolved', unreadCount: 4 },
    { id: 'b', status: 'open', unreadCount: 0 },
    { id: 'c', status: 'open', unreadCount: 2 },
    { id: 'd', status: 'open', unreadCount: -3 },
    { id: 'e', status: 'open', unreadCount: 'x' },
  ];

  it('sums non-negative counts, counts open threads and labels the button', () => {
    expect(unreadMessageCount(threads)).toBe(6);
    expect(openMessageThreadCount(threads)).toBe(4);
    expect(messageButtonLabel(0)).toBe('Messages');
    expect(messageButtonLabel(6)).toBe('Messages (6)');
  });

  it('picks the first open thread with unread messages, else the first open one', () => {
    expect(nextOpenMessageThread(threads)?.id).toBe('c');
    expect(nextOpenMessageThread([threads[0], threads[1]])?.id).toBe('b');
    expect(nextOpenMessageThread([threads[0]])).toBeNull();
  });

  it.each([
    ['later message', { id: 'm1', createdAtMs: 11 }, { lastReadAtMs: 10, lastReadMessageId: 'm9' }, true],
    ['earlier message', { id: 'm9', createdAtMs: 9 }, { lastReadAtMs: 10, lastReadMessageId: 'm1' }, false],
    ['same time, no last read id', { id: 'm1', createdAtMs: 10 }, { lastReadAtMs: 10 }, true],
    ['same time, plain string order of ids', { id: 'm2', createdAtMs: 10 }, { lastReadAtMs: 10, lastReadMessageId: 'm10' }, true],
    ['same time, the last read message itself', { id: 'm2', createdAtMs: 10 }, { lastReadAtMs: 10, lastReadMessageId: 'm2' }, false],
    ['no read state', { id: 'm1', createdAtMs: 10 }, null, false],
    ['no message', null, { lastReadAtMs: 10 }, false],
  ])('after the read state: %s', (_label, message, readState, expected) => {
    expect(messageIsAfterReadState(message, readState)).toBe(expected);
  });
});
