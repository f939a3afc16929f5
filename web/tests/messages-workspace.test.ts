// The messages workspace in Chromium against the local team service: two members of
// one team on two pages exchange messages in a channel, unread counts rise and fall
// with reading, a note conversation shows its linked note, archived threads hide and
// are deleted, and an older page of threads loads on demand.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from './support/chromium';
import { serveNotebookPage, signInOnPage, type NotebookPageServer } from './support/notebookPage';
import { addMember, call, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';

const binary = serviceBinary();
const TEAM = 'Messages Production';
const OWNER = 'Dana Director';
const OWNER_PASSWORD = 'opening-night-2026';
const MEMBER = 'Bo Board';
const MEMBER_PASSWORD = 'sound-board-2026';

describe('messages workspace against the local team service', () => {
  let service: LocalTeamService;
  let pageServer: NotebookPageServer;
  let browser: Browser;
  let dana: Page;
  let bo: Page;
  let boId = '';
  const errors: Error[] = [];

  async function openPage(name: string, password: string): Promise<Page> {
    const page = await (await browser.newContext()).newPage();
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(pageServer.url);
    await signInOnPage(page, TEAM, name, password);
    return page;
  }

  const button = (page: Page) => page.locator('#messages-button');
  const rows = (page: Page) => page.locator('.messages-thread-item');
  const bodies = (page: Page) => page.locator('#messages-thread-detail .messages-message-body');

  beforeAll(async () => {
    if (!binary) throw new Error('no team service build: set VM_BUILD_DIR to a build with vellumark-team-service');
    service = await startTeamServiceProcess(binary, TEAM, OWNER, OWNER_PASSWORD);
    boId = await addMember(service, MEMBER, 'member', MEMBER_PASSWORD);
    pageServer = await serveNotebookPage(service.baseUrl);
    browser = await launchChromium();
    dana = await openPage(OWNER, OWNER_PASSWORD);
    bo = await openPage(MEMBER, MEMBER_PASSWORD);
  });

  afterAll(async () => {
    await browser?.close();
    await pageServer?.stop();
    await service?.stop();
    expect(errors).toEqual([]);
  });

  it('two members exchange messages in a channel; unread counts and read state follow', async () => {
    await expect.poll(() => button(dana).isVisible()).toBe(true);
    await button(dana).click();
    await expect.poll(() => dana.locator('#messages-thread-list').textContent()).toBe('No message threads.');
    await dana.locator('#messages-channel-new').click();
    await dana.fill('#messages-channel-compose-title', 'Sound department');
    await dana.locator(`#messages-channel-compose-participants [data-candidate-id="${boId}"]`).check();
    await dana.locator('#messages-channel-compose-create').click();
    await expect.poll(() => dana.locator('.messages-detail-title').textContent()).toBe('Sound department');
    const names = (await dana.locator('.messages-participant-names').textContent())!.split(', ');
    expect(names.sort()).toEqual([MEMBER, OWNER]);

    await dana.fill('.messages-reply-input', 'Cue 12 is late');
    expect(await dana.locator('.messages-reply-count').textContent()).toBe('14 / 4000');
    await dana.press('.messages-reply-input', 'Enter');
    await expect.poll(() => bodies(dana).allTextContents()).toEqual(['Cue 12 is late']);
    expect(await dana.locator('.messages-reply-input').inputValue()).toBe('');

    // Bo's closed workspace hears of it on its own poll.
    await expect.poll(() => button(bo).textContent(), { timeout: 25_000 }).toBe('Messages (1)');
    expect(await button(bo).getAttribute('aria-label')).toBe('Messages (1). New messages available.');
    await button(bo).click();
    await expect.poll(() => bodies(bo).allTextContents()).toEqual(['Cue 12 is late']);
    expect(await bo.locator('.messages-message-author').first().textContent()).toBe(OWNER);
    // Reading it marks it read: the badge and the row's count go.
    await expect.poll(() => button(bo).textContent()).toBe('Messages');
    await expect.poll(() => bo.locator('.messages-unread-badge').count()).toBe(0);

    await bo.fill('.messages-reply-input', 'Moving it now');
    await bo.press('.messages-reply-input', 'Enter');
    await expect.poll(() => bodies(bo).allTextContents()).toEqual(['Cue 12 is late', 'Moving it now']);
    expect(await bo.locator('.messages-message.own .messages-message-body').textContent()).toBe('Moving it now');

    // Dana is reading the channel: the open thread's poll brings the reply in.
    await expect.poll(() => bodies(dana).allTextContents(), { timeout: 10_000 }).toEqual(['Cue 12 is late', 'Moving it now']);
    expect(await dana.locator('.messages-thread-item.active .messages-thread-meta').textContent()).toMatch(
      /^Open · 2 messages · Moving it now · /,
    );
    await expect.poll(() => button(dana).textContent()).toBe('Messages');
  });

  it('a note conversation shows its linked note and refuses an empty reply', async () => {
    const noteId = `${Date.now()}-0123456789abcdef`;
    const token = service.owner.sessionToken as string;
    const saved = await call(service.baseUrl, 'PUT', `${service.teamPath}/notes/${noteId}`, {
      rawText: 'Props: the tray needs a second cup',
      body: 'Props: the tray needs a second cup',
      baseVersion: null,
      createdAt: new Date().toISOString(),
    }, token);
    await call(service.baseUrl, 'POST', `${service.teamPath}/message-threads`, {
      clientMutationId: `test-thread-${noteId}`,
      message: 'Can props look at this?',
      notes: [{ id: noteId, version: saved.note.version }],
      participantMemberIds: [boId],
    }, token);

    await bo.locator('#messages-close').click();
    await expect.poll(() => button(bo).textContent(), { timeout: 25_000 }).toBe('Messages (1)');
    await button(bo).click();
    await bo.locator('.messages-thread-item', { hasText: 'Can props look at this?' }).click();
    await expect.poll(() => bo.locator('.messages-linked-note-text').textContent()).toBe('Props: the tray needs a second cup');
    expect(await bo.locator('.messages-linked-note-meta').textContent()).toBe(`Submitted by ${OWNER}`);
    expect(await bo.locator('.messages-thread-group').allTextContents()).toEqual(['Channels', 'Note conversations']);

    await bo.fill('.messages-reply-input', '   ');
    await bo.press('.messages-reply-input', 'Enter');
    await expect.poll(() => bo.locator('.messages-action-error').textContent()).toBe('Write a reply before sending.');
  });

  it('archived threads hide behind the filter and are deleted for good after confirming', async () => {
    await dana.locator('.messages-thread-item', { hasText: 'Sound department' }).click();
    await expect.poll(() => dana.locator('.messages-detail-title').textContent()).toBe('Sound department');
    await dana.locator('.messages-status-button').click();
    await expect.poll(() => dana.locator('.messages-thread-item.resolved .messages-thread-title').textContent()).toBe(
      'Sound department',
    );
    await dana.locator('#messages-hide-resolved').check();
    expect(await dana.locator('.messages-thread-item.resolved').count()).toBe(0);
    await dana.locator('#messages-hide-resolved').uncheck();

    await dana.locator('.messages-thread-delete').click();
    await expect.poll(() => dana.locator('#confirm-dialog-title').textContent()).toBe('Permanently delete archived thread?');
    await dana.locator('[data-confirm-answer="confirm"]').click();
    await expect.poll(() => dana.locator('.messages-thread-item', { hasText: 'Sound department' }).count()).toBe(0);

    // Bo's open list loses it on its next refresh.
    await expect.poll(() => bo.locator('.messages-thread-item', { hasText: 'Sound department' }).count(), { timeout: 25_000 }).toBe(0);
  });

  it('typing shows on the other side, a participant joins from the editor, and a reply whose answer was lost is stored once', async () => {
    const token = service.owner.sessionToken as string;
    const cyId = await addMember(service, 'Cy Crew', 'member', 'crew-password-2026');
    const created = await call(service.baseUrl, 'POST', `${service.teamPath}/message-channels`, {
      clientMutationId: 'test-channel-rehearsal',
      participantMemberIds: [boId],
      title: 'Rehearsal',
    }, token);
    const threadId = created.thread.id as string;
    for (const page of [dana, bo]) {
      if (!(await page.locator('#messages-dialog').isVisible())) await button(page).click();
      await page.evaluate(() => (window as any).vmApp.controllers.messages.refresh());
      await page.locator('.messages-thread-item', { hasText: 'Rehearsal' }).click();
      await expect.poll(() => page.locator('.messages-detail-title').textContent()).toBe('Rehearsal');
    }

    // Typing in the reply box shows on Dana's side with her thread's next poll, and
    // leaving the box takes it away.
    await bo.locator('.messages-reply-input').fill('Checking the fly');
    await expect.poll(() => dana.locator('.messages-typing-text').textContent(), { timeout: 10_000 }).toBe(`${MEMBER} is typing a message`);
    expect(await dana.locator('.messages-typing').isVisible()).toBe(true);
    await bo.locator('#messages-hide-resolved').focus();
    await expect.poll(() => dana.locator('.messages-typing').isVisible(), { timeout: 10_000 }).toBe(false);

    await dana.locator('.messages-participant-toggle').click();
    await expect.poll(() => dana.locator(`[data-participant-id="${cyId}"]`).count()).toBe(1);
    await dana.locator(`[data-participant-id="${cyId}"]`).check();
    await expect
      .poll(async () => (await dana.locator('.messages-participant-names').textContent())!.split(', ').sort())
      .toEqual(['Cy Crew', MEMBER, OWNER].sort());
    await dana.keyboard.press('Escape');
    await expect.poll(() => dana.locator('.messages-participant-editor').count()).toBe(0);

    // The service takes the reply but its answer never reaches the page: the retry
    // carries the same request id, and the reply is stored and shown once.
    const sentIds: string[] = [];
    let dropped = false;
    await dana.route('**/message-threads/*/messages', async (route) => {
      const request = route.request();
      if (request.method() !== 'POST') return route.continue();
      sentIds.push(JSON.parse(request.postData() ?? '{}').clientMutationId);
      if (dropped) return route.continue();
      dropped = true;
      await route.fetch();
      await route.abort('failed');
    });
    await dana.fill('.messages-reply-input', 'Fly cue moved to 14');
    await dana.press('.messages-reply-input', 'Enter');
    await expect.poll(() => bodies(dana).allTextContents(), { timeout: 20_000 }).toEqual(['Fly cue moved to 14']);
    await dana.unroute('**/message-threads/*/messages');
    expect(sentIds).toHaveLength(2);
    expect(sentIds[1]).toBe(sentIds[0]);
    const stored = await call(service.baseUrl, 'GET', `${service.teamPath}/message-threads/${threadId}`, undefined, token);
    expect(stored.thread.messages.map((entry: { body: string }) => entry.body)).toEqual(['Fly cue moved to 14']);
  });

  it('a long conversation is drawn from its newest messages, the older ones as the member scrolls up to them', async () => {
    const token = service.owner.sessionToken as string;
    const created = await call(service.baseUrl, 'POST', `${service.teamPath}/message-channels`, {
      clientMutationId: 'test-channel-long',
      participantMemberIds: [boId],
      title: 'Long talk',
    }, token);
    for (let i = 0; i < 130; i += 1) {
      await call(service.baseUrl, 'POST', `${service.teamPath}/message-threads/${created.thread.id}/messages`, {
        clientMutationId: `test-long-${i}`,
        message: `Line ${i}`,
      }, token);
    }
    await dana.evaluate(() => (window as any).vmApp.controllers.messages.refresh());
    await dana.locator('.messages-thread-item', { hasText: 'Long talk' }).click();
    // The newest page of 50 first; each scroll to the top draws the page before.
    await expect.poll(() => bodies(dana).count()).toBe(50);
    expect([await bodies(dana).first().textContent(), await bodies(dana).last().textContent()]).toEqual(['Line 80', 'Line 129']);
    const toTop = () => dana.locator('.messages-conversation').evaluate((conversation) => (conversation.scrollTop = 0));
    await toTop();
    await expect.poll(() => bodies(dana).count()).toBe(100);
    expect(await bodies(dana).last().textContent()).toBe('Line 129');
    await toTop();
    await expect.poll(() => bodies(dana).count()).toBe(130);
    expect(await bodies(dana).first().textContent()).toBe('Line 0');
  });

  it('loads older threads on demand', async () => {
    const token = service.owner.sessionToken as string;
    await dana.evaluate(() => (window as any).vmApp.controllers.messages.refresh());
    const earlier = await rows(dana).count();
    for (let i = 1; i <= 52; i += 1) {
      await call(service.baseUrl, 'POST', `${service.teamPath}/message-channels`, {
        clientMutationId: `test-channel-${i}`,
        participantMemberIds: [boId],
        title: `Channel ${String(i).padStart(2, '0')}`,
      }, token);
    }
    await dana.locator('#messages-close').click();
    await dana.evaluate(() => (window as any).vmApp.controllers.messages.refresh());
    await button(dana).click();
    await expect.poll(() => rows(dana).count()).toBe(50);
    const older = dana.locator('#messages-load-older');
    expect(await older.isVisible()).toBe(true);
    await older.click();
    await expect.poll(() => rows(dana).count()).toBe(earlier + 52);
    expect(await older.isVisible()).toBe(false);
    expect(await dana.locator('.messages-thread-item', { hasText: 'Channel 01' }).count()).toBe(1);
  });
});
