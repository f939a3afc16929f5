// The real vellumark-desktop under the test display, driven through WebKitWebDriver:
// the window as it opens, the native command bridge both ways, the content security
// policy and the navigation lock, and local storage surviving a restart.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const buildDir = process.env.VM_BUILD_DIR || '/work/main/build';
const binary = join(buildDir, 'host', 'vellumark-desktop');
const canRun = Boolean(process.env.DISPLAY) && existsSync(binary) && existsSync('/usr/bin/WebKitWebDriver');

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  await new Promise<void>((done) => server.close(() => done()));
  if (!address || typeof address === 'string') throw new Error('no port');
  return address.port;
}

/** The few W3C WebDriver calls the test needs. */
class Driver {
  constructor(
    private base: string,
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
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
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

  async waitFor(condition: string, timeoutMs = 15000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.call('POST', this.s('/execute/sync'), { script: `return Boolean(${condition});`, args: [] })) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${condition}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

describe.skipIf(!canRun)('vellumark-desktop', () => {
  let driverProcess: ChildProcess;
  let driver: Driver;
  let home: string;

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'vm-desktop-'));
    const port = await freePort();
    // The driver starts the app with the driver's own environment.
    driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: {
        ...process.env,
        VELLUMARK_AUTOMATION: '1',
        WEBKIT_DISABLE_DMABUF_RENDERER: '1',
        HOME: home,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CACHE_HOME: join(home, 'cache'),
      },
      stdio: 'ignore',
    });
    driver = new Driver(`http://127.0.0.1:${port}`);
    const deadline = Date.now() + 10000;
    while (true) {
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
  });

  afterAll(async () => {
    await driver?.stop();
    driverProcess?.kill();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('opens one 1320 x 860 window titled Vellumark on the sign-in screen', async () => {
    const rect = await driver.call('GET', driver.s('/window/rect'));
    expect([rect.width, rect.height]).toEqual([1320, 860]);
    expect(await driver.call('GET', driver.s('/title'))).toBe('Vellumark');
    expect(await driver.call('GET', driver.s('/url'))).toBe('vellumark-app://notebook/index.html');
    await driver.waitFor(`(() => { const e = document.getElementById('desktop-login'); return e && !e.hidden && e.getBoundingClientRect().height > 0; })()`);
  });

  it('carries native commands, their errors and large byte content through the bridge', async () => {
    const result = await driver.run(`
      const done = arguments[arguments.length - 1];
      const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error: String(error) }));
      (async () => {
        const bridge = window.__vellumark;
        const unknown = await settle(bridge.invoke('no_such_command', {}));
        const notification = await settle(bridge.invoke('notification:is_permission_granted', {}));
        const big = new Uint8Array(4 * 1024 * 1024);
        for (let i = 0; i < big.length; i += 4096) big[i] = 7;
        const framed = await settle(bridge.invoke('no_such_bytes_command', { clip: { audioBytes: big } }));
        done({ unknown, notification, framed });
      })();
    `);
    expect(result.unknown).toEqual({ error: 'Unknown command no_such_command.' });
    expect(typeof result.notification.ok).toBe('boolean');
    expect(result.framed).toEqual({ error: 'Unknown command no_such_bytes_command.' });
  });

  it('refuses inline and foreign-origin scripts and stays on its own origin', async () => {
    const result = await driver.run(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(inline);
      const foreign = document.createElement('script');
      foreign.src = 'http://127.0.0.1:9/evil.js';
      foreign.onload = () => finish('loaded');
      foreign.onerror = () => finish('refused');
      document.head.appendChild(foreign);
      let finished = false;
      function finish(outcome) {
        if (finished) return;
        finished = true;
        setTimeout(() => done({ inlineRan: window.__inlineRan === true, outcome, violations }), 50);
      }
      setTimeout(() => finish('timeout'), 3000);
    `);
    expect(result.inlineRan).toBe(false);
    expect(result.outcome).toBe('refused');
    expect(result.violations.some((v: string) => v.startsWith('script-src') && v.includes('inline'))).toBe(true);
    expect(result.violations.some((v: string) => v.startsWith('script-src') && v.includes('127.0.0.1:9'))).toBe(true);

    await driver.run(`const done = arguments[arguments.length - 1]; location.href = 'https://example.com/'; setTimeout(done, 500);`);
    expect(await driver.call('GET', driver.s('/url'))).toBe('vellumark-app://notebook/index.html');
  });

  it('keeps local storage across a restart', async () => {
    await driver.run(`const done = arguments[arguments.length - 1]; localStorage.setItem('vm-e2e', 'kept'); done();`);
    await driver.stop();
    await driver.start();
    await driver.waitFor(`document.readyState === 'complete' && window.__vellumark`);
    expect(await driver.run(`arguments[arguments.length - 1](localStorage.getItem('vm-e2e'));`)).toBe('kept');
  });
});
