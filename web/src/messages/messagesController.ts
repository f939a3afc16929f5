// The messages workspace: the thread list and the open thread, replies, archiving,
// channel renames and participants, new note conversations and channels, and the
// poll that keeps it current, with the sound and the system notification that
// announce new messages. Every request remembers the sequence number it started
// under and drops its answer when that number has moved, so a slow answer never
// brings back a thread that was closed, replaced or deleted meanwhile.
import {
  createMessageChannel,
  createMessageThread,
  deleteMessageThread,
  fetchMessageParticipantCandidates,
  fetchMessageThread,
  fetchMessageThreads,
  isMessagesUnavailableError,
  isSessionExpiredError,
  markMessageThreadRead,
  renameMessageChannel,
  replyToMessageThread,
  updateMessageThreadParticipant,
  updateMessageThreadStatus,
  updateMessageThreadTyping,
  type CloudSession,
} from '../api';
import type { Elements } from '../dom';
import type { NoteRecord } from '../notes';
import { hasCapability } from '../permissions';
import { initialMessagesState, type AppState, type MessagesState } from '../state';
import { errorMessage, isPlainObject, textOf } from '../utils';
import { desktopMessageNotifier } from './desktopMessageNotifications';
import { playMessageReceived, primeMessageFeedback } from './messageFeedback';
import { createMessagePoller, type MessagePollerTimers } from './messagePolling';
import { createMessageSoundPolicy } from './messageSoundPolicy';
import { createMessageTypingPresence } from './messageTypingPresence';
import { createMessageUnreadTracker, type UnreadDiscovery } from './messageUnreadTracker';
import { buildMessageChannelCreatePayload, buildMessageChannelRenamePayload } from './messagesChannelModel';
import {
  MAX_MESSAGE_CHARACTERS,
  activeMessageParticipantIds,
  buildMessageThreadCreatePayload,
  normalizeMessageParticipantCandidates,
  proposedMessageParticipantIds,
  selectedMessageNotes,
  toggleMessageNoteSelection,
  unavailableProposedMessageParticipantCount,
} from './messagesComposeModel';
import { messagePollIntervalMs, messageThreadListRefreshDue } from './messagesPollingPolicy';
import {
  appendPersistedMessageReply,
  applyMessageThreadUpdate,
  compareMessageThreads,
  mergeMessageThreadDetail,
  mergeMessageThreads,
  messageIsAfterReadState,
  nextOpenMessageThread,
  type MessageRecord,
} from './messagesViewModel';
import { createMessagesView, type MessagesView } from './messagesView';

export const MESSAGES_TEXTS = Object.freeze({
  unavailable: 'Messages are temporarily unavailable.',
  listFailed: 'Could not load messages.',
  detailFailed: 'Could not load this message thread.',
  submitterCannotReceive:
    'The note submitter cannot receive messages with their current role. Add another team member before sending.',
  candidatesFailed: 'Could not load team members for this message.',
  channelCandidatesFailed: 'Could not load team members for this channel.',
  threadCandidatesFailed: 'Could not load team members for this conversation.',
  noteGone: 'A selected note is no longer available. Review the remaining notes before sending.',
  reviewMessage: 'Review this message before sending.',
  sourcesChanged: 'A selected note or team member changed. Review the message and try again.',
  sendFailed: 'Could not send this message. Your draft is still here.',
  reviewChannel: 'Review this channel before creating it.',
  channelFailed: 'Could not create this channel. Your choices are still here.',
  emptyReply: 'Write a reply before sending.',
  replyTooLong: `The message must be between 1 and ${MAX_MESSAGE_CHARACTERS} characters.`,
  threadChanged: 'This message thread changed. Review it and try again.',
  replyFailed: 'Could not send this reply. Your draft is still here.',
  statusFailed: 'Could not update this message thread.',
  invalidChannelName: 'Choose a valid channel name.',
  renameFailed: 'Could not rename this channel.',
  removeSelf: 'You cannot remove yourself from this conversation.',
  participantFailed: 'Could not update this conversation.',
  deleteFailed: 'Could not delete this archived thread.',
  deleteTitle: 'Permanently delete archived thread?',
  deleteBody:
    'This permanently deletes the archived conversation, linked-note context, participants, and read history for everyone. This cannot be undone.',
  deleteAction: 'Delete thread',
});

const SOURCES_CHANGED_CODE = 'message_thread_sources_changed';
// How many threads read before are kept for checking their history on a return.
const DETAIL_CACHE_SIZE = 8;
// The summary fields a thread's detail brings along for its list row.
const ROW_FIELDS = ['title', 'status', 'updatedAtMs', 'messageCount', 'noteCount', 'latestMessage'] as const;

type Json = Record<string, unknown>;

/** The service calls the workspace makes (the messages client of src/api). */
export interface MessagesApi {
  fetchMessageThreads(session: CloudSession, options: { cursor?: Json | null }): Promise<Json>;
  fetchMessageThread(session: CloudSession, threadId: string, cached?: Json | null): Promise<Json>;
  fetchMessageParticipantCandidates(session: CloudSession): Promise<Json[]>;
  createMessageThread(session: CloudSession, payload: Parameters<typeof createMessageThread>[1]): Promise<Json>;
  createMessageChannel(session: CloudSession, payload: Parameters<typeof createMessageChannel>[1]): Promise<Json>;
  renameMessageChannel(session: CloudSession, threadId: string, payload: { baseUpdatedAtMs: number; title: string }): Promise<Json>;
  replyToMessageThread(session: CloudSession, threadId: string, payload: { clientMutationId: string; message: string }): Promise<Json>;
  markMessageThreadRead(session: CloudSession, threadId: string, messageId: string): Promise<Json>;
  updateMessageThreadStatus(
    session: CloudSession,
    threadId: string,
    payload: { baseUpdatedAtMs: number; status: 'open' | 'resolved' },
  ): Promise<Json>;
  updateMessageThreadTyping(session: CloudSession, threadId: string, typing: boolean): Promise<Json>;
  deleteMessageThread(session: CloudSession, threadId: string, baseUpdatedAtMs: number): Promise<Json>;
  updateMessageThreadParticipant(
    session: CloudSession,
    threadId: string,
    memberId: string,
    status: 'active' | 'removed',
  ): Promise<Json>;
}

