import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionExpiredError } from '../api';
import { cloudSessionFixture } from '../cloudSession.fixture';
import { deferred } from '../deferred.fixture';
import { getElements } from '../dom';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState } from '../state';
import type { NoteRecord } from '../notes';
import { createMessagesController, type MessagesApi, type MessagesControllerOptions } from './messagesController';
import { CONVERSATION_PAGE } from './messagesView';

// The workspace's own markup from the shipped document: the toolbar button and the dialog.
const INDEX = readFileSync(join(import.meta.dirname, '../../index.html'), 'utf8');
const WORKSPACE = [
  /<button id="messages-button"[^>]*>[^<]*<\/button>/.exec(INDEX)![0],
  /<section id="messages-dialog"[\s\S]*?\n {4}<\/section>/.exec(INDEX)![0],
].join('\n');

type Json = Record<string, unknown>;

function summary(id: string, fields: Json = {}): Json {
  return {
    id,
    kind: 'note',
    title: '',
    status: 'open',
    createdAtMs: 1000,
    updatedAtMs: 1000,
    messageCount: 1,
    unreadCount: 0,
    noteCount: 1,
    latestMessage: { authorName: 'Bo', body: `latest of ${id}`, createdAtMs: 1000 },
    ...fields,
  };
}

function message(id: string, createdAtMs: number, body: string, authorMemberId = 'member-2'): Json {
  return { id, authorMemberId, authorName: authorMemberId === 'member-1' ? 'Ada' : 'Bo', body, createdAtMs };
}

function threadDetail(id: string, messages: Json[], fields: Json = {}): Json {
  return {
    ...summary(id),
    messages,
    notes: [{ text: 'Sound: cue 12 late', submitterName: 'Bo', available: true }],
    participants: [
      { memberId: 'member-1', name: 'Ada', status: 'active' },
      { memberId: 'member-2', name: 'Bo', status: 'active' },
    ],
    typingParticipants: [],
    createdByName: 'Bo',
    historyVersion: String(messages.length),
    readState: { lastReadAtMs: null, lastReadMessageId: null, unreadCount: messages.length },
    ...fields,
  };
}

// A refusal as the messages client reports it: the service's text, status and code.
function refusal(message: string, status: number, code = '') {
  return Object.assign(new Error(message), { status, code });
}

function conflict(message: string, code = 'message_thread_changed') {
  return refusal(message, 409, code);
}

interface Setup {
  state: AppState;
  api: { [K in keyof MessagesApi]: ReturnType<typeof vi.fn> };
  controller: ReturnType<typeof createMessagesController>;
  played: ReturnType<typeof vi.fn>;
  notified: ReturnType<typeof vi.fn>;
  expired: ReturnType<typeof vi.fn>;
  renderNotes: ReturnType<typeof vi.fn>;
  sync: { hasPendingSharedNoteOperations: ReturnType<typeof vi.fn>; refreshSharedNotebookFromServer: ReturnType<typeof vi.fn> };
  active: { value: boolean };
  clock: { now: number };
  confirm: ReturnType<typeof vi.fn>;
  // The delay of every timer the poller and the typing heartbeat armed, in order.
  delays: number[];
}

