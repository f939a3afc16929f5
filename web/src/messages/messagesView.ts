// Draws the messages workspace from the state: the toolbar button and its badge, the
// status line, the thread list, the open thread and the two composers. The open
// thread is rebuilt only when something around the conversation changed; a poll
// that brings a message patches the conversation in place, so the member's caret,
// selection and scroll position survive it.
import type { Elements } from '../dom';
import { html, joinMarkup, type Markup } from '../markup';
import { hasCapability } from '../permissions';
import type { AppState } from '../state';
import { isPlainObject, textOf } from '../utils';
import { MAX_MESSAGE_CHARACTERS, messageParticipantCandidates, selectedMessageNotes } from './messagesComposeModel';
import { messageButtonLabel, unreadMessageCount, type MessageRecord } from './messagesViewModel';

// Within this distance of the bottom a conversation counts as read to the end and
// follows new messages; beyond the smaller one the jump button offers the way back.
const PINNED_DISTANCE_PX = 48;
const JUMP_DISTANCE_PX = 24;
// A long conversation is drawn from its newest messages back; older ones are drawn a
// page at a time as the member scrolls up to them, so opening a thread of thousands
// of messages costs what a page costs.
export const CONVERSATION_PAGE = 50;
const REVEAL_DISTANCE_PX = 200;

let listTimeFormat: Intl.DateTimeFormat | null = null;
let compactDateFormat: Intl.DateTimeFormat | null = null;
let compactTimeFormat: Intl.DateTimeFormat | null = null;

function validTime(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

/** Medium date and short time in the member's own locale. */
export function threadListTime(value: unknown): string {
  const ms = validTime(value);
  if (ms === null) return 'Unknown time';
  listTimeFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return listTimeFormat.format(ms);
}

// Formatting is the dear part of drawing a long conversation, and its messages share
// minutes: each minute is formatted once.
const compactTimes = new Map<number, string>();

/** "3/4/25 • 7:05 PM": the compact form the thread header and messages use. */
export function compactMessageTime(value: unknown): string {
  const ms = validTime(value);
  if (ms === null) return 'Unknown time';
  const minute = Math.floor(ms / 60000);
  const known = compactTimes.get(minute);
  if (known !== undefined) return known;
  compactDateFormat ??= new Intl.DateTimeFormat('en-US', { month: 'numeric', day: 'numeric', year: '2-digit' });
  compactTimeFormat ??= new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: '2-digit' });
  const text = `${compactDateFormat.format(ms)} • ${compactTimeFormat.format(ms)}`;
  if (compactTimes.size > 20000) compactTimes.clear();
  compactTimes.set(minute, text);
  return text;
}

export function typingLineText(names: unknown): string {
  const distinct: string[] = [];
  for (const raw of Array.isArray(names) ? names : []) {
    const name = textOf(isPlainObject(raw) ? raw.name : raw).trim();
    if (name && !distinct.includes(name)) distinct.push(name);
  }
  if (distinct.length === 0) return '';
  if (distinct.length === 1) return `${distinct[0]} is typing a message`;
  if (distinct.length === 2) return `${distinct[0]} and ${distinct[1]} are typing a message`;
  return `${distinct[0]}, ${distinct[1]}, and ${distinct.length - 2} more are typing a message`;
}

const plural = (count: number, one: string, many: string) => (count === 1 ? `1 ${one}` : `${count} ${many}`);
const countOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
const records = (value: unknown): MessageRecord[] => (Array.isArray(value) ? value.filter(isPlainObject) : []);
const capitalised = (role: string) => (role ? role[0]!.toUpperCase() + role.slice(1) : '');

function setText(element: HTMLElement | null | undefined, text: string): void {
  if (element && element.textContent !== text) element.textContent = text;
}

function setHidden(element: HTMLElement | null | undefined, hidden: boolean): void {
  if (element && element.hidden !== hidden) element.hidden = hidden;
}

function setDisabled(element: HTMLButtonElement | HTMLInputElement | HTMLTextAreaElement | null | undefined, disabled: boolean): void {
  if (element && element.disabled !== disabled) element.disabled = disabled;
}

export interface MessagesViewOptions {
  state: AppState;
  els: Elements;
  currentMemberId: () => string;
  participantCandidatesError: () => string;
}

