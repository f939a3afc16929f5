// Sign-in, role refusal, session expiry and account recovery in Chromium, against a
// team service on loopback.
import { build } from 'esbuild';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, cpSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, type Page } from 'playwright-core';
import { launchChromium } from './support/chromium';
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it } from 'vitest';
import { listen, serviceBinary, startFakeTeamService, startLocalTeamService, type TeamBackend } from './signinService';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// ---------------------------------------------------------------------------
// The page: the shipped document and composition, plus a probe that makes one
// team call the way the background sync does and routes an expiry the same way.

const PRELUDE = `
// Holds the page's own start-up back so the harness composes the app itself.
const login = document.getElementById('desktop-login');
if (login) login.id = 'desktop-login-held';
`;

const HARNESS = (web: string) => `
import './prelude';
import { composeApp, defaultDependencies } from ${JSON.stringify(join(web, 'app.ts'))};
import { fetchNoteLocks, isSessionExpiredError } from ${JSON.stringify(join(web, 'src/api/index.ts'))};
document.getElementById('desktop-login-held')!.id = 'desktop-login';
const app = composeApp(defaultDependencies);
(window as any).vmTest = {
  state: () => ({
    sessionExpired: app.state.sessionExpired,
    sessionToken: app.state.cloudSession?.sessionToken ?? null,
    member: app.state.currentMember,
    notes: app.state.notes.map((note) => note.rawText),
    teamMembers: app.state.teamMembers.map((member) => member.displayName),
    teamStatus: app.state.teamMembersStatus,
  }),
  // Answers whether the service still accepts the session; only an expiry counts.
  async probeService() {
    try {
      await fetchNoteLocks(app.state.cloudSession);
    } catch (error) {
      if (isSessionExpiredError(error)) {
        app.helpers.showSessionExpiredLogin();
        return 'expired';
      }
    }
    return 'accepted';
  },
};
`;