function setup({ role = 'owner', threads = [] as Json[], details = {} as Record<string, Json> } = {}): Setup {
  document.body.innerHTML = WORKSPACE;
  const state = createInitialState();
  state.cloudSession = cloudSessionFixture({
    capabilities: capabilitiesForRole(role),
    member: { id: 'member-1', displayName: 'Ada', role: role as 'owner' },
  });
  state.capabilities = capabilitiesForRole(role);
  state.currentMember = { id: 'member-1', displayName: 'Ada', role } as AppState['currentMember'];
  const listAnswer = () => ({ threads, nextCursor: null, channelsEnabled: true });
  const api = {
    fetchMessageThreads: vi.fn(async () => listAnswer()),
    fetchMessageThread: vi.fn(async (_s: unknown, id: string) => ({
      thread: details[id] ?? threadDetail(id, [], threads.find((thread) => thread.id === id)),
    })),
    fetchMessageParticipantCandidates: vi.fn(async () => [
      { id: 'member-1', displayName: 'Ada', role: 'owner' },
      { id: 'member-2', displayName: 'Bo', role: 'member' },
      { id: 'member-3', displayName: 'Cy', role: 'recorder' },
    ]),
    createMessageThread: vi.fn(async () => ({ thread: { id: 'thread-new' } })),
    createMessageChannel: vi.fn(async () => ({ thread: { id: 'channel-new' } })),
    renameMessageChannel: vi.fn(async (_s: unknown, id: string, payload: Json) => ({ thread: { id, title: payload.title } })),
    replyToMessageThread: vi.fn(async (_s: unknown, id: string, payload: Json) => ({
      message: message(`reply-${id}`, 9000, String(payload.message), 'member-1'),
    })),
    markMessageThreadRead: vi.fn(async () => ({ readState: { lastReadAtMs: 9000, lastReadMessageId: 'x', unreadCount: 0 } })),
    updateMessageThreadStatus: vi.fn(async (_s: unknown, id: string, payload: Json) => ({
      thread: { id, status: payload.status, updatedAtMs: 5000 },
    })),
    updateMessageThreadTyping: vi.fn(async () => ({ ok: true })),
    deleteMessageThread: vi.fn(async (_s: unknown, id: string) => ({ deletedThreadId: id })),
    updateMessageThreadParticipant: vi.fn(async (_s: unknown, _id: string, memberId: string, status: string) => ({
      participant: { memberId, name: 'Cy', status },
    })),
  };
  const played = vi.fn(async () => true);
  const notified = vi.fn(async () => true);
  const expired = vi.fn();
  const renderNotes = vi.fn();
  const sync = { hasPendingSharedNoteOperations: vi.fn(() => false), refreshSharedNotebookFromServer: vi.fn(async () => undefined) };
  const active = { value: true };
  const clock = { now: 100_000 };
  const confirm = vi.fn(async () => true);
  const delays: number[] = [];
  let counter = 0;
  const options: MessagesControllerOptions = {
    confirmDestructiveAction: confirm,
    els: getElements(document),
    isAppActive: () => active.value,
    isAudioFeedbackProtected: () => false,
    onSessionExpired: expired,
    persist: vi.fn(),
    renderer: { renderNotes },
    state,
    sync,
    api: api as unknown as MessagesApi,
    feedback: { prime: vi.fn(), play: played },
    notifier: { primeFromUserGesture: vi.fn(async () => true), notifyUnread: notified },
    now: () => clock.now,
    timers: { setTimeout: (_callback: () => void, ms: number) => delays.push(ms), clearTimeout: () => undefined },
    randomId: () => `id-${++counter}`,
  };
  const controller = createMessagesController(options);
  controller.bindEvents();
  return { state, api, controller, played, notified, expired, renderNotes, sync, active, clock, confirm, delays } as Setup;
}

const $ = <T extends HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
const bodiesShown = () => [...document.querySelectorAll('.messages-message-body')].map((node) => node.textContent);
const rowTexts = () => [...document.querySelectorAll('.messages-thread-title')].map((node) => node.textContent);
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('activation and the toolbar button', () => {
  it.each([
    ['owner', true],
    ['viewer', true],
    ['recorder', false],
  ])('a %s session enables the workspace: %s', async (role, enabled) => {
    const { controller, state } = setup({ role });
    await expect(controller.activateFromSession(state.cloudSession)).resolves.toBe(enabled);
    expect(state.messages.enabled).toBe(enabled);
    expect($('#messages-button').hidden).toBe(!enabled);
  });

  it('shows the unread total on the button and keeps "Hide archived threads" across a reset', async () => {
    const { controller, state } = setup({ threads: [summary('t1', { unreadCount: 2 }), summary('t2', { unreadCount: 1 })] });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    const button = $('#messages-button');
    expect(button.textContent).toBe('Messages (3)');
    expect(button.getAttribute('aria-label')).toBe('Messages (3). New messages available.');
    expect(button.classList.contains('has-unread')).toBe(true);

    state.messages.hideResolvedThreads = true;
    controller.reset();
    expect(state.messages).toMatchObject({ enabled: false, threads: [], hideResolvedThreads: true });
    expect(button.hidden).toBe(true);
  });
});

