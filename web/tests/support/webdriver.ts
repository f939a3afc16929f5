// The real vellumark-desktop driven through WebKitWebDriver: a small W3C client and
// the driver process that starts the app with a private home, data and cache folder.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const buildDir = process.env.VM_BUILD_DIR || '/work/main/build';
export const desktopBinary = join(buildDir, 'host', 'vellumark-desktop');
export const canRunDesktop =
  Boolean(process.env.DISPLAY) && existsSync(desktopBinary) && existsSync('/usr/bin/WebKitWebDriver');

export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  await new Promise<void>((done) => server.close(() => done()));
  if (!address || typeof address === 'string') throw new Error('no port');
  return address.port;
}

// Whether something on this machine already accepts connections on a loopback port.
// (Trying to listen instead would also refuse a port that only lingers in TIME_WAIT
// after a previous run, which the service itself can take again.)
export async function portTaken(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}

// The W3C key code WebDriver sends for Return.
export const RETURN_KEY = '\uE006';

/** The few W3C WebDriver calls the tests need. */
export class Driver {
  constructor(
    private base: string,
    private binary: string,
    public session = '',
  ) {}

  async call(method: string, path: string, body?: unknown): Promise<any> {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json: any = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async start(): Promise<void> {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: this.binary, args: [] } } },
    });
    this.session = value.sessionId;
  }

  s(path: string) {
    return `/session/${this.session}${path}`;
  }

  async stop(): Promise<void> {
    if (this.session) await this.call('DELETE', this.s('')).catch(() => {});
    this.session = '';
  }

  /** Runs `body` in the page; it receives `done` as its last argument. */
  async run(body: string, ...args: unknown[]): Promise<any> {
    return this.call('POST', this.s('/execute/async'), { script: body, args });
  }

  /** The value of one page expression. */
  async value(expression: string): Promise<any> {
    return this.call('POST', this.s('/execute/sync'), { script: `return (${expression});`, args: [] });
  }

  async waitFor(condition: string, timeoutMs = 15000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.value(`Boolean(${condition})`)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${condition}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async element(css: string): Promise<string> {
    const found = await this.call('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(found as Record<string, string>)[0]!;
  }

  /** Types into an element as the keyboard would, after clearing it. */
  async type(css: string, text: string): Promise<void> {
    const id = await this.element(css);
    await this.call('POST', this.s(`/element/${id}/clear`), {});
    await this.call('POST', this.s(`/element/${id}/value`), { text });
  }

  async click(css: string): Promise<void> {
    await this.call('POST', this.s(`/element/${await this.element(css)}/click`), {});
  }
}

export interface DesktopRig {
  driver: Driver;
  home: string;
  /** The process id of the running app (the driver's child), or 0. */
  appPid(): number;
  /** Starts the app again after it ended (killed, or its session closed), with the same home. */
  relaunch(): Promise<void>;
  stop(): Promise<void>;
}

function childPids(parent: number): number[] {
  try {
    return execFileSync('pgrep', ['-P', String(parent)], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

// Starts WebKitWebDriver with the app's settings in its environment (the driver
// starts the app with its own environment) and a private home folder, and opens one
// session. `env` adds settings for the app.
export async function startDesktop(env: Record<string, string> = {}, binary = desktopBinary): Promise<DesktopRig> {
  const home = mkdtempSync(join(tmpdir(), 'vm-desktop-'));
  const port = await freePort();
  const driverProcess: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env,
      VELLUMARK_AUTOMATION: '1',
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      ...env,
    },
    // VM_DESKTOP_LOG names a file for the app's output (with VELLUMARK_WEB_CONSOLE=1,
    // the page's console too), for diagnosing a failing run.
    stdio: process.env.VM_DESKTOP_LOG ? ['ignore', openSync(process.env.VM_DESKTOP_LOG, 'a'), openSync(process.env.VM_DESKTOP_LOG, 'a')] : 'ignore',
  });
  const driver = new Driver(`http://127.0.0.1:${port}`, binary);
  const stop = async () => {
    await driver.stop();
    driverProcess.kill();
    // WebKit's helper processes can still be writing into the home folder for a
    // moment after the driver goes; a leftover temporary folder fails no test.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {}
  };
  const appPid = () => {
    for (const pid of childPids(driverProcess.pid ?? 0)) {
      try {
        if (execFileSync('ps', ['-o', 'comm=', '-p', String(pid)], { encoding: 'utf8' }).trim().startsWith('vellumark')) return pid;
      } catch {}
    }
    return 0;
  };
  const relaunch = async () => {
    // The old session died with its app: the driver is told to drop it (it may not
    // have noticed yet) and opens a new one the same way.
    const deadline = Date.now() + 15000;
    for (;;) {
      if (driver.session) await driver.call('DELETE', driver.s('')).catch(() => {});
      driver.session = '';
      try {
        await driver.start();
        break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
    await driver.waitFor(`document.readyState === 'complete' && window.__vellumark`);
  };
  try {
    const deadline = Date.now() + 10000;
    for (;;) {
      try {
        await driver.call('GET', '/status');
        break;
      } catch {
        if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await driver.start();
    await driver.waitFor(`document.readyState === 'complete' && window.__vellumark`);
  } catch (error) {
    await stop();
    throw error;
  }
  return { driver, home, appPid, relaunch, stop };
}

export interface AttachedDriver {
  driver: Driver;
  // Ends the driver only; the desktop is left running (its owner ends it).
  stop(): void;
}

// WebKitWebDriver attached to a desktop that runs already, started with
// VELLUMARK_AUTOMATION=1 and WEBKIT_INSPECTOR_SERVER=127.0.0.1:PORT (by a link opened
// on the desktop, or restarting itself after an update). Waits until it can attach.
export async function attachDriver(inspectorPort: number, binary = desktopBinary, timeoutMs = 30_000): Promise<AttachedDriver> {
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], {
    stdio: 'ignore',
  });
  const driver = new Driver(`http://127.0.0.1:${port}`, binary);
  const stop = () => {
    driverProcess.kill();
  };
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      driver.session = (await driver.call('POST', '/session', { capabilities: {} })).sessionId;
      return { driver, stop };
    } catch (error) {
      if (Date.now() > deadline) {
        stop();
        throw new Error(`WebKitWebDriver could not attach to the desktop: ${String(error)}`);
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