async function buildPage(serviceBaseUrl: string): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'vm-signin-page-'));
  writeFileSync(join(out, 'prelude.ts'), PRELUDE);
  writeFileSync(join(out, 'harness.ts'), HARNESS(webDir));
  await build({
    entryPoints: [join(out, 'harness.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    outfile: join(out, 'app.js'),
    define: {
      __VM_SERVICE_BASE_URL__: JSON.stringify(serviceBaseUrl),
      __VM_BUILD_VERSION__: JSON.stringify('0.3.199'),
      __VM_RELEASE_DOWNLOAD_URL__: JSON.stringify(''),
    },
    logLevel: 'error',
  });
  writeFileSync(join(out, 'index.html'), readFileSync(join(webDir, 'index.html')));
  for (const name of ['styles.css', 'messages.css', 'styles']) {
    if (existsSync(join(webDir, name))) cpSync(join(webDir, name), join(out, name), { recursive: true });
  }
  return out;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

async function servePage(dir: string): Promise<{ url: string; stop: () => Promise<void> }> {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = resolve(dir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/`, stop: () => new Promise((done) => server.close(() => done())) };
}

// ---------------------------------------------------------------------------

let backend: TeamBackend;
let pageDir: string;
let pageServer: { url: string; stop: () => Promise<void> };
let browser: Browser;
let page: Page;
const pageErrors: Error[] = [];

beforeAll(async () => {
  // The local team service from the build (VM_BUILD_DIR, set by the test script);
  // without a build, or with VM_SIGNIN_SERVICE=stand-in, the stand-in answers.
  const binary = process.env.VM_SIGNIN_SERVICE === 'stand-in' ? null : serviceBinary();
  backend = binary ? await startLocalTeamService(binary) : await startFakeTeamService();
  console.info(`sign-in tests run against the ${backend.kind}`);
  pageDir = await buildPage(backend.baseUrl);
  pageServer = await servePage(pageDir);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.stop();
  await backend?.stop();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

// One page for the whole file: a fresh browser context costs seconds on a busy
// machine, while clearing storage and reloading costs milliseconds.
beforeEach(async () => {
  if (!page) {
    page = await (await browser.newContext()).newPage();
    page.on('pageerror', (error) => pageErrors.push(error));
  }
  await page.goto(pageServer.url);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  pageErrors.length = 0;
});

afterEach(() => {
  expect(pageErrors).toEqual([]);
});

async function signIn(team: string, name: string, password: string) {
  await page.fill('#desktop-team-input', team);
  await page.fill('#desktop-name-input', name);
  await page.fill('#desktop-password-input', password);
  await page.click('#desktop-login-form button[type="submit"]');
}

const status = () => page.locator('#desktop-login-status');

describe('sign-in in the browser', () => {
  const vm = <T>(fn: string) => page.evaluate(`window.vmTest.${fn}`) as Promise<T>;

  it('signs the demo member in, shows the notebook and remembers only team, name and device', async () => {
    await signIn(` ${backend.teamName} `, backend.desktop.name, backend.desktop.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(await page.locator('#desktop-login').isHidden()).toBe(true);
    // The first sync's last word on the status line is the phone-clip check's.
    await expect.poll(() => page.locator('#recording-status').textContent()).toBe('No new phone clips.');

    const { sessionToken } = await vm<{ sessionToken: string }>('state()');
    expect(sessionToken).toBeTruthy();
    const stored = await page.evaluate(() => ({ ...localStorage }));
    expect(stored['vellumark-desktop-team-name']).toBe(backend.teamName);
    expect(stored['tallowbook-desktop-display-name']).toBe(backend.desktop.name);
    expect(stored['tallowbook-desktop-device-id']).toMatch(/^desktop-[0-9a-z]+-[0-9a-z]{8}$/);
    const everything = JSON.stringify(stored);
    expect(everything).not.toContain(backend.desktop.password);
    expect(everything).not.toContain(sessionToken);
  });

  it('a wrong password shows the service text and leaves the form usable', async () => {
    await signIn(backend.teamName, backend.desktop.name, 'not-the-password');
    await expect.poll(() => status().textContent()).toBe('Production team, name, or password is incorrect.');
    expect(await page.locator('#desktop-password-input').isEnabled()).toBe(true);
    expect(await page.locator('#desktop-team-input').inputValue()).toBe(backend.teamName);
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
  });

  it('refuses a role without desktop access', async () => {
    await signIn(backend.teamName, backend.mobile.name, backend.mobile.password);
    await expect.poll(() => status().textContent()).toBe('This role cannot use the desktop notebook.');
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
    expect(await vm('state()')).toMatchObject({ sessionToken: null, member: null });
    expect(await page.locator('#desktop-password-input').isEnabled()).toBe(true);
  });

  it.each([
    ['the admin', () => backend.desktop, true],
    ['a viewer', () => backend.viewer, false],
  ])('signed in as %s, the controls follow the role', async (_label, who, writes) => {
    const member = who();
    await signIn(backend.teamName, member.name, member.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    const draft = page.locator('#draft-input');
    const record = page.locator('#record-button');
    expect(await draft.isEnabled()).toBe(writes);
    expect(await draft.getAttribute('placeholder')).toBe(writes ? 'Type or dictate a note...' : 'This role cannot create notes.');
    expect(await record.getAttribute('title')).toBe(writes ? 'Hold to record note' : 'Recording is not enabled for this role.');
    expect(await page.locator('#add-note-button').getAttribute('title')).toBe(writes ? 'Add note' : 'This role cannot create notes.');
    expect(await page.locator('#team-tab').isVisible()).toBe(writes);
  });

  it('an expired session returns to sign-in with typed notes kept, and signing in again resumes', async () => {
    await signIn(backend.teamName, backend.desktop.name, backend.desktop.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    await page.fill('#draft-input', 'Follow spot late on the storm entrance');
    await page.press('#draft-input', 'Enter');
    await page.locator('.note-row:not(.empty-note-row)').first().waitFor();
    await page.fill('#draft-input', 'Thunder sheet cue 14');
    expect(await vm('probeService()')).toBe('accepted');

    await backend.expireDesktopSessions();
    expect(await vm('probeService()')).toBe('expired');

    await page.locator('#desktop-login').waitFor({ state: 'visible' });
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
    expect(await status().textContent()).toBe('Session expired. Sign in again to resume syncing. Local work is safe.');
    expect(await page.locator('#desktop-team-input').inputValue()).toBe(backend.teamName);
    expect(await page.locator('#desktop-name-input').inputValue()).toBe(backend.desktop.name);
    expect(await page.locator('#desktop-password-input').inputValue()).toBe('');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('desktop-password-input');
    expect(await vm('state()')).toMatchObject({ sessionExpired: true, notes: ['Follow spot late on the storm entrance'] });

    await page.fill('#desktop-password-input', backend.desktop.password);
    await page.click('#desktop-login-form button[type="submit"]');
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    // The tag view shows a note under each of its tags, so count notes by id.
    const notesShown = await page
      .locator('.note-row:not(.empty-note-row)')
      .evaluateAll((rows) => [...new Map(rows.map((row) => [(row as HTMLElement).dataset.noteId, row.querySelector('.note-text')?.textContent ?? ''])).values()]);
    expect(notesShown).toEqual([expect.stringContaining('Follow spot late on the storm entrance')]);
    expect(await page.locator('#draft-input').inputValue()).toBe('Thunder sheet cue 14');
    expect(await vm('state()')).toMatchObject({ sessionExpired: false });
    expect(await vm('probeService()')).toBe('accepted');
  });

  it.each([
    ['an address on the team', () => backend.knownEmail],
    ['an unknown address', () => 'nobody@example.test'],
  ])('the recovery panel sends a reset request for %s and shows the neutral answer', async (_label, address) => {
    const email = address();
    await page.click('#forgot-password-action');
    await page.locator('#account-recovery-panel').waitFor({ state: 'visible' });
    expect(await page.locator('#account-recovery-submit').textContent()).toBe('Send Reset Email');
    await page.fill('#account-recovery-email', email);
    await page.press('#account-recovery-email', 'Enter');
    await expect
      .poll(() => status().textContent())
      .toBe('If that email is on a team, we sent password reset instructions.');
    if (email === backend.knownEmail) expect(await backend.resetMailSentTo(email)).toBe(true);

    await page.click('#account-recovery-cancel');
    expect(await page.locator('#account-recovery-panel').isHidden()).toBe(true);
  });

  it('a first sign-in with a temporary password sets a personal one and opens the notebook', async () => {
    const newcomer = await backend.temporaryMember();
    await signIn(backend.teamName, newcomer.name, newcomer.password);
    await page.locator('#invite-accept').waitFor({ state: 'visible' });
    expect(await page.locator('#desktop-login').isHidden()).toBe(true);
    expect(await page.locator('#invite-accept-title').textContent()).toBe('Set Password');
    expect(await page.locator('#invite-accept-summary').textContent()).toBe(
      'Temporary password accepted. Set a personal password to finish signing in.',
    );
    expect(await page.locator('#invite-accept-button').textContent()).toBe('Set Password');
    expect(await page.locator('#desktop-password-input').inputValue()).toBe('');

    await page.fill('#invite-password-input', 'too-short');
    await page.fill('#invite-password-confirm-input', 'too-short');
    await page.click('#invite-accept-button');
    expect(await page.locator('#invite-accept-status').textContent()).toBe('Password must be at least 12 characters.');

    const personal = 'my-own-prompt-book-2026';
    await page.fill('#invite-password-input', personal);
    await page.fill('#invite-password-confirm-input', personal);
    await page.click('#invite-accept-button');
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(await page.locator('#invite-accept').isHidden()).toBe(true);
    expect(await vm('state()')).toMatchObject({ member: { displayName: newcomer.name } });
  });

  it('an invite link in the address signs the invited person in and leaves the address clean', async () => {
    const name = 'Ines Invitee';
    const token = await backend.issueInvite(name, 'ines@example.test');
    await page.goto(`${pageServer.url}?invite=${encodeURIComponent(token)}&view=tag`);
    await page.locator('#invite-accept').waitFor({ state: 'visible' });
    expect(await page.locator('#desktop-login').isHidden()).toBe(true);
    expect(await page.locator('#invite-accept-title').textContent()).toBe('Team Invite');
    expect(await page.locator('#invite-sign-in-instead').textContent()).toBe('Sign in instead');

    const password = 'stage-left-entrance-2026';
    await page.fill('#invite-password-input', password);
    await page.fill('#invite-password-confirm-input', password);
    await page.click('#invite-accept-button');
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(new URL(page.url()).search).toBe('?view=tag');
    expect(await vm('state()')).toMatchObject({ member: { displayName: name } });
    expect(await page.evaluate(() => localStorage.getItem('tallowbook-desktop-display-name'))).toBe(name);
  });

  it('the admin opens Manage Team from the Team tab, adds a person through the form and closes it', async (ctx) => {
    if (backend.kind !== 'local team service') ctx.skip();
    await signIn(backend.teamName, backend.desktop.name, backend.desktop.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    await page.click('#team-tab');
    await page.locator('#team-dialog').waitFor({ state: 'visible' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('team-member-name');
    await expect.poll(async () => (await vm<{ teamMembers: string[] }>('state()')).teamMembers).toContain(backend.desktop.name);

    await page.fill('#team-member-name', 'Stage Left Crew');
    await page.click('#team-member-submit');
    await expect.poll(async () => (await vm<{ teamStatus: string }>('state()')).teamStatus).toBe('Stage Left Crew is Member.');
    expect(await page.locator('#team-member-name').inputValue()).toBe('');
    expect((await vm<{ teamMembers: string[] }>('state()')).teamMembers).toContain('Stage Left Crew');

    await page.click('#team-dialog-close');
    expect(await page.locator('#team-dialog').isHidden()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('team-tab');
  });
});
