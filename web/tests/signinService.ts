// The team services the sign-in tests run against: the local team service started
// from the build, or a small stand-in with real token checks.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { capabilitiesForRole } from '../src/permissions';

// ---------------------------------------------------------------------------
// The team service: a small stand-in that answers the account calls and one team
// call, with real token checks, so expiry can be caused from outside the page.

export interface TeamBackend {
  kind: 'local team service' | 'stand-in';
  baseUrl: string;
  teamName: string;
  // Signs in through the browser; the service can revoke and restore them.
  desktop: { name: string; password: string };
  // A role without desktop access, and one that may only read.
  mobile: { name: string; password: string };
  viewer: { name: string; password: string };
  // An address that belongs to a member, and whether a reset mail went to it.
  knownEmail: string;
  resetMailSentTo(email: string): Promise<boolean>;
  // A new person with a temporary password that still has to be replaced.
  temporaryMember(): Promise<{ name: string; password: string }>;
  // Invites a new person by e-mail and answers the invite link's token.
  issueInvite(name: string, email: string): Promise<string>;
  // Invalidates every access token of the desktop member; signing in again works.
  expireDesktopSessions(): Promise<void>;
  stop(): Promise<void>;
}

export async function listen(server: Server): Promise<number> {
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

export async function startFakeTeamService(): Promise<TeamBackend> {
  const team = { id: 'team-demo0001', name: 'Demo Production', projectTitle: 'The Tempest' };
  const members = [
    { id: 'mem-owner', displayName: 'Dana Director', role: 'owner', password: 'opening-night-2026' },
    { id: 'mem-mobile', displayName: 'Pat Phone', role: 'mobile', password: 'phone-only-pass-1' },
    { id: 'mem-viewer', displayName: 'Vic Viewer', role: 'viewer', password: 'read-only-pass-1' },
  ];
  const temporary = new Set<string>();
  const tokens = new Map<string, string>();
  const links = new Map<string, { path: string; memberId: string }>();
  const recoveryRequests: Array<{ path: string; email: string }> = [];
  let counter = 0;
  const issueLink = (path: string, memberId: string) => {
    counter += 1;
    const token = `link-${counter}-${Math.random().toString(16).slice(2)}`;
    links.set(token, { path, memberId });
    return token;
  };
  const accessAnswer = (member: (typeof members)[number], deviceId: unknown) => {
    counter += 1;
    const token = `token-${counter}`;
    tokens.set(token, member.id);
    return {
      sessionToken: token,
      deviceId,
      team,
      member: { id: member.id, displayName: member.displayName, role: member.role },
      capabilities: capabilitiesForRole(member.role),
    };
  };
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
      if (temporary.has(member.id)) {
        return send(res, origin, 200, {
          status: 'password_setup_required',
          team,
          member: { id: member.id, displayName: member.displayName, role: member.role },
          passwordSetup: { token: issueLink('/password-resets/activate', member.id) },
        });
      }
      return send(res, origin, 200, accessAnswer(member, body.deviceId));
    }
    if (req.method === 'POST' && (url.pathname === '/invites/activate' || url.pathname === '/password-resets/activate')) {
      const link = links.get(String(body.token ?? ''));
      const member = members.find((m) => m.id === link?.memberId);
      if (!link || link.path !== url.pathname || !member) {
        return send(res, origin, 400, failure('link_invalid', 'This link is no longer valid.'));
      }
      const password = String(body.password ?? '');
      if ([...password].length < 12) {
        return send(res, origin, 400, failure('password_too_short', 'Password must be at least 12 characters.'));
      }
      links.delete(String(body.token));
      temporary.delete(member.id);
      member.password = password;
      const holder = url.pathname === '/invites/activate' ? 'invite' : 'passwordReset';
      return send(res, origin, 200, { ...accessAnswer(member, body.deviceId), [holder]: { displayName: member.displayName } });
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
    viewer: { name: members[2]!.displayName, password: members[2]!.password },
    knownEmail: 'dana@example.test',
    resetMailSentTo: async (email) =>
      recoveryRequests.some((r) => r.path === '/account-recovery/password' && r.email === email),
    expireDesktopSessions: async () => tokens.clear(),
    temporaryMember: async () => {
      const member = { id: `mem-new-${members.length}`, displayName: `Nia Newcomer ${members.length}`, role: 'member', password: 'temporary-pass-3' };
      members.push(member);
      temporary.add(member.id);
      return { name: member.displayName, password: member.password };
    },
    issueInvite: async (name) => {
      const member = { id: `mem-invited-${members.length}`, displayName: name, role: 'member', password: '' };
      members.push(member);
      return issueLink('/invites/activate', member.id);
    },
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

// The local team service, started from the build: a team made with its admin
// command, people who set their passwords through the first sign-in, and a
// revocation through the team's own member call.

export function serviceBinary(): string | null {
  const buildDir = process.env.VM_BUILD_DIR;
  const candidate = buildDir ? join(buildDir, 'service', 'vellumark-team-service') : '';
  return candidate && existsSync(candidate) ? candidate : null;
}

export function runAdmin(binary: string, args: string[]): string {
  return execFileSync(binary, args, { encoding: 'utf8', timeout: 30_000 });
}

// A kept-alive connection the service closed while this process was busy running an
// administration command (which blocks the event loop) fails at its next use before
// the service read anything; one fresh attempt is then safe.
function closedIdleConnection(error: unknown): boolean {
  return (error as { cause?: { code?: unknown } } | null)?.cause?.code === 'UND_ERR_SOCKET';
}

export async function call(baseUrl: string, method: string, path: string, body?: unknown, token?: string) {
  const send = () =>
    fetch(`${baseUrl}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const response = await send().catch((error: unknown) => {
    if (closedIdleConnection(error)) return send();
    throw error;
  });
  const answer = (await response.json().catch(() => ({}))) as Record<string, any>;
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer)}`);
  return answer;
}

// Signs in with a temporary password and sets a personal one, as a new member does.
export async function firstSignIn(baseUrl: string, team: string, name: string, temporary: string, password: string) {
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

export interface LocalTeamService {
  baseUrl: string;
  teamName: string;
  // The owner's access answer after they set a personal password.
  owner: Record<string, any>;
  ownerName: string;
  teamPath: string;
  dataDir: string;
  admin(args: string[]): string;
  /** Kills the service process with SIGKILL, as a crash would; its data stays. */
  crash(): Promise<void>;
  /** Serves the same data again on the same port. */
  restart(): Promise<void>;
  stop(): Promise<void>;
}

// Runs `serve` on a data folder and resolves with the address it listens on.
function serveData(binary: string, dataDir: string, port: number) {
  const child = spawn(
    binary,
    // The test pages are served from loopback on ports picked at run time.
    ['serve', '--data-dir', dataDir, '--port', String(port), '--allow-origin', 'http://127.0.0.1:*'],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const listening = new Promise<string>((done, fail) => {
    let seen = '';
    child.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (http:\/\/[^\s]+)/.exec(seen);
      if (match) done(match[1]!);
    });
    child.stderr.on('data', (chunk: Buffer) => void (seen += chunk.toString()));
    child.once('exit', (code) => fail(new Error(`team service exited with ${code}: ${seen}`)));
  });
  return { child, listening };
}

async function ended(child: ReturnType<typeof spawn>, signal: NodeJS.Signals): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill(signal);
  await exited;
}

// Starts the service on a loopback port (a free one unless given) with a new team
// whose owner has set a personal password.
export async function startTeamServiceProcess(
  binary: string,
  teamName = 'Demo Production',
  ownerName = 'Dana Director',
  ownerPassword = 'opening-night-2026',
  port = 0,
): Promise<LocalTeamService> {
  const dataDir = mkdtempSync(join(tmpdir(), 'vm-signin-service-'));
  const admin = (args: string[]) => runAdmin(binary, [...args, '--data-dir', dataDir]);
  const temporary = 'temporary-pass-1';
  admin(['create-team', teamName, '--owner', ownerName, '--temporary-password', temporary]);

  let served = serveData(binary, dataDir, port);
  const killOnExit = () => served.child.kill('SIGKILL');
  process.once('exit', killOnExit);
  const stop = async () => {
    await ended(served.child, 'SIGTERM');
    process.off('exit', killOnExit);
    rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    const baseUrl = await served.listening;
    const boundPort = Number(new URL(baseUrl).port);
    const owner = await firstSignIn(baseUrl, teamName, ownerName, temporary, ownerPassword);
    const teamPath = `/teams/${encodeURIComponent(owner.team.id)}`;
    const crash = () => ended(served.child, 'SIGKILL');
    const restart = async () => {
      await ended(served.child, 'SIGKILL');
      // The port can stay refused for a moment after the old process went.
      for (let attempt = 0; ; attempt += 1) {
        served = serveData(binary, dataDir, boundPort);
        try {
          await served.listening;
          return;
        } catch (error) {
          if (attempt >= 20) throw error;
          await new Promise((done) => setTimeout(done, 250));
        }
      }
    };
    return { baseUrl, teamName, owner, ownerName, teamPath, dataDir, admin, crash, restart, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// Adds a member with a personal password, through the owner's member call and the
// administrator's temporary password, as a new member would get one.
export async function addMember(service: LocalTeamService, name: string, role: string, password: string): Promise<string> {
  const created = await call(
    service.baseUrl,
    'POST',
    `${service.teamPath}/members`,
    { displayName: name, memberCategory: 'adult_staff', role },
    service.owner.sessionToken,
  );
  const temporary = 'temporary-pass-2';
  service.admin(['set-temporary-password', service.teamName, name, temporary]);
  await firstSignIn(service.baseUrl, service.teamName, name, temporary, password);
  return created.member.id;
}

export async function startLocalTeamService(binary: string): Promise<TeamBackend> {
  const service = await startTeamServiceProcess(binary);
  const desktop = { name: 'Ari Assistant', password: 'prompt-book-2026' };
  const mobile = { name: 'Pat Phone', password: 'phone-only-2026' };
  const viewer = { name: 'Vic Viewer', password: 'read-only-2026' };
  const knownEmail = 'ari@example.test';
  let desktopMember: string;
  let newcomers = 0;
  try {
    desktopMember = `${service.teamPath}/members/${await addMember(service, desktop.name, 'admin', desktop.password)}`;
    await addMember(service, mobile.name, 'mobile', mobile.password);
    await addMember(service, viewer.name, 'viewer', viewer.password);
    await call(service.baseUrl, 'PUT', desktopMember, { email: knownEmail }, service.owner.sessionToken);
  } catch (error) {
    await service.stop();
    throw error;
  }
  return {
    kind: 'local team service',
    baseUrl: service.baseUrl,
    teamName: service.teamName,
    desktop,
    mobile,
    viewer,
    knownEmail,
    resetMailSentTo: async (email) => {
      const log = service.admin(['list-mail']);
      return log.includes(email) && log.includes('vellumark://password-reset/');
    },
    temporaryMember: async () => {
      newcomers += 1;
      const name = `Nia Newcomer ${newcomers}`;
      const temporary = 'temporary-pass-3';
      await call(
        service.baseUrl,
        'POST',
        `${service.teamPath}/members`,
        { displayName: name, memberCategory: 'adult_staff', role: 'member' },
        service.owner.sessionToken,
      );
      service.admin(['set-temporary-password', service.teamName, name, temporary]);
      return { name, password: temporary };
    },
    issueInvite: async (name, email) => {
      const answer = await call(
        service.baseUrl,
        'POST',
        `${service.teamPath}/invites`,
        { displayName: name, email, memberCategory: 'adult_staff', role: 'member' },
        service.owner.sessionToken,
      );
      return decodeURIComponent(String(answer.invite.inviteLink).split('/').pop() ?? '');
    },
    // Removing a member deletes their access tokens; restoring them lets the same
    // password sign in again with a new token.
    expireDesktopSessions: async () => {
      await call(service.baseUrl, 'PUT', desktopMember, { status: 'revoked' }, service.owner.sessionToken);
      await call(service.baseUrl, 'PUT', desktopMember, { status: 'active' }, service.owner.sessionToken);
    },
    stop: service.stop,
  };
}
