// Sign-in, role refusal, session expiry and account recovery in Chromium, against a
// team service on loopback.
import { build } from 'esbuild';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, cpSync, existsSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it } from 'vitest';
import { capabilitiesForRole } from '../src/permissions';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// ---------------------------------------------------------------------------
// The team service: a small stand-in that answers the account calls and one team
// call, with real token checks, so expiry can be caused from outside the page.

interface TeamBackend {
  baseUrl: string;
  teamName: string;
  owner: { name: string; password: string };
  mobile: { name: string; password: string };
  revokeAllTokens(): void;
  recoveryRequests: Array<{ path: string; email: string }>;
  loginRequests: Array<{ headers: IncomingMessage['headers']; body: Record<string, unknown> }>;
  stop(): Promise<void>;
}

async function listen(server: Server): Promise<number> {
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no port');
  return address.port;
}

async function readBody(req: IncomingMessage): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : {};
}

async function startFakeTeamService(): Promise<TeamBackend> {
  const team = { id: 'team-demo0001', name: 'Demo Production', projectTitle: 'The Tempest' };
  const members = [
    { id: 'mem-owner', displayName: 'Dana Director', role: 'owner', password: 'opening-night-2026' },
    { id: 'mem-mobile', displayName: 'Pat Phone', role: 'mobile', password: 'phone-only-pass-1' },
  ];
  const tokens = new Map<string, string>();
  const recoveryRequests: TeamBackend['recoveryRequests'] = [];
  const loginRequests: TeamBackend['loginRequests'] = [];
  let counter = 0;
  const same = (a: unknown, b: string) => String(a ?? '').trim().replace(/\s+/g, ' ').toLowerCase() === b.toLowerCase();

  const send = (res: ServerResponse, origin: string | undefined, status: number, body?: unknown) => {
    res.writeHead(status, {
      'Access-Control-Allow-Origin': origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, X-Vellumark-Client, X-Vellumark-Client-Version',
      'Access-Control-Expose-Headers': 'Retry-After',
      ...(body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' }),
    });
    res.end(body === undefined ? undefined : JSON.stringify(body));
  };
  const failure = (code: string, text: string) => ({ error: text, message: text, code });

  const server = createServer(async (req, res) => {
    const origin = req.headers.origin;
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (req.method === 'OPTIONS') return send(res, origin, 204);
    const body = req.method === 'GET' ? {} : await readBody(req);

    if (req.method === 'POST' && url.pathname === '/teams/login') {
      loginRequests.push({ headers: req.headers, body });
      const member = members.find((m) => same(body.deviceLabel, m.displayName));
      if (!same(body.productionTeam, team.name) || !member || body.password !== member.password) {
        return send(res, origin, 401, failure('invalid_credentials', 'Production team, name, or password is incorrect.'));
      }
      counter += 1;
      const token = `token-${counter}`;
      tokens.set(token, member.id);
      return send(res, origin, 200, {
        sessionToken: token,
        deviceId: body.deviceId,
        team,
        member: { id: member.id, displayName: member.displayName, role: member.role },
        capabilities: capabilitiesForRole(member.role),
      });
    }
    if (req.method === 'POST' && url.pathname.startsWith('/account-recovery/')) {
      recoveryRequests.push({ path: url.pathname, email: String(body.email ?? '') });
      return send(res, origin, 200, { ok: true });
    }
    if (req.method === 'GET' && url.pathname === `/teams/${team.id}/note-locks`) {
      const token = String(req.headers.authorization ?? '').replace(/^Bearer /, '');
      if (!tokens.has(token)) {
        return send(res, origin, 401, failure('session_expired', 'Session expired. Sign in again to resume syncing.'));
      }
      return send(res, origin, 200, { locks: [], serverTime: new Date().toISOString() });
    }
    return send(res, origin, 404, failure('not_found', 'Not found.'));
  });
  const port = await listen(server);
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    teamName: team.name,
    owner: { name: members[0]!.displayName, password: members[0]!.password },
    mobile: { name: members[1]!.displayName, password: members[1]!.password },
    revokeAllTokens: () => tokens.clear(),
    recoveryRequests,
    loginRequests,
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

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
import { fetchNoteLocks, isSessionExpiredError } from ${JSON.stringify(join(web, 'src/cloud.ts'))};
document.getElementById('desktop-login-held')!.id = 'desktop-login';
const app = composeApp(defaultDependencies);
(window as any).vmTest = {
  state: () => ({ sessionExpired: app.state.sessionExpired, hasSession: Boolean(app.state.cloudSession), member: app.state.currentMember }),
  async probeService() {
    try {
      await fetchNoteLocks(app.state.cloudSession);
      return 'ok';
    } catch (error) {
      if (isSessionExpiredError(error)) {
        app.helpers.showSessionExpiredLogin();
        return 'expired';
      }
      return String(error);
    }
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
  backend = await startFakeTeamService();
  pageDir = await buildPage(backend.baseUrl);
  pageServer = await servePage(pageDir);
  // Playwright gives every launch a fresh profile folder of its own.
  browser = await chromium.launch({
    executablePath: process.env.VM_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.stop();
  await backend?.stop();
  rmSync(pageDir, { recursive: true, force: true });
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
  it('signs the demo owner in, shows the notebook and remembers only team, name and device', async () => {
    await signIn(` ${backend.teamName} `, backend.owner.name, backend.owner.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(await page.locator('#desktop-login').isHidden()).toBe(true);
    expect(await page.locator('#recording-status').textContent()).toBe(`Signed in as ${backend.teamName}`);

    const login = backend.loginRequests.at(-1)!;
    expect(login.body).toMatchObject({ productionTeam: backend.teamName, deviceLabel: backend.owner.name });
    expect(String(login.body.deviceId)).toMatch(/^desktop-/);

    const stored = await page.evaluate(() => ({ ...localStorage }));
    expect(stored['vellumark-desktop-team-name']).toBe(backend.teamName);
    expect(stored['tallowbook-desktop-display-name']).toBe(backend.owner.name);
    expect(stored['tallowbook-desktop-device-id']).toBe(login.body.deviceId);
    const everything = JSON.stringify(stored);
    expect(everything).not.toContain(backend.owner.password);
    expect(everything).not.toMatch(/token-\d/);
  });

  it('a wrong password shows the service text and leaves the form usable', async () => {
    await signIn(backend.teamName, backend.owner.name, 'not-the-password');
    await expect.poll(() => status().textContent()).toBe('Production team, name, or password is incorrect.');
    expect(await page.locator('#desktop-password-input').isEnabled()).toBe(true);
    expect(await page.locator('#desktop-team-input').inputValue()).toBe(backend.teamName);
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
  });

  it('refuses a role without desktop access', async () => {
    await signIn(backend.teamName, backend.mobile.name, backend.mobile.password);
    await expect.poll(() => status().textContent()).toBe('This role cannot use the desktop notebook.');
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
    expect(await page.evaluate(() => (window as any).vmTest.state())).toMatchObject({ hasSession: false, member: null });
    expect(await page.locator('#desktop-password-input').isEnabled()).toBe(true);
  });

  it('an expired session returns to sign-in with the typed note kept, and signing in again resumes', async () => {
    await signIn(backend.teamName, backend.owner.name, backend.owner.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    await page.fill('#draft-input', 'Follow spot late on the storm entrance');
    expect(await page.evaluate(() => (window as any).vmTest.probeService())).toBe('ok');

    backend.revokeAllTokens();
    expect(await page.evaluate(() => (window as any).vmTest.probeService())).toBe('expired');

    await page.locator('#desktop-login').waitFor({ state: 'visible' });
    expect(await page.locator('.app-shell').isHidden()).toBe(true);
    expect(await status().textContent()).toBe('Session expired. Sign in again to resume syncing. Local work is safe.');
    expect(await page.locator('#desktop-team-input').inputValue()).toBe(backend.teamName);
    expect(await page.locator('#desktop-name-input').inputValue()).toBe(backend.owner.name);
    expect(await page.locator('#desktop-password-input').inputValue()).toBe('');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('desktop-password-input');
    expect(await page.evaluate(() => (window as any).vmTest.state().sessionExpired)).toBe(true);

    await page.fill('#desktop-password-input', backend.owner.password);
    await page.click('#desktop-login-form button[type="submit"]');
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(await page.locator('#draft-input').inputValue()).toBe('Follow spot late on the storm entrance');
    expect(await page.evaluate(() => (window as any).vmTest.probeService())).toBe('ok');
  });

  it('the recovery panel sends a request and shows the neutral answer', async () => {
    await page.click('#forgot-password-action');
    await page.locator('#account-recovery-panel').waitFor({ state: 'visible' });
    expect(await page.locator('#account-recovery-submit').textContent()).toBe('Send Reset Email');
    await page.fill('#account-recovery-email', 'nobody@example.test');
    await page.press('#account-recovery-email', 'Enter');
    await expect
      .poll(() => status().textContent())
      .toBe('If that email is on a team, we sent password reset instructions.');
    expect(backend.recoveryRequests.at(-1)).toEqual({ path: '/account-recovery/password', email: 'nobody@example.test' });

    await page.click('#account-recovery-cancel');
    expect(await page.locator('#account-recovery-panel').isHidden()).toBe(true);
  });
});
