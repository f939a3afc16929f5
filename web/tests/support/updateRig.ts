// The desktop as a user who installed its release archive has it, against the local team
// service publishing the next release: the end-to-end update test and the update
// benchmark (bench/desktop_update.mjs) share it. Release N is this build packaged by
// scripts/package-release.sh; N+1 is the same build with the next version stamped into
// it (no second build). Both are signed with the key the build trusts.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import type { LocalTeamService } from '../signinService';
import { desktopServiceBlocked, serviceEnv, startLocalTeamService } from './desktopService';
import { startSessionBus, type SessionBus } from './sessionBus';
import { attachDriver, buildDir, freePort, type AttachedDriver, type Driver } from './webdriver';

const cache = existsSync(join(buildDir, 'CMakeCache.txt')) ? readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8') : '';
const cacheValue = (name: string) => new RegExp(`^${name}:[A-Z]*=(.*)$`, 'm').exec(cache)?.[1]?.trim() ?? '';
// The sources the build was made from, whose scripts package it.
const repo = cacheValue('CMAKE_HOME_DIRECTORY');
export const buildVersion = cacheValue('CMAKE_PROJECT_VERSION');
const [major, minor, patch] = buildVersion.split('.').map(Number);
export const nextVersion = `${major}.${minor}.${(patch ?? 0) + 1}`;
// The key the build compiled in is the development key it made, unless it was given one.
const signingKey = process.env.VELLUMARK_SIGNING_KEY || join(buildDir, 'update-signing', 'secret.key');

export const TEAM = 'Update Rehearsal';
export const OWNER = 'Dana Director';
export const PASSWORD = 'opening-night-2026';

