// Sign-in, role refusal, session expiry and account recovery in Chromium, against a
// team service on loopback.
import { execFileSync, spawn } from 'node:child_process';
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
  kind: 'local team service' | 'stand-in';
  baseUrl: string;
  teamName: string;
  // Signs in through the browser; the service can revoke and restore them.
  desktop: { name: string; password: string };
  // A role without desktop access.
  mobile: { name: string; password: string };
  // An address that belongs to a member, and whether a reset mail went to it.
  knownEmail: string;
  resetMailSentTo(email: string): Promise<boolean>;
  // Invalidates every access token of the desktop member; signing in again works.
  expireDesktopSessions(): Promise<void>;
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
  const recoveryRequests: Array<{ path: string; email: string }> = [];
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
    kind: 'stand-in',
    baseUrl: `http://127.0.0.1:${port}`,
    teamName: team.name,
    desktop: { name: members[0]!.displayName, password: members[0]!.password },
    mobile: { name: members[1]!.displayName, password: members[1]!.password },
    knownEmail: 'dana@example.test',
    resetMailSentTo: async (email) =>
      recoveryRequests.some((r) => r.path === '/account-recovery/password' && r.email === email),
    expireDesktopSessions: async () => tokens.clear(),
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

// The local team service, started from the build: a team made with its admin
// command, people who set their passwords through the first sign-in, and a
// revocation through the team's own member call.

function serviceBinary(): string | null {
  const buildDir = process.env.VM_BUILD_DIR;
  const candidate = buildDir ? join(buildDir, 'service', 'vellumark-team-service') : '';
  return candidate && existsSync(candidate) ? candidate : null;
}

function runAdmin(binary: string, args: string[]): string {
  return execFileSync(binary, args, { encoding: 'utf8', timeout: 30_000 });
}

async function call(baseUrl: string, method: string, path: string, body?: unknown, token?: string) {
  const response = await fetch(`${baseUrl}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = (await response.json().catch(() => ({}))) as Record<string, any>;
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer)}`);
  return answer;
}

// Signs in with a temporary password and sets a personal one, as a new member does.
async function firstSignIn(baseUrl: string, team: string, name: string, temporary: string, password: string) {
  const setup = await call(baseUrl, 'POST', '/teams/login', {
    deviceId: 'desktop-harness',
    deviceLabel: name,
    password: temporary,
    productionTeam: team,
  });
  return call(baseUrl, 'POST', '/password-resets/activate', {
    deviceId: 'desktop-harness',
    password,
    token: setup.passwordSetup.token,
  });
}

async function startLocalTeamService(binary: string): Promise<TeamBackend> {
  const dataDir = mkdtempSync(join(tmpdir(), 'vm-signin-service-'));
  const teamName = 'Demo Production';
  const people = {
    owner: { name: 'Dana Director', password: 'opening-night-2026' },
    desktop: { name: 'Ari Assistant', password: 'prompt-book-2026' },
    mobile: { name: 'Pat Phone', password: 'phone-only-2026' },
  };
  const temporary = 'temporary-pass-1';
  runAdmin(binary, ['create-team', teamName, '--owner', people.owner.name, '--temporary-password', temporary, '--data-dir', dataDir]);

  const child = spawn(binary, ['serve', '--data-dir', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  process.once('exit', () => child.kill('SIGTERM'));
  const baseUrl = await new Promise<string>((done, fail) => {
    let seen = '';
    child.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (http:\/\/[^\s]+)/.exec(seen);
      if (match) done(match[1]!);
    });
    child.once('exit', (code) => fail(new Error(`team service exited with ${code}: ${seen}`)));
  });

  const stopService = async () => {
    child.kill('SIGTERM');
    await new Promise((done) => (child.exitCode === null ? child.once('exit', done) : done(null)));
    rmSync(dataDir, { recursive: true, force: true });
  };
  const memberIds: Record<string, string> = {};
  let owner: Record<string, any>;
  let teamPath: string;
  const knownEmail = 'ari@example.test';
  try {
    owner = await firstSignIn(baseUrl, teamName, people.owner.name, temporary, people.owner.password);
    teamPath = `/teams/${encodeURIComponent(owner.team.id)}`;
    for (const [key, role] of [
      ['desktop', 'admin'],
      ['mobile', 'mobile'],
    ] as const) {
      const created = await call(baseUrl, 'POST', `${teamPath}/members`, { displayName: people[key].name, memberCategory: 'adult_staff', role }, owner.sessionToken);
      memberIds[key] = created.member.id;
      runAdmin(binary, ['set-temporary-password', teamName, people[key].name, temporary, '--data-dir', dataDir]);
      await firstSignIn(baseUrl, teamName, people[key].name, temporary, people[key].password);
    }
    await call(baseUrl, 'PUT', `${teamPath}/members/${memberIds.desktop}`, { email: knownEmail }, owner.sessionToken);
  } catch (error) {
    await stopService();
    throw error;
  }

  return {
    kind: 'local team service',
    baseUrl,
    teamName,
    desktop: people.desktop,
    mobile: people.mobile,
    knownEmail,
    resetMailSentTo: async (email) => {
      const log = runAdmin(binary, ['list-mail', '--data-dir', dataDir]);
      return log.includes(email) && log.includes('vellumark://password-reset/');
    },
    // Removing a member deletes their access tokens; restoring them lets the same
    // password sign in again with a new token.
    expireDesktopSessions: async () => {
      const member = `${teamPath}/members/${memberIds.desktop}`;
      await call(baseUrl, 'PUT', member, { status: 'revoked' }, owner.sessionToken);
      await call(baseUrl, 'PUT', member, { status: 'active' }, owner.sessionToken);
    },
    stop: stopService,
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
  state: () => ({
    sessionExpired: app.state.sessionExpired,
    sessionToken: app.state.cloudSession?.sessionToken ?? null,
    member: app.state.currentMember,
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
  // The local team service answers these calls once its member management is in;
  // VM_SIGNIN_SERVICE=local runs the file against it.
  const binary = process.env.VM_SIGNIN_SERVICE === 'local' ? serviceBinary() : null;
  backend = binary ? await startLocalTeamService(binary) : await startFakeTeamService();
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
    expect(await page.locator('#recording-status').textContent()).toBe(`Signed in as ${backend.teamName}`);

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

  it('an expired session returns to sign-in with the typed note kept, and signing in again resumes', async () => {
    await signIn(backend.teamName, backend.desktop.name, backend.desktop.password);
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    await page.fill('#draft-input', 'Follow spot late on the storm entrance');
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
    expect(await vm('state()')).toMatchObject({ sessionExpired: true });

    await page.fill('#desktop-password-input', backend.desktop.password);
    await page.click('#desktop-login-form button[type="submit"]');
    await page.locator('.app-shell').waitFor({ state: 'visible' });
    expect(await page.locator('#draft-input').inputValue()).toBe('Follow spot late on the storm entrance');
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
});
