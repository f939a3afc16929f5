// The real vellumark-desktop under the test display, driven through WebKitWebDriver:
// the window as it opens, the native command bridge both ways, the content security
// policy and the navigation lock, and local storage surviving a restart.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { canRunDesktop, type Driver, type DesktopRig, startDesktop } from './support/webdriver';

describe('vellumark-desktop', () => {
  let rig: DesktopRig;
  let driver: Driver;

  beforeAll(async () => {
    if (!canRunDesktop) throw new Error('cannot run here: needs a display (DISPLAY), the built desktop (VM_BUILD_DIR) and WebKitWebDriver');
    rig = await startDesktop();
    driver = rig.driver;
  });

  afterAll(async () => {
    await rig?.stop();
  });

  it('opens one window titled Vellumark with a 1320 x 860 page below its menu bar, on the sign-in screen', async () => {
    expect(await driver.value('[window.innerWidth, window.innerHeight]')).toEqual([1320, 860]);
    const rect = await driver.call('GET', driver.s('/window/rect'));
    expect(rect.width).toBe(1320);
    expect(rect.height).toBeGreaterThan(860);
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
