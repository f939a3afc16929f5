// The installed desktop as a Linux desktop session sees it: installed into a
// temporary prefix whose desktop entry is registered for a temporary XDG data
// folder, on a private session bus. An invite link opened with `gio open` reaches
// the running window, or starts the notebook when it is not running; the menu's
// "Third-Party Notices..." item shows the notices compiled into the build; and a
// window that loses focus gives the microphone back to the (private) sound server.
import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { LocalTeamService } from './signinService';
import { desktopServiceBlocked, serviceEnv, startBuiltTeamService } from './support/desktopService';
import { startSessionBus, type SessionBus } from './support/sessionBus';
import { buildDir, canRunDesktop, Driver, freePort, startDesktop, type DesktopRig } from './support/webdriver';

const run = promisify(execFile);
const cache = join(buildDir, 'CMakeCache.txt');
const APP_ID = /^VM_APP_IDENTIFIER:[A-Z]*=(.*)$/m.exec(existsSync(cache) ? readFileSync(cache, 'utf8') : '')?.[1]?.trim();

function missingTool(): string {
  for (const tool of ['gio', 'dbus-daemon', 'update-desktop-database', 'xdotool', 'xmessage', 'pactl']) {
    try {
      execFileSync('which', [tool], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return '';
}

// Why this cannot run here; an end-to-end test that cannot run fails with its reason.
const blocked = !canRunDesktop
  ? 'no display, desktop build or WebKitWebDriver'
  : !APP_ID
    ? 'no application identifier in the build'
    : missingTool();

const TEAM = 'Demo Production';
const OWNER = 'Demo Director';
const PASSWORD = 'opening-night-2026';

describe('the installed desktop on a desktop session', () => {
  let root = '';
  let prefix = '';
  let bus: SessionBus | null = null;
  let env: Record<string, string> = {};
  let installed = '';
  let rig: DesktopRig | null = null;

  beforeAll(async () => {
    if (blocked) return;
    root = mkdtempSync(join(tmpdir(), 'vm-integration-'));
    prefix = join(root, 'prefix');
    execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { stdio: 'ignore' });
    installed = join(prefix, 'bin', 'vellumark-desktop');
    // The entry is found in the temporary data folder and made the handler of the
    // link schemes there.
    execFileSync('update-desktop-database', [join(prefix, 'share', 'applications')]);
    mkdirSync(join(root, 'config'), { recursive: true });
    writeFileSync(
      join(root, 'config', 'mimeapps.list'),
      `[Default Applications]\nx-scheme-handler/vellumark=${APP_ID}.desktop\nx-scheme-handler/tallowbook=${APP_ID}.desktop\n`,
    );
    bus = await startSessionBus();
    env = {
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(prefix, 'share'),
      XDG_DATA_DIRS: '/usr/local/share:/usr/share',
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_CACHE_HOME: join(root, 'cache'),
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      VELLUMARK_DOCUMENTS_DIR: join(root, 'documents'),
    };
    mkdirSync(env.HOME!, { recursive: true });
  });

  afterAll(async () => {
    await rig?.stop();
    bus?.stop();
    if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  const openLink = (url: string, extra: Record<string, string> = {}) =>
    run('gio', ['open', url], { env: { ...process.env, ...env, ...extra }, timeout: 30_000 });

  const windowIds = async (): Promise<string[]> => {
    try {
      const { stdout } = await run('xdotool', ['search', '--name', '^Vellumark$']);
      return stdout.split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };

  it('hands a link opened while the notebook runs to its window', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    rig = await startDesktop(env, installed);
    await openLink('vellumark://invite/abc123');
    await rig.driver.waitFor(
      `!document.getElementById('invite-accept').hidden && document.getElementById('invite-accept').dataset.inviteToken === 'abc123'`,
    );
    expect(await rig.driver.value(`document.getElementById('invite-accept-status').textContent`)).toBe(
      'Invite opened from browser.',
    );
    // The second start handed the link over and ended: still one window.
    expect(await windowIds()).toHaveLength(1);
  });

  it('opens the notices compiled into the build from the menu, and Escape closes them', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    rig ??= await startDesktop(env, installed);
    const { driver } = rig;
    const [window] = await windowIds();
    // The menu's mnemonics: Alt+V opens "Vellumark", T is "Third-Party Notices...".
    await run('xdotool', ['windowfocus', '--sync', window!]);
    await run('xdotool', ['key', '--clearmodifiers', 'alt+v']);
    await new Promise((r) => setTimeout(r, 300));
    await run('xdotool', ['key', 't']);
    await driver.waitFor(`!document.getElementById('third-party-notices-dialog').hidden`, 30_000);
    const text: string = await driver.value(`document.getElementById('third-party-notices-content').value`);
    expect(text.startsWith('# Third-Party Notices')).toBe(true);
    // The Debian packages the desktop loads, with their copyright texts.
    expect(text).toContain('libwebkit2gtk-4.1-0');
    expect(text).toContain('nlohmann-json3-dev');
    // Escape typed into the dialog (WebDriver's key code for Escape).
    const done = await driver.element('#third-party-notices-done');
    await driver.call('POST', driver.s(`/element/${done}/value`), { text: '\uE00C' });
    await driver.waitFor(`document.getElementById('third-party-notices-dialog').hidden`);
  });

  it('starts the notebook for a link when it is not running', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    await rig!.stop();
    rig = null;
    // The next start may only come once the last one has left the bus.
    await expect.poll(windowIds, { timeout: 15_000 }).toEqual([]);
    const inspector = await freePort();
    const driverPort = await freePort();
    await openLink('vellumark://invite/cold456', {
      VELLUMARK_AUTOMATION: '1',
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    });
    await expect.poll(windowIds, { timeout: 20_000 }).toHaveLength(1);
    // WebKitWebDriver attaches to the notebook that gio started.
    const driverProcess = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
      stdio: 'ignore',
    });
    const driver = new Driver(`http://127.0.0.1:${driverPort}`, installed);
    try {
      await expect
        .poll(async () => {
          try {
            driver.session = (await driver.call('POST', '/session', { capabilities: {} })).sessionId;
            return true;
          } catch {
            return false;
          }
        }, { timeout: 20_000 })
        .toBe(true);
      await driver.waitFor(
        `!document.getElementById('invite-accept').hidden && document.getElementById('invite-accept').dataset.inviteToken === 'cold456'`,
      );
    } finally {
      await driver.stop();
      driverProcess.kill();
      // The notebook gio started is ours to end: by the process of its window.
      for (const id of await windowIds()) {
        const { stdout } = await run('xdotool', ['getwindowpid', id]);
        const pid = Number(stdout.trim());
        if (pid > 0) process.kill(pid);
      }
      await expect.poll(windowIds, { timeout: 15_000 }).toEqual([]);
    }
  });

  it('gives the microphone back when the window loses focus', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    const serviceBlocked = await desktopServiceBlocked();
    if (serviceBlocked) throw new Error(`cannot run here: ${serviceBlocked}`);
    if (!process.env.PULSE_SERVER) throw new Error('cannot run here: no private sound server (scripts/test-rigs.sh)');
    // Capture streams of client programs (the rig's own loopback belongs to a module
    // and has no client).
    const captureStreams = async () => {
      const { stdout } = await run('pactl', ['list', 'short', 'source-outputs']);
      return stdout
        .split('\n')
        .map((line) => line.split('\t'))
        .filter((columns) => columns.length > 2 && /^\d+$/.test(columns[2]!.trim())).length;
    };
    const before = await captureStreams();
    let service: LocalTeamService | null = null;
    let thief: ChildProcess | null = null;
    try {
      service = await startBuiltTeamService(TEAM, OWNER, PASSWORD);
      rig = await startDesktop({ ...env, ...serviceEnv(service) }, installed);
      const { driver } = rig;
      await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
      await driver.type('#desktop-team-input', TEAM);
      await driver.type('#desktop-name-input', OWNER);
      await driver.type('#desktop-password-input', PASSWORD);
      await driver.click('#desktop-login-form button[type="submit"]');
      await driver.waitFor(`!document.querySelector('.app-shell').hidden`, 30_000);
      // Signed in, the notebook arms the microphone: one capture stream.
      await expect.poll(captureStreams, { timeout: 20_000 }).toBe(before + 1);

      // Another application takes the focus.
      thief = spawn('xmessage', ['-geometry', '+1400+900', 'focus'], { stdio: 'ignore' });
      let thiefWindow = '';
      await expect
        .poll(async () => {
          try {
            const { stdout } = await run('xdotool', ['search', '--name', '^xmessage$']);
            thiefWindow = stdout.split('\n').filter(Boolean)[0] ?? '';
          } catch {
            thiefWindow = '';
          }
          return Boolean(thiefWindow);
        }, { timeout: 10_000 })
        .toBe(true);
      await run('xdotool', ['windowfocus', '--sync', thiefWindow]);
      await expect.poll(captureStreams, { timeout: 15_000 }).toBe(before);
    } finally {
      thief?.kill();
      await rig?.stop();
      rig = null;
      await service?.stop();
    }
  });
});