describe('the thread list', () => {
  it('groups channels before note conversations and filters archived threads', async () => {
    const { controller, state } = setup({
      threads: [
        summary('n1'),
        summary('c1', { kind: 'channel', title: 'Sound department', messageCount: 2 }),
        summary('n2', { status: 'resolved', latestMessage: null, noteCount: 3 }),
      ],
    });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    expect([...document.querySelectorAll('.messages-thread-group')].map((h) => h.textContent)).toEqual(['Channels', 'Note conversations']);
    expect(rowTexts()).toEqual(['Sound department', 'latest of n1', '3 linked notes']);
    expect(document.querySelector('[data-thread-id="c1"] .messages-thread-meta')!.textContent).toMatch(
      /^Open · 2 messages · latest of c1 · /,
    );

    const hide = $<HTMLInputElement>('#messages-hide-resolved');
    hide.checked = true;
    hide.dispatchEvent(new Event('change'));
    expect(rowTexts()).toEqual(['Sound department', 'latest of n1']);
  });

  it('choosing another thread moves the selection between two rows and leaves the others drawn as they were', async () => {
    const { controller, state } = setup({ threads: [summary('t1', { updatedAtMs: 3000 }), summary('t2', { updatedAtMs: 2000 }), summary('t3')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    const rowsBefore = [...document.querySelectorAll('.messages-thread-item')];
    const selected = () =>
      [...document.querySelectorAll<HTMLElement>('.messages-thread-item')].map((row) => [
        row.dataset.threadId,
        row.classList.contains('active'),
        row.getAttribute('aria-pressed'),
      ]);
    expect(selected()).toEqual([
      ['t1', true, 'true'],
      ['t2', false, 'false'],
      ['t3', false, 'false'],
    ]);
    document.querySelector<HTMLElement>('[data-thread-id="t3"]')!.click();
    await flush();
    expect(state.messages.selectedThreadId).toBe('t3');
    expect(selected()).toEqual([
      ['t1', false, 'false'],
      ['t2', false, 'false'],
      ['t3', true, 'true'],
    ]);
    const rowsAfter = [...document.querySelectorAll('.messages-thread-item')];
    expect(rowsAfter.every((row, index) => row === rowsBefore[index])).toBe(true);
    // A change the rows show still redraws them, with the selection where it is.
    await controller.refresh({ background: true });
    state.messages.threads = state.messages.threads.map((row) => ({ ...(row as Json), unreadCount: (row as Json).id === 't2' ? 2 : 0 }));
    controller.render();
    expect(selected()[2]).toEqual(['t3', true, 'true']);
    expect(document.querySelector('[data-thread-id="t2"] .messages-unread-badge')!.textContent).toBe('2');
  });

  it('a list answer started before a deletion does not bring the row back', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1', { status: 'resolved' }), summary('t2')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    const slow = deferred<Json>();
    api.fetchMessageThreads.mockImplementationOnce(() => slow.promise);
    const refreshing = controller.refresh({ background: true });
    await controller.permanentlyDeleteThread('t1');
    slow.resolve({ threads: [summary('t1', { status: 'resolved' }), summary('t2')], nextCursor: null });
    await refreshing;
    expect(state.messages.threads.map((t) => (t as Json).id)).toEqual(['t2']);
    expect(state.messages.busy).toBe(false);
  });

  it('keeps older pages across a refresh of the first page', async () => {
    const { controller, state, api } = setup();
    const cursor = { beforeUpdatedAtMs: 500, beforeThreadId: 'b', beforeStatus: 'open' };
    api.fetchMessageThreads
      .mockResolvedValueOnce({ threads: [summary('a', { updatedAtMs: 600 }), summary('b', { updatedAtMs: 500 })], nextCursor: cursor })
      .mockResolvedValueOnce({ threads: [summary('c', { updatedAtMs: 400 })], nextCursor: null })
      .mockResolvedValueOnce({ threads: [summary('a', { updatedAtMs: 700 }), summary('b', { updatedAtMs: 500 })], nextCursor: cursor });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    expect(state.messages.cursor).toEqual(cursor);
    await controller.refresh({ append: true });
    expect(api.fetchMessageThreads.mock.calls[1]![1]).toEqual({ cursor });
    expect(state.messages.cursor).toBeNull();
    await controller.refresh({ background: true });
    expect(state.messages.threads.map((t) => (t as Json).id)).toEqual(['a', 'b', 'c']);
    expect(state.messages.cursor).toBeNull();
  });

  it('"Messages are temporarily unavailable." when the service has messages switched off', async () => {
    const { controller, state, api } = setup();
    const { MessagesUnavailableError } = await import('../api');
    api.fetchMessageThreads.mockRejectedValueOnce(new MessagesUnavailableError());
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    expect($('#messages-status').textContent).toBe('Messages are temporarily unavailable.');
  });
});

describe('unread discovery', () => {
  it('the first list with unread threads plays one sound and asks for a notification', async () => {
    const { controller, state, played, notified } = setup({
      threads: [summary('t1', { unreadCount: 1 }), summary('t2', { unreadCount: 4 })],
    });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh({ background: true, silent: true });
    expect(played).toHaveBeenCalledTimes(1);
    expect(notified).toHaveBeenCalledTimes(1);
    await controller.refresh({ background: true, silent: true });
    expect(played).toHaveBeenCalledTimes(1);
  });

  it('a muted member is still notified, but hears nothing', async () => {
    const { controller, state, played, notified } = setup({ threads: [summary('t1', { unreadCount: 1 })] });
    state.messageSoundsMuted = true;
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    expect(played).not.toHaveBeenCalled();
    expect(notified).toHaveBeenCalledTimes(1);
  });

  it('a new message in the thread being read makes no sound; one in another thread does', async () => {
    const threads = [summary('t1', { updatedAtMs: 1500 }), summary('t2')];
    const { controller, state, played, clock } = setup({ threads });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    expect(state.messages.selectedThreadId).toBe('t1');
    threads[0] = summary('t1', { unreadCount: 1, updatedAtMs: 2000 });
    await controller.refresh({ background: true });
    expect(played).not.toHaveBeenCalled();
    clock.now += 60_000;
    threads[1] = summary('t2', { unreadCount: 1, updatedAtMs: 3000 });
    await controller.refresh({ background: true });
    expect(played).toHaveBeenCalledTimes(1);
  });

  it('keeps polling the list in the background, where it sounds and notifies', async () => {
    const threads = [summary('t1')];
    const { controller, state, api, active, played, notified } = setup({ threads });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    active.value = false;
    controller.pauseBackgroundNetwork();
    threads[0] = summary('t1', { unreadCount: 1, updatedAtMs: 2000 });
    await controller.pollNow();
    expect(api.fetchMessageThreads).toHaveBeenCalledTimes(2);
    expect(api.fetchMessageThread).not.toHaveBeenCalled();
    expect(played).toHaveBeenCalledTimes(1);
    expect(notified).toHaveBeenCalledTimes(1);
    expect($('#messages-button').textContent).toBe('Messages (1)');
  });
});

describe('the open thread', () => {
  const details = {
    t1: threadDetail('t1', [message('m1', 1000, 'First'), message('m2', 2000, 'Second')]),
  };

  it('marks the newest message read and clears the row count', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1', { unreadCount: 2 })], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    await controller.selectThread('t1');
    await flush();
    expect(api.markMessageThreadRead).toHaveBeenCalledWith(state.cloudSession, 't1', 'm2');
    expect((state.messages.threads[0] as Json).unreadCount).toBe(0);
    expect($('#messages-button').textContent).toBe('Messages');
  });

  it('closes a thread the service no longer has', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1'), summary('t2')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    api.fetchMessageThread.mockRejectedValueOnce(refusal('Message thread not found.', 404));
    await controller.selectThread('t1');
    expect(state.messages.selectedThreadId).toBe('');
    expect(state.messages.threads.map((t) => (t as Json).id)).toEqual(['t2']);
    expect(state.messages.error).toBe('');
  });

  it('a poll bringing a message keeps the reply being typed and animates the new message', async () => {
    const detail = threadDetail('t1', [message('m1', 1000, 'First')]);
    const { controller, state, api } = setup({ threads: [summary('t1')], details: { t1: detail } });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    const reply = $<HTMLTextAreaElement>('.messages-reply-input');
    reply.focus();
    reply.value = 'Half a tho';
    reply.dispatchEvent(new Event('input', { bubbles: true }));
    reply.setSelectionRange(4, 4);
    api.fetchMessageThread.mockResolvedValueOnce({
      thread: threadDetail('t1', [message('m1', 1000, 'First'), message('m3', 3000, 'Third')], {
        typingParticipants: [{ name: 'Bo' }],
      }),
    });
    await controller.pollNow();
    expect($('.messages-reply-input')).toBe(reply);
    expect(reply.value).toBe('Half a tho');
    expect(reply.selectionStart).toBe(4);
    expect([...document.querySelectorAll('.messages-message-body')].map((n) => n.textContent)).toEqual(['First', 'Third']);
    expect(document.querySelector('[data-message-id="m3"]')!.classList.contains('incoming')).toBe(true);
    expect(document.querySelector('[data-message-id="m1"]')!.classList.contains('incoming')).toBe(false);
    expect($('.messages-typing').hidden).toBe(false);
    expect($('.messages-typing-text').textContent).toBe('Bo is typing a message');
    expect($('.messages-reply-count').textContent).toBe('10 / 4000');
  });

  it('draws a long conversation from its newest page and the older ones as the member scrolls up', async () => {
    const total = 2 * CONVERSATION_PAGE + 20;
    const id = (i: number) => `m${String(i).padStart(3, '0')}`;
    const long = threadDetail('t1', Array.from({ length: total }, (_, i) => message(id(i), 1000 + i, `Body ${i}`)));
    const { controller, state } = setup({ threads: [summary('t1')], details: { t1: long } });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    const drawn = () => [...document.querySelectorAll<HTMLElement>('[data-message-id]')].map((row) => row.dataset.messageId);
    expect(drawn()).toHaveLength(CONVERSATION_PAGE);
    expect(drawn()[0]).toBe(id(total - CONVERSATION_PAGE));
    expect(drawn().at(-1)).toBe(id(total - 1));
    const conversation = $('.messages-conversation');
    conversation.scrollTop = 0;
    conversation.dispatchEvent(new Event('scroll'));
    expect(drawn()).toHaveLength(2 * CONVERSATION_PAGE);
    conversation.dispatchEvent(new Event('scroll'));
    expect(drawn()).toHaveLength(total);
    expect(drawn()[0]).toBe(id(0));
    // A poll's patch keeps what was revealed.
    await controller.pollNow();
    expect(drawn()).toHaveLength(total);
  });

  it('reply: an empty one is refused, a failed one keeps the draft and its request id, a sent one is appended', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    state.messages.replyMessage = '   ';
    await controller.submitReply();
    expect(state.messages.actionError).toBe('Write a reply before sending.');
    state.messages.replyMessage = 'x'.repeat(4001);
    await controller.submitReply();
    expect(state.messages.actionError).toBe('The message must be between 1 and 4000 characters.');
    expect(api.replyToMessageThread).not.toHaveBeenCalled();

    state.messages.replyMessage = 'On it.';
    api.replyToMessageThread.mockRejectedValueOnce(new Error('Could not reach Vellumark while sending this reply. Your draft is still here.'));
    await controller.submitReply();
    expect(state.messages.actionError).toBe('Could not reach Vellumark while sending this reply. Your draft is still here.');
    expect(state.messages.replyMessage).toBe('On it.');
    await controller.submitReply();
    const [first, second] = api.replyToMessageThread.mock.calls.map((call) => (call[2] as Json).clientMutationId);
    expect(first).toBe(second);
    expect(first).toMatch(/^message-reply:t1:/);
    expect(state.messages.replyMessage).toBe('');
    expect(((state.messages.selectedThread as Json).messages as Json[]).map((m) => m.body)).toEqual(['First', 'Second', 'On it.']);
  });

  it('archiving the open thread selects the next open thread with unread messages first', async () => {
    const { controller, state, api } = setup({
      threads: [summary('t1', { updatedAtMs: 3000 }), summary('t2', { updatedAtMs: 2000 }), summary('t3', { updatedAtMs: 1000, unreadCount: 1 })],
    });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    expect(state.messages.selectedThreadId).toBe('t1');
    await controller.changeThreadStatus('resolved');
    await flush();
    expect(api.updateMessageThreadStatus).toHaveBeenCalledWith(state.cloudSession, 't1', { baseUpdatedAtMs: 3000, status: 'resolved' });
    expect(state.messages.selectedThreadId).toBe('t3');
  });

  it('a thread that changed meanwhile is reloaded and the error shown', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    const loads = api.fetchMessageThread.mock.calls.length;
    api.updateMessageThreadStatus.mockRejectedValueOnce(conflict('This message thread changed. Review it and try again.'));
    await controller.changeThreadStatus('resolved');
    await flush();
    expect(api.fetchMessageThread.mock.calls.length).toBe(loads + 1);
    expect(state.messages.actionError).toBe('This message thread changed. Review it and try again.');
    expect($('.messages-action-error').textContent).toBe('This message thread changed. Review it and try again.');
  });

  it('participants: removing oneself is refused; adding someone extends the list', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    await controller.toggleParticipantEditor();
    const boxes = [...document.querySelectorAll<HTMLInputElement>('[data-participant-id]')];
    expect(boxes.map((b) => [b.dataset.participantId, b.checked, b.disabled])).toEqual([
      ['member-1', true, true],
      ['member-2', true, false],
    ]);
    await controller.updateParticipant('member-1', false);
    expect(state.messages.actionError).toBe('You cannot remove yourself from this conversation.');
    await controller.updateParticipant('member-4', true);
    expect(api.updateMessageThreadParticipant).toHaveBeenCalledWith(state.cloudSession, 't1', 'member-4', 'active');
    expect($('.messages-participant-names').textContent).toBe('Ada, Bo, Cy');
  });

  it('going back to a thread read before offers its messages for a history check, never across sessions', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1', { updatedAtMs: 2000 }), summary('t2')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    await controller.selectThread('t2');
    await controller.selectThread('t1');
    const offered = () => api.fetchMessageThread.mock.calls.at(-1)![2] as Json | null;
    expect(offered()?.id).toBe('t1');
    expect((offered()!.messages as Json[]).map((entry) => entry.id)).toEqual(['m1', 'm2']);
    expect(bodiesShown()).toEqual(['First', 'Second']);
    // A thread the service no longer has is not offered again.
    api.fetchMessageThread.mockRejectedValueOnce(refusal('Not found.', 404));
    await controller.selectThread('t2');
    expect(state.messages.threads.map((row) => (row as Json).id)).toEqual(['t1']);
    state.messages.threads = [summary('t1', { updatedAtMs: 2000 }), summary('t2')];
    await controller.selectThread('t2');
    expect(offered()).toBeNull();
    // Signed in again: nothing read under the old session is offered.
    state.cloudSession = { ...state.cloudSession!, sessionToken: 'another-token' };
    await controller.selectThread('t1');
    expect(offered()).toBeNull();
  });

  it('typing presence: reported while the reply box has focus and text, withdrawn on leaving it, switching threads and sending', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1', { updatedAtMs: 2000 }), summary('t2')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    const reply = () => $<HTMLTextAreaElement>('.messages-reply-input');
    const reports = () => api.updateMessageThreadTyping.mock.calls.map((call) => [call[1], call[2]]);
    const type = (text: string) => {
      reply().value = text;
      reply().dispatchEvent(new Event('input', { bubbles: true }));
    };
    reply().dispatchEvent(new FocusEvent('focusin', { bubbles: true }));
    expect(reports()).toEqual([]);
    type('On it');
    type('On it now');
    expect(reports()).toEqual([['t1', true]]);
    reply().dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    expect(reports()).toEqual([
      ['t1', true],
      ['t1', false],
    ]);
    reply().dispatchEvent(new FocusEvent('focusin', { bubbles: true }));
    expect(reports().at(-1)).toEqual(['t1', true]);
    await controller.selectThread('t2');
    expect(reports().at(-1)).toEqual(['t1', false]);
    type('Moving it');
    expect(reports().at(-1)).toEqual(['t2', true]);
    await controller.submitReply();
    expect(reports().at(-1)).toEqual(['t2', false]);
    // Without a live session nothing is reported.
    state.sessionExpired = true;
    const before = reports().length;
    type('Still here');
    expect(reports()).toHaveLength(before);
  });

  it('Escape closes the participant editor first, then the dialog', async () => {
    const { controller, state } = setup({ threads: [summary('t1')], details });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    await controller.toggleParticipantEditor();
    const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    escape();
    expect([state.messages.participantEditorOpen, state.messages.dialogOpen]).toEqual([false, true]);
    escape();
    expect(state.messages.dialogOpen).toBe(false);
    expect($('#messages-dialog').hidden).toBe(true);
  });
});

