// Editing in Chromium, on the shipped page signed in to the local team service as the
// team's owner: selecting a row opens its transcript, Return and blur commit, Escape
// and a click on empty paper let it go; the tag manager creates, renames, recolours
// and deletes tags through the service; the selected note's picker adds and removes
// tags by hand. Each test starts from the same few notes on the service, which the
// page pulls when it signs in.
import { rmSync } from 'node:fs';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { cloudSessionFromAnswer, deleteTeamNote, fetchAllTeamNotes, fetchNoteLocks, saveTeamNote, type CloudSession } from '../src/api';
import { call, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';
import { launchChromium } from './support/chromium';
import { buildShippedPage, servePage } from './support/shippedPage';

const TEAM = 'Editing Production';
const OWNER = 'Dana Director';
const PASSWORD = 'opening-night-2026';
const CREATED = '2026-03-02T18:00:00.000Z';

function seedNote(id: string, minutes: number, text: string, extra: Record<string, unknown> = {}) {
  const createdAt = new Date(Date.parse(CREATED) + minutes * 60_000).toISOString();
  return {
    id,
    rawText: text,
    body: text,
    createdAt,
    audioUrl: null,
    source: 'desktop',
    contentRevision: 1,
    localUpdatedAt: createdAt,
    sceneRefs: [],
    pageRefs: [],
    tagIds: [],
    primaryTagId: null,
    manualTagIds: [],
    suppressedTagIds: [],
    completedAt: null,
    completedBy: '',
    ...extra,
  };
}

const NOTEBOOK = [
  seedNote('n-sound', 1, 'Sound cue 14 comes in late', { tagIds: ['sound'], primaryTagId: 'sound' }),
  seedNote('n-props', 2, 'The letter must be on the table', { tagIds: ['props'], primaryTagId: 'props' }),
  seedNote('n-markup', 3, 'Check <b>bold</b> & <img src=x onerror="window.__pwned=1"> markup'),
];

const SHOWN = '#notes-list .notes-flow:not(.paper-flow-away)';
// Each test saves its own copies of the notes, under ids of its own round.
let round = 0;
const row = (id: string) => `${SHOWN} .note-row[data-note-id="${id}-${round}"]`;

let service: LocalTeamService;
let pageDir = '';
let pageServer: { url: string; stop: () => Promise<void> };
let browser: Browser;
let page: Page;
const pageErrors: Error[] = [];

beforeAll(async () => {
  const binary = serviceBinary();
  if (!binary) throw new Error('editing tests need the team service: build it and set VM_BUILD_DIR');
  service = await startTeamServiceProcess(binary, TEAM, OWNER, PASSWORD);
  pageDir = buildShippedPage(service.baseUrl);
  pageServer = await servePage(pageDir, new URL(service.baseUrl).origin);
  browser = await launchChromium();
  page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (error) => pageErrors.push(error));
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.stop();
  await service?.stop();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

beforeEach(() => {
  pageErrors.length = 0;
});

afterEach(() => {
  expect(pageErrors).toEqual([]);
});

// The notes each test starts from: whatever the last test left goes, fresh copies are saved.
let owner: CloudSession;

async function seedService(): Promise<void> {
  owner ??= cloudSessionFromAnswer(service.owner, OWNER, service.baseUrl);
  for (const note of (await fetchAllTeamNotes(owner)).notes) {
    if (!note.deletedAt) await deleteTeamNote(owner, String(note.noteId ?? note.id), { baseVersion: Number(note.version) });
  }
  round += 1;
  for (const note of NOTEBOOK) await saveTeamNote(owner, { ...note, id: `${note.id}-${round}` });
}

async function open() {
  await seedService();
  await page.goto(pageServer.url);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.fill('#desktop-team-input', TEAM);
  await page.fill('#desktop-name-input', OWNER);
  await page.fill('#desktop-password-input', PASSWORD);
  await page.click('#desktop-login-form button[type="submit"]');
  await page.waitForSelector(`.app-shell:not([hidden]) ${row('n-markup')}`, { timeout: 20_000 });
}

const editorText = () => page.inputValue('#selected-text');
const rowText = (id: string) => page.locator(`${row(id)} .note-text`).textContent();
const pills = () => page.locator('#selected-tags .tag-pill').allTextContents();

describe('the selected note', () => {
  it('a click on a row opens its transcript and pills; Escape and empty paper let it go', async () => {
    await open();
    // The first pull opens the notebook's first note; Escape lets it go.
    await page.locator('body').press('Escape');
    await expect(page.locator('#selected-empty').isVisible()).resolves.toBe(true);
    await page.click(row('n-sound'));
    await expect(page.locator('#selected-editor').isVisible()).resolves.toBe(true);
    expect(await editorText()).toBe('Sound cue 14 comes in late');
    expect((await pills()).map((text) => text.replace(/x$/, ''))).toEqual(['Sound']);
    await expect(page.locator(row('n-sound')).getAttribute('class')).resolves.toContain('selected');

    await page.locator('body').press('Escape');
    await expect(page.locator('#selected-empty').isVisible()).resolves.toBe(true);

    await page.click(row('n-props'));
    expect(await editorText()).toBe('The letter must be on the table');
    // The selection moves on the paper too.
    await expect(page.locator(row('n-props')).getAttribute('class')).resolves.toContain('selected');
    await expect(page.locator(row('n-sound')).getAttribute('class')).resolves.not.toContain('selected');
    // Below the last row the paper is empty.
    const box = (await page.locator('#notes-list').boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 10);
    await expect(page.locator('#selected-empty').isVisible()).resolves.toBe(true);
  });

  it('the note the first pull opens is claimed only once the user goes into its transcript', async () => {
    await open();
    const opened = await page.locator('#selected-text').getAttribute('data-note-id');
    expect(opened).toBeTruthy();
    const lockedNotes = async () => (await fetchNoteLocks(owner)).map((lock) => lock.noteId);
    // Nobody here chose it: colleagues may still edit it.
    await new Promise((done) => setTimeout(done, 500));
    expect(await lockedNotes()).toEqual([]);
    await page.focus('#selected-text');
    await expect.poll(lockedNotes).toEqual([opened]);
    await expect.poll(() => page.locator('#selected-text').getAttribute('readonly')).toBeNull();
    // Escape in the transcript stays with the text; out of it, it lets the note go.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.locator('body').press('Escape');
    await expect(page.locator('#selected-empty').isVisible()).resolves.toBe(true);
    await expect.poll(lockedNotes).toEqual([]);
  });

  it('commits on Return and on blur, never per keystroke; Shift+Return is a line break', async () => {
    await open();
    await page.click(row('n-sound'));
    await page.fill('#selected-text', 'Sound cue 14 comes in early');
    expect(await rowText('n-sound')).toContain('comes in late');
    await page.press('#selected-text', 'Enter');
    await expect.poll(() => rowText('n-sound')).toContain('comes in early');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).not.toBe('selected-text');

    await page.click('#selected-text');
    await page.press('#selected-text', 'End');
    await page.press('#selected-text', 'Shift+Enter');
    await page.keyboard.type('in scene 4');
    expect(await editorText()).toBe('Sound cue 14 comes in early\nin scene 4');
    expect(await rowText('n-sound')).not.toContain('scene 4');
    await page.click('#draft-input');
    await expect.poll(() => rowText('n-sound')).toContain('in scene 4');
    await expect(pills()).resolves.toContain('Scene 4');
  });

  it('an edit left by clicking another row is committed and the other row is selected', async () => {
    await open();
    await page.click(row('n-sound'));
    await page.fill('#selected-text', 'Sound cue 14 comes in late in scene 2');
    await page.click(row('n-props'));
    await expect.poll(() => rowText('n-sound')).toContain('in scene 2');
    expect(await editorText()).toBe('The letter must be on the table');
  });

  it('puts back the stored text for a blank edit and explains why', async () => {
    await open();
    await page.click(row('n-props'));
    await page.fill('#selected-text', '   ');
    await page.press('#selected-text', 'Enter');
    await expect.poll(editorText).toBe('The letter must be on the table');
    await expect(page.locator('#recording-status').textContent()).resolves.toBe(
      'Notes cannot be blank. Use delete if this note should be removed.',
    );
  });

  it('shows text with markup as text in the row, the editor and the pills', async () => {
    await open();
    await page.click(row('n-markup'));
    expect(await editorText()).toBe(NOTEBOOK[2]!.rawText);
    await expect(page.locator(`${row('n-markup')} b, ${row('n-markup')} img, #notes-panel img`).count()).resolves.toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
  });
});

describe('tags', () => {
  async function openTagManager() {
    await page.click('#tags-tab');
    await expect(page.locator('#tag-dialog').isVisible()).resolves.toBe(true);
  }

  const libraryNames = () => page.locator('#tag-list .tag-row-name').allTextContents();

  it('refuses an empty, too long or repeated name with its message and creates nothing', async () => {
    await open();
    await openTagManager();
    const before = await libraryNames();
    for (const [name, message] of [
      ['', 'Enter a tag name.'],
      ['x'.repeat(61), 'Tag names must be 60 characters or fewer.'],
      ['lighting', 'Another tag already has this name.'],
    ] as const) {
      await page.fill('#tag-name', name);
      await page.click('#tag-submit');
      await expect(page.locator('#tag-save-status').textContent()).resolves.toBe(message);
    }
    expect(await libraryNames()).toEqual(before);
  });

  it('creates a tag on the service, renames and recolours it, then deletes it', async () => {
    await open();
    await openTagManager();
    await page.fill('#tag-name', 'Pyro');
    await page.fill('#tag-assigned-member', 'Sam Fields');
    await page.press('#tag-assigned-member', 'Enter');
    await expect(page.locator('#tag-assigned-member-list li').allTextContents()).resolves.toEqual(['Sam Fieldsx']);
    await page.click('#tag-color-swatches [data-color="crimson"]');
    await expect(page.locator('#tag-form-preview-pill').textContent()).resolves.toBe('Pyro');
    await page.click('#tag-submit');
    await expect.poll(libraryNames).toContain('Pyro');
    const onService = async () => {
      const answer = await call(service.baseUrl, 'GET', `${service.teamPath}/tags`, undefined, service.owner.sessionToken);
      return (answer.tags as Array<Record<string, unknown>>).find((tag) => tag.id === 'pyro');
    };
    await expect.poll(onService).toMatchObject({ name: 'Pyro', color: 'crimson', assignedTeamMembers: ['Sam Fields'] });

    await page.click('#tag-list [data-edit-tag="pyro"]');
    expect(await page.inputValue('#tag-name')).toBe('Pyro');
    await page.fill('#tag-name', 'Pyrotechnics');
    await page.press('#tag-name', 'Enter');
    await expect.poll(() => page.locator('#tag-save-status').textContent()).toBe('Saved');
    await page.click('#tag-color-swatches [data-color="tangerine"]');
    await expect.poll(onService).toMatchObject({ name: 'Pyrotechnics', color: 'tangerine' });
    await expect.poll(libraryNames).toContain('Pyrotechnics');

    await page.click('#tag-list [data-delete-tag="pyro"]');
    await page.click('[role="alertdialog"] [data-confirm-answer="confirm"]');
    await expect.poll(libraryNames).not.toContain('Pyrotechnics');
    await expect.poll(async () => (await onService())?.deletedAt ?? null).not.toBeNull();
  });

  it("the selected note's picker adds a tag by hand and the pill's x removes it after asking", async () => {
    await open();
    await page.click(row('n-props'));
    await page.click('#note-tag-toggle');
    await expect(page.locator('#note-tag-toggle').textContent()).resolves.toBe('Done');
    await page.click('#note-tag-picker [data-pick-note-tag="lighting"]');
    await expect.poll(pills).toContain('Lightingx');
    await expect(page.locator('#note-tag-picker [data-pick-note-tag="lighting"]').getAttribute('aria-label')).resolves.toBe(
      'Lighting added',
    );
    await expect.poll(() => page.locator(`${row('n-props')} .tag-pill`).allTextContents()).toContain('Lighting');

    await page.click('#selected-tags [data-remove-note-tag="props"]');
    await page.click('[role="alertdialog"] [data-confirm-answer="confirm"]');
    await expect.poll(pills).not.toContain('Propsx');
    await expect(page.locator('#note-tag-picker [data-pick-note-tag="props"]').getAttribute('aria-label')).resolves.toBe(
      'Props removed',
    );
  });
});
