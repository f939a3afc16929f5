// The shipped page in a plain browser, without the desktop host: it loads under the
// content security policy, shows the sign-in screen, and every host command wrapper
// answers its no-host value instead of failing.
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, type Page } from 'playwright-core';
import { launchChromium } from './support/chromium';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob: data:";

// A second page beside the shipped one: it calls every wrapper and publishes what
// each one answered. It is built here and never shipped.
const WRAPPER_PROBE = (web: string) => `
import * as native from ${JSON.stringify(join(web, 'src/local/native.ts'))};
const session = { team: { name: 'Demo Production' }, sessionToken: 't', deviceId: 'd' };
const blob = new Blob([new Uint8Array([1, 2, 3])], { type: 'audio/wav' });
const opened: unknown[] = [];
window.open = ((...args: unknown[]) => { opened.push(args); return null; }) as typeof window.open;
async function answer(run: () => unknown) {
  try {
    const value = await run();
    return { value: value === undefined ? '(nothing)' : value };
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
}
const calls: Record<string, () => unknown> = {
  getHostBridge: () => native.getHostBridge(),
  getNativeWindow: () => native.getNativeWindow(),
  ensureLocalProjectFolder: () => native.ensureLocalProjectFolder(session),
  sqliteHealthCheck: () => native.sqliteHealthCheck(session),
  exportProjectRecoveryBundle: () => native.exportProjectRecoveryBundle(session),
  migrateLocalStateToSqlite: () => native.migrateLocalStateToSqlite(session, { notes: [] }),
  saveLocalStateToSqlite: () => native.saveLocalStateToSqlite(session, { notes: [] }),
  loadLocalStateFromSqlite: () => native.loadLocalStateFromSqlite(session),
  loadSyncOperationsFromSqlite: () => native.loadSyncOperationsFromSqlite(session),
  saveSyncOperationToSqlite: () => native.saveSyncOperationToSqlite(session, { operationId: 'op-1' }),
  removeSyncOperationFromSqlite: () => native.removeSyncOperationFromSqlite(session, 'op-1'),
  journalAudioClip: () => native.journalAudioClip(session, { blob, clipId: 'clip-1' }),
  mirrorDownloadedAudioClip: () => native.mirrorDownloadedAudioClip(session, { blob, clip: { clipId: 'clip-1' }, noteId: 'n' }),
  loadPendingAudioClipsFromSqlite: () => native.loadPendingAudioClipsFromSqlite(session),
  readJournaledAudioClip: () => native.readJournaledAudioClip(session, 'clip-1'),
  updateJournaledAudioClip: () => native.updateJournaledAudioClip(session, { clipId: 'clip-1' }),
  isNativeRecorderAvailable: () => native.isNativeRecorderAvailable(),
  primeNativeRecorder: () => native.primeNativeRecorder(),
  primeNativeRecordCues: () => native.primeNativeRecordCues(),
  invalidateNativeRecordCues: () => native.invalidateNativeRecordCues(),
  startNativeRecording: () => native.startNativeRecording('req-1'),
  cancelNativeRecordingStart: () => native.cancelNativeRecordingStart('req-1'),
  stopNativeRecording: () => native.stopNativeRecording(),
  releaseNativeRecorder: () => native.releaseNativeRecorder(),
  getNativeAudioInputInfo: () => native.getNativeAudioInputInfo(),
  getNativeAudioMeter: () => native.getNativeAudioMeter(),
  getMacosInputVolumeInfo: () => native.getMacosInputVolumeInfo(),
  setMacosInputVolume: () => native.setMacosInputVolume(140),
  openMacosSoundSettings: () => native.openMacosSoundSettings(),
  takePendingInviteTokens: () => native.takePendingInviteTokens(),
  takePendingPasswordResetTokens: () => native.takePendingPasswordResetTokens(),
  listenForDeepLinkInvites: () => native.listenForDeepLinkInvites(() => undefined),
  listenForDeepLinkPasswordResets: () => native.listenForDeepLinkPasswordResets(() => undefined),
  listenForAudioSettingsRequests: () => native.listenForAudioSettingsRequests(() => undefined),
  listenForThirdPartyNoticesRequests: () => native.listenForThirdPartyNoticesRequests(() => undefined),
  listenForWindowFocusChanges: () => native.listenForWindowFocusChanges(() => undefined),
  isNotificationPermissionGranted: () => native.isNotificationPermissionGranted(),
  requestNotificationPermission: () => native.requestNotificationPermission(),
  sendSystemNotification: () => native.sendSystemNotification({ title: 'Hi' }),
  checkAppUpdate: () => native.checkAppUpdate(),
  downloadAndInstallAppUpdate: () => native.downloadAndInstallAppUpdate({ version: '0.4.0' }, () => undefined),
  prepareForSystemUpdatePrompt: () => native.prepareForSystemUpdatePrompt(),
  openExternalUrl: () => native.openExternalUrl('https://example.com/help'),
  restartDesktopApp: () => native.restartDesktopApp(),
};
(async () => {
  const results: Record<string, unknown> = {};
  for (const [name, run] of Object.entries(calls)) results[name] = await answer(run);
  (window as any).wrapperAnswers = { results, opened };
})();
`;

const NO_INPUT_VOLUME = { available: false, message: 'Input level is controlled by your audio interface.', value: null };