interface RenderedDetail {
  threadId: string;
  key: string;
  messageKeys: Map<string, string>;
  // The oldest message drawn ('' when the conversation is drawn from its start).
  firstShownId: string;
  // The history drawn: its version and length (messages are only ever added).
  history: string;
}

function historyOf(thread: MessageRecord): string {
  const messages = Array.isArray(thread.messages) ? thread.messages : [];
  return `${String(thread.historyVersion ?? '')}\u0001${messages.length}`;
}

export function createMessagesView({ state, els, currentMemberId, participantCandidatesError }: MessagesViewOptions) {
  const m = () => state.messages;
  const can = (capability: string) => hasCapability(state.capabilities, capability);
  let renderedDetail: RenderedDetail | null = null;
  let listSignature = '';
  // The selected thread the list's rows show as selected.
  let drawnSelectedId = '';
  let composeSignature = '';
  let channelSignature = '';

  function threads(): MessageRecord[] {
    return records(m().threads);
  }

  // The list as shown: archived threads left out when hidden, channels first.
  function visibleThreads(): MessageRecord[] {
    const shown = threads().filter((thread) => !(m().hideResolvedThreads && thread.status === 'resolved'));
    return [...shown.filter((thread) => thread.kind === 'channel'), ...shown.filter((thread) => thread.kind !== 'channel')];
  }

  // ---------------------------------------------------------------------------
  // Toolbar button and status line

  function renderButton(): void {
    const button = els.messagesButton;
    if (!button) return;
    const s = m();
    setHidden(button, !s.enabled);
    const unread = unreadMessageCount(s.threads);
    const label = messageButtonLabel(unread);
    setText(button, label);
    button.classList.toggle('has-unread', unread > 0);
    const accessible = unread > 0 ? `${label}. New messages available.` : 'Messages';
    if (button.getAttribute('aria-label') !== accessible) button.setAttribute('aria-label', accessible);
    setDisabled(button, s.busy);
    if (button.getAttribute('aria-expanded') !== String(s.dialogOpen)) button.setAttribute('aria-expanded', String(s.dialogOpen));
  }

  function statusText(): string {
    const s = m();
    if (s.channelComposeError) return s.channelComposeError;
    if (s.composeError) return s.composeError;
    if (s.composeMode === 'compose') {
      return s.composeBusy ? 'Sending message...' : s.participantCandidatesBusy ? 'Loading team members...' : 'New message';
    }
    if (s.composeMode === 'channel-compose') {
      return s.channelComposeBusy ? 'Creating channel...' : s.participantCandidatesBusy ? 'Loading team members...' : 'New channel';
    }
    if (s.error) return s.error;
    if (s.busy) return 'Loading messages...';
    return '';
  }

  function renderStatus(): void {
    const text = statusText();
    setText(els.messagesStatus, text);
    setHidden(els.messagesStatus, !text);
  }

  // ---------------------------------------------------------------------------
  // Thread list

  function threadRow(thread: MessageRecord, selectedId: string, canDelete: boolean): Markup {
    const id = textOf(thread.id);
    const channel = thread.kind === 'channel';
    const archived = thread.status === 'resolved';
    const latest = isPlainObject(thread.latestMessage) ? thread.latestMessage : null;
    const latestBody = textOf(latest?.body).trim();
    const noteCount = countOf(thread.noteCount);
    const title = channel
      ? textOf(thread.title).trim() || 'Untitled channel'
      : latestBody || plural(noteCount, 'linked note', 'linked notes');
    const meta = [
      archived ? 'Archived' : 'Open',
      plural(countOf(thread.messageCount), 'message', 'messages'),
      ...(channel && latestBody ? [latestBody] : []),
      threadListTime(thread.updatedAtMs),
    ].join(' · ');
    const unread = countOf(thread.unreadCount);
    const selected = id === selectedId;
    const classes = ['messages-thread-item', selected ? 'active' : '', archived ? 'resolved' : '', unread ? 'unread' : '']
      .filter(Boolean)
      .join(' ');
    const badge = unread
      ? html`<span class="messages-unread-badge" aria-label="${`${unread} unread ${unread === 1 ? 'message' : 'messages'}`}">${String(unread)}</span>`
      : '';
    const trash =
      archived && canDelete
        ? html`<button type="button" class="messages-thread-delete" data-delete-thread-id="${id}" aria-label="Permanently delete archived thread" title="Permanently delete archived thread">🗑</button>`
        : '';
    return html`<div class="messages-thread-row"><button type="button" class="${classes}" data-thread-id="${id}" aria-pressed="${selected}"><span class="messages-thread-title">${title}</span><span class="messages-thread-meta">${meta}</span>${badge}</button>${trash}</div>`;
  }

  function markSelectedRow(list: HTMLElement, selectedId: string): void {
    for (const button of Array.from(list.querySelectorAll<HTMLElement>('.messages-thread-item.active, .messages-thread-item[aria-pressed="true"]'))) {
      button.classList.remove('active');
      button.setAttribute('aria-pressed', 'false');
    }
    if (selectedId) {
      for (const button of Array.from(list.querySelectorAll<HTMLElement>('.messages-thread-item[data-thread-id]'))) {
        if (button.dataset.threadId !== selectedId) continue;
        button.classList.add('active');
        button.setAttribute('aria-pressed', 'true');
      }
    }
    drawnSelectedId = selectedId;
  }

  function renderThreadList(): void {
    const list = els.messagesThreadList;
    if (!list) return;
    const s = m();
    const shown = visibleThreads();
    const canDelete = can('canManageMessages');
    const signature = [
      s.hideResolvedThreads,
      s.busy,
      canDelete,
      s.deleteBusyThreadId,
      shown.map((t) => [t.id, t.kind, t.title, t.status, t.updatedAtMs, t.messageCount, t.unreadCount, t.noteCount, JSON.stringify(t.latestMessage ?? null)].join('\u0001')).join('\u0002'),
    ].join('\u0003');
    if (signature === listSignature) {
      // Another thread chosen: only the two rows whose selection changed are touched,
      // so opening a thread does not rebuild a list of hundreds of rows.
      if (drawnSelectedId !== s.selectedThreadId) markSelectedRow(list, s.selectedThreadId);
      return;
    }
    listSignature = signature;
    drawnSelectedId = s.selectedThreadId;
    if (!shown.length) {
      const empty = s.busy ? '' : threads().length ? 'No open message threads.' : 'No message threads.';
      list.innerHTML = empty ? html`<p class="messages-empty">${empty}</p>`.text : '';
      return;
    }
    const groups: Markup[] = [];
    const channels = shown.filter((thread) => thread.kind === 'channel');
    const conversations = shown.filter((thread) => thread.kind !== 'channel');
    if (channels.length) {
      groups.push(html`<h3 class="messages-thread-group">Channels</h3>${channels.map((t) => threadRow(t, s.selectedThreadId, canDelete))}`);
    }
    if (conversations.length) {
      groups.push(
        html`<h3 class="messages-thread-group">Note conversations</h3>${conversations.map((t) => threadRow(t, s.selectedThreadId, canDelete))}`,
      );
    }
    list.innerHTML = joinMarkup(groups).text;
  }

  // ---------------------------------------------------------------------------
  // The open thread

  function participants(thread: MessageRecord): MessageRecord[] {
    return records(thread.participants);
  }

  function activeParticipantNames(thread: MessageRecord): string {
    const names = participants(thread)
      .filter((participant) => participant.status !== 'removed')
      .map((participant) => textOf(participant.name).trim() || 'Team member');
    return names.length ? names.join(', ') : 'No participants';
  }

  function mayManageLifecycle(thread: MessageRecord): boolean {
    return thread.kind === 'channel' ? can('canManageMessages') : can('canReplyToMessages');
  }

  function layoutKey(thread: MessageRecord): string {
    const s = m();
    return JSON.stringify([
      ['canViewMessages', 'canCreateMessageThreads', 'canReplyToMessages', 'canManageMessages'].map(can),
      currentMemberId(),
      s.channelRenameEditing,
      s.channelRenameBusy,
      thread.id,
      thread.kind,
      thread.title,
      thread.status,
      thread.createdByName,
      thread.createdAtMs,
      thread.notes ?? null,
      thread.participants ?? null,
      s.participantEditorOpen,
      s.threadParticipantCandidatesBusy,
      s.participantUpdateBusyId,
      participantCandidatesError(),
      s.participantEditorOpen ? s.threadParticipantCandidates : null,
    ]);
  }

  function messageKey(message: MessageRecord, me: string): string {
    return [message.authorName, message.createdAtMs, message.body, message.authorMemberId === me].map(String).join('\u0001');
  }

  function messageMarkup(message: MessageRecord, me: string, incoming: boolean): Markup {
    const own = Boolean(me) && message.authorMemberId === me;
    const classes = ['messages-message', own ? 'own' : '', incoming ? 'incoming' : ''].filter(Boolean).join(' ');
    return html`<article class="${classes}" data-message-id="${textOf(message.id)}"><header class="messages-message-meta"><span class="messages-message-author">${textOf(message.authorName).trim() || 'Team member'}</span><time class="messages-message-time">${compactMessageTime(message.createdAtMs)}</time></header><p class="messages-message-body">${textOf(message.body)}</p></article>`;
  }

  function participantEditor(thread: MessageRecord): Markup {
    const s = m();
    if (!s.participantEditorOpen) return html``;
    const me = currentMemberId();
    const activeIds = new Set(
      participants(thread)
        .filter((participant) => participant.status !== 'removed')
        .map((participant) => textOf(participant.memberId)),
    );
    let body: Markup;
    if (s.threadParticipantCandidatesBusy) body = html`<p class="messages-editor-note">Loading team members...</p>`;
    else if (participantCandidatesError()) body = html`<p class="messages-editor-note form-error">${participantCandidatesError()}</p>`;
    else {
      const candidates = messageParticipantCandidates(s.threadParticipantCandidates, [...activeIds]);
      body = candidates.length
        ? html`${candidates.map(
            (candidate) =>
              html`<label class="messages-candidate"><input type="checkbox" data-participant-id="${candidate.id}"${candidate.selected ? html` checked` : ''}${candidate.id === me || s.participantUpdateBusyId ? html` disabled` : ''} /> <span>${`${candidate.displayName} · ${capitalised(candidate.role)}`}</span></label>`,
          )}`
        : html`<p class="messages-editor-note">No active team members are available.</p>`;
    }
    return html`<div class="messages-participant-editor" role="group" aria-label="Conversation participants">${body}</div>`;
  }

  function linkedNotes(thread: MessageRecord): Markup {
    const notes = records(thread.notes);
    const items = notes.map((note) => {
      const text = textOf(note.text).trim() || 'Linked note context was removed before snapshots were available.';
      const submitter = textOf(note.submitterName).trim();
      return html`<li class="messages-linked-note${note.available === false ? ' unavailable' : ''}"><p class="messages-linked-note-text">${text}</p>${submitter ? html`<p class="messages-linked-note-meta">${`Submitted by ${submitter}`}</p>` : ''}${note.available === false ? html`<p class="messages-linked-note-gone">Deleted from notebook</p>` : ''}</li>`;
    });
    return html`<section class="messages-linked-notes"><h4>Linked notes</h4>${items.length ? html`<ul>${items}</ul>` : html`<p class="messages-empty">No linked notes.</p>`}</section>`;
  }

  function statusButtonText(thread: MessageRecord): string {
    if (m().statusBusy) return 'Saving...';
    return thread.status === 'resolved' ? 'Reopen' : 'Archive';
  }

  function detailMarkup(thread: MessageRecord, shown: MessageRecord[]): Markup {
    const s = m();
    const me = currentMemberId();
    const channel = thread.kind === 'channel';
    const archived = thread.status === 'resolved';
    const lifecycle = mayManageLifecycle(thread);
    const title = textOf(thread.title).trim() || 'Untitled channel';
    const titleRow = !channel
      ? ''
      : s.channelRenameEditing
        ? html`<div class="messages-detail-title-row messages-rename-row"><input class="messages-rename-input" type="text" maxlength="80" aria-label="Channel name" value="${s.channelRenameTitle}"${s.channelRenameBusy ? html` disabled` : ''} /><button type="button" class="primary-button small" data-action="rename-save"${s.channelRenameBusy ? html` disabled` : ''}>Save</button><button type="button" class="secondary-button small" data-action="rename-cancel"${s.channelRenameBusy ? html` disabled` : ''}>Cancel</button></div>`
        : html`<div class="messages-detail-title-row"><h3 class="messages-detail-title">${title}</h3>${can('canManageMessages') ? html`<button type="button" class="secondary-button small" data-action="rename">Rename</button>` : ''}</div>`;
    const toggle = lifecycle
      ? html`<button type="button" class="messages-participant-toggle" data-action="participants" aria-label="Add or remove conversation participants" aria-expanded="${s.participantEditorOpen}">+</button>`
      : '';
    const statusButton = lifecycle
      ? html`<button type="button" class="secondary-button small messages-status-button" data-action="status" data-status="${archived ? 'open' : 'resolved'}"${s.replyBusy || s.statusBusy ? html` disabled` : ''}>${statusButtonText(thread)}</button>`
      : '';
    const messages = shown;
    const reply = !can('canReplyToMessages')
      ? ''
      : archived
        ? html`<p class="messages-reply-closed">Reopen this thread to add another reply.</p>`
        : html`<div class="messages-reply"><textarea class="messages-reply-input" rows="2" maxlength="${String(MAX_MESSAGE_CHARACTERS)}" placeholder="Write a reply..." aria-label="Write a reply..."></textarea><span class="messages-reply-count">${`${s.replyMessage.length} / ${MAX_MESSAGE_CHARACTERS}`}</span></div>`;
    return html`<div class="messages-detail" data-thread-id="${textOf(thread.id)}"><header class="messages-detail-header">${titleRow}<p class="messages-detail-meta"><span class="messages-meta-label">STARTED BY:</span> ${`${textOf(thread.createdByName).trim() || 'Team member'} • ${compactMessageTime(thread.createdAtMs)}`}</p><div class="messages-participants-row"><p class="messages-detail-meta"><span class="messages-meta-label">PARTICIPANTS:</span> <span class="messages-participant-names">${activeParticipantNames(thread)}</span></p>${toggle}${participantEditor(thread)}</div><div class="messages-status-row"><span class="messages-status-badge ${archived ? 'archived' : 'open'}">${archived ? 'Archived' : 'Open'}</span>${statusButton}</div></header>${channel ? '' : linkedNotes(thread)}<section class="messages-conversation-section"><h4>Conversation</h4><div class="messages-conversation">${messages.map((message) => messageMarkup(message, me, false))}<p class="messages-empty messages-conversation-empty"${messages.length ? html` hidden` : ''}>No messages in this thread.</p><p class="messages-typing" hidden><span class="messages-typing-text"></span><span class="messages-typing-dots" aria-hidden="true"><span></span><span></span><span></span></span></p></div><button type="button" class="messages-jump-newest" data-action="jump" hidden>Jump to newest message</button></section><p class="messages-action-error form-error" role="alert" hidden></p>${reply}</div>`;
  }

  function conversationEl(): HTMLElement | null {
    return els.messagesThreadDetail?.querySelector<HTMLElement>('.messages-conversation') ?? null;
  }

  function distanceFromBottom(conversation: HTMLElement): number {
    return conversation.scrollHeight - conversation.scrollTop - conversation.clientHeight;
  }

  function updateJumpButton(): void {
    const conversation = conversationEl();
    const jump = els.messagesThreadDetail?.querySelector<HTMLElement>('.messages-jump-newest');
    if (!conversation || !jump) return;
    setHidden(jump, distanceFromBottom(conversation) <= JUMP_DISTANCE_PX);
  }

  function jumpToNewest(): void {
    const conversation = conversationEl();
    if (!conversation) return;
    conversation.scrollTo({ top: conversation.scrollHeight, behavior: 'smooth' });
  }

  // Messages changed since the last render: rows updated in place, new ones added in
  // order (animated), gone ones removed. Answers whether anything changed.
  function patchConversation(conversation: HTMLElement, messages: MessageRecord[], keys: Map<string, string>): boolean {
    const me = currentMemberId();
    const existing = new Map<string, HTMLElement>();
    for (const child of Array.from(conversation.children) as HTMLElement[]) {
      const id = child.dataset.messageId;
      if (id !== undefined) existing.set(id, child);
    }
    let changed = false;
    let previous: HTMLElement | null = null;
    const seen = new Set<string>();
    const end = conversation.querySelector<HTMLElement>('.messages-conversation-empty');
    for (const message of messages) {
      const id = textOf(message.id);
      if (!id || seen.has(id)) continue;
      seen.add(id);
      const key = messageKey(message, me);
      let row = existing.get(id) ?? null;
      if (row && keys.get(id) !== key) {
        const template = conversation.ownerDocument.createElement('template');
        template.innerHTML = messageMarkup(message, me, false).text;
        const fresh = template.content.firstElementChild as HTMLElement;
        row.replaceWith(fresh);
        row = fresh;
        changed = true;
      } else if (!row) {
        const template = conversation.ownerDocument.createElement('template');
        template.innerHTML = messageMarkup(message, me, true).text;
        row = template.content.firstElementChild as HTMLElement;
        changed = true;
      }
      keys.set(id, key);
      const expectedNext: Element | null = previous ? previous.nextElementSibling : conversation.firstElementChild;
      if (expectedNext !== row) {
        conversation.insertBefore(row, previous ? previous.nextSibling : conversation.firstChild);
        changed = true;
      }
      previous = row;
    }
    for (const [id, row] of existing) {
      if (!seen.has(id)) {
        row.remove();
        keys.delete(id);
        changed = true;
      }
    }
    if (end) setHidden(end, messages.length > 0);
    return changed;
  }

  // The messages drawn: from the oldest one drawn so far, else the newest page.
  function shownMessages(messages: MessageRecord[], firstShownId: string | null): MessageRecord[] {
    if (firstShownId === '') return messages;
    const index = firstShownId ? messages.findIndex((message) => message.id === firstShownId) : -1;
    return messages.slice(index >= 0 ? index : Math.max(0, messages.length - CONVERSATION_PAGE));
  }

  // Scrolled near the top of what is drawn: the page of messages before it is drawn
  // above, and the conversation keeps showing what it showed.
  function revealOlder(): void {
    const conversation = conversationEl();
    const thread = m().selectedThread as MessageRecord | null;
    if (!conversation || !renderedDetail || !thread || !renderedDetail.firstShownId) return;
    if (conversation.scrollTop > REVEAL_DISTANCE_PX) return;
    const messages = records(thread.messages);
    const index = messages.findIndex((message) => message.id === renderedDetail!.firstShownId);
    if (index <= 0) return;
    const start = Math.max(0, index - CONVERSATION_PAGE);
    const older = messages.slice(start, index);
    const me = currentMemberId();
    const heightBefore = conversation.scrollHeight;
    const template = conversation.ownerDocument.createElement('template');
    template.innerHTML = html`${older.map((message) => messageMarkup(message, me, false))}`.text;
    conversation.prepend(template.content);
    for (const message of older) renderedDetail.messageKeys.set(textOf(message.id), messageKey(message, me));
    renderedDetail.firstShownId = start === 0 ? '' : textOf(messages[start]!.id);
    conversation.scrollTop += conversation.scrollHeight - heightBefore;
  }

  function onConversationScroll(): void {
    revealOlder();
    updateJumpButton();
  }

  function renderConversationExtras(root: HTMLElement, thread: MessageRecord): void {
    const s = m();
    const typingText = typingLineText(thread.typingParticipants);
    const typingLine = root.querySelector<HTMLElement>('.messages-typing');
    setText(root.querySelector<HTMLElement>('.messages-typing-text'), typingText);
    setHidden(typingLine, !typingText);
    const actionError = root.querySelector<HTMLElement>('.messages-action-error');
    setText(actionError, s.actionError);
    setHidden(actionError, !s.actionError);
    const reply = root.querySelector<HTMLTextAreaElement>('.messages-reply-input');
    if (reply) {
      if (reply.value !== s.replyMessage) reply.value = s.replyMessage;
      if (reply.readOnly !== s.replyBusy) reply.readOnly = s.replyBusy;
      if (reply.getAttribute('aria-busy') !== String(s.replyBusy)) reply.setAttribute('aria-busy', String(s.replyBusy));
    }
    renderReplyCount();
    const statusButton = root.querySelector<HTMLButtonElement>('.messages-status-button');
    if (statusButton) {
      setText(statusButton, statusButtonText(thread));
      setDisabled(statusButton, s.replyBusy || s.statusBusy);
    }
  }

  function renderReplyCount(): void {
    const count = els.messagesThreadDetail?.querySelector<HTMLElement>('.messages-reply-count');
    setText(count, `${m().replyMessage.length} / ${MAX_MESSAGE_CHARACTERS}`);
  }

  function renderDetail(): void {
    const container = els.messagesThreadDetail;
    if (!container) return;
    const s = m();
    const thread = isPlainObject(s.selectedThread) ? (s.selectedThread as MessageRecord) : null;
    if (!thread || !s.selectedThreadId) {
      renderedDetail = null;
      const text = s.selectedThreadId && s.detailBusy ? 'Loading thread...' : threads().length ? 'Select a thread.' : 'No thread selected.';
      const markup = html`<p class="messages-empty messages-detail-placeholder">${text}</p>`.text;
      if (container.innerHTML !== markup) container.innerHTML = markup;
      return;
    }
    const threadId = textOf(thread.id);
    const key = layoutKey(thread);
    const sameThread = renderedDetail?.threadId === threadId;
    const before = conversationEl();
    if (sameThread && renderedDetail!.key === key && before && container.querySelector('.messages-detail')) {
      // Read where the conversation was before anything in it moves.
      const history = historyOf(thread);
      if (history === renderedDetail!.history && thread.historyVersion !== undefined) {
        renderConversationExtras(container, thread);
        return;
      }
      const pinned = distanceFromBottom(before) <= PINNED_DISTANCE_PX;
      const top = before.scrollTop;
      const shown = shownMessages(records(thread.messages), renderedDetail!.firstShownId);
      const changed = patchConversation(before, shown, renderedDetail!.messageKeys);
      renderedDetail!.history = history;
      renderConversationExtras(container, thread);
      if (changed) {
        before.scrollTop = pinned ? before.scrollHeight : top;
        updateJumpButton();
      }
      return;
    }
    // Rebuilt: the same thread keeps its scroll position, the reply box its focus.
    const doc = container.ownerDocument;
    const active = doc.activeElement as HTMLTextAreaElement | null;
    const replyFocus =
      sameThread && active?.classList?.contains('messages-reply-input') && container.contains(active)
        ? { start: active.selectionStart, end: active.selectionEnd }
        : null;
    const pinned = sameThread && before ? distanceFromBottom(before) <= PINNED_DISTANCE_PX : true;
    const top = before?.scrollTop ?? 0;
    const all = records(thread.messages);
    const shown = shownMessages(all, sameThread ? renderedDetail!.firstShownId : null);
    container.innerHTML = detailMarkup(thread, shown).text;
    const keys = new Map<string, string>();
    const me = currentMemberId();
    for (const message of shown) keys.set(textOf(message.id), messageKey(message, me));
    const firstShownId = shown.length === all.length ? '' : textOf(shown[0]?.id);
    renderedDetail = { threadId, key, messageKeys: keys, firstShownId, history: historyOf(thread) };
    renderConversationExtras(container, thread);
    const after = conversationEl();
    if (after) after.scrollTop = pinned ? after.scrollHeight : top;
    if (replyFocus) {
      const reply = container.querySelector<HTMLTextAreaElement>('.messages-reply-input');
      reply?.focus();
      reply?.setSelectionRange(replyFocus.start, replyFocus.end);
    }
    updateJumpButton();
  }

  function focusRenameInput(): void {
    const input = els.messagesThreadDetail?.querySelector<HTMLInputElement>('.messages-rename-input');
    input?.focus();
    input?.select();
  }

  // ---------------------------------------------------------------------------
  // Composers

  function candidateBoxes(candidates: unknown, selectedIds: string[], busy: boolean, disabled: boolean): Markup {
    const me = currentMemberId();
    const others = messageParticipantCandidates(candidates, selectedIds).filter((candidate) => candidate.id !== me);
    if (busy) return html`<p class="messages-editor-note">Loading team members...</p>`;
    if (!others.length) return html`<p class="messages-editor-note">No active team members are available.</p>`;
    return html`${others.map(
      (candidate) =>
        html`<label class="messages-candidate"><input type="checkbox" data-candidate-id="${candidate.id}"${candidate.selected ? html` checked` : ''}${disabled ? html` disabled` : ''} /> <span>${`${candidate.displayName} · ${capitalised(candidate.role)}`}</span></label>`,
    )}`;
  }

  function renderComposeCount(): void {
    setText(els.messagesComposeCount, `${m().composeMessage.length} / ${MAX_MESSAGE_CHARACTERS}`);
  }

  function renderCompose(): void {
    const s = m();
    if (s.composeMode !== 'compose') {
      composeSignature = '';
      return;
    }
    const notes = selectedMessageNotes(state.notes, s.selectedNoteIds);
    const signature = JSON.stringify([
      notes.map((note) => [note.id, note.body, note.rawText]),
      s.participantCandidates,
      s.selectedParticipantIds,
      s.participantCandidatesBusy,
      s.composeBusy,
      currentMemberId(),
    ]);
    if (signature !== composeSignature) {
      composeSignature = signature;
      if (els.messagesComposeNoteList) {
        els.messagesComposeNoteList.innerHTML = (
          notes.length
            ? html`${notes.map((note) => html`<p class="messages-compose-note">${textOf(note.body).trim() || textOf(note.rawText).trim() || 'Untitled note'}</p>`)}`
            : html`<p class="messages-editor-note">No selected notes are available.</p>`
        ).text;
      }
      if (els.messagesParticipantCandidates) {
        els.messagesParticipantCandidates.innerHTML = candidateBoxes(
          s.participantCandidates,
          s.selectedParticipantIds,
          s.participantCandidatesBusy,
          s.composeBusy,
        ).text;
      }
    }
    const input = els.messagesComposeInput;
    if (input && input.value !== s.composeMessage) input.value = s.composeMessage;
    if (input && input.readOnly !== s.composeBusy) input.readOnly = s.composeBusy;
    renderComposeCount();
    setText(els.messagesComposeError, s.composeError);
    setHidden(els.messagesComposeError, !s.composeError);
    setText(els.messagesComposeSend, s.composeBusy ? 'Sending...' : 'Send');
    setDisabled(els.messagesComposeSend, s.composeBusy || s.participantCandidatesBusy || notes.length === 0);
    setDisabled(els.messagesComposeCancel, s.composeBusy);
  }

  function renderChannelCompose(): void {
    const s = m();
    if (s.composeMode !== 'channel-compose') {
      channelSignature = '';
      return;
    }
    const signature = JSON.stringify([
      s.participantCandidates,
      s.channelSelectedParticipantIds,
      s.participantCandidatesBusy,
      s.channelComposeBusy,
      currentMemberId(),
    ]);
    if (signature !== channelSignature && els.messagesChannelComposeParticipants) {
      channelSignature = signature;
      els.messagesChannelComposeParticipants.innerHTML = candidateBoxes(
        s.participantCandidates,
        s.channelSelectedParticipantIds,
        s.participantCandidatesBusy,
        s.channelComposeBusy,
      ).text;
    }
    const title = els.messagesChannelComposeTitle;
    if (title && title.value !== s.channelComposeTitle) title.value = s.channelComposeTitle;
    setDisabled(title, s.channelComposeBusy);
    setText(els.messagesChannelComposeError, s.channelComposeError);
    setHidden(els.messagesChannelComposeError, !s.channelComposeError);
    setText(els.messagesChannelComposeCreate, s.channelComposeBusy ? 'Creating...' : 'Create channel');
    setDisabled(els.messagesChannelComposeCreate, s.channelComposeBusy || s.participantCandidatesBusy);
    setDisabled(els.messagesChannelComposeCancel, s.channelComposeBusy);
  }

  // ---------------------------------------------------------------------------

  function render(): void {
    const s = m();
    renderButton();
    setHidden(els.messagesDialog, !s.dialogOpen);
    if (!s.dialogOpen) return;
    renderStatus();
    setHidden(els.messagesBrowseSurface, s.composeMode !== 'browse');
    setHidden(els.messagesComposeSurface, s.composeMode !== 'compose');
    setHidden(els.messagesChannelComposeSurface, s.composeMode !== 'channel-compose');
    setHidden(els.messagesChannelNew, !(s.channelsEnabled && can('canManageMessages')));
    if (els.messagesHideResolved && els.messagesHideResolved.checked !== s.hideResolvedThreads) {
      els.messagesHideResolved.checked = s.hideResolvedThreads;
    }
    setHidden(els.messagesLoadOlder, !s.cursor);
    setDisabled(els.messagesLoadOlder, s.busy);
    if (s.composeMode === 'browse') {
      renderThreadList();
      renderDetail();
    }
    renderCompose();
    renderChannelCompose();
  }

  function forgetDetail(): void {
    renderedDetail = null;
    if (els.messagesThreadDetail) els.messagesThreadDetail.innerHTML = '';
  }

  return {
    render,
    forgetDetail,
    renderedThreadId: () => renderedDetail?.threadId ?? '',
    visibleThreads,
    focusRenameInput,
    jumpToNewest,
    updateJumpButton,
    onConversationScroll,
    renderReplyCount,
    renderComposeCount,
  };
}

export type MessagesView = ReturnType<typeof createMessagesView>;
