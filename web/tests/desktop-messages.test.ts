// Two real desktops of one team against the local team service, on a private session
// bus with a stand-in notification server and on the private sound server: a message
// sent on one raises the Messages badge on the other while its window is not in
// front, and that desktop posts a system notification and plays the received-message
// sound, which is heard on the sound server's null sink.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addMember, type LocalTeamService } from './signinService';
import { desktopServiceBlocked, serviceEnv, startLocalTeamService } from './support/desktopService';
import { RETURN_KEY, startDesktop, type DesktopRig } from './support/webdriver';

const TEAM = 'Messages Desktop Production';
const OWNER = 'Dana Director';
const OWNER_PASSWORD = 'opening-night-2026';
const MEMBER = 'Bo Board';
const MEMBER_PASSWORD = 'sound-board-2026';
const FAKE_NOTIFICATIONS = join(dirname(fileURLToPath(import.meta.url)), 'support', 'fake-notifications.py');

function missingTool(): string {
  for (const tool of ['dbus-daemon', 'xdotool', 'xmessage', 'parec', '/usr/bin/python3']) {
    try {
      execFileSync('which', [tool], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  try {
    execFileSync('/usr/bin/python3', ['-c', 'from gi.repository import Gio'], { stdio: 'ignore' });
  } catch {
    return 'python3-gi is not installed';
  }
  if (!process.env.PULSE_SERVER) return 'no private sound server (scripts/test-rigs.sh)';
  return '';
}

/** Lines a child prints, as they come. */
function lines(child: ChildProcess): string[] {
  const seen: string[] = [];
  let partial = '';
  child.stdout!.on('data', (chunk) => {
    partial += String(chunk);
    const parts = partial.split('\n');
    partial = parts.pop() ?? '';
    seen.push(...parts.filter(Boolean));
  });
  return seen;
}

async function waitUntil(condition: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The loudest sample of 16-bit stereo audio, as a fraction of full scale.
function peakOf(pcm: Buffer): number {
  let peak = 0;
  for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
  return peak / 32768;
}

describe('messages between two desktops', () => {
  let blocked = '';
  let root = '';
  const buses: ChildProcess[] = [];
  let notifier: ChildProcess | null = null;
  let notifications: string[] = [];
  let service: LocalTeamService | null = null;
  let dana: DesktopRig | null = null;
  let bo: DesktopRig | null = null;
  let boId = '';
  const children: ChildProcess[] = [];

  async function startBus(): Promise<string> {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    buses.push(bus);
    const printed = lines(bus);
    await waitUntil(() => printed.length > 0, 'a private session bus');
    return printed[0]!.trim();
  }

  async function openDesktop(name: string, password: string, env: Record<string, string>): Promise<DesktopRig> {
    const rig = await startDesktop({ ...env, VELLUMARK_DOCUMENTS_DIR: join(root, `documents-${name.split(' ')[0]}`) });
    const { driver } = rig;
    await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
    await driver.type('#desktop-team-input', TEAM);
    await driver.type('#desktop-name-input', name);
    await driver.type('#desktop-password-input', password);
    await driver.click('#desktop-login-form button[type="submit"]');
    await driver.waitFor(`!document.querySelector('.app-shell').hidden`, 60_000);
    return rig;
  }

  beforeAll(async () => {
    blocked = (await desktopServiceBlocked()) || missingTool();
    if (blocked) return;
    root = mkdtempSync(join(tmpdir(), 'vm-desktop-messages-'));
    // A bus of its own for each desktop: on one bus the second start would hand over
    // to the first and end, as the notebook runs once per session.
    const danaBus = await startBus();
    const boBus = await startBus();
    notifier = spawn('/usr/bin/python3', [FAKE_NOTIFICATIONS], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: boBus },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    notifications = lines(notifier);
    await waitUntil(() => notifications.includes('ready'), 'the notification server');

    service = await startLocalTeamService(TEAM, OWNER, OWNER_PASSWORD);
    boId = await addMember(service, MEMBER, 'member', MEMBER_PASSWORD);
    dana = await openDesktop(OWNER, OWNER_PASSWORD, { ...serviceEnv(service), DBUS_SESSION_BUS_ADDRESS: danaBus });
    bo = await openDesktop(MEMBER, MEMBER_PASSWORD, { ...serviceEnv(service), DBUS_SESSION_BUS_ADDRESS: boBus });
  });

  afterAll(async () => {
    for (const child of children) child.kill();
    await dana?.stop();
    await bo?.stop();
    await service?.stop();
    notifier?.kill();
    for (const bus of buses) bus.kill();
    if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  it('a message raises the badge on the other desktop, which notifies and chimes while in the background', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    const a = dana!.driver;
    const b = bo!.driver;

    // Dana opens a channel with Bo.
    await a.waitFor(`!document.getElementById('messages-button').hidden`, 30_000);
    await a.click('#messages-button');
    await a.waitFor(`!document.getElementById('messages-channel-new').hidden`, 30_000);
    await a.click('#messages-channel-new');
    await a.waitFor(`document.querySelector('#messages-channel-compose-participants [data-candidate-id="${boId}"]')`);
    await a.type('#messages-channel-compose-title', 'Sound department');
    await a.click(`#messages-channel-compose-participants [data-candidate-id="${boId}"]`);
    await a.click('#messages-channel-compose-create');
    await a.waitFor(`document.querySelector('.messages-detail-title')?.textContent === 'Sound department'`, 30_000);
    // Bo's desktop has heard of the empty channel and settled before anything is measured.
    await b.waitFor(`document.getElementById('messages-button').textContent === 'Messages'`);

    // Another application takes the focus: both windows are now in the background.
    const thief = spawn('xmessage', ['-geometry', '+1400+900', 'focus'], { stdio: 'ignore' });
    children.push(thief);
    let thiefWindow = '';
    await expect
      .poll(() => {
        try {
          thiefWindow = execFileSync('xdotool', ['search', '--name', '^xmessage$'], { encoding: 'utf8' }).split('\n')[0] ?? '';
        } catch {
          thiefWindow = '';
        }
        return Boolean(thiefWindow);
      }, { timeout: 10_000 })
      .toBe(true);
    execFileSync('xdotool', ['windowfocus', '--sync', thiefWindow]);
    await expect.poll(() => b.value(`document.hasFocus()`), { timeout: 10_000 }).toBe(false);

    // What the sound server plays from here on.
    const recorder = spawn('parec', ['--device=vsink.monitor', '--format=s16le', '--rate=48000', '--channels=2', '--raw'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    children.push(recorder);
    const recorded: Buffer[] = [];
    recorder.stdout!.on('data', (chunk: Buffer) => recorded.push(chunk));
    await expect.poll(() => recorded.length, { timeout: 10_000 }).toBeGreaterThan(0);
    const quietPeak = peakOf(Buffer.concat(recorded));

    const before = notifications.length;
    await a.type('.messages-reply-input', `Cue 12 is late${RETURN_KEY}`);
    await a.waitFor(`[...document.querySelectorAll('.messages-message-body')].some((node) => node.textContent === 'Cue 12 is late')`);

    // The background poll brings it to Bo: the badge, the notification, the sound.
    await b.waitFor(`document.getElementById('messages-button').textContent === 'Messages (1)'`, 40_000);
    expect(await b.value(`document.getElementById('messages-button').getAttribute('aria-label')`)).toBe(
      'Messages (1). New messages available.',
    );
    await expect.poll(() => notifications.length, { timeout: 15_000 }).toBeGreaterThan(before);
    expect(JSON.parse(notifications[before]!)).toMatchObject({ summary: 'Vellumark', body: 'You have a new team message.' });
    // The chime is about 1.7 s long; give it time to reach the sink.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    recorder.kill();
    const peak = peakOf(Buffer.concat(recorded));
    expect(quietPeak).toBeLessThan(0.01);
    expect(peak).toBeGreaterThan(0.05);
  });
});