describe('composing', () => {
  function syncedNote(id: string, submitterMemberId: string, version: number | null = 3): NoteRecord {
    return { id, body: `Note ${id}`, rawText: `Note ${id}`, submitterMemberId, remoteNoteVersion: version } as unknown as NoteRecord;
  }

  it('a note the service does not know cannot be chosen', async () => {
    const { controller, state } = setup();
    state.notes = [syncedNote('n1', 'member-2'), syncedNote('n2', 'member-2', null)];
    await controller.activateFromSession(state.cloudSession);
    controller.toggleNoteSelection('n2');
    controller.toggleNoteSelection('n1');
    expect(state.messages.selectedNoteIds).toEqual(['n1']);
  });

  it('proposes the submitters, warns when one cannot receive messages, and sends once per draft', async () => {
    const { controller, state, api } = setup();
    state.notes = [syncedNote('n1', 'member-2'), syncedNote('n2', 'member-3')];
    await controller.activateFromSession(state.cloudSession);
    controller.toggleNoteSelection('n1');
    controller.toggleNoteSelection('n2');
    await controller.open();
    expect(state.messages.composeMode).toBe('compose');
    expect(state.messages.selectedParticipantIds).toEqual(['member-2']);
    expect($('#messages-status').textContent).toBe(
      'The note submitter cannot receive messages with their current role. Add another team member before sending.',
    );

    await controller.submitCompose();
    expect(state.messages.composeError).toBe('The message must be between 1 and 4000 characters.');
    state.messages.composeMessage = 'x'.repeat(4001);
    await controller.submitCompose();
    expect(state.messages.composeError).toBe('The message must be between 1 and 4000 characters.');
    expect(api.createMessageThread).not.toHaveBeenCalled();

    state.messages.composeMessage = 'Can we cut the cue earlier?';
    api.createMessageThread.mockRejectedValueOnce(new Error('Could not reach Vellumark while sending this message. Your draft is still here.'));
    await controller.submitCompose();
    expect(state.messages.composeMessage).toBe('Can we cut the cue earlier?');
    await controller.submitCompose();
    const ids = api.createMessageThread.mock.calls.map((call) => (call[1] as Json).clientMutationId);
    expect(ids[0]).toBe(ids[1]);
    expect(api.createMessageThread.mock.calls[1]![1]).toMatchObject({
      message: 'Can we cut the cue earlier?',
      notes: [
        { id: 'n1', version: 3 },
        { id: 'n2', version: 3 },
      ],
      participantMemberIds: ['member-2'],
    });
    expect(state.messages).toMatchObject({ composeMode: 'browse', selectedNoteIds: [], composeMessage: '', selectedThreadId: 'thread-new' });
  });

  it('notes that changed meanwhile: the notebook is refreshed and the draft and recipients kept', async () => {
    const { controller, state, api, sync } = setup();
    state.notes = [syncedNote('n1', 'member-2')];
    await controller.activateFromSession(state.cloudSession);
    controller.toggleNoteSelection('n1');
    await controller.open();
    state.messages.composeMessage = 'About this one';
    api.createMessageThread.mockRejectedValueOnce(
      conflict('A selected note or team member changed. Review the message and try again.', 'message_thread_sources_changed'),
    );
    await controller.submitCompose();
    expect(sync.refreshSharedNotebookFromServer).toHaveBeenCalledWith({ silent: true });
    expect(state.messages).toMatchObject({
      composeMode: 'compose',
      composeMessage: 'About this one',
      selectedParticipantIds: ['member-2'],
      composeError: 'A selected note or team member changed. Review the message and try again.',
    });
  });

  it('a channel needs someone besides its creator', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    await controller.openChannelComposer();
    expect($('#messages-channel-compose-surface').hidden).toBe(false);
    expect([...document.querySelectorAll<HTMLInputElement>('#messages-channel-compose-participants [data-candidate-id]')].map((b) => b.dataset.candidateId)).toEqual(['member-2']);
    state.messages.channelComposeTitle = 'Sound department';
    await controller.submitChannelCompose();
    expect(state.messages.channelComposeError).toBe('Choose at least one team member for this channel.');
    state.messages.channelSelectedParticipantIds = ['member-2'];
    await controller.submitChannelCompose();
    expect(api.createMessageChannel).toHaveBeenCalledWith(state.cloudSession, {
      clientMutationId: 'message-channel:id-1',
      participantMemberIds: ['member-2'],
      title: 'Sound department',
    });
    expect(state.messages).toMatchObject({ composeMode: 'browse', selectedThreadId: 'channel-new' });
  });
});