/** Why the rig cannot run here, or '' when it can. */
export async function updateRigBlocked(): Promise<string> {
  const service = await desktopServiceBlocked();
  if (service) return service;
  if (!buildVersion) return 'no configured build';
  if (!existsSync(signingKey))
    return `no signing key at ${signingKey} (a build given VM_UPDATE_PUBLIC_KEY: set VELLUMARK_SIGNING_KEY to its secret key)`;
  if (!process.env.VELLUMARK_SIGNING_KEY) {
    const made = join(buildDir, 'update-signing', 'keygen.txt');
    const trusted = join(buildDir, 'update-public-key.txt');
    const key = (file: string) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
    if (!key(made).includes(`VM_UPDATE_PUBLIC_KEY=${key(trusted).trim()}\n`))
      return 'the build trusts the key it was given (VM_UPDATE_PUBLIC_KEY), not its development key: set VELLUMARK_SIGNING_KEY to the matching secret key';
  }
  for (const tool of ['dbus-daemon', 'objcopy', 'xz', 'WebKitWebDriver']) {
    try {
      execFileSync('which', [tool], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return '';
}

function packageRelease(out: string, version: string, xzOptions: string): string {
  const made = execFileSync(
    join(repo, 'scripts', 'package-release.sh'),
    ['--build-dir', buildDir, '--secret-key', signingKey, '--out', out, '--version', version, '--archive-only'],
    { encoding: 'utf8', env: { ...process.env, XZ_OPT: xzOptions } },
  );
  return made.split('\n').find((line) => line.endsWith('.tar.xz'))!;
}

/** One run of the desktop, started by its launcher and driven through WebKitWebDriver. */
export interface RunningDesktop {
  process: ChildProcess;
  inspectorPort: number;
  // Standard error so far (start-up marks with VELLUMARK_STARTUP_TRACE=1).
  log(): string;
  attach(timeoutMs?: number): Promise<AttachedDriver>;
}

export interface UpdateRig {
  root: string;
  // The per-user installation: versions/, current, previous.
  installRoot: string;
  launcher: string;
  nextArchive: string;
  // The archive file the service serves for N+1.
  servedArchive: string;
  // Where the desktop's updater downloads (its TMPDIR).
  downloads: string;
  service: LocalTeamService;
  startDesktop(extraEnv?: Record<string, string>): Promise<RunningDesktop>;
  signIn(driver: Driver): Promise<void>;
  stop(): Promise<void>;
}

/**
 * Packages N and N+1, installs N for a private user with the archive's own script,
 * starts a private session bus and the local team service, and publishes N+1.
 * `xzOptions` is the archives' compression (XZ_OPT): the release's own by default.
 */
export async function prepareUpdateRig({ xzOptions = '' } = {}): Promise<UpdateRig> {
  const root = mkdtempSync(join(tmpdir(), 'vm-update-'));
  const running: ChildProcess[] = [];
  let bus: SessionBus | null = null;
  let service: LocalTeamService | null = null;
  const stop = async () => {
    for (const child of running) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((done) => child.once('exit', done));
      child.kill();
      await ended;
    }
    bus?.stop();
    await service?.stop();
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    const archive = packageRelease(join(root, 'release-n'), buildVersion, xzOptions);
    const nextArchive = packageRelease(join(root, 'release-next'), nextVersion, xzOptions);

    const home = join(root, 'home');
    const downloads = join(root, 'tmp');
    mkdirSync(join(root, 'unpacked'), { recursive: true });
    mkdirSync(home);
    mkdirSync(downloads);
    execFileSync('tar', ['-xJf', archive, '-C', join(root, 'unpacked')]);
    const env: Record<string, string> = {
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      VELLUMARK_LAUNCHER_DIR: join(home, 'bin'),
      VELLUMARK_DOCUMENTS_DIR: join(root, 'documents'),
      TMPDIR: downloads,
    };
    const tree = join(root, 'unpacked', basename(archive, '.tar.xz'));
    execFileSync('sh', [join(tree, 'install-per-user.sh')], { env: { ...process.env, ...env }, stdio: 'ignore' });
    const installRoot = join(home, 'data', 'vellumark', 'desktop');
    const launcher = join(home, 'bin', 'vellumark-desktop');

    bus = await startSessionBus();
    service = await startLocalTeamService(TEAM, OWNER, PASSWORD);
    service.admin([
      'publish-release', '--archive', nextArchive, '--signature', `${nextArchive}.minisig`,
      '--version', nextVersion, '--notes', 'Steadier paper.',
    ]);
    const platforms = join(service.dataDir, 'releases', 'desktop');
    const servedArchive = join(platforms, readdirSync(platforms)[0]!, nextVersion, basename(nextArchive));
    if (statSync(servedArchive).size !== statSync(nextArchive).size) throw new Error('the service did not keep the archive');

    // The desktop calls this service, and asks it for updates.
    const serviceSettings = { ...serviceEnv(service), VELLUMARK_UPDATE_ORIGIN: service.baseUrl };
    const sessionBus = bus.address;
    const startDesktop = async (extraEnv: Record<string, string> = {}): Promise<RunningDesktop> => {
      const logFile = join(root, `desktop-${running.length}.log`);
      const out = openSync(logFile, 'a');
      const inspectorPort = await freePort();
      const child = spawn(launcher, [], {
        env: {
          ...process.env,
          ...env,
          DBUS_SESSION_BUS_ADDRESS: sessionBus,
          VELLUMARK_AUTOMATION: '1',
          WEBKIT_DISABLE_DMABUF_RENDERER: '1',
          WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
          ...serviceSettings,
          ...extraEnv,
        },
        stdio: ['ignore', out, out],
      });
      running.push(child);
      return {
        process: child,
        inspectorPort,
        log: () => readFileSync(logFile, 'utf8'),
        attach: (timeoutMs = 30_000) => attachDriver(inspectorPort, launcher, timeoutMs),
      };
    };
    const signIn = async (driver: Driver) => {
      await driver.waitFor(`!document.getElementById('desktop-login').hidden`, 30_000);
      await driver.type('#desktop-team-input', TEAM);
      await driver.type('#desktop-name-input', OWNER);
      await driver.type('#desktop-password-input', PASSWORD);
      await driver.click('#desktop-login-form button[type="submit"]');
      await driver.waitFor(`!document.querySelector('.app-shell').hidden`, 30_000);
    };
    return { root, installRoot, launcher, nextArchive, servedArchive, downloads, service, startDesktop, signIn, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
