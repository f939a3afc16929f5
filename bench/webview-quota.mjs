// The local-storage quota where the notebook really runs: the desktop's webview
// (the real vellumark-desktop driven through WebKitWebDriver) and Chromium. For each:
// the longest value `localStorage.setItem` accepts under the saved-state key, for
// ASCII text and for text outside Latin-1 (to see whether the quota counts
// characters or UTF-16 bytes); the largest saved-state record, in notes of the
// benchmark notebook, that it accepts; whether a refused write leaves the previous
// value in place; and the time one `setItem` of a 1,000- and a 2,000-note record takes.
// Prints figures and never fails. The desktop needs a display (DISPLAY) and
// WebKitWebDriver; VM_BUILD_DIR names the build folder (default ./build).
//
//   node bench/webview-quota.mjs [--engine desktop|chromium|both] [--notes 8000]
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer as createHttpServer } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startWebDriver, webDriverCall as call } from './webdriver-driver.mjs';
import { importCore, notebookInputs, notebookNotes, notebookState, webDir } from './web-notebook.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const engine = option('--engine', 'both');
const maxNotes = Number(option('--notes', '8000'));
const root = resolve(webDir, '..');
const buildDir = process.env.VM_BUILD_DIR || join(root, 'build');
const binary = join(buildDir, 'host', 'vellumark-desktop');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const say = (line) => process.stdout.write(`${line}\n`);

// ---- the records -------------------------------------------------------------------

// A storage that takes anything, so the core's saves in this process cost nothing.
globalThis.localStorage = { getItem: () => null, setItem: () => {}, removeItem: () => {}, clear: () => {} };
const core = await importCore();
const { catalog, notes } = notebookNotes(core, notebookInputs(maxNotes));
// The record of the first n notes is `head`, the notes' texts joined by commas, `tail`.
const emptyRecord = JSON.stringify(core.serializeState(notebookState(catalog, [])));
const [head, tail] = emptyRecord.split('"notes":[]');
const noteTexts = notes.map((note) => JSON.stringify(core.serializeNote(note)));
const recordLength = (n) => head.length + '"notes":[]'.length + tail.length + noteTexts.slice(0, n).reduce((sum, t) => sum + t.length, 0) + Math.max(0, n - 1);
const KEY = core.LOCAL_STATE_STORAGE_KEY;

// ---- what runs in the page ----------------------------------------------------------

// Each probe is the source of an async function of one argument, run in the page.
const PROBE_STRINGS = `async ({ key }) => {
  const saved = localStorage.getItem(key);
  const others = [];
  for (let i = 0; i < localStorage.length; i += 1) {
    const k = localStorage.key(i);
    if (k !== key) others.push([k, localStorage.getItem(k).length]);
  }
  localStorage.removeItem(key);
  const fits = (text) => {
    try {
      localStorage.setItem(key, text);
      localStorage.removeItem(key);
      return true;
    } catch (error) {
      return false;
    }
  };
  const largest = (unit) => {
    let low = 0;
    let high = 64 * 1024 * 1024;
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      if (fits(unit.repeat(mid))) low = mid;
      else high = mid - 1;
    }
    return low;
  };
  const ascii = largest('a');
  const latin1 = largest('\\u00e9');
  const wide = largest('\\u2014');
  let error = null;
  try {
    localStorage.setItem(key, 'a'.repeat(ascii + 1));
  } catch (e) {
    error = { name: e.name, code: e.code, message: String(e.message).slice(0, 120) };
  }
  // A refused write and the value that was there before it.
  localStorage.setItem(key, 'previous value');
  let refused = false;
  try {
    localStorage.setItem(key, 'a'.repeat(ascii + 1));
  } catch (e) {
    refused = true;
  }
  const kept = localStorage.getItem(key) === 'previous value';
  localStorage.removeItem(key);
  if (saved !== null) localStorage.setItem(key, saved);
  return { ascii, latin1, wide, error, refused, kept, others, keyLength: key.length };
}`;

const PROBE_RECORDS = `async ({ key, head, tail, noteTexts, timed }) => {
  const saved = localStorage.getItem(key);
  localStorage.removeItem(key);
  const record = (n, title = 'Benchmark') =>
    head.replace('"eventName":"Benchmark"', JSON.stringify('eventName') + ':' + JSON.stringify(title)) +
    '"notes":[' + noteTexts.slice(0, n).join(',') + ']' + tail;
  const fits = (n, title) => {
    try {
      localStorage.setItem(key, record(n, title));
      localStorage.removeItem(key);
      return true;
    } catch (error) {
      return false;
    }
  };
  const largest = (title) => {
    let low = 0;
    let high = noteTexts.length;
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      if (fits(mid, title)) low = mid;
      else high = mid - 1;
    }
    return low;
  };
  const low = largest('Benchmark');
  // One character outside Latin-1 anywhere (a curly apostrophe in the project title).
  const wideNotes = largest('Benchmark\u2019s');
  // One setItem of a record, over the record written before it, as every save does.
  const times = {};
  for (const n of timed) {
    if (n > low) continue;
    const texts = [record(n), record(n, 'Benchmark 2')];
    const runs = [];
    for (let i = 0; i < 9; i += 1) {
      const text = texts[i % 2];
      const start = performance.now();
      localStorage.setItem(key, text);
      runs.push(performance.now() - start);
    }
    runs.sort((a, b) => a - b);
    times[n] = { median: runs[4], fastest: runs[0] };
    localStorage.removeItem(key);
  }
  if (saved !== null) localStorage.setItem(key, saved);
  return { notes: low, wideNotes, times };
}`;