const serviceMessagesApi: MessagesApi = {
  fetchMessageThreads,
  fetchMessageThread,
  fetchMessageParticipantCandidates,
  createMessageThread,
  createMessageChannel,
  renameMessageChannel,
  replyToMessageThread,
  markMessageThreadRead,
  updateMessageThreadStatus,
  updateMessageThreadTyping,
  deleteMessageThread,
  updateMessageThreadParticipant,
};

export interface MessagesControllerOptions {
  confirmDestructiveAction: (request: { actionLabel: string; body: string; title: string }) => Promise<boolean>;
  els: Elements;
  isAppActive: () => boolean;
  isAudioFeedbackProtected: () => boolean;
  onSessionExpired: () => void;
  persist: () => void;
  renderer: { renderNotes(): void };
  state: AppState;
  sync: {
    hasPendingSharedNoteOperations(): boolean;
    refreshSharedNotebookFromServer(options?: { silent?: boolean }): Promise<unknown>;
  };
  // Seams for tests; the defaults are the service, the page's sound and the host.
  api?: Partial<MessagesApi>;
  feedback?: { prime(): void; play(): Promise<boolean> };
  notifier?: { primeFromUserGesture(): Promise<boolean>; notifyUnread(): Promise<boolean> };
  now?: () => number;
  timers?: MessagePollerTimers;
  documentRef?: Document;
  randomId?: () => string;
}

export interface RefreshOptions {
  append?: boolean;
  background?: boolean;
  refreshOpenThread?: boolean;
  silent?: boolean;
}

const positiveVersion = (value: unknown) => typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
const msOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const countOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
const statusOf = (error: unknown) => (error as { status?: unknown } | null)?.status;
const codeOf = (error: unknown) => (error as { code?: unknown } | null)?.code;

