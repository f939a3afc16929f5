// The rig of the shared-notebook benchmarks: the local team service on a data folder
// of its own (it can be killed and served again on the same port), and real desktops
// under WebKitWebDriver, each with its own home and Documents folder, pointed at the
// service with VELLUMARK_SERVICE_URL.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWebDriver, webDriverCall } from './webdriver-driver.mjs';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const buildDir = process.env.VM_BUILD_DIR || join(root, 'build');
export const desktopBinary = join(buildDir, 'host', 'vellumark-desktop');
export const serviceBinary = join(buildDir, 'service', 'vellumark-team-service');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const RETURN_KEY = '\uE006';

/** Why the rig cannot run here, or ''. */
export function rigBlocked() {
  if (!existsSync('/usr/bin/Xvfb')) return 'no Xvfb';
  if (!existsSync(desktopBinary)) return `no ${desktopBinary}`;
  if (!existsSync(serviceBinary)) return `no ${serviceBinary}`;
  if (!existsSync('/usr/bin/WebKitWebDriver')) return 'no WebKitWebDriver';
  return '';
}

function removeQuietly(path) {
  try {
    rmSync(path, { recursive: true, force: true, maxRetries: 5 });
  } catch {}
}

async function httpCall(baseUrl, method, path, body, token) {
  const response = await fetch(baseUrl + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer).slice(0, 200)}`);
  return answer;
}

function serve(dataDir, port) {
  const child = spawn(serviceBinary, ['serve', '--data-dir', dataDir, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const listening = new Promise((done, fail) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(seen);
      if (match) done(match[1]);
    });
    child.stderr.on('data', (chunk) => void (seen += chunk));
    child.once('exit', (code) => fail(new Error(`service exited with ${code}: ${seen.slice(-300)}`)));
  });
  return { child, listening };
}

async function ended(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill(signal);
  await exited;
}

/** The service with a new team whose owner has a personal password. */
export async function startService(team, owner, password) {
  const dataDir = mkdtempSync(join(tmpdir(), 'vm-bench-service-'));
  execFileSync(serviceBinary, ['create-team', team, '--owner', owner, '--temporary-password', 'temporary-1', '--data-dir', dataDir], {
    stdio: 'ignore',
  });
  let served = serve(dataDir, 0);
  const baseUrl = await served.listening;
  const port = Number(new URL(baseUrl).port);
  const setup = await httpCall(baseUrl, 'POST', '/teams/login', {
    deviceId: 'bench-harness',
    deviceLabel: owner,
    password: 'temporary-1',
    productionTeam: team,
  });
  const session = await httpCall(baseUrl, 'POST', '/password-resets/activate', {
    deviceId: 'bench-harness',
    password,
    token: setup.passwordSetup.token,
  });
  const teamPath = `/teams/${encodeURIComponent(session.team.id)}`;
  return {
    baseUrl,
    dataDir,
    call: (method, path, body) => httpCall(baseUrl, method, teamPath + path, body, session.sessionToken),
    /** Every live note of the team, page by page. */
    async allNotes() {
      const notes = [];
      let query = '?limit=1000';
      for (let page = 0; page < 100; page += 1) {
        const answer = await httpCall(baseUrl, 'GET', `${teamPath}/notes${query}`, undefined, session.sessionToken);
        notes.push(...(answer.notes ?? []));
        if (!answer.hasMore || !answer.nextCursor) break;
        const bound = answer.syncWindowUpperBound || answer.serverTime || '';
        query = `?limit=1000&syncWindowUpperBound=${encodeURIComponent(bound)}&cursorUpdatedAt=${encodeURIComponent(answer.nextCursor.updatedAt)}&cursorNoteId=${encodeURIComponent(answer.nextCursor.noteId)}`;
      }
      return notes.filter((note) => !note.deletedAt);
    },
    crash: () => ended(served.child, 'SIGKILL'),
    async restart() {
      await ended(served.child, 'SIGKILL');
      for (let attempt = 0; ; attempt += 1) {
        served = serve(dataDir, port);
        try {
          await served.listening;
          return;
        } catch (error) {
          if (attempt > 20) throw error;
          await sleep(200);
        }
      }
    },
    async stop() {
      await ended(served.child, 'SIGTERM');
      removeQuietly(dataDir);
    },
  };
}

function childPids(parent) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// A virtual display of a desktop's own: two notebooks on one display share one
// keyboard focus, and the one in the background rightly stops polling.
async function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((done, fail) => {
    let seen = '';
    child.stdio[3].on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('\n')) done(seen.trim());
    });
    child.once('exit', (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
  process.once('exit', () => child.kill('SIGKILL'));
  return { display: `:${number}`, stop: () => ended(child, 'SIGTERM') };
}

/** One desktop: a private display, home and Documents folder, driven through WebKitWebDriver. */
export async function startDesktop(serviceUrl) {
  const home = mkdtempSync(join(tmpdir(), 'vm-bench-desktop-'));
  const documents = join(home, 'Documents');
  const screen = await startDisplay();
  const { driver, base } = await startWebDriver(home, {
    DISPLAY: screen.display,
    VELLUMARK_DOCUMENTS_DIR: documents,
    VELLUMARK_SERVICE_URL: serviceUrl,
  });
  let session = '';
  let staleSession = '';
  const call = (method, path, body) => webDriverCall(base, method, `/session/${session}${path}`, body);
  const desktop = {
    async open() {
      // A session whose app was killed is dropped first (the driver may not have
      // noticed yet); until it is, the driver refuses a new one.
      const deadline = Date.now() + 15000;
      for (;;) {
        if (staleSession) await webDriverCall(base, 'DELETE', `/session/${staleSession}`).catch(() => {});
        try {
          session = (
            await webDriverCall(base, 'POST', '/session', {
              capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: desktopBinary, args: [] } } },
            })
          ).sessionId;
          staleSession = '';
          break;
        } catch (error) {
          if (Date.now() > deadline) throw error;
          await sleep(250);
        }
      }
      await desktop.waitFor(`document.readyState === 'complete' && window.__vellumark`);
    },
    value: (expression) => call('POST', '/execute/sync', { script: `return (${expression});`, args: [] }),
    run: (script) => call('POST', '/execute/sync', { script, args: [] }),
    async waitFor(condition, timeoutMs = 30000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        try {
          if (await desktop.value(`Boolean(${condition})`)) return;
        } catch {}
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${condition}`);
        await sleep(100);
      }
    },
    async element(css) {
      const found = await call('POST', '/element', { using: 'css selector', value: css });
      return Object.values(found)[0];
    },
    async type(css, text) {
      const id = await desktop.element(css);
      await call('POST', `/element/${id}/clear`, {});
      await call('POST', `/element/${id}/value`, { text });
    },
    async click(css) {
      await call('POST', `/element/${await desktop.element(css)}/click`, {});
    },
    async signIn(team, name, password) {
      await desktop.waitFor(`!document.getElementById('desktop-login').hidden`);
      await desktop.type('#desktop-team-input', team);
      await desktop.type('#desktop-name-input', name);
      await desktop.type('#desktop-password-input', password);
      await desktop.click('#desktop-login-form button[type="submit"]');
      await desktop.waitFor(`!document.querySelector('.app-shell').hidden`, 60000).catch(async (error) => {
        const status = await desktop.value(`document.getElementById('desktop-login-status').textContent`).catch(() => '?');
        throw new Error(`${error.message}; sign-in status "${status}"`);
      });
    },
    appPid: () => childPids(driver.pid).find((pid) => comm(pid).startsWith('vellumark')) ?? 0,
    /** The process that runs the page (its main thread is the page's), or 0. */
    pagePid() {
      const app = desktop.appPid();
      return app ? (childPids(app).find((pid) => comm(pid).startsWith('WebKitWebProces')) ?? 0) : 0;
    },
    /** SIGKILL of the app; `open` starts it again with the same home. */
    kill() {
      const pid = desktop.appPid();
      if (pid) process.kill(pid, 'SIGKILL');
      staleSession = session;
      session = '';
      return pid;
    },
    async stop() {
      if (session) await webDriverCall(base, 'DELETE', `/session/${session}`).catch(() => {});
      driver.kill();
      await screen.stop();
      removeQuietly(home);
    },
  };
  await desktop.open();
  return desktop;
}

/** CPU time (ms) a process's main thread has used so far, or NaN. */
export function mainThreadCpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime, in clock ticks of 10 ms.
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return Number.NaN;
  }
}

/**
 * A page script that asks for the main thread every millisecond and keeps, in
 * `window.__probe.busy`, each request held up longer than `minLateMs` beyond that
 * (as [when it ended, how late]); the sum over a window is the main thread's busy
 * time. `window.__probe.running = false` stops it. With `clearResourceTimings`, the
 * page's resource timeline starts afresh (and holds up to 10,000 entries).
 */
export function mainThreadProbe({ minLateMs, clearResourceTimings = false }) {
  return `(() => {
  const probe = (window.__probe = { busy: [], running: true, started: performance.now() });
  const channel = new MessageChannel();
  let asked = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    const late = now - asked - 1;
    if (late > ${minLateMs}) probe.busy.push([now, late]);
    if (!probe.running) return;
    setTimeout(() => {
      asked = performance.now();
      channel.port2.postMessage(0);
    }, 1);
  };
  channel.port2.postMessage(0);
  ${clearResourceTimings ? 'performance.clearResourceTimings(); performance.setResourceTimingBufferSize(10000);' : ''}
  return true;
})()`;
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