function report(name, strings, records) {
  say(`${name}:`);
  say(`  other keys in local storage: ${strings.others.length ? strings.others.map(([k, n]) => `${k} (${n})`).join(', ') : 'none'}`);
  say(`  longest value accepted under the ${strings.keyLength}-character saved-state key:`);
  say(`    ASCII ${strings.ascii.toLocaleString('en')} characters; Latin-1 (\u00e9) ${strings.latin1.toLocaleString('en')}; outside Latin-1 (\u2014) ${strings.wide.toLocaleString('en')}`);
  say(`  one more character throws ${strings.error ? `${strings.error.name} (code ${strings.error.code}): ${strings.error.message}` : 'nothing'}`);
  say(`  a refused write ${strings.refused ? (strings.kept ? 'leaves the previous value in place' : 'loses the previous value') : 'was not refused'}`);
  const perNote = (recordLength(records.notes) / Math.max(1, records.notes)).toFixed(0);
  say(`  largest saved-state record accepted: ${records.notes >= maxNotes ? `at least ${maxNotes}` : records.notes} notes (${recordLength(records.notes).toLocaleString('en')} characters, about ${perNote} per note)`);
  say(`  ... with one character outside Latin-1 in the record (a curly apostrophe in the project title): ${records.wideNotes >= maxNotes ? `at least ${maxNotes}` : records.wideNotes} notes`);
  for (const [n, t] of Object.entries(records.times)) {
    say(`  setItem of the ${n}-note record (${recordLength(Number(n)).toLocaleString('en')} characters): median ${t.median.toFixed(1)} ms, fastest ${t.fastest.toFixed(1)} ms`);
  }
}

// The notes sent to the page: enough for twice the longest ASCII value.
function textsFor(strings) {
  let n = 0;
  while (n < noteTexts.length && recordLength(n) < strings.ascii * 2) n += 1;
  return noteTexts.slice(0, n);
}

const TIMED = [1000, 2000];

// ---- the desktop's webview ------------------------------------------------------------

async function desktop() {
  if (!process.env.DISPLAY || !existsSync(binary) || !existsSync('/usr/bin/WebKitWebDriver')) {
    say(`desktop webview: skipped (${!process.env.DISPLAY ? 'no DISPLAY' : `no ${binary} or WebKitWebDriver`})`);
    return;
  }
  const home = mkdtempSync(join(tmpdir(), 'vm-quota-'));
  const { driver, base } = await startWebDriver(home);
  let session = '';
  try {
    session = (await call(base, 'POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } } })).sessionId;
    const run = (probe, argument) =>
      call(base, 'POST', `/session/${session}/execute/async`, {
        script: `const done = arguments[arguments.length - 1]; (${probe})(arguments[0]).then(done, (e) => done({ failed: String(e) }));`,
        args: [argument],
      });
    for (let i = 0; i < 200; i += 1) {
      if (await call(base, 'POST', `/session/${session}/execute/sync`, { script: `return document.readyState === 'complete';`, args: [] })) break;
      await sleep(50);
    }
    const version = await call(base, 'POST', `/session/${session}/execute/sync`, { script: 'return navigator.userAgent;', args: [] });
    const strings = await run(PROBE_STRINGS, { key: KEY });
    if (strings.failed) throw new Error(strings.failed);
    const records = await run(PROBE_RECORDS, { key: KEY, head, tail, noteTexts: textsFor(strings), timed: TIMED });
    if (records.failed) throw new Error(records.failed);
    report(`desktop webview (vellumark-desktop, ${version})`, strings, records);
  } catch (error) {
    say(`desktop webview: could not measure (${error.message})`);
  } finally {
    if (session) await call(base, 'DELETE', `/session/${session}`).catch(() => {});
    driver.kill();
    rmSync(home, { recursive: true, force: true });
  }
}

// ---- Chromium ---------------------------------------------------------------------------

async function chromium() {
  const require = createRequire(join(webDir, 'package.json'));
  const executablePath = process.env.VM_CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(executablePath)) {
    say(`Chromium: skipped (no ${executablePath})`);
    return;
  }
  const { chromium: launcher } = require('playwright-core');
  const server = createHttpServer((_req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>quota</title>'));
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const profile = mkdtempSync(join(tmpdir(), 'vm-quota-chromium-'));
  const browser = await launcher.launchPersistentContext(profile, {
    executablePath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const run = (probe, argument) => page.evaluate(`(${probe})(${JSON.stringify(argument)})`);
    const strings = await run(PROBE_STRINGS, { key: KEY });
    const records = await run(PROBE_RECORDS, { key: KEY, head, tail, noteTexts: textsFor(strings), timed: TIMED });
    report(`Chromium ${browser.browser()?.version() ?? ''}`.trim(), strings, records);
  } catch (error) {
    say(`Chromium: could not measure (${error.message})`);
  } finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

say(`local-storage quota; benchmark notebook of up to ${maxNotes} notes; load average ${loadavg().map((n) => n.toFixed(1)).join(' ')}`);
if (engine === 'desktop' || engine === 'both') await desktop();
if (engine === 'chromium' || engine === 'both') await chromium();
say('a production notebook holds 5,000 notes');
