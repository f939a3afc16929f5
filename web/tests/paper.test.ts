// The ruled paper in Chromium, on the shipped page signed in to the local team
// service as the team's owner: adding, organising, completing per department,
// restoring, deleting, collapsing, folding the rail and printing, with the geometry
// checked after each step (every heading and row on the 32-pixel rules, nothing
// overlapping). The notebook is the owner's own saved copy, left in local storage
// before sign-in the way an earlier session on this computer would have left it.
// Screenshots of each view go to VM_SCREENSHOT_DIR when it is set.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { LOCAL_STATE_STORAGE_KEY } from '../src/local';
import { listen, serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';
import { launchChromium } from './support/chromium';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const screenshotDir = process.env.VM_SCREENSHOT_DIR ?? '';
const binary = serviceBinary();

const TEAM = 'Demo Production';
const OWNER = 'Dana Director';
const PASSWORD = 'opening-night-2026';

// The shipped bundle, built by the same script as the desktop's, for this service.
function buildShippedPage(serviceBaseUrl: string): string {
  const out = mkdtempSync(join(tmpdir(), 'vm-paper-page-'));
  execFileSync(process.execPath, [join(webDir, 'build.mjs'), '--out', out, '--service-base-url', serviceBaseUrl], {
    cwd: webDir,
    stdio: 'pipe',
  });
  return out;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Served under the policy the desktop host sends with the page: only the page's own
// files and calls to the team service.
async function servePage(dir: string, serviceOrigin: string) {
  const csp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
    `media-src 'self' blob: data:; connect-src 'self' ${serviceOrigin}; object-src 'none'; base-uri 'none'`;
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    // A page of the same origin without the notebook, to write its storage from.
    if (path === '/blank') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': csp }).end('<!doctype html><title>blank</title>');
      return;
    }
    const file = resolve(dir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
    });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/`, stop: () => new Promise<void>((done) => server.close(() => done())) };
}

// ---------------------------------------------------------------------------
// A small notebook: two departments on one note, scenes, pages and submitters.

const DAY1 = '2026-03-02T18:00:00.000Z';
const DAY2 = '2026-03-03T18:00:00.000Z';
const at = (base: string, minutes: number) => new Date(Date.parse(base) + minutes * 60_000).toISOString();

function seedNote(id: string, createdAt: string, text: string, extra: Record<string, unknown> = {}) {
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

const scene = (value: string) => ({ key: `scene-${value}`, label: `Scene ${value}` });
const pageRef = (value: string) => ({ key: `page-${value.toLowerCase()}`, label: `Page ${value}`, value });

// The flow on show: the views not on screen keep their own flows in the list, hidden,
// so every look at the paper's rows goes through this.
const SHOWN = '#notes-list .notes-flow:not(.paper-flow-away)';
const shown = (selector: string) => `${SHOWN} ${selector}`;

const NOTEBOOK = [
  seedNote('n-both', at(DAY1, 1), 'Sound cue 14 comes in late and the wash must follow it', {
    tagIds: ['sound', 'lighting'],
    primaryTagId: 'sound',
    sceneRefs: [scene('5')],
    pageRefs: [pageRef('12')],
    submitterName: 'Ana Lopez',
    remoteNoteId: 'n-both',
  }),
  seedNote('n-props', at(DAY1, 2), 'The letter must be on the table before the blackout', {
    tagIds: ['props'],
    primaryTagId: 'props',
    sceneRefs: [scene('5'), scene('6')],
    pageRefs: [pageRef('14'), pageRef('14B')],
    submitterName: 'Ben Ortiz',
    remoteNoteId: 'n-props',
  }),
  seedNote(
    'n-long',
    at(DAY2, 3),
    'Costume quick change in the wings takes far too long: the zipper catches every night, the hat falls off during the cross, and the second coat needs to be preset stage left before act two begins so the actor can make the entrance on the music',
    { tagIds: ['costumes'], primaryTagId: 'costumes', sceneRefs: [scene('2')], pageRefs: [pageRef('2')] },
  ),
  seedNote('n-plain', at(DAY2, 4), 'Check the spike marks before notes', {}),
];

// ---------------------------------------------------------------------------

let service: LocalTeamService;
let pageDir = '';
let pageServer: { url: string; stop: () => Promise<void> };
let browser: Browser;
let page: Page;
const pageErrors: Error[] = [];

beforeAll(async () => {
  // Without the service there is no signed-in paper to test: the file fails and says why.
  if (!binary) throw new Error('cannot run here: no team service build (set VM_BUILD_DIR to a build with vellumark-team-service)');
  service = await startTeamServiceProcess(binary, TEAM, OWNER, PASSWORD);
  pageDir = buildShippedPage(service.baseUrl);
  pageServer = await servePage(pageDir, new URL(service.baseUrl).origin);
  browser = await launchChromium();
  page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (error) => pageErrors.push(error));

  // The paper is tested on the owner's saved notebook, as it stands: the notes calls
  // to the service fail, as they would offline (its listing of the team's notes, empty
  // here, would replace the notebook at sign-in, and its answers to pushed notes would
  // rewrite them). Everything else reaches the service.
  await page.route(
    (url) => /^\/teams\/[^/]+\/notes(\/|$)/.test(url.pathname),
    (route) => route.abort('internetdisconnected'),
  );
  if (screenshotDir) mkdirSync(screenshotDir, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.stop();
  await service?.stop();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

// The owner's saved notebook, as the notebook writes it for this team and member.
function savedNotebook(notes: unknown[]) {
  return {
    notes,
    persistenceOwner: { teamId: service.owner.team.id, memberId: service.owner.member.id },
    currentMember: { id: service.owner.member.id, displayName: OWNER, role: 'owner' },
    sortDefaultVersion: 2,
  };
}

/** The saved-state record as the page last wrote it. */
async function saved(): Promise<Record<string, any>> {
  const text = await page.evaluate((key) => localStorage.getItem(key), LOCAL_STATE_STORAGE_KEY);
  return text ? JSON.parse(text) : {};
}

async function open(notes: unknown[] = NOTEBOOK, viewport = { width: 1400, height: 900 }) {
  await page.setViewportSize(viewport);
  // Written from a page of the same origin without the notebook on it: a notebook
  // page being left saves its own (empty) state as it goes.
  await page.goto(`${pageServer.url}blank`);
  await page.evaluate(
    ([key, record]) => {
      localStorage.clear();
      localStorage.setItem(key as string, JSON.stringify(record));
    },
    [LOCAL_STATE_STORAGE_KEY, savedNotebook(notes)] as const,
  );
  await page.goto(pageServer.url);
  await page.fill('#desktop-team-input', TEAM);
  await page.fill('#desktop-name-input', OWNER);
  await page.fill('#desktop-password-input', PASSWORD);
  await page.click('#desktop-login-form button[type="submit"]');
  await page.waitForSelector('.app-shell:not([hidden]) #notes-list .note-row', { timeout: 20_000 });
  await settle();
}

// Two animation frames: the paper re-measures on the next frame and the one after.
// Scrolls the note list to its top, its middle or its end.
async function scrollListTo(where: string) {
  await page.evaluate((where) => {
    const list = document.getElementById('notes-list')!;
    const end = list.scrollHeight - list.clientHeight;
    list.scrollTop = where === 'top' ? 0 : where === 'middle' ? end / 2 : end;
  }, where);
}

async function settle() {
  await page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done())))),
  );
}

beforeEach(() => {
  pageErrors.length = 0;
});

afterEach(() => {
  expect(pageErrors).toEqual([]);
});

/** Everything drawn on the paper must start on a rule, be whole rules tall and not overlap. */
async function paperProblems(onScreenOnly = false): Promise<string[]> {
  return page.evaluate(([onScreenOnly, flow]) => {
    const list = document.getElementById('notes-list')!;
    const content = list.querySelector('.notes-scroll-content')!;
    const origin = content.getBoundingClientRect().top;
    const view = list.getBoundingClientRect();
    const problems: string[] = [];
    const items = [
      ...list.querySelectorAll<HTMLElement>(
        ['.tag-section-heading', '.tag-day-heading', '.tag-scene-heading', '.note-row'].map((name) => `${flow} ${name}`).join(', '),
      ),
    ].filter((element) => {
      if (element.getClientRects().length === 0) return false;
      const box = element.getBoundingClientRect();
      return !onScreenOnly || (box.bottom > view.top && box.top < view.bottom);
    });
    let previousBottom = Number.NEGATIVE_INFINITY;
    for (const element of items) {
      const box = element.getBoundingClientRect();
      const name = `${element.className.split(' ')[0]} "${(element.textContent ?? '').slice(0, 30)}"`;
      const offset = box.top - origin - 24;
      if (Math.abs(offset - Math.round(offset / 32) * 32) > 0.5) problems.push(`${name} starts off the rules at ${offset}`);
      if (Math.abs(box.height - Math.round(box.height / 32) * 32) > 0.5 || box.height < 31) {
        problems.push(`${name} is ${box.height}px tall`);
      }
      if (box.top < previousBottom - 0.5) problems.push(`${name} overlaps the element above it`);
      previousBottom = box.bottom;
      // The text itself must fit inside the row it is given.
      const text = element.querySelector('.note-text');
      if (text && text.getBoundingClientRect().bottom > box.bottom + 6) problems.push(`${name} text spills out of its row`);
    }
    // The rules are one block's background, one 1-pixel rule at the top of every row.
    const layer = list.querySelector('.paper-rule-layer')!;
    const block = layer.querySelector<HTMLElement>('.paper-rules');
    const ruled = block ? block.getBoundingClientRect() : null;
    const rules = ruled ? Math.floor(ruled.height / 32) : 0;
    const needed = Math.ceil((content.scrollHeight - 24) / 32);
    if (rules < needed) problems.push(`only ${rules} rules for ${needed} rows`);
    if (ruled && Math.abs(ruled.top - origin - 24) > 0.5) problems.push(`the first rule is at ${ruled.top - origin}`);
    if (block && !getComputedStyle(block).backgroundSize.endsWith(' 32px')) problems.push('the rules are not one row apart');
    if (layer.querySelectorAll('.paper-red-rule').length !== 1) problems.push('the margin rule is missing');
    return problems;
  }, [onScreenOnly, SHOWN] as const);
}

async function shot(name: string) {
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

const rowsIn = (section: string) =>
  page.locator(shown(`[data-tag-section-content="${section}"] .note-row`)).evaluateAll((rows) => rows.map((row) => (row as HTMLElement).dataset.noteId));

describe('the paper, signed in', () => {
  it('adds a typed note with Return, draws it on the rules and saves it', async () => {
    await open([]);
    await expect(page.locator('.empty-note-row').textContent()).resolves.toContain('New production notes will land here.');
    await page.fill('#draft-input', 'Fog machine too loud in scene 3, page 9');
    await page.press('#draft-input', 'Enter');
    await settle();
    expect(await page.inputValue('#draft-input')).toBe('');
    const row = page.locator(shown('.note-row:not(.empty-note-row)'));
    await expect(row.count()).resolves.toBe(1);
    await expect(row.locator('.note-text').textContent()).resolves.toContain('Fog machine too loud');
    await expect(row.getAttribute('class')).resolves.toContain('selected');
    // The selected row shows its delete button's icon; an open note's check is not drawn.
    await expect(row.locator('.note-delete .icon').isVisible()).resolves.toBe(true);
    await expect(row.locator('.note-complete .icon-check').isVisible()).resolves.toBe(false);
    expect(await paperProblems()).toEqual([]);
    await expect.poll(async () => JSON.stringify((await saved()).notes ?? [])).toContain('Fog machine too loud');
    // Saved as the signed-in owner's notebook.
    expect((await saved()).persistenceOwner).toEqual({ teamId: service.owner.team.id, memberId: service.owner.member.id });
    // Shift+Return is a newline in the draft, not a note.
    await page.fill('#draft-input', 'two');
    await page.press('#draft-input', 'Shift+Enter');
    await expect(row.count()).resolves.toBe(1);
  });

  it('organises the notebook by submitter, tag, scene and page, each on the rules', async () => {
    await open();
    const views: Array<[string, string, string[]]> = [
      ['#sort-number', 'by-submitter', ['Ana Lopez', 'Ben Ortiz', 'Dana Director']],
      ['#sort-tag', 'by-tag', ['Lighting', 'Sound', 'Props', 'Costumes', 'Untagged']],
      ['#sort-scene', 'by-scene', ['Scene 2', 'Scene 5', 'Scenes 5 and 6', 'No Scene']],
      ['#sort-page', 'by-page', ['Page 2', 'Page 12', 'Page 14', 'Page 14B', 'No Page']],
    ];
    for (const [button, listClass, headings] of views) {
      await page.click(button);
      await settle();
      await expect(page.locator('#notes-list').getAttribute('class')).resolves.toContain(listClass);
      await expect(page.locator(button).getAttribute('class')).resolves.toContain('active');
      expect(await page.locator(shown('.section-label-text')).allTextContents()).toEqual(headings);
      expect(await paperProblems()).toEqual([]);
      await shot(`paper-${listClass}`);
      // A one-line note is one rule in the tag and submitter views (no pill line),
      // two elsewhere: one for the text and one for its pills.
      const span = await page.locator(shown('.note-row[data-note-id="n-both"]')).first().getAttribute('data-paper-row-span');
      expect(span).toBe(listClass === 'by-tag' || listClass === 'by-submitter' ? '1' : '2');
    }
    await expect.poll(async () => (await saved()).sortMode).toBe('page');
  });

  it('brings a view back with its own rows, remaking only what changed while it was away', async () => {
    await open();
    await page.click('#sort-tag');
    await settle();
    const longSpan = () => page.locator(shown('.note-row[data-note-id="n-long"]')).getAttribute('data-paper-row-span').then(Number);
    const wide = await longSpan();
    await page.evaluate((rows) => document.querySelectorAll(rows).forEach((row) => ((row as any).vmTagRow = true)), shown('.note-row'));

    // Away in the scene view: one department of a note is completed, another note is
    // deleted, and the window narrows.
    await page.click('#sort-scene');
    await settle();
    expect(await page.evaluate((rows) => [...document.querySelectorAll(rows)].some((row) => (row as any).vmTagRow), shown('.note-row'))).toBe(false);
    await page.click(shown('.note-row[data-note-id="n-both"] .note-complete'));
    const dialog = page.locator('dialog.department-dialog');
    await dialog.locator('input[value="sound"]').check();
    await dialog.locator('[data-department-submit]').click();
    await page.waitForTimeout(750);
    await page.click(shown('.note-row[data-note-id="n-plain"] .note-delete'));
    await page.locator('.confirm-overlay button', { hasText: 'Delete note' }).click();
    await page.setViewportSize({ width: 1100, height: 900 });
    await settle();

    await page.click('#sort-tag');
    await settle();
    await settle();
    const rows = await page.evaluate(
      (rows) => [...document.querySelectorAll<HTMLElement>(rows)].map((row) => [row.dataset.noteId, Boolean((row as any).vmTagRow)]),
      shown('.note-row'),
    );
    expect(rows).toEqual([
      ['n-both', false],
      ['n-props', true],
      ['n-long', true],
    ]);
    expect(await rowsIn('sound')).toEqual([]);
    await expect(page.locator(shown('.note-row[data-note-id="n-both"] .department-completion-progress')).textContent()).resolves.toBe(
      '1 of 2 departments complete',
    );
    // One flow on show; the scene view's stays beside it, kept from sight, from
    // assistive technology and from the keyboard, and taking no room on the paper.
    await expect(page.locator(SHOWN).count()).resolves.toBe(1);
    const away = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>('#notes-list .notes-flow.paper-flow-away')].map((flow) => {
        const list = document.getElementById('notes-list')!;
        const scrolled = list.scrollTop;
        const row = flow.querySelector<HTMLElement>('.note-row');
        row?.focus();
        const rowFocused = Boolean(row) && document.activeElement === row;
        // Brought to where it would be on screen, the row is still not there to hit.
        row?.scrollIntoView({ block: 'center' });
        const box = row?.getBoundingClientRect();
        const hits = box ? document.elementsFromPoint(box.left + box.width / 2, box.top + box.height / 2) : [];
        const onScreen = Boolean(box && box.top >= 0 && box.bottom <= window.innerHeight);
        const rowShown = hits.some((element) => row!.contains(element));
        flow.scrollTop = 0;
        list.scrollTop = scrolled;
        return {
          scenes: flow.classList.contains('flow-by-scene'),
          ariaHidden: flow.getAttribute('aria-hidden'),
          height: flow.getBoundingClientRect().height,
          onScreen,
          rowShown,
          rowFocused,
        };
      }),
    );
    expect(away).toEqual([{ scenes: true, ariaHidden: 'true', height: 0, onScreen: true, rowShown: false, rowFocused: false }]);
    // Tab from the last control on the paper leaves it without entering the hidden
    // flow, and Shift+Tab comes back to the flow on show.
    const inHiddenFlow = () => page.evaluate(() => Boolean(document.activeElement?.closest('.paper-flow-away')));
    await page.evaluate((shownFlow) => {
      const controls = [...document.querySelector(shownFlow)!.querySelectorAll<HTMLElement>('button, [tabindex="0"]')];
      controls.filter((control) => control.checkVisibility()).at(-1)!.focus();
    }, SHOWN);
    await page.keyboard.press('Tab');
    expect(await inHiddenFlow()).toBe(false);
    await page.keyboard.press('Shift+Tab');
    expect(await inHiddenFlow()).toBe(false);
    await expect(page.evaluate((shownFlow) => Boolean(document.activeElement?.closest(shownFlow)), SHOWN)).resolves.toBe(true);
    expect(await longSpan()).toBeGreaterThan(wide);
    expect(await paperProblems()).toEqual([]);
  });

  it('brings back a view whose notes did not change with its own rows, re-measured for a narrower window', async () => {
    await open();
    await page.click('#sort-tag');
    await settle();
    const spanOf = () => page.locator(shown('.note-row[data-note-id="n-long"]')).getAttribute('data-paper-row-span').then(Number);
    const wide = await spanOf();
    await page.evaluate((rows) => document.querySelectorAll(rows).forEach((row) => ((row as any).vmTagRow = true)), shown('.note-row'));
    await page.click('#sort-scene');
    await settle();
    await page.setViewportSize({ width: 1100, height: 900 });
    await settle();

    await page.click('#sort-tag');
    await settle();
    await settle();
    expect(await page.evaluate((rows) => [...document.querySelectorAll(rows)].every((row) => (row as any).vmTagRow), shown('.note-row'))).toBe(true);
    expect(await spanOf()).toBeGreaterThan(wide);
    expect(await paperProblems()).toEqual([]);
  });

  it('sizes a wrapping note to whole rules and re-measures when the window narrows', async () => {
    await open();
    await page.click('#sort-scene');
    await settle();
    const span = () => page.locator(shown('.note-row[data-note-id="n-long"]')).getAttribute('data-paper-row-span').then(Number);
    const wide = await span();
    await page.setViewportSize({ width: 1100, height: 900 });
    await settle();
    await settle();
    const narrow = await span();
    expect(narrow).toBeGreaterThan(wide);
    expect(await paperProblems()).toEqual([]);
  });

  it('sizes rows far down a long notebook once they are scrolled to, in every view', async () => {
    const wrapping =
      'The follow spot misses the entrance again because the operator cannot see the actor behind the flat, so move the mark downstage and rehearse the cue with the actor twice before the run';
    const long = Array.from({ length: 160 }, (_, n) =>
      seedNote(`n-${n}`, at(DAY1, n), n % 3 === 0 ? `${wrapping} (${n})` : `Short note ${n}`, {
        tagIds: [n % 2 ? 'sound' : 'lighting'],
        primaryTagId: n % 2 ? 'sound' : 'lighting',
        sceneRefs: [scene(String(1 + (n % 4)))],
        pageRefs: [pageRef(String(1 + (n % 9)))],
        submitterName: n % 2 ? 'Ana Lopez' : 'Ben Ortiz',
      }),
    );
    await open(long, { width: 1100, height: 700 });
    for (const view of ['#sort-number', '#sort-tag', '#sort-scene', '#sort-page', '#sort-tag']) {
      await page.click(view);
      await settle();
      for (const where of ['middle', 'bottom', 'top']) {
        await scrollListTo(where);
        await settle();
        await settle();
        expect(await paperProblems(true), `${view} at the ${where}`).toEqual([]);
      }
    }
  });

  it('shows a long view for the first time with only the runs near the screen, the others made when scrolled to', async () => {
    const wrapping = 'The hazer in the wings is too loud during the quiet scene, so turn it down and run it only in the blackout before the storm';
    const long = Array.from({ length: 600 }, (_, n) =>
      seedNote(`n-${n}`, at(DAY1, n), n % 4 === 0 ? `${wrapping} (${n})` : `Short note ${n}`, {
        tagIds: [n % 2 ? 'sound' : 'lighting'],
        primaryTagId: n % 2 ? 'sound' : 'lighting',
        sceneRefs: [scene(String(1 + (n % 5)))],
        pageRefs: [pageRef(String(1 + (n % 40)))],
      }),
    );
    await open(long, { width: 1100, height: 700 });
    const deferred = () => page.locator(shown('.paper-chunk-deferred')).count();
    // Straight after the switch, before any frame: runs far below the screen are there
    // with their height, their rows not made yet or not displayed.
    const first = await page.evaluate((flow) => {
      document.getElementById('sort-page')!.click();
      const runs = [...document.querySelectorAll<HTMLElement>(`${flow} .paper-chunk-deferred`)];
      return {
        deferred: runs.length,
        unbuilt: runs.filter((run) => !run.firstElementChild).length,
        rowsShown: runs.filter((run) => [...run.children].some((row) => row.getClientRects().length > 0)).length,
        height: Math.min(...runs.map((run) => run.getBoundingClientRect().height)),
      };
    }, SHOWN);
    expect(first.deferred).toBeGreaterThan(0);
    expect(first.unbuilt).toBeGreaterThan(0);
    expect(first.rowsShown).toBe(0);
    expect(first.height).toBeGreaterThanOrEqual(32);
    await settle();
    expect(await paperProblems(true)).toEqual([]);

    // Scrolled straight to the end: the runs there are attached and sized onto the rules.
    const rowsOnScreen = () =>
      page.evaluate((flow) => {
        const view = document.getElementById('notes-list')!.getBoundingClientRect();
        return [...document.querySelectorAll(`${flow} .note-row`)].filter((row) => {
          const box = row.getBoundingClientRect();
          return row.getClientRects().length > 0 && box.bottom > view.top && box.top < view.bottom;
        }).length;
      }, SHOWN);
    await page.evaluate(() => {
      const list = document.getElementById('notes-list')!;
      list.scrollTop = list.scrollHeight;
    });
    await settle();
    await settle();
    expect(await rowsOnScreen()).toBeGreaterThan(2);
    expect(await paperProblems(true)).toEqual([]);

    // The rest stay out of the document while far from the screen, and every row is on
    // the rules wherever the list is scrolled to.
    await page.waitForTimeout(500);
    expect(await deferred()).toBeGreaterThan(0);
    for (const where of ['top', 'middle', 'bottom']) {
      await scrollListTo(where);
      await settle();
      await settle();
      expect(await rowsOnScreen(), where).toBeGreaterThan(2);
      expect(await paperProblems(true), where).toEqual([]);
      await shot(`first-visit-${where}`);
    }
  });

  // A long notebook: short notes and every seventh one wrapping, over five scenes,
  // forty pages, two departments and two submitters.
  const longNotebook = (count: number) => {
    const wrapping =
      'The follow spot misses the entrance again because the operator cannot see the actor behind the flat, so move the mark downstage and rehearse it twice';
    return Array.from({ length: count }, (_, n) =>
      seedNote(`n-${n}`, at(DAY1, n), n % 7 === 0 ? `${wrapping} (${n})` : `Short note ${n}`, {
        tagIds: [n % 2 ? 'sound' : 'lighting'],
        primaryTagId: n % 2 ? 'sound' : 'lighting',
        sceneRefs: [scene(String(1 + (n % 5)))],
        pageRefs: [pageRef(String(1 + (n % 40)))],
        submitterName: n % 3 ? 'Ana Lopez' : 'Ben Ortiz',
      }),
    );
  };

  it('scrolls a 5,000-note paper from top to bottom in every view, each row coming into view on the rules and in its order', async () => {
    await open(longNotebook(5000), { width: 1100, height: 1000 });
    for (const view of ['#sort-number', '#sort-tag', '#sort-scene', '#sort-page']) {
      await page.click(view);
      await settle();
      // A screen at a time, in the page: every row on screen is on the rules, the rows
      // follow one another without gaps or overlaps, and their places in the list
      // (which every row in the document states) come in order, none missed.
      const walk = await page.evaluate(async (flowSelector) => {
        const list = document.getElementById('notes-list')!;
        // One frame: the rows coming into view are made on the scroll and sized before it is drawn.
        const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        const problems: string[] = [];
        const seen = new Set<number>();
        let setSize = 0;
        let elements = 0;
        list.scrollTop = 0;
        await frame();
        await frame();
        for (let step = 0; step < 2000; step += 1) {
          const view = list.getBoundingClientRect();
          const origin = list.querySelector('.notes-scroll-content')!.getBoundingClientRect().top + 24;
          const rows = [...document.querySelectorAll<HTMLElement>(`${flowSelector} .note-row`)].filter((row) => {
            const box = row.getBoundingClientRect();
            return box.height > 0 && box.bottom > view.top && box.top < view.bottom;
          });
          let previous: DOMRect | null = null;
          let place = 0;
          for (const row of rows) {
            const box = row.getBoundingClientRect();
            const offset = box.top - origin;
            const name = `row ${row.dataset.noteId} at step ${step}`;
            if (Math.abs(offset - Math.round(offset / 32) * 32) > 0.5) problems.push(`${name} is off the rules at ${offset}`);
            if (Math.abs(box.height - Math.round(box.height / 32) * 32) > 0.5) problems.push(`${name} is ${box.height}px tall`);
            if (previous && box.top < previous.bottom - 0.5) problems.push(`${name} overlaps the row above`);
            const at = Number(row.getAttribute('aria-posinset'));
            if (!(at > place)) problems.push(`${name} is at place ${at} after ${place}`);
            place = at;
            seen.add(at);
            setSize = Number(row.getAttribute('aria-setsize'));
            previous = box;
          }
          if (!rows.length) problems.push(`no row on screen at step ${step}`);
          elements = Math.max(elements, document.getElementsByTagName('*').length);
          if (problems.length > 5 || list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
          list.scrollTop += list.clientHeight;
          await frame();
        }
        const missed = [];
        for (let n = 1; n <= setSize && missed.length < 5; n += 1) if (!seen.has(n)) missed.push(n);
        return { problems, setSize, missed, elements };
      }, SHOWN);
      expect(walk.problems, view).toEqual([]);
      expect(walk.missed, view).toEqual([]);
      // Each view shows each note of this notebook once.
      expect(walk.setSize, view).toBe(5000);
      expect(walk.elements, view).toBeLessThan(5000);
    }
  }, 240_000);

  it('puts a note added while scrolled to the middle where it belongs, the rows on screen staying put', async () => {
    await open(longNotebook(1200), { width: 1100, height: 800 });
    await page.click('#sort-scene');
    await settle();
    await scrollListTo('middle');
    await settle();
    const onScreen = () =>
      page.evaluate((flowSelector) => {
        const list = document.getElementById('notes-list')!;
        const view = list.getBoundingClientRect();
        return [...document.querySelectorAll<HTMLElement>(`${flowSelector} .note-row`)]
          .map((row) => [row.dataset.noteId, Math.round(row.getBoundingClientRect().top - view.top)] as const)
          .filter(([, top]) => top >= 0 && top < view.height);
      }, SHOWN);
    const before = await onScreen();
    expect(before.length).toBeGreaterThan(5);
    // Scene 1 comes first on the paper: the new note goes in far above the screen.
    await page.fill('#draft-input', 'Scene 1: the new haze cue must wait for the blackout');
    await page.press('#draft-input', 'Enter');
    await settle();
    await settle();
    expect(await onScreen()).toEqual(before);
    expect(await paperProblems(true)).toEqual([]);

    // Scrolled up to it, the new row is the last of Scene 1, after its newest note.
    const placed = await page.evaluate(async (flowSelector) => {
      const list = document.getElementById('notes-list')!;
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      for (let top = 0; top < list.scrollHeight; top += list.clientHeight) {
        list.scrollTop = top;
        await frame();
        await frame();
        const row = [...document.querySelectorAll<HTMLElement>(`${flowSelector} .note-row`)].find((element) =>
          element.textContent?.includes('new haze cue'),
        );
        if (row) {
          const previous = row.previousElementSibling as HTMLElement | null;
          const next = row.nextElementSibling ?? row.parentElement?.nextElementSibling?.firstElementChild;
          return { previous: previous?.dataset.noteId ?? previous?.className, next: next?.className };
        }
      }
      return null;
    }, SHOWN);
    expect(placed).toEqual({ previous: 'n-1195', next: expect.stringContaining('tag-section-heading') });
    expect(await paperProblems(true)).toEqual([]);
  });

  it('walks the rows with Tab and Shift+Tab in order, into rows put in as the focus reaches them', async () => {
    await open(longNotebook(2000), { width: 1100, height: 800 });
    await page.click('#sort-scene');
    await settle();
    await scrollListTo('middle');
    await settle();
    const focusedPlace = () =>
      page.evaluate((flowSelector) => {
        const active = document.activeElement;
        const row = active?.closest<HTMLElement>(`${flowSelector} .note-row`);
        return row ? Number(row.getAttribute('aria-posinset')) : `focus on ${active?.tagName} ${active?.className}`;
      }, SHOWN);
    // The focus on the last stop of the last row in the document (and then on the
    // first row), without scrolling to it: the very next key must reach the rows not
    // made yet, not leave the paper.
    for (const key of ['Tab', 'Shift+Tab'] as const) {
      const forward = key === 'Tab';
      const start = await page.evaluate(
        ([flowSelector, forward]) => {
          const rows = [...document.querySelectorAll<HTMLElement>(`${flowSelector} .note-row`)];
          const row = forward ? rows.at(-1)! : rows[0]!;
          const stop = forward ? [...row.querySelectorAll<HTMLElement>('button:not([tabindex="-1"])')].at(-1)! : row;
          stop.focus({ preventScroll: true });
          return Number(row.getAttribute('aria-posinset'));
        },
        [SHOWN, forward] as const,
      );
      const places: Array<number | string> = [];
      for (let n = 0; n < 10; n += 1) {
        await page.keyboard.press(key);
        places.push(await focusedPlace());
      }
      expect(places[0], `${key} from the ${forward ? 'last' : 'first'} row in the document`).toBe(forward ? start + 1 : start - 1);
      // Each row once, then its buttons (going back, the buttons of the row above first).
      const rows = [...new Set(places)];
      expect(rows).toEqual(Array.from({ length: rows.length }, (_, n) => (forward ? start + 1 + n : start - 1 - n)));
      expect(rows.length).toBeGreaterThanOrEqual(3);
      await settle();
      await settle();
      expect(await paperProblems(true)).toEqual([]);
    }
  });

  it('reviews a conflict far down a long paper: its row is made and scrolled to the middle of the list, on the rules', async () => {
    const notes = longNotebook(2000);
    const conflicted = notes[1703]!;
    Object.assign(conflicted, {
      remoteNoteId: conflicted.id,
      syncConflict: {
        localText: 'Short note 1703, as typed here',
        localSnapshot: { rawText: 'Short note 1703, as typed here', body: 'Short note 1703, as typed here' },
        remoteText: conflicted.rawText,
        message: 'The note changed on the service.',
        serverUpdatedAt: at(DAY2, 1),
        serverVersion: 3,
      },
    });
    await open(notes, { width: 1100, height: 800 });
    for (const view of ['#sort-scene', '#sort-tag']) {
      await page.click(view);
      await settle();
      await scrollListTo('top');
      await settle();
      await expect(page.locator('#sync-retry-button').textContent(), view).resolves.toBe('Review');
      await page.click('#sync-retry-button');
      // A smooth scroll across the paper, runs made and measured on the way.
      const row = page.locator(shown(`.note-row[data-note-id="${conflicted.id}"]`));
      const where = () =>
        page.evaluate(
          ([flow, id]) => {
            const list = document.getElementById('notes-list')!;
            const element = document.querySelector(`${flow} .note-row[data-note-id="${id}"]`);
            if (!element) return `not in the document (list scrolled to ${list.scrollTop} of ${list.scrollHeight})`;
            const view = list.getBoundingClientRect();
            const box = element.getBoundingClientRect();
            const off = Math.round(box.top + box.height / 2 - (view.top + view.height / 2));
            return Math.abs(off) < view.height / 4 ? 'near the middle' : `${off}px from the middle (list scrolled to ${list.scrollTop})`;
          },
          [SHOWN, conflicted.id] as const,
        );
      await expect.poll(where, { message: `${view}: the conflicted row` }).toBe('near the middle');
      await expect(row.getAttribute('class')).resolves.toContain('selected');
      await expect(page.locator('#selected-sync-conflict').isVisible()).resolves.toBe(true);
      await settle();
      expect(await paperProblems(true), view).toEqual([]);
    }
  });

  it('completes one department of a two-department note, then the other, then restores it', async () => {
    await open();
    await page.click('#sort-tag');
    await settle();
    expect(await rowsIn('sound')).toEqual(['n-both']);

    await page.click(shown('[data-tag-section-content="sound"] .note-row[data-note-id="n-both"] .note-complete'));
    const dialog = page.locator('dialog.department-dialog');
    await expect(dialog.locator('h2').textContent()).resolves.toBe('Complete for which departments?');
    await expect(dialog.locator('input[type="checkbox"]').count()).resolves.toBe(2);
    const submit = dialog.locator('[data-department-submit]');
    await expect(submit.isDisabled()).resolves.toBe(true);
    await dialog.locator('input[value="sound"]').check();
    await submit.click();
    await expect(page.locator(shown('[data-tag-section-content="sound"] .note-row.completing')).count()).resolves.toBe(1);
    await page.waitForTimeout(750);
    await settle();
    expect(await rowsIn('sound')).toEqual([]);
    expect(await rowsIn('lighting')).toEqual(['n-both']);
    expect(await paperProblems()).toEqual([]);

    // Only the unfinished department is offered the second time.
    await page.click(shown('[data-tag-section-content="lighting"] .note-row[data-note-id="n-both"] .note-complete'));
    await expect(dialog.locator('input[type="checkbox"]').count()).resolves.toBe(1);
    await dialog.locator('input[value="lighting"]').check();
    await dialog.locator('[data-department-submit]').click();
    await page.waitForTimeout(750);
    await settle();
    await expect(page.locator(shown('.note-row[data-note-id="n-both"]')).count()).resolves.toBe(0);

    await page.click('#view-completed');
    await settle();
    expect(await rowsIn('sound')).toEqual(['n-both']);
    expect(await rowsIn('lighting')).toEqual(['n-both']);
    expect(await paperProblems()).toEqual([]);
    await shot('paper-completed');

    await page.click(shown('[data-tag-section-content="sound"] .note-row[data-note-id="n-both"] .note-complete'));
    await expect(dialog.locator('h2').textContent()).resolves.toBe('Reopen for which departments?');
    await dialog.locator('input[value="sound"]').check();
    await dialog.locator('[data-department-submit]').click();
    await settle();
    expect(await rowsIn('sound')).toEqual([]);
    expect(await rowsIn('lighting')).toEqual(['n-both']);
    await page.click('#view-todo');
    await settle();
    expect(await rowsIn('sound')).toEqual(['n-both']);
    const completion = (await saved()).notes.find((note: any) => note.id === 'n-both').departmentCompletion;
    expect(completion.lighting.completedAt).toBeTruthy();
    expect(completion.sound.completedAt).toBeNull();
  });

  it('deletes a note only after the confirmation', async () => {
    await open();
    await page.click(shown('.note-row[data-note-id="n-plain"] .note-delete'));
    const overlay = page.locator('.confirm-overlay');
    await expect(overlay.locator('h2').textContent()).resolves.toBe('Delete this note?');
    await page.keyboard.press('Escape');
    await expect(overlay.count()).resolves.toBe(0);
    await expect(page.locator(shown('.note-row[data-note-id="n-plain"]')).count()).resolves.toBe(1);

    await page.click(shown('.note-row[data-note-id="n-plain"] .note-delete'));
    await overlay.locator('button', { hasText: 'Delete note' }).click();
    await settle();
    await expect(page.locator(shown('.note-row[data-note-id="n-plain"]')).count()).resolves.toBe(0);
    await expect.poll(async () => (await saved()).notes.map((note: any) => note.id)).not.toContain('n-plain');
    expect(await paperProblems()).toEqual([]);
  });

  it('collapses and expands a section in place and remembers it', async () => {
    await open();
    await page.click('#sort-tag');
    await settle();
    const toggle = page.locator(shown('[data-toggle-tag-section="props"]'));
    await toggle.click();
    await expect(toggle.getAttribute('aria-expanded')).resolves.toBe('false');
    await expect(toggle.getAttribute('aria-label')).resolves.toBe('Show Props notes');
    await page.waitForTimeout(700);
    await settle();
    const content = page.locator(shown('[data-tag-section-content="props"]'));
    await expect(content.getAttribute('class')).resolves.toContain('collapsed');
    await expect(content.getAttribute('aria-hidden')).resolves.toBe('true');
    await expect(content.isVisible()).resolves.toBe(false);
    expect(await paperProblems()).toEqual([]);
    await expect.poll(async () => (await saved()).collapsedTagSectionIds).toEqual(['props']);
    await toggle.click();
    await page.waitForTimeout(700);
    await expect(content.isVisible()).resolves.toBe(true);
    expect(await paperProblems()).toEqual([]);
  });

  it('collapses and expands a long section: the section below takes the screen, and the rows come back on the rules', async () => {
    await open(longNotebook(1200), { width: 1100, height: 800 });
    await page.click('#sort-tag');
    await settle();
    await scrollListTo('top');
    await settle();
    const rowsOnScreen = (section: string) =>
      page.evaluate(
        ([flow, section]) => {
          const view = document.getElementById('notes-list')!.getBoundingClientRect();
          return [...document.querySelectorAll(`${flow} [data-tag-section-content="${section}"] .note-row`)].filter((row) => {
            const box = row.getBoundingClientRect();
            return box.height > 0 && box.bottom > view.top && box.top < view.bottom;
          }).length;
        },
        [SHOWN, section] as const,
      );
    const rowsIn = (section: string) => page.locator(shown(`[data-tag-section-content="${section}"] .note-row`)).count();
    expect(await rowsOnScreen('lighting')).toBeGreaterThan(5);
    const toggle = page.locator(shown('[data-toggle-tag-section="lighting"]'));
    await toggle.click();
    await page.waitForTimeout(700);
    await settle();
    await settle();
    // The closed section's rows leave the document; the next section's fill the screen.
    await expect.poll(() => rowsIn('lighting')).toBe(0);
    expect(await rowsOnScreen('sound')).toBeGreaterThan(5);
    expect(await paperProblems(true)).toEqual([]);

    await toggle.click();
    await page.waitForTimeout(700);
    await settle();
    await settle();
    await expect.poll(() => rowsOnScreen('lighting')).toBeGreaterThan(5);
    expect(await paperProblems(true)).toEqual([]);
    for (const where of ['middle', 'bottom']) {
      await scrollListTo(where);
      await settle();
      await settle();
      expect(await paperProblems(true), where).toEqual([]);
    }
  });

  it('folds the rail sideways at 1000 px and by height at 700 px', async () => {
    await open(NOTEBOOK, { width: 1000, height: 800 });
    const railWidth = () => page.locator('#rehearsal-rail').evaluate((el) => el.getBoundingClientRect().width);
    expect(await railWidth()).toBeCloseTo(280, 0);
    await expect(page.locator('#quick-record-button').isVisible()).resolves.toBe(false);
    await page.click('#rail-toggle');
    await page.waitForTimeout(400);
    await settle();
    expect(await railWidth()).toBeLessThan(1);
    await expect(page.locator('#rail-toggle').getAttribute('aria-label')).resolves.toBe('Show controls');
    await expect(page.locator('#quick-record-button').isVisible()).resolves.toBe(true);
    expect(await paperProblems()).toEqual([]);
    await shot('rail-folded-1000');

    await open(NOTEBOOK, { width: 700, height: 900 });
    const boxes = () =>
      page.evaluate(() =>
        ['#rehearsal-rail', '#rail-toggle', '.paper'].map((selector) => {
          const box = document.querySelector(selector)!.getBoundingClientRect();
          return { top: box.top, bottom: box.bottom, height: box.height, width: box.width };
        }),
      );
    const [rail, handle, paper] = await boxes();
    expect(rail!.bottom).toBeLessThanOrEqual(handle!.top + 1);
    expect(handle!.bottom).toBeLessThanOrEqual(paper!.top + 1);
    expect(handle!.height).toBeCloseTo(18, 0);
    expect(paper!.height).toBeGreaterThanOrEqual(520);
    await page.click('#rail-toggle');
    await page.waitForTimeout(400);
    const [foldedRail] = await boxes();
    expect(foldedRail!.height).toBeLessThan(1);
    expect(await paperProblems()).toEqual([]);
    await shot('rail-folded-700');
  });

  it('prints the chosen departments as a to-do packet', async () => {
    await open();
    await page.evaluate(() => {
      (window as any).printCalls = 0;
      window.print = () => {
        (window as any).printCalls += 1;
      };
    });
    await page.click('#print-export-button');
    const dialog = page.locator('#print-export-dialog');
    await expect(dialog.isVisible()).resolves.toBe(true);
    const options = await page.locator('.print-export-option-label').allTextContents();
    expect(options).toEqual(['Lighting', 'Sound', 'Props', 'Costumes', 'Untagged']);
    await expect(page.locator('#print-export-summary').textContent()).resolves.toBe('4 to-do notes selected');
    await page.click('#print-export-clear');
    await expect(page.locator('#print-export-submit').isDisabled()).resolves.toBe(true);
    await page.check('[data-print-export-tag="sound"]');
    await page.check('[data-print-export-tag="lighting"]');
    await page.check('[data-print-export-tag="props"]');
    await expect(page.locator('#print-export-summary').textContent()).resolves.toBe('2 to-do notes selected');
    await page.click('#print-export-submit');

    const packet = await page.evaluate(() => {
      const surface = document.getElementById('print-export-surface')!;
      return {
        printed: (window as any).printCalls,
        hidden: surface.hidden,
        bodyClass: document.body.className,
        title: surface.querySelector('h1')?.textContent,
        sections: [...surface.querySelectorAll('.print-packet-section')].map((section) => ({
          heading: section.querySelector('h2')?.textContent,
          days: section.querySelectorAll('.print-packet-day').length,
          scenes: [...section.querySelectorAll('.print-packet-scene h4')].map((h) => h.textContent),
          notes: [...section.querySelectorAll('.print-packet-note')].map((n) => (n as HTMLElement).dataset.noteId),
          boxes: section.querySelectorAll('.print-packet-box').length,
          meta: [...section.querySelectorAll('.print-packet-meta')].map((m) => m.textContent),
        })),
      };
    });
    expect(packet.printed).toBe(1);
    expect(packet.hidden).toBe(false);
    expect(packet.bodyClass).toContain('printing-export');
    expect(packet.title).toBe('Untitled Project To-do List');
    // The two-department note prints once, under the first chosen department in catalog order.
    expect(packet.sections).toEqual([
      { heading: 'Lighting', days: 1, scenes: ['Scene 5'], notes: ['n-both'], boxes: 1, meta: ['Note 1 · Sound · Lighting'] },
      { heading: 'Props', days: 1, scenes: ['Scenes 5 and 6'], notes: ['n-props'], boxes: 1, meta: ['Note 2 · Props'] },
    ]);
    await expect(dialog.isVisible()).resolves.toBe(false);
    // A print call that returns at once leaves the packet for 1200 ms, then clears it.
    await page.waitForTimeout(1400);
    const after = await page.evaluate(() => ({
      hidden: document.getElementById('print-export-surface')!.hidden,
      html: document.getElementById('print-export-surface')!.innerHTML,
      bodyClass: document.body.className,
    }));
    expect(after).toEqual({ hidden: true, html: '', bodyClass: '' });
  });
});