describe('session expiry', () => {
  it('a refused call resets the workspace and reports the expiry once', async () => {
    const { controller, state, api, expired } = setup({ threads: [summary('t1')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    api.replyToMessageThread.mockRejectedValueOnce(new SessionExpiredError());
    state.messages.replyMessage = 'hello';
    await controller.submitReply();
    expect(expired).toHaveBeenCalledTimes(1);
    expect(state.messages).toMatchObject({ enabled: false, dialogOpen: false, threads: [], replyMessage: '' });
  });
});

beforeEach(() => {
  vi.restoreAllMocks();
});

describe('the poll', () => {
  it('waits 15 s with the dialog closed, 3 s with it open, and 15 s again once it is closed or the window is in the background', async () => {
    const { controller, state, delays, active } = setup({ threads: [summary('t1')] });
    await controller.activateFromSession(state.cloudSession);
    expect(delays.at(-1)).toBe(15000);
    await controller.open();
    expect(delays.at(-1)).toBe(3000);
    controller.close();
    expect(delays.at(-1)).toBe(15000);
    await controller.open();
    active.value = false;
    controller.pauseBackgroundNetwork();
    expect(delays.at(-1)).toBe(15000);
    active.value = true;
    controller.resumeForegroundNetwork();
    expect(delays.at(-1)).toBe(3000);
  });

  it.each([
    ['dialog closed: the list, not the thread', { open: false, after: 3000, background: false }, 1, 0],
    ['dialog open, list refreshed 3 s ago: only the open thread', { open: true, after: 3000, background: false }, 0, 1],
    ['dialog open, list 15 s old: the list and the open thread', { open: true, after: 15000, background: false }, 1, 1],
    ['window in the background: the list only', { open: true, after: 3000, background: true }, 1, 0],
  ])('%s', async (_label, { open, after, background }, lists, details) => {
    const { controller, state, api, clock, active } = setup({ threads: [summary('t1')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.open();
    if (!open) controller.close();
    if (background) {
      active.value = false;
      controller.pauseBackgroundNetwork();
    }
    api.fetchMessageThreads.mockClear();
    api.fetchMessageThread.mockClear();
    clock.now += after;
    await controller.pollNow();
    expect(api.fetchMessageThreads).toHaveBeenCalledTimes(lists);
    expect(api.fetchMessageThread).toHaveBeenCalledTimes(details);
  });

  it('skips a tick while a request of the workspace is out', async () => {
    const { controller, state, api } = setup({ threads: [summary('t1')] });
    await controller.activateFromSession(state.cloudSession);
    await controller.refresh();
    const slow = deferred<Json>();
    api.fetchMessageThreads.mockImplementationOnce(() => slow.promise);
    const loading = controller.refresh();
    await controller.pollNow();
    expect(api.fetchMessageThreads).toHaveBeenCalledTimes(2);
    slow.resolve({ threads: [summary('t1')], nextCursor: null });
    await loading;
    await controller.pollNow();
    expect(api.fetchMessageThreads).toHaveBeenCalledTimes(3);
  });
});

// Every draft keeps its request id across failed sends, so the service can tell a
// retry from a second message; a changed draft is a new request.
describe('request ids of drafts', () => {
  const typeInto = (selector: string, text: string) => {
    const field = $<HTMLInputElement | HTMLTextAreaElement>(selector);
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const kinds = [
    {
      kind: 'reply',
      pattern: /^message-reply:t1:/,
      prepare: async ({ controller, state }: Setup) => {
        await controller.open();
        typeInto('.messages-reply-input', 'On it.');
        expect(state.messages.replyMessage).toBe('On it.');
      },
      send: ({ controller }: Setup) => controller.submitReply(),
      call: (api: Setup['api']) => api.replyToMessageThread,
      idOf: (call: unknown[]) => (call[2] as Json).clientMutationId,
      edit: () => typeInto('.messages-reply-input', 'On it!'),
    },
    {
      kind: 'note conversation',
      pattern: /^message-thread:/,
      prepare: async ({ controller, state }: Setup) => {
        state.notes = [{ id: 'n1', body: 'Note', rawText: 'Note', submitterMemberId: 'member-2', remoteNoteVersion: 2 } as unknown as NoteRecord];
        controller.toggleNoteSelection('n1');
        await controller.open();
        typeInto('#messages-compose-input', 'Can we look at this?');
      },
      send: ({ controller }: Setup) => controller.submitCompose(),
      call: (api: Setup['api']) => api.createMessageThread,
      idOf: (call: unknown[]) => (call[1] as Json).clientMutationId,
      edit: () => typeInto('#messages-compose-input', 'Can we look at this today?'),
    },
    {
      kind: 'channel',
      pattern: /^message-channel:/,
      prepare: async ({ controller, state }: Setup) => {
        await controller.open();
        await controller.openChannelComposer();
        typeInto('#messages-channel-compose-title', 'Sound department');
        state.messages.channelSelectedParticipantIds = ['member-2'];
      },
      send: ({ controller }: Setup) => controller.submitChannelCompose(),
      call: (api: Setup['api']) => api.createMessageChannel,
      idOf: (call: unknown[]) => (call[1] as Json).clientMutationId,
      edit: () => typeInto('#messages-channel-compose-title', 'Sound team'),
    },
  ];

  it.each(kinds)('$kind: a retry after a failure sends the same id, an edited draft a new one', async (kind) => {
    const context = setup({ threads: [summary('t1')] });
    await context.controller.activateFromSession(context.state.cloudSession);
    await kind.prepare(context);
    const call = kind.call(context.api);
    call.mockRejectedValueOnce(new Error('Could not reach Vellumark.')).mockRejectedValueOnce(new Error('Could not reach Vellumark.'));
    await kind.send(context);
    await kind.send(context);
    kind.edit();
    await kind.send(context);
    const ids = call.mock.calls.map(kind.idOf);
    expect(ids).toHaveLength(3);
    expect(ids[0]).toMatch(kind.pattern);
    expect(ids[1]).toBe(ids[0]);
    expect(ids[2]).not.toBe(ids[0]);
    expect(ids[2]).toMatch(kind.pattern);
  });

  it('a channel refused as a conflict gets a new id on the next try', async () => {
    const context = setup({ threads: [summary('t1')] });
    await context.controller.activateFromSession(context.state.cloudSession);
    await kinds[2]!.prepare(context);
    context.api.createMessageChannel.mockRejectedValueOnce(conflict('This channel request was already used.'));
    await context.controller.submitChannelCompose();
    expect(context.state.messages.channelComposeError).toBe('This channel request was already used.');
    await context.controller.submitChannelCompose();
    const ids = context.api.createMessageChannel.mock.calls.map((call) => (call[1] as Json).clientMutationId);
    expect(ids[1]).not.toBe(ids[0]);
  });
});