const EXPECTED: Record<string, unknown> = {
  getHostBridge: { value: null },
  getNativeWindow: { value: null },
  ensureLocalProjectFolder: { value: null },
  sqliteHealthCheck: { value: null },
  exportProjectRecoveryBundle: { value: null },
  migrateLocalStateToSqlite: { value: null },
  saveLocalStateToSqlite: { value: null },
  loadLocalStateFromSqlite: { value: null },
  loadSyncOperationsFromSqlite: { value: [] },
  saveSyncOperationToSqlite: { value: null },
  removeSyncOperationFromSqlite: { value: null },
  journalAudioClip: { value: null },
  mirrorDownloadedAudioClip: { value: null },
  loadPendingAudioClipsFromSqlite: { value: [] },
  readJournaledAudioClip: { value: null },
  updateJournaledAudioClip: { value: null },
  isNativeRecorderAvailable: { value: false },
  primeNativeRecorder: { value: null },
  primeNativeRecordCues: { value: null },
  invalidateNativeRecordCues: { value: null },
  startNativeRecording: { value: null },
  cancelNativeRecordingStart: { value: '(nothing)' },
  stopNativeRecording: { value: null },
  releaseNativeRecorder: { value: '(nothing)' },
  getNativeAudioInputInfo: { value: { deviceName: 'Browser default input', usesMacosDefaultInput: false } },
  getNativeAudioMeter: {
    value: { channels: 1, clipping: false, deviceName: 'Browser default input', peakAmplitude: 0, rmsAmplitude: 0, sampleRate: 0 },
  },
  getMacosInputVolumeInfo: { value: NO_INPUT_VOLUME },
  setMacosInputVolume: { value: NO_INPUT_VOLUME },
  openMacosSoundSettings: { value: false },
  takePendingInviteTokens: { value: [] },
  takePendingPasswordResetTokens: { value: [] },
  listenForDeepLinkInvites: { value: null },
  listenForDeepLinkPasswordResets: { value: null },
  listenForAudioSettingsRequests: { value: null },
  listenForThirdPartyNoticesRequests: { value: null },
  listenForWindowFocusChanges: { value: null },
  isNotificationPermissionGranted: { value: false },
  requestNotificationPermission: { value: 'denied' },
  sendSystemNotification: { value: false },
  checkAppUpdate: { value: { unsupported: true } },
  downloadAndInstallAppUpdate: { error: 'Updates require the desktop app.' },
  prepareForSystemUpdatePrompt: { value: false },
  openExternalUrl: { value: false },
  restartDesktopApp: { value: false },
};

async function listen(server: Server): Promise<number> {
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no port');
  return address.port;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

let outDir = '';
let server: Server;
let baseUrl = '';
let browser: Browser;
let page: Page;
const pageErrors: string[] = [];
const refused: string[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'vm-plain-page-'));
  // The page exactly as it ships.
  execFileSync(process.execPath, [join(webDir, 'build.mjs'), '--out', outDir], { cwd: webDir, stdio: 'pipe' });
  writeFileSync(join(outDir, 'probe.ts'), WRAPPER_PROBE(webDir));
  await build({
    entryPoints: [join(outDir, 'probe.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    outfile: join(outDir, 'probe.js'),
    logLevel: 'error',
  });
  writeFileSync(join(outDir, 'probe.html'), '<!doctype html><title>probe</title><script type="module" src="probe.js"></script>');

  server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = resolve(outDir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(outDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
    });
    res.end(readFileSync(file));
  });
  baseUrl = `http://127.0.0.1:${await listen(server)}/`;
  browser = await launchChromium();
  page = await (await browser.newContext()).newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused/.test(message.text())) refused.push(message.text());
  });
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe('the page without the host', () => {
  it('loads under the content security policy and shows sign-in on a fresh start', async () => {
    await page.goto(baseUrl);
    await page.waitForLoadState('load');
    // The composition's first render fills the rehearsal date.
    await page.waitForFunction(() => (document.getElementById('event-date-input') as HTMLInputElement).value !== '');
    expect(await page.title()).toBe('Vellumark');
    expect(await page.isVisible('#desktop-login')).toBe(true);
    expect(await page.isVisible('#desktop-login-form')).toBe(true);
    for (const hidden of ['.app-shell', '#invite-accept', '#account-recovery-panel', '#tag-dialog', '#team-dialog', '#print-export-dialog']) {
      expect(await page.isHidden(hidden), hidden).toBe(true);
    }
    expect(await page.textContent('#recording-status')).toBe('Ready');
    expect(await page.inputValue('#event-name-input')).toBe('Untitled Project');
    // Every style sheet the document names arrived.
    const sheets = await page.evaluate(() => ({
      named: document.querySelectorAll('link[rel="stylesheet"], style').length,
      loaded: [...document.styleSheets].filter((sheet) => sheet.cssRules.length > 0).length,
    }));
    expect(sheets.named).toBeGreaterThan(0);
    expect(sheets.loaded).toBe(sheets.named);
    expect(pageErrors).toEqual([]);
    expect(refused).toEqual([]);
  });

  it('answers every host command wrapper with its no-host value', async () => {
    await page.goto(`${baseUrl}probe.html`);
    const answers = await page.waitForFunction(() => (window as any).wrapperAnswers).then((handle) => handle.jsonValue());
    const { results, opened } = answers as { results: Record<string, unknown>; opened: unknown[] };
    expect(results).toEqual(EXPECTED);
    // Without the host a link opens in a new browsing context instead.
    expect(opened).toEqual([['https://example.com/help', '_blank', 'noopener']]);
    expect(pageErrors).toEqual([]);
  });
});