function defaultRandomId(): string {
  const cryptoRef = globalThis.crypto;
  if (typeof cryptoRef?.randomUUID === 'function') return cryptoRef.randomUUID();
  if (typeof cryptoRef?.getRandomValues === 'function') {
    const bytes = cryptoRef.getRandomValues(new Uint8Array(16));
    return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  }
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export function createMessagesController(options: MessagesControllerOptions) {
  const { state, els, renderer } = options;
  const api: MessagesApi = { ...serviceMessagesApi, ...options.api };
  const feedback = options.feedback ?? { prime: primeMessageFeedback, play: playMessageReceived };
  const notifier = options.notifier ?? desktopMessageNotifier;
  const now = options.now ?? (() => Date.now());
  const randomId = options.randomId ?? defaultRandomId;
  const doc = options.documentRef ?? (typeof document === 'undefined' ? undefined : document);
  const m = (): MessagesState => state.messages;

  // Request sequence numbers: an answer whose number has moved is dropped.
  let listSequence = 0;
  let detailSequence = 0;
  let candidateSequence = 0;
  // The session under which the cached detail was loaded; only then is it revalidated.
  let detailIdentity = '';
  // Threads read before under the same session, the latest few, so that going back to
  // one only asks the service whether its history changed instead of bringing every
  // message of a long conversation again.
  const detailCache = new Map<string, MessageRecord>();
  let detailCacheIdentity = '';
  let lastListRefreshAtMs = 0;
  let olderPagesLoaded = false;
  let paused = !options.isAppActive();
  let primed = false;
  let pollerRunning = false;
  let participantCandidatesError = '';

  const can = (capability: string) => hasCapability(state.capabilities, capability);
  const threads = () => m().threads as MessageRecord[];
  const detail = () => m().selectedThread as MessageRecord | null;
  const currentMemberId = () => textOf(state.currentMember?.id);

  function sessionIdentity(session: CloudSession | null): string {
    if (!session) return '';
    return [session.apiBaseUrl, textOf(session.team?.id), textOf(session.sessionToken)].join('\n');
  }

  function rememberDetail(thread: MessageRecord | null): void {
    const id = textOf(thread?.id);
    if (!thread || !id || !detailIdentity) return;
    if (detailCacheIdentity !== detailIdentity) {
      detailCache.clear();
      detailCacheIdentity = detailIdentity;
    }
    detailCache.delete(id);
    detailCache.set(id, thread);
    while (detailCache.size > DETAIL_CACHE_SIZE) detailCache.delete(detailCache.keys().next().value as string);
  }

  function forgetCachedDetails(): void {
    detailCache.clear();
    detailCacheIdentity = '';
  }

  // The copy of a thread its history can be checked against: the open detail, else
  // one read before, only ever under the session that loaded it.
  function cachedDetail(threadId: string, identity: string): MessageRecord | null {
    const open = detail();
    if (open?.id === threadId) return detailIdentity === identity ? open : null;
    return detailCacheIdentity === identity ? (detailCache.get(threadId) ?? null) : null;
  }

  function liveSession(): CloudSession | null {
    const session = state.cloudSession;
    return session && session.sessionToken && !state.sessionExpired ? session : null;
  }

  const view: MessagesView = createMessagesView({
    state,
    els,
    currentMemberId,
    participantCandidatesError: () => participantCandidatesError,
  });

  function render(): void {
    view.render();
  }

  // ---------------------------------------------------------------------------
  // Announcing new messages

  const soundPolicy = createMessageSoundPolicy({ now });

  function announce(discovery: UnreadDiscovery): void {
    const active = !paused && options.isAppActive();
    const visibleThreadId = active && m().dialogOpen && m().composeMode === 'browse' ? m().selectedThreadId : '';
    const decision = soundPolicy.decide({
      appActive: active,
      audioProtected: options.isAudioFeedbackProtected(),
      muted: state.messageSoundsMuted,
      threadIds: discovery.threadIds,
      visibleThreadId,
    });
    if (decision.play) void feedback.play();
    // The notifier itself posts only while the window is not in front.
    void notifier.notifyUnread();
  }

  const unread = createMessageUnreadTracker({ onUnreadDiscovered: announce });

  const typing = createMessageTypingPresence({
    onChange: async (threadId, isTyping) => {
      const session = liveSession();
      if (!session || !m().enabled) return;
      await api.updateMessageThreadTyping(session, threadId, isTyping);
    },
    windowRef: options.timers,
  });

  // ---------------------------------------------------------------------------
  // The poll

  function anyBusy(): boolean {
    const s = m();
    return Boolean(
      s.busy ||
        s.detailBusy ||
        s.participantCandidatesBusy ||
        s.threadParticipantCandidatesBusy ||
        s.composeBusy ||
        s.channelComposeBusy ||
        s.replyBusy ||
        s.statusBusy ||
        s.channelRenameBusy ||
        s.readBusyThreadId ||
        s.deleteBusyThreadId ||
        s.participantUpdateBusyId,
    );
  }

  const poller = createMessagePoller({
    intervalMs: () => messagePollIntervalMs({ dialogOpen: m().dialogOpen && !paused }),
    onPoll: () => pollMessages(),
    shouldPoll: () => m().enabled && Boolean(liveSession()) && !anyBusy(),
    windowRef: options.timers,
  });

  function startPoller(): void {
    if (pollerRunning) return;
    pollerRunning = true;
    poller.start();
  }

  function stopPoller(): void {
    pollerRunning = false;
    poller.stop();
  }

  function inForeground(): boolean {
    return !paused && options.isAppActive();
  }

  // In the background only the thread list is polled, at the closed-dialog pace:
  // it is what raises the badge, the sound and the system notification for a
  // member who is away from the window.
  async function pollMessages(): Promise<void> {
    if (!inForeground()) {
      await loadList({ background: true, silent: true }, true);
      return;
    }
    const s = m();
    if (messageThreadListRefreshDue({ dialogOpen: s.dialogOpen, lastRefreshAtMs: lastListRefreshAtMs, nowMs: now() })) {
      await loadList({ background: true, silent: true }, false);
    }
    const after = m();
    if (after.dialogOpen && after.composeMode === 'browse' && after.selectedThreadId && inForeground()) {
      await loadDetail(after.selectedThreadId, { background: true });
    }
  }

  // ---------------------------------------------------------------------------
  // Activation, reset, background

  function activate(session: CloudSession | null = state.cloudSession): boolean {
    if (!session || state.sessionExpired || !can('canViewMessages')) {
      reset();
      return false;
    }
    if (!m().enabled) {
      m().enabled = true;
      if (!primed) {
        primed = true;
        feedback.prime();
      }
      render();
      renderer.renderNotes();
    }
    startPoller();
    return true;
  }

  async function activateFromSession(session?: CloudSession | null): Promise<boolean> {
    return activate(session ?? state.cloudSession);
  }

  function clearRequestFlags(): void {
    const s = m();
    s.busy = false;
    s.detailBusy = false;
    s.participantCandidatesBusy = false;
    s.threadParticipantCandidatesBusy = false;
  }

  function moveAllSequences(): void {
    listSequence += 1;
    detailSequence += 1;
    candidateSequence += 1;
  }

  function reset(): void {
    const wasEnabled = m().enabled;
    const hadSelection = m().selectedNoteIds.length > 0;
    stopPoller();
    typing.stop({ notify: false });
    moveAllSequences();
    detailIdentity = '';
    forgetCachedDetails();
    lastListRefreshAtMs = 0;
    olderPagesLoaded = false;
    participantCandidatesError = '';
    unread.reset();
    soundPolicy.reset();
    const hideResolvedThreads = m().hideResolvedThreads;
    state.messages = { ...initialMessagesState(), hideResolvedThreads };
    view.forgetDetail();
    render();
    if (wasEnabled || hadSelection) renderer.renderNotes();
  }

  function expire(): void {
    reset();
    options.onSessionExpired();
  }

  function pauseBackgroundNetwork(): void {
    paused = true;
    soundPolicy.setAppActive(false);
    typing.stop();
    moveAllSequences();
    clearRequestFlags();
    poller.reschedule();
    render();
  }

  function resumeForegroundNetwork(): void {
    paused = false;
    soundPolicy.setAppActive(true);
    if (m().enabled && liveSession()) {
      if (pollerRunning) poller.reschedule();
      else startPoller();
    }
  }

  // ---------------------------------------------------------------------------
  // The thread list

  function listKey(list: MessageRecord[]): string {
    return list
      .map((t) => [t.id, t.kind, t.title, t.status, t.updatedAtMs, t.messageCount, t.unreadCount].map(String).join('\u0001'))
      .join('\u0002');
  }

  function cursorRow(cursor: unknown): MessageRecord | null {
    if (!isPlainObject(cursor)) return null;
    return {
      id: textOf(cursor.beforeThreadId),
      status: cursor.beforeStatus === 'resolved' ? 'resolved' : 'open',
      updatedAtMs: Number(cursor.beforeUpdatedAtMs),
    };
  }

  // A fresh first page replaces the list. Once the member has loaded older pages,
  // though, the rows beyond the first page stay (with the cursor past them): the
  // answer says nothing about them, and a poll must not take away what is being read.
  function freshList(incoming: unknown[], nextCursor: unknown): { list: MessageRecord[]; cursor: unknown } {
    const firstPage = mergeMessageThreads([], incoming);
    const boundary = cursorRow(nextCursor);
    if (!boundary || !olderPagesLoaded) {
      olderPagesLoaded = false;
      return { list: firstPage, cursor: boundary ? nextCursor : null };
    }
    const firstIds = new Set(firstPage.map((row) => row.id));
    const kept = threads().filter((row) => !firstIds.has(row.id) && compareMessageThreads(row, boundary) > 0);
    olderPagesLoaded = kept.length > 0;
    return { list: mergeMessageThreads(firstPage, kept), cursor: kept.length ? m().cursor : nextCursor };
  }

  async function refresh(refreshOptions: RefreshOptions = {}): Promise<void> {
    await loadList(refreshOptions, false);
  }

  async function loadList(refreshOptions: RefreshOptions, backgroundPoll: boolean): Promise<void> {
    const { append = false, background = false, refreshOpenThread = false, silent = false } = refreshOptions;
    if (!backgroundPoll && !inForeground()) return;
    if (!activate()) return;
    const session = liveSession();
    if (!session) return;
    const sequence = ++listSequence;
    const s = m();
    const openThreadId = refreshOpenThread && s.dialogOpen && s.composeMode === 'browse' ? s.selectedThreadId : '';
    if (!background) {
      s.busy = true;
      render();
    }
    if (!silent) s.error = '';
    let reloadOpenThread = '';
    try {
      const answer = await api.fetchMessageThreads(session, { cursor: append && isPlainObject(s.cursor) ? s.cursor : null });
      if (sequence !== listSequence) return;
      const current = m();
      lastListRefreshAtMs = now();
      const incoming = Array.isArray(answer.threads) ? answer.threads : [];
      const keyBefore = listKey(threads());
      current.channelsEnabled = answer.channelsEnabled === true;
      current.error = '';
      if (append) {
        current.threads = mergeMessageThreads(current.threads, incoming);
        current.cursor = isPlainObject(answer.nextCursor) ? answer.nextCursor : null;
        olderPagesLoaded = true;
      } else {
        const fresh = freshList(incoming, answer.nextCursor);
        current.threads = fresh.list;
        current.cursor = fresh.cursor;
      }
      let openVanished = false;
      if (!append && current.selectedThreadId && !threads().some((row) => row.id === current.selectedThreadId)) {
        reconcileDeletedThread(current.selectedThreadId, { moveListSequence: false });
        openVanished = true;
      }
      if (!append) unread.observe(current.threads);
      if (background && (openVanished || listKey(threads()) !== keyBefore)) render();
      if (openThreadId && current.selectedThreadId === openThreadId && current.dialogOpen) reloadOpenThread = openThreadId;
    } catch (error) {
      if (sequence !== listSequence) return;
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (!background) {
        m().error = isMessagesUnavailableError(error) ? MESSAGES_TEXTS.unavailable : errorMessage(error).trim() || MESSAGES_TEXTS.listFailed;
      }
    } finally {
      if (sequence === listSequence && !background) {
        m().busy = false;
        render();
      }
    }
    if (reloadOpenThread) await loadDetail(reloadOpenThread, { background: true });
  }

  function reconcileDeletedThread(threadId: string, { moveListSequence = true } = {}): void {
    const s = m();
    if (moveListSequence) {
      // An older list answer must not bring the row back.
      listSequence += 1;
      s.busy = false;
    }
    s.threads = threads().filter((row) => row.id !== threadId);
    detailCache.delete(threadId);
    if (s.selectedThreadId === threadId || view.renderedThreadId() === threadId) closeDetail();
  }

  function closeDetail(): void {
    const s = m();
    detailSequence += 1;
    typing.stop();
    closeParticipantEditor();
    s.actionError = '';
    s.detailBusy = false;
    s.statusBusy = false;
    s.replyBusy = false;
    s.channelRenameBusy = false;
    s.channelRenameEditing = false;
    s.channelRenameTitle = '';
    s.replyMessage = '';
    s.replyMutationId = '';
    s.selectedThreadId = '';
    s.selectedThread = null;
    view.forgetDetail();
  }

  // ---------------------------------------------------------------------------
  // The open thread

  async function selectThread(threadId: string): Promise<void> {
    await loadDetail(threadId, { background: false });
  }

  async function loadDetail(threadId: unknown, { background }: { background: boolean }): Promise<void> {
    const id = textOf(threadId).trim();
    const session = liveSession();
    if (!id || !session) return;
    const sequence = ++detailSequence;
    const s = m();
    const switching = id !== s.selectedThreadId;
    if (switching) {
      typing.stop();
      s.channelRenameEditing = false;
      s.channelRenameTitle = '';
      s.replyMessage = '';
      s.replyMutationId = '';
      closeParticipantEditor();
      rememberDetail(detail());
      s.selectedThread = null;
      view.forgetDetail();
    }
    s.selectedThreadId = id;
    s.detailBusy = true;
    // A poll's reload leaves what the member is reading, errors included, in place.
    if (!background || switching) {
      s.actionError = '';
      s.error = '';
    }
    if (switching) render();
    const identity = sessionIdentity(session);
    const cached = cachedDetail(id, identity);
    try {
      const answer = await api.fetchMessageThread(session, id, cached);
      if (sequence !== detailSequence || sessionIdentity(state.cloudSession) !== identity) return;
      detailIdentity = identity;
      const incoming = isPlainObject(answer.thread) ? answer.thread : {};
      const current = m();
      current.selectedThread = mergeMessageThreadDetail(detail(), incoming);
      rememberDetail(current.selectedThread as MessageRecord);
      const readState = isPlainObject(incoming.readState) ? incoming.readState : null;
      const unreadCount = countOf(readState?.unreadCount ?? incoming.unreadCount);
      // The detail carries the summary too: the row follows what is on screen.
      const rowFields: MessageRecord = { unreadCount };
      for (const key of ROW_FIELDS) if (key in incoming) rowFields[key] = incoming[key];
      current.threads = mergeMessageThreads(
        threads().map((row) => (row.id === id ? { ...row, ...rowFields } : row)),
        [],
      );
      unread.markRead(id, unreadCount);
      render();
      void markRead(sequence, id);
    } catch (error) {
      if (sequence !== detailSequence) return;
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 404) {
        reconcileDeletedThread(id);
        m().error = '';
      } else {
        m().error = errorMessage(error).trim() || MESSAGES_TEXTS.detailFailed;
      }
    } finally {
      if (sequence === detailSequence) {
        m().detailBusy = false;
        render();
      }
    }
  }

  function newestMessage(thread: MessageRecord | null): MessageRecord | null {
    let newest: MessageRecord | null = null;
    for (const message of Array.isArray(thread?.messages) ? thread.messages : []) {
      if (!isPlainObject(message)) continue;
      if (
        !newest ||
        msOf(message.createdAtMs) > msOf(newest.createdAtMs) ||
        (msOf(message.createdAtMs) === msOf(newest.createdAtMs) && textOf(message.id) > textOf(newest.id))
      ) {
        newest = message;
      }
    }
    return newest;
  }

  async function markRead(sequence: number, threadId: string): Promise<void> {
    const thread = detail();
    const session = liveSession();
    if (sequence !== detailSequence || !thread || thread.id !== threadId || !session) return;
    const newest = newestMessage(thread);
    if (!newest || !messageIsAfterReadState(newest, thread.readState)) return;
    if (m().readBusyThreadId === threadId) return;
    m().readBusyThreadId = threadId;
    try {
      const answer = await api.markMessageThreadRead(session, threadId, textOf(newest.id));
      const current = detail();
      if (sequence !== detailSequence || current?.id !== threadId) return;
      const readState = isPlainObject(answer.readState) ? answer.readState : {};
      m().selectedThread = { ...current, readState: { ...readState, unreadCount: 0 } };
      m().threads = threads().map((row) => (row.id === threadId ? { ...row, unreadCount: 0 } : row));
      unread.markRead(threadId, 0);
      render();
    } catch (error) {
      if (isSessionExpiredError(error)) expire();
      // Anything else: the next load of the thread marks it again.
    } finally {
      if (m().readBusyThreadId === threadId) m().readBusyThreadId = '';
    }
  }

  // ---------------------------------------------------------------------------
  // Opening and closing

  async function open(): Promise<void> {
    if (!activate()) return;
    // Asked within the click, so a system that wants a user gesture gets one.
    void notifier.primeFromUserGesture();
    const s = m();
    s.dialogOpen = true;
    if (s.selectedNoteIds.length) {
      s.composeMode = 'compose';
      s.composeMessage = '';
      s.composeMutationId = '';
      s.composeError = '';
      s.selectedParticipantIds = [];
      poller.reschedule();
      render();
      await prepareComposer();
      return;
    }
    s.composeMode = 'browse';
    poller.reschedule();
    render();
    els.messagesClose?.focus();
    if (!lastListRefreshAtMs) {
      await refresh({ refreshOpenThread: true });
      if (!m().dialogOpen) return;
    }
    const first = view.visibleThreads()[0];
    if (m().selectedThreadId) await selectThread(m().selectedThreadId);
    else if (first) await selectThread(textOf(first.id));
  }

  function discardComposerDraft(): boolean {
    const s = m();
    if (s.composeMode === 'compose') {
      candidateSequence += 1;
      s.composeMessage = '';
      s.composeMutationId = '';
      s.composeError = '';
      s.participantCandidates = [];
      s.participantCandidatesBusy = false;
      s.selectedParticipantIds = [];
      s.selectedNoteIds = [];
      return true;
    }
    if (s.composeMode === 'channel-compose') {
      candidateSequence += 1;
      s.channelComposeTitle = '';
      s.channelComposeMutationId = '';
      s.channelComposeError = '';
      s.channelSelectedParticipantIds = [];
      s.participantCandidates = [];
      s.participantCandidatesBusy = false;
    }
    return false;
  }

  function close(): void {
    const s = m();
    if (s.composeBusy || s.channelComposeBusy) return;
    typing.stop();
    const composerWasOpen = s.composeMode !== 'browse';
    discardComposerDraft();
    closeParticipantEditor();
    s.dialogOpen = false;
    s.composeMode = 'browse';
    poller.reschedule();
    render();
    if (composerWasOpen) renderer.renderNotes();
    els.messagesButton?.focus();
  }

  // Cancel in a composer: back to the threads, the draft given up.
  function leaveComposer(): void {
    const s = m();
    if (s.composeBusy || s.channelComposeBusy || s.composeMode === 'browse') return;
    const notesChanged = discardComposerDraft();
    s.composeMode = 'browse';
    render();
    if (notesChanged) renderer.renderNotes();
  }

  // ---------------------------------------------------------------------------
  // Note selection and the note-conversation composer

  function toggleNoteSelection(noteId: string): void {
    if (!m().enabled) return;
    const note = state.notes.find((candidate) => candidate.id === noteId);
    if (!note || note.deletedAt || !positiveVersion(note.remoteNoteVersion)) return;
    m().selectedNoteIds = toggleMessageNoteSelection(m().selectedNoteIds, noteId);
    m().composeError = '';
    renderer.renderNotes();
  }

  function clearSourceNoteSelection({ renderNotes = true }: { renderNotes?: boolean } = {}): void {
    if (!m().selectedNoteIds.length) return;
    m().selectedNoteIds = [];
    if (renderNotes) renderer.renderNotes();
  }

  function selectedNotes(): NoteRecord[] {
    return selectedMessageNotes(state.notes, m().selectedNoteIds);
  }

  async function prepareComposer({ preserve = false }: { preserve?: boolean } = {}): Promise<void> {
    const session = liveSession();
    if (!session) return;
    const sequence = ++candidateSequence;
    const s = m();
    s.participantCandidatesBusy = true;
    if (!preserve) s.composeError = '';
    render();
    try {
      const members = await api.fetchMessageParticipantCandidates(session);
      if (sequence !== candidateSequence) return;
      const current = m();
      const candidates = normalizeMessageParticipantCandidates(members);
      current.participantCandidates = candidates;
      const notes = selectedNotes();
      const me = currentMemberId();
      current.selectedParticipantIds = preserve
        ? activeMessageParticipantIds(current.selectedParticipantIds, candidates)
        : proposedMessageParticipantIds(notes, candidates, me);
      if (!preserve && unavailableProposedMessageParticipantCount(notes, candidates, me) > 0) {
        current.composeError = MESSAGES_TEXTS.submitterCannotReceive;
      }
    } catch (error) {
      if (sequence !== candidateSequence) return;
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      m().composeError = errorMessage(error).trim() || MESSAGES_TEXTS.candidatesFailed;
    } finally {
      if (sequence === candidateSequence) {
        m().participantCandidatesBusy = false;
        render();
        els.messagesComposeInput?.focus();
      }
    }
  }

  function mutationId(prefix: string): string {
    return `${prefix}:${randomId()}`;
  }

  async function submitCompose(): Promise<void> {
    const s = m();
    const session = liveSession();
    if (s.composeMode !== 'compose' || s.composeBusy || !session) return;
    const notes = selectedNotes();
    if (notes.length < s.selectedNoteIds.length) {
      s.composeError = MESSAGES_TEXTS.noteGone;
      render();
      return;
    }
    s.composeMutationId ||= mutationId('message-thread');
    let payload: ReturnType<typeof buildMessageThreadCreatePayload>;
    try {
      payload = buildMessageThreadCreatePayload({
        message: s.composeMessage,
        mutationId: s.composeMutationId,
        notes,
        participantIds: activeMessageParticipantIds(s.selectedParticipantIds, s.participantCandidates),
      });
    } catch (error) {
      s.composeError = errorMessage(error).trim() || MESSAGES_TEXTS.reviewMessage;
      render();
      return;
    }
    s.composeBusy = true;
    s.composeError = '';
    render();
    let createdId = '';
    try {
      const answer = await api.createMessageThread(session, payload);
      createdId = textOf(isPlainObject(answer.thread) ? answer.thread.id : '');
      const current = m();
      candidateSequence += 1;
      current.composeMessage = '';
      current.composeMutationId = '';
      current.participantCandidates = [];
      current.participantCandidatesBusy = false;
      current.selectedNoteIds = [];
      current.selectedParticipantIds = [];
      current.composeMode = 'browse';
      current.composeError = '';
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409 || codeOf(error) === SOURCES_CHANGED_CODE) {
        if (!options.sync.hasPendingSharedNoteOperations()) {
          try {
            await options.sync.refreshSharedNotebookFromServer({ silent: true });
          } catch {
            // The composer below says what to review either way.
          }
        }
        m().composeBusy = false;
        await prepareComposer({ preserve: true });
        m().composeError = errorMessage(error).trim() || MESSAGES_TEXTS.sourcesChanged;
      } else {
        m().composeError = errorMessage(error).trim() || MESSAGES_TEXTS.sendFailed;
      }
      return;
    } finally {
      m().composeBusy = false;
      render();
    }
    renderer.renderNotes();
    await refresh({ silent: true });
    if (createdId) await selectThread(createdId);
  }

  // ---------------------------------------------------------------------------
  // The channel composer

  async function openChannelComposer(): Promise<void> {
    const session = liveSession();
    if (!session || !m().channelsEnabled || !can('canManageMessages')) return;
    clearSourceNoteSelection();
    const s = m();
    s.composeMode = 'channel-compose';
    s.channelComposeTitle = '';
    s.channelComposeError = '';
    s.channelComposeMutationId = '';
    s.channelSelectedParticipantIds = [];
    const sequence = ++candidateSequence;
    s.participantCandidatesBusy = true;
    render();
    els.messagesChannelComposeTitle?.focus();
    try {
      const members = await api.fetchMessageParticipantCandidates(session);
      if (sequence !== candidateSequence) return;
      const current = m();
      current.participantCandidates = normalizeMessageParticipantCandidates(members);
      current.channelSelectedParticipantIds = activeMessageParticipantIds(
        current.channelSelectedParticipantIds,
        current.participantCandidates,
      );
    } catch (error) {
      if (sequence !== candidateSequence) return;
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      m().channelComposeError = errorMessage(error).trim() || MESSAGES_TEXTS.channelCandidatesFailed;
    } finally {
      if (sequence === candidateSequence) {
        m().participantCandidatesBusy = false;
        render();
        if (doc?.activeElement !== els.messagesChannelComposeTitle) els.messagesChannelComposeTitle?.focus();
      }
    }
  }

  async function submitChannelCompose(): Promise<void> {
    const s = m();
    const session = liveSession();
    if (s.composeMode !== 'channel-compose' || s.channelComposeBusy || !session) return;
    s.channelComposeMutationId ||= mutationId('message-channel');
    let payload: ReturnType<typeof buildMessageChannelCreatePayload>;
    try {
      payload = buildMessageChannelCreatePayload({
        mutationId: s.channelComposeMutationId,
        participantIds: activeMessageParticipantIds(s.channelSelectedParticipantIds, s.participantCandidates).filter(
          (id) => id !== currentMemberId(),
        ),
        title: s.channelComposeTitle,
      });
    } catch (error) {
      s.channelComposeError = errorMessage(error).trim() || MESSAGES_TEXTS.reviewChannel;
      render();
      return;
    }
    s.channelComposeBusy = true;
    s.channelComposeError = '';
    render();
    let createdId = '';
    try {
      const answer = await api.createMessageChannel(session, payload);
      createdId = textOf(isPlainObject(answer.thread) ? answer.thread.id : '');
      const current = m();
      candidateSequence += 1;
      current.channelComposeTitle = '';
      current.channelComposeMutationId = '';
      current.channelSelectedParticipantIds = [];
      current.participantCandidates = [];
      current.participantCandidatesBusy = false;
      current.composeMode = 'browse';
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) m().channelComposeMutationId = '';
      m().channelComposeError = errorMessage(error).trim() || MESSAGES_TEXTS.channelFailed;
      return;
    } finally {
      m().channelComposeBusy = false;
      render();
    }
    await refresh({ silent: true });
    if (createdId) await selectThread(createdId);
  }

  // ---------------------------------------------------------------------------
  // Actions inside the open thread

  function mayManageLifecycle(thread: MessageRecord | null): boolean {
    if (!thread) return false;
    return thread.kind === 'channel' ? can('canManageMessages') : can('canReplyToMessages');
  }

  // A 409 means the thread moved on: show it as it is now, keep what was typed.
  function reloadAfterConflict(threadId: string): void {
    void loadDetail(threadId, { background: true });
  }

  async function submitReply(): Promise<void> {
    const s = m();
    const thread = detail();
    const session = liveSession();
    if (!thread || thread.status !== 'open' || !can('canReplyToMessages') || s.replyBusy || s.statusBusy || !session) return;
    const message = s.replyMessage.trim();
    if (!message || message.length > MAX_MESSAGE_CHARACTERS) {
      s.actionError = message ? MESSAGES_TEXTS.replyTooLong : MESSAGES_TEXTS.emptyReply;
      render();
      return;
    }
    const threadId = textOf(thread.id);
    s.replyMutationId ||= mutationId(`message-reply:${threadId}`);
    s.replyBusy = true;
    s.actionError = '';
    render();
    try {
      const answer = await api.replyToMessageThread(session, threadId, { clientMutationId: s.replyMutationId, message });
      const current = m();
      if (detail()?.id !== threadId) return;
      const persisted = isPlainObject(answer.message) ? answer.message : null;
      const next = appendPersistedMessageReply(current.threads, detail(), persisted);
      current.threads = next.threads;
      current.selectedThread = next.selectedThread;
      // The service moved this member's read state to the reply.
      if (persisted && next.selectedThread) {
        current.selectedThread = {
          ...next.selectedThread,
          readState: { lastReadAtMs: msOf(persisted.createdAtMs), lastReadMessageId: textOf(persisted.id), unreadCount: 0 },
        };
      }
      current.replyMessage = '';
      current.replyMutationId = '';
      typing.stop();
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) {
        reloadAfterConflict(threadId);
        m().actionError = errorMessage(error).trim() || MESSAGES_TEXTS.threadChanged;
      } else {
        m().actionError = errorMessage(error).trim() || MESSAGES_TEXTS.replyFailed;
      }
    } finally {
      m().replyBusy = false;
      render();
    }
  }

  async function changeThreadStatus(status: string): Promise<void> {
    const s = m();
    const thread = detail();
    const session = liveSession();
    if (!thread || !session || !mayManageLifecycle(thread) || s.statusBusy || s.replyBusy) return;
    if ((status !== 'open' && status !== 'resolved') || status === thread.status) return;
    const threadId = textOf(thread.id);
    s.statusBusy = true;
    s.actionError = '';
    render();
    try {
      const answer = await api.updateMessageThreadStatus(session, threadId, { baseUpdatedAtMs: msOf(thread.updatedAtMs), status });
      const current = m();
      const next = applyMessageThreadUpdate(current.threads, detail(), answer.thread);
      current.threads = next.threads;
      current.selectedThread = next.selectedThread;
      if (status === 'resolved' && current.selectedThreadId === threadId) {
        closeDetail();
        const following = nextOpenMessageThread(view.visibleThreads());
        if (following) void selectThread(textOf(following.id));
      }
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) reloadAfterConflict(threadId);
      m().actionError = errorMessage(error).trim() || MESSAGES_TEXTS.statusFailed;
    } finally {
      m().statusBusy = false;
      render();
    }
  }

  function startRename(): void {
    const thread = detail();
    if (!thread || thread.kind !== 'channel' || !can('canManageMessages')) return;
    m().channelRenameEditing = true;
    m().channelRenameTitle = textOf(thread.title);
    render();
    view.focusRenameInput();
  }

  function cancelRename(): void {
    if (m().channelRenameBusy) return;
    m().channelRenameEditing = false;
    m().channelRenameTitle = '';
    render();
  }

  async function saveRename(): Promise<void> {
    const s = m();
    const thread = detail();
    const session = liveSession();
    if (!thread || !session || !s.channelRenameEditing || s.channelRenameBusy || !can('canManageMessages')) return;
    let payload: ReturnType<typeof buildMessageChannelRenamePayload>;
    try {
      payload = buildMessageChannelRenamePayload({ baseUpdatedAtMs: thread.updatedAtMs, title: s.channelRenameTitle });
    } catch (error) {
      s.actionError = errorMessage(error).trim() || MESSAGES_TEXTS.invalidChannelName;
      render();
      return;
    }
    const threadId = textOf(thread.id);
    s.channelRenameBusy = true;
    s.actionError = '';
    render();
    try {
      const answer = await api.renameMessageChannel(session, threadId, payload);
      const current = m();
      const next = applyMessageThreadUpdate(current.threads, detail(), answer.thread);
      current.threads = next.threads;
      current.selectedThread = next.selectedThread;
      current.channelRenameEditing = false;
      current.channelRenameTitle = '';
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) reloadAfterConflict(threadId);
      m().actionError = errorMessage(error).trim() || MESSAGES_TEXTS.renameFailed;
    } finally {
      m().channelRenameBusy = false;
      render();
    }
  }

  function closeParticipantEditor(): void {
    const s = m();
    if (s.threadParticipantCandidatesBusy) candidateSequence += 1;
    s.participantEditorOpen = false;
    s.threadParticipantCandidates = [];
    s.threadParticipantCandidatesBusy = false;
    participantCandidatesError = '';
  }

  async function toggleParticipantEditor(): Promise<void> {
    const s = m();
    if (s.participantEditorOpen) {
      closeParticipantEditor();
      render();
      return;
    }
    const session = liveSession();
    if (!session || !mayManageLifecycle(detail())) return;
    s.participantEditorOpen = true;
    participantCandidatesError = '';
    const sequence = ++candidateSequence;
    s.threadParticipantCandidatesBusy = true;
    render();
    try {
      const members = await api.fetchMessageParticipantCandidates(session);
      if (sequence !== candidateSequence) return;
      m().threadParticipantCandidates = normalizeMessageParticipantCandidates(members);
    } catch (error) {
      if (sequence !== candidateSequence) return;
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      participantCandidatesError = errorMessage(error).trim() || MESSAGES_TEXTS.threadCandidatesFailed;
    } finally {
      if (sequence === candidateSequence) {
        m().threadParticipantCandidatesBusy = false;
        render();
      }
    }
  }

  async function updateParticipant(memberId: string, active: boolean): Promise<void> {
    const s = m();
    const thread = detail();
    const session = liveSession();
    if (!thread || !session || !memberId || s.participantUpdateBusyId || !mayManageLifecycle(thread)) return;
    if (!active && memberId === currentMemberId()) {
      s.actionError = MESSAGES_TEXTS.removeSelf;
      render();
      return;
    }
    const threadId = textOf(thread.id);
    s.participantUpdateBusyId = memberId;
    s.actionError = '';
    render();
    try {
      const answer = await api.updateMessageThreadParticipant(session, threadId, memberId, active ? 'active' : 'removed');
      const current = detail();
      const participant = isPlainObject(answer.participant) ? answer.participant : null;
      if (current?.id === threadId && participant) {
        const record = {
          ...participant,
          memberId: textOf(participant.memberId) || memberId,
          name: textOf(participant.name).trim() || 'Team member',
        };
        const list = Array.isArray(current.participants) ? (current.participants as MessageRecord[]) : [];
        const known = list.some((entry) => entry.memberId === record.memberId);
        m().selectedThread = {
          ...current,
          participants: known ? list.map((entry) => (entry.memberId === record.memberId ? record : entry)) : [...list, record],
        };
      }
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) reloadAfterConflict(threadId);
      m().actionError = errorMessage(error).trim() || MESSAGES_TEXTS.participantFailed;
    } finally {
      m().participantUpdateBusyId = '';
      render();
    }
  }

  async function permanentlyDeleteThread(threadId: string): Promise<void> {
    const session = liveSession();
    const thread = threads().find((row) => row.id === threadId);
    if (!session || !thread || thread.status !== 'resolved' || !can('canManageMessages') || m().deleteBusyThreadId) return;
    const confirmed = await options.confirmDestructiveAction({
      title: MESSAGES_TEXTS.deleteTitle,
      body: MESSAGES_TEXTS.deleteBody,
      actionLabel: MESSAGES_TEXTS.deleteAction,
    });
    if (!confirmed || m().deleteBusyThreadId || !liveSession()) return;
    m().deleteBusyThreadId = threadId;
    m().error = '';
    render();
    try {
      await api.deleteMessageThread(session, threadId, msOf(thread.updatedAtMs));
      reconcileDeletedThread(threadId);
    } catch (error) {
      if (isSessionExpiredError(error)) {
        expire();
        return;
      }
      if (statusOf(error) === 409) void refresh({ refreshOpenThread: true, silent: true });
      m().error = errorMessage(error).trim() || MESSAGES_TEXTS.deleteFailed;
    } finally {
      m().deleteBusyThreadId = '';
      render();
    }
  }

  // ---------------------------------------------------------------------------
  // Typing in the reply box

  function reportTyping(focused: boolean): void {
    const thread = detail();
    if (!thread || !m().enabled || !liveSession()) return;
    typing.update(thread.id, { focused, hasText: m().replyMessage.trim() !== '' });
  }

  // ---------------------------------------------------------------------------
  // Events

  function toggleId(list: string[], id: string, on: boolean): string[] {
    const rest = list.filter((existing) => existing !== id);
    return on ? [...rest, id] : rest;
  }

  function bindEvents(): void {
    els.messagesButton?.addEventListener('click', () => void open());
    els.messagesClose?.addEventListener('click', () => close());
    els.messagesDialog?.addEventListener('click', (event) => {
      if (event.target === els.messagesDialog) close();
    });
    // Bubbling on the document: a confirmation on top takes Escape first (it listens
    // in the capture phase), and the window's own Escape handling never sees it.
    doc?.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !m().dialogOpen) return;
      event.preventDefault();
      event.stopPropagation();
      if (m().participantEditorOpen) {
        closeParticipantEditor();
        render();
      } else if (m().channelRenameEditing) {
        cancelRename();
      } else {
        close();
      }
    });
    doc?.addEventListener('click', (event) => {
      if (!m().participantEditorOpen) return;
      const target = event.target as Element | null;
      if (target?.closest?.('.messages-participant-editor, .messages-participant-toggle')) return;
      closeParticipantEditor();
      render();
    });

    els.messagesHideResolved?.addEventListener('change', () => {
      m().hideResolvedThreads = Boolean(els.messagesHideResolved?.checked);
      options.persist();
      render();
    });
    els.messagesLoadOlder?.addEventListener('click', () => void refresh({ append: true }));
    els.messagesChannelNew?.addEventListener('click', () => void openChannelComposer());

    els.messagesThreadList?.addEventListener('click', (event) => {
      const target = (event.target as Element | null)?.closest?.<HTMLElement>('[data-delete-thread-id], [data-thread-id]');
      if (!target) return;
      if (target.dataset.deleteThreadId) void permanentlyDeleteThread(target.dataset.deleteThreadId);
      else if (target.dataset.threadId) void selectThread(target.dataset.threadId);
    });

    const detailEl = els.messagesThreadDetail;
    detailEl?.addEventListener('click', (event) => {
      const target = (event.target as Element | null)?.closest?.<HTMLElement>('[data-action]');
      if (!target || !detailEl.contains(target)) return;
      switch (target.dataset.action) {
        case 'rename':
          startRename();
          break;
        case 'rename-save':
          void saveRename();
          break;
        case 'rename-cancel':
          cancelRename();
          break;
        case 'status':
          void changeThreadStatus(textOf(target.dataset.status));
          break;
        case 'participants':
          void toggleParticipantEditor();
          break;
        case 'jump':
          view.jumpToNewest();
          break;
      }
    });
    detailEl?.addEventListener('change', (event) => {
      const box = event.target as HTMLInputElement | null;
      const memberId = box?.dataset?.participantId;
      if (!box || !memberId) return;
      void updateParticipant(memberId, box.checked);
    });
    detailEl?.addEventListener('input', (event) => {
      const field = event.target as HTMLInputElement | HTMLTextAreaElement | null;
      if (!field) return;
      if (field.classList.contains('messages-reply-input')) {
        m().replyMessage = field.value;
        m().replyMutationId = '';
        view.renderReplyCount();
        reportTyping(true);
      } else if (field.classList.contains('messages-rename-input')) {
        m().channelRenameTitle = field.value;
      }
    });
    detailEl?.addEventListener('keydown', (event) => {
      const field = event.target as HTMLElement | null;
      if (!field) return;
      if (field.classList.contains('messages-reply-input')) {
        if (event.key !== 'Enter' || event.shiftKey || event.isComposing || m().replyBusy || m().statusBusy) return;
        event.preventDefault();
        void submitReply();
      } else if (field.classList.contains('messages-rename-input')) {
        if (event.key === 'Enter') {
          event.preventDefault();
          void saveRename();
        }
      }
    });
    detailEl?.addEventListener('focusin', (event) => {
      if ((event.target as HTMLElement | null)?.classList?.contains('messages-reply-input')) reportTyping(true);
    });
    detailEl?.addEventListener('focusout', (event) => {
      if ((event.target as HTMLElement | null)?.classList?.contains('messages-reply-input')) typing.stop();
    });
    // Scroll does not bubble; the capture phase sees the conversation's own.
    detailEl?.addEventListener('scroll', () => view.onConversationScroll(), true);

    els.messagesComposeInput?.addEventListener('input', () => {
      m().composeMessage = els.messagesComposeInput?.value ?? '';
      m().composeMutationId = '';
      view.renderComposeCount();
    });
    els.messagesParticipantCandidates?.addEventListener('change', (event) => {
      const box = event.target as HTMLInputElement | null;
      const id = box?.dataset?.candidateId;
      if (!box || !id) return;
      m().selectedParticipantIds = toggleId(m().selectedParticipantIds, id, box.checked);
      m().composeMutationId = '';
    });
    els.messagesComposeForm?.addEventListener('submit', (event) => {
      event.preventDefault();
      void submitCompose();
    });
    els.messagesComposeCancel?.addEventListener('click', () => leaveComposer());

    els.messagesChannelComposeTitle?.addEventListener('input', () => {
      m().channelComposeTitle = els.messagesChannelComposeTitle?.value ?? '';
      m().channelComposeMutationId = '';
    });
    els.messagesChannelComposeParticipants?.addEventListener('change', (event) => {
      const box = event.target as HTMLInputElement | null;
      const id = box?.dataset?.candidateId;
      if (!box || !id) return;
      m().channelSelectedParticipantIds = toggleId(m().channelSelectedParticipantIds, id, box.checked);
      m().channelComposeMutationId = '';
    });
    els.messagesChannelComposeForm?.addEventListener('submit', (event) => {
      event.preventDefault();
      void submitChannelCompose();
    });
    els.messagesChannelComposeCancel?.addEventListener('click', () => leaveComposer());
  }

  return {
    activateFromSession,
    bindEvents,
    clearSourceNoteSelection,
    close,
    open,
    pauseBackgroundNetwork,
    refresh,
    reset,
    resumeForegroundNetwork,
    selectThread,
    toggleNoteSelection,
    // Reached from the workspace's own controls; named here for tests.
    openChannelComposer,
    submitCompose,
    submitChannelCompose,
    submitReply,
    changeThreadStatus,
    saveRename,
    startRename,
    updateParticipant,
    toggleParticipantEditor,
    permanentlyDeleteThread,
    pollNow: () => poller.tick(),
    render,
  };
}

export type MessagesController = ReturnType<typeof createMessagesController>;
