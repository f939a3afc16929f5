// The team dialog in Chromium against the local team service: the owner adds a
// person, invites one by e-mail (the mail lands in the service's log), changes a
// role and sees a refused change put back, removes and restores a member, and a
// team at its member limit cannot add or restore anyone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from './support/chromium';
import { serveNotebookPage, signInOnPage, type NotebookPageServer } from './support/notebookPage';
import { call, firstSignIn, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';

const binary = serviceBinary();
const TEAM = 'Team Dialog Production';
const OWNER = 'Dana Director';
const PASSWORD = 'opening-night-2026';

describe('team dialog against the local team service', () => {
  let service: LocalTeamService;
  let pageServer: NotebookPageServer;
  let browser: Browser;
  let page: Page;
  const errors: Error[] = [];

  async function openPage(team: string, name: string, password: string): Promise<Page> {
    const opened = await (await browser.newContext()).newPage();
    opened.on('pageerror', (error) => errors.push(error));
    await opened.goto(pageServer.url);
    await signInOnPage(opened, team, name, password);
    return opened;
  }

  const status = (on: Page = page) => on.locator('#team-member-status');
  const summary = (on: Page = page) => on.locator('#team-dialog-summary');
  const row = (name: string, on: Page = page) => on.locator('.team-member-row', { hasText: name });

  async function addPerson(name: string, email = '', role = 'member', on: Page = page): Promise<void> {
    await on.fill('#team-member-name', name);
    await on.fill('#team-member-email', email);
    await on.selectOption('#team-member-role', role);
    await on.click('#team-member-submit');
  }

  beforeAll(async () => {
    if (!binary) throw new Error('no team service build: set VM_BUILD_DIR to a build with vellumark-team-service');
    service = await startTeamServiceProcess(binary, TEAM, OWNER, PASSWORD);
    pageServer = await serveNotebookPage(service.baseUrl);
    browser = await launchChromium();
    page = await openPage(TEAM, OWNER, PASSWORD);
  });

  afterAll(async () => {
    await browser?.close();
    await pageServer?.stop();
    await service?.stop();
    expect(errors).toEqual([]);
  });

  it('opens with the owner listed and the role help at hand', async () => {
    await page.click('#team-tab');
    await expect.poll(() => summary().textContent()).toBe('1 active, 0 removed');
    expect(await page.locator('#team-member-count').textContent()).toBe('1 member');
    const owner = row(OWNER).locator('[data-team-action="remove"]');
    expect([await owner.textContent(), await owner.isDisabled()]).toEqual(['You', true]);
    await page.click('.team-role-help > summary');
    expect(await page.locator('.team-role-help h3').isVisible()).toBe(true);
    expect(await page.locator('.team-role-help-list dd').nth(4).textContent()).toBe(
      'Same iPhone recording access as Mobile, except no message access.',
    );
  });

  it('adds a person, invites another by e-mail, and a second invite to the address adds no one', async () => {
    await addPerson('Sam Sound');
    await expect.poll(() => status().textContent()).toBe('Sam Sound is Member.');
    expect(await page.locator('#team-member-name').inputValue()).toBe('');
    expect(await page.locator('#team-invite-link-card').isHidden()).toBe(true);

    await addPerson('Ines Invitee', 'ines@example.test', 'viewer');
    await expect.poll(() => status().textContent()).toBe('Invite link created for Ines Invitee. Email provider is in log mode.');
    const card = page.locator('#team-invite-link-card');
    expect(await card.locator('.team-invite-title').textContent()).toBe('Invite for Ines Invitee');
    expect(await card.locator('.team-invite-label').textContent()).toBe('Logged only');
    const link = await card.locator('.team-invite-link').inputValue();
    expect(link).toMatch(/^vellumark:\/\/invite\/[A-Za-z0-9._-]+$/);
    expect(service.admin(['list-mail'])).toContain('ines@example.test');
    expect(await summary().textContent()).toBe('3 active, 0 removed');

    await addPerson('Ines Invitee', 'ines@example.test', 'viewer');
    await expect.poll(() => card.locator('.team-invite-link').inputValue()).not.toBe(link);
    expect(await page.locator('#team-member-count').textContent()).toBe('3 members');
    await page.click('#team-member-submit');
    await expect.poll(() => status().textContent()).toBe('Enter a member name.');

    // An address that is not one is refused on the status line, the browser's own
    // check standing aside, and the form keeps what was typed.
    for (const address of ['not-an-address', 'nora@stage']) {
      await addPerson('Nora Nobody', address);
      await expect.poll(() => status().textContent()).toBe('Enter a valid email address.');
      expect(await page.locator('#team-member-email').inputValue()).toBe(address);
      await addPerson('');
      await expect.poll(() => status().textContent()).toBe('Enter a member name.');
    }
    expect(await page.locator('#team-member-count').textContent()).toBe('3 members');
  });

  it('checks an e-mail before saving it, then saves it trimmed and in lower case', async () => {
    await row('Sam Sound').locator('[data-team-action="email-edit"]').click();
    const input = row('Sam Sound').locator('input[type="email"]');
    await input.fill('sam@example');
    await input.press('Enter');
    await expect.poll(() => status().textContent()).toBe('Enter a valid email address.');
    expect(await row('Sam Sound').locator('.team-member-row-status').textContent()).toBe('Enter a valid email.');
    await input.fill('Sam.S@Example.TEST');
    await input.press('Enter');
    await expect.poll(() => status().textContent()).toBe('Sam Sound uses sam.s@example.test.');
    expect(await row('Sam Sound').locator('[data-team-action="email-edit"]').textContent()).toBe('sam.s@example.test');
  });

  it('changes a role, and puts a refused change back with the service message on the row', async () => {
    await row('Sam Sound').locator('[data-field="role"]').selectOption('viewer');
    await expect.poll(() => status().textContent()).toBe('Sam Sound is Viewer.');
    expect(await row('Sam Sound').locator('.team-member-row-status').textContent()).toBe('Saved as Viewer');

    // Another desktop removes Ines for good while this dialog still shows her.
    const members = await call(service.baseUrl, 'GET', `${service.teamPath}/members`, undefined, service.owner.sessionToken);
    const ines = members.members.find((m: { displayName: string }) => m.displayName === 'Ines Invitee');
    const path = `${service.teamPath}/members/${ines.id}`;
    await call(service.baseUrl, 'PUT', path, { status: 'revoked' }, service.owner.sessionToken);
    await call(service.baseUrl, 'DELETE', path, undefined, service.owner.sessionToken);

    await row('Ines Invitee').locator('[data-field="role"]').selectOption('admin');
    await expect.poll(() => status().textContent()).toBe('Team member not found.');
    expect(await row('Ines Invitee').locator('[data-field="role"]').inputValue()).toBe('viewer');
    expect(await row('Ines Invitee').locator('.team-member-row-status').textContent()).toBe('Team member not found.');
  });

  it('removes a member after confirming and restores them', async () => {
    await row('Sam Sound').locator('[data-team-action="remove"]').click();
    expect(await page.locator('#confirm-dialog-title').textContent()).toBe('Remove Sam Sound?');
    await page.click('[data-confirm-answer="confirm"]');
    await expect.poll(() => status().textContent()).toBe('Sam Sound was removed from the active team.');
    expect(await page.locator('.team-member-removed .team-member-row').count()).toBe(1);
    expect(await row('Sam Sound').locator('[data-team-action="email-edit"]').textContent()).toBe('sam.s@example.test');

    await row('Sam Sound').locator('[data-team-action="restore"]').click();
    await expect.poll(() => status().textContent()).toBe('Sam Sound was restored.');
    expect(await page.locator('.team-member-removed').count()).toBe(0);
  });

  it('a team at its member limit cannot add or restore anyone', async () => {
    const team = 'Small Production';
    service.admin(['create-team', team, '--owner', 'Lee Lead', '--temporary-password', 'temporary-pass-9', '--max-members', '2']);
    await firstSignIn(service.baseUrl, team, 'Lee Lead', 'temporary-pass-9', PASSWORD);
    const lee = await openPage(team, 'Lee Lead', PASSWORD);
    await lee.click('#team-tab');
    await expect.poll(() => summary(lee).textContent()).toBe('1 of 2 active, 0 removed');
    await addPerson('Pat Prompt', '', 'member', lee);
    await expect.poll(() => summary(lee).textContent()).toBe('2 of 2 active, 0 removed');
    const submit = lee.locator('#team-member-submit');
    expect(await submit.isDisabled()).toBe(true);
    expect(await submit.getAttribute('title')).toBe('Remove a member before adding another. This team allows 2 active members.');

    await row('Pat Prompt', lee).locator('[data-team-action="remove"]').click();
    await lee.click('[data-confirm-answer="confirm"]');
    await expect.poll(() => summary(lee).textContent()).toBe('1 of 2 active, 1 removed');
    await addPerson('Quinn Cue', '', 'member', lee);
    await expect.poll(() => summary(lee).textContent()).toBe('2 of 2 active, 1 removed');
    expect(await row('Pat Prompt', lee).locator('[data-team-action="restore"]').isDisabled()).toBe(true);
  });
});
