// Selecting a note on a full paper, in the desktop's own engine (WebKitGTK) or in
// Chromium: a click on a row until the frame that shows its editor is painted, moving
// the selection to another row, committing an edit of the transcript with Return, and
// letting the selection go with Escape, at 500, 2,000 and 8,000 notes. Prints figures;
// never fails.
//
//   node bench/web-select.mjs [--sizes 500,2000,8000] [--runs 9] [--stat median|min] [--engine webkit|chromium]
//
// WebKit runs in its MiniBrowser on a private Xvfb display, driven by WebKitWebDriver
// (Debian packages xvfb, webkit2gtk-driver and libwebkit2gtk-4.1-0, whose MiniBrowser
// is used; VM_MINIBROWSER names another).
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, webDriverCall } from './webdriver-driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..', 'web');
const require = createRequire(join(webDir, 'package.json'));
const { build } = require('esbuild');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const sizes = option('--sizes', '500,2000,8000').split(',').map(Number);
const runs = Number(option('--runs', '9'));
const stat = option('--stat', 'median');
const engine = option('--engine', 'webkit');

// The shipped app composed as the desktop composes it, a seeded notebook signed in as a
// member who may edit (no service: the lock claim and the classification are skipped,
// as they are answered after the editor is painted anyway), and timing hooks.
const HARNESS = `
import { composeApp, defaultDependencies } from ${JSON.stringify(join(webDir, 'app.ts'))};
import { capabilitiesForRole } from ${JSON.stringify(join(webDir, 'src/permissions.ts'))};
const held = document.getElementById('desktop-login-held');
if (held) held.id = 'desktop-login';
const app = composeApp({ ...defaultDependencies, persistState: () => undefined });
const TAGS = ['lighting', 'sound', 'props', 'costumes', 'choreography', 'set-design', 'director', 'stage-manager'];
const WORDS = 'the cue wash follow spot fade late early prop table chair letter music track mic level entrance exit cross quick change'.split(' ');
function seeded(n) {
  let x = 12345;
  const random = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
  const start = Date.parse('2026-03-01T17:00:00Z');
  const notes = [];
  for (let i = 0; i < n; i += 1) {
    const words = 6 + Math.floor(random() * 40);
    let text = '';
    for (let w = 0; w < words; w += 1) text += (w ? ' ' : '') + WORDS[Math.floor(random() * WORDS.length)];
    const scene = 1 + Math.floor(random() * 12);
    const first = TAGS[Math.floor(random() * TAGS.length)];
    const tagIds = random() < 0.3 ? [first, TAGS[(TAGS.indexOf(first) + 1) % TAGS.length]] : [first];
    const createdAt = new Date(start + Math.floor(i / Math.max(1, n / 5)) * 86400000 + i * 1000).toISOString();
    notes.push({
      id: 'bench-' + i, rawText: text, body: text, createdAt, audioUrl: null, source: 'desktop', contentRevision: 1,
      localUpdatedAt: createdAt, sceneRefs: [{ key: 'scene-' + scene, label: 'Scene ' + scene }], pageRefs: [], tagIds,
      primaryTagId: tagIds[0], manualTagIds: [], suppressedTagIds: [], aiTaggingStatus: 'done', completedAt: null, completedBy: '',
    });
  }
  return notes;
}
const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
const frameAfter = (change) => {
  const frame = painted();
  change();
  return frame;
};
const shownRows = () => [...document.querySelectorAll('#notes-list .notes-flow:not(.paper-flow-away) .note-row[data-note-id]')];
(window as any).vmBench = {
  async seed(n) {
    app.state.capabilities = capabilitiesForRole('member');
    app.state.notes = seeded(n);
    app.state.sortMode = 'tag';
    app.els.desktopLogin.hidden = true;
    app.els.appShell.hidden = false;
    app.renderer.render();
    await painted();
    await painted();
  },
  // A row on screen, the i-th of those drawn, clicked as the user clicks it.
  async select(i) {
    const rows = shownRows().filter((row) => { const box = row.getBoundingClientRect(); return box.top >= 0 && box.bottom <= innerHeight; });
    const row = rows[i % rows.length];
    const start = performance.now();
    await frameAfter(() => row.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
    if (app.state.selectedNoteId !== row.dataset.noteId || document.getElementById('selected-editor').hidden) throw new Error('not selected');
    return performance.now() - start;
  },
  async commitEdit(text) {
    const field = document.getElementById('selected-text');
    field.focus();
    field.value = text;
    const start = performance.now();
    await frameAfter(() => field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
    return performance.now() - start;
  },
  async clear() {
    document.activeElement?.blur?.();
    const start = performance.now();
    await frameAfter(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    if (app.state.selectedNoteId) throw new Error('still selected');
    return performance.now() - start;
  },
  async settle() {
    await painted();
    await painted();
  },
};
`;

const PRELUDE = `
const login = document.getElementById('desktop-login');
if (login) login.id = 'desktop-login-held';
`;

async function buildPage() {
  const out = mkdtempSync(join(tmpdir(), 'vm-select-bench-'));
  writeFileSync(join(out, 'prelude.ts'), PRELUDE);
  writeFileSync(join(out, 'harness.ts'), `import './prelude';\n${HARNESS}`);
  await build({
    entryPoints: [join(out, 'harness.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    outfile: join(out, 'app.js'),
    define: {
      __VM_SERVICE_BASE_URL__: JSON.stringify('http://127.0.0.1:9'),
      __VM_BUILD_VERSION__: JSON.stringify('0.3.199'),
      __VM_RELEASE_DOWNLOAD_URL__: JSON.stringify(''),
    },
    logLevel: 'error',
  });
  writeFileSync(join(out, 'index.html'), readFileSync(join(webDir, 'index.html')));
  for (const name of ['styles.css', 'messages.css', 'styles']) {
    if (existsSync(join(webDir, name))) cpSync(join(webDir, name), join(out, name), { recursive: true });
  }
  return out;
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = resolve(dir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dir) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => done({ url: `http://127.0.0.1:${server.address().port}/`, server })),
  );
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function launchChromium() {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.VM_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  return { page, name: `Chromium ${browser.version()}`, close: () => browser.close() };
}

async function launchWebKit() {
  const miniBrowser =
    process.env.VM_MINIBROWSER ??
    ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser'].find(existsSync);
  if (!miniBrowser) throw new Error('no WebKitGTK MiniBrowser (package libwebkit2gtk-4.1-0; or set VM_MINIBROWSER)');
  let display = 90;
  while (existsSync(`/tmp/.X11-unix/X${display}`) || existsSync(`/tmp/.X${display}-lock`)) display += 1;
  const children = [spawn('Xvfb', [`:${display}`, '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: 'ignore' })];
  const port = await freePort();
  const env = { ...process.env, DISPLAY: `:${display}`, WEBKIT_DISABLE_DMABUF_RENDERER: '1' };
  await sleep(500);
  children.push(spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' }));
  const call = (method, path, body) => webDriverCall(`http://127.0.0.1:${port}`, method, path, body);
  let session = '';
  for (let attempt = 0; !session; attempt += 1) {
    try {
      const created = await call('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] } } },
      });
      session = created.sessionId;
    } catch (error) {
      if (attempt > 40) throw error;
      await sleep(250);
    }
  }
  const at = (path) => `/session/${session}${path}`;
  await call('POST', at('/timeouts'), { script: 600_000, pageLoad: 120_000 });
  await call('POST', at('/window/rect'), { width: 1400, height: 900 }).catch(() => {});
  const evaluate = async (fn, arg) => {
    const script =
      'const done = arguments[arguments.length - 1];' +
      `Promise.resolve().then(() => (${fn.toString()})(arguments[0]))` +
      '.then((value) => done({ value: value === undefined ? null : value }), (error) => done({ error: String(error) }));';
    const answer = await call('POST', at('/execute/async'), { script, args: [arg === undefined ? null : arg] });
    if (answer?.error) throw new Error(answer.error);
    return answer?.value;
  };
  const page = {
    goto: (address) => call('POST', at('/url'), { url: address }),
    evaluate,
    async waitForFunction(fn) {
      for (let n = 0; n < 300; n += 1) {
        if (await evaluate(fn).catch(() => false)) return;
        await sleep(100);
      }
      throw new Error('the page did not get ready');
    },
  };
  const close = async () => {
    await call('DELETE', at('')).catch(() => {});
    for (const child of children.reverse()) child.kill();
  };
  const userAgent = await evaluate(() => navigator.userAgent).catch(() => '');
  const version = /AppleWebKit\/([\d.]+)/.exec(userAgent)?.[1] ?? '';
  return { page, name: `WebKitGTK MiniBrowser, AppleWebKit ${version}, on Xvfb`, close };
}

const pick = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return stat === 'min' ? sorted[0] : sorted[Math.floor(sorted.length / 2)];
};
const fmt = (ms) => `${ms.toFixed(1).padStart(7)} ms`;

const dir = await buildPage();
const { url, server } = await serve(dir);
const browser = engine === 'chromium' ? await launchChromium() : await launchWebKit();
try {
  const { page } = browser;
  console.log(`select benchmark, ${runs} runs each, ${stat === 'min' ? 'best' : 'median'} (${browser.name})`);
  console.log(`load average ${loadavg().map((n) => n.toFixed(1)).join(' ')} on ${cpus().length} cores`);
  console.log('   notes | click row -> editor painted | another row -> painted | Return commits -> painted | Escape clears -> painted');
  for (const size of sizes) {
    await page.goto(url);
    await page.waitForFunction(() => Boolean(window.vmBench));
    await page.evaluate((n) => window.vmBench.seed(n), size);
    const first = [];
    const moves = [];
    const commits = [];
    const clears = [];
    for (let i = 0; i < runs; i += 1) {
      first.push(await page.evaluate((i) => window.vmBench.select(i), i));
      await page.evaluate(() => window.vmBench.settle());
      moves.push(await page.evaluate((i) => window.vmBench.select(i), i + 3));
      await page.evaluate(() => window.vmBench.settle());
      commits.push(await page.evaluate((i) => window.vmBench.commitEdit(`Bench edit ${i} of the follow spot in scene 4`), i));
      await page.evaluate(() => window.vmBench.settle());
      clears.push(await page.evaluate(() => window.vmBench.clear()));
      await page.evaluate(() => window.vmBench.settle());
    }
    console.log(
      `${String(size).padStart(8)} | ${fmt(pick(first))}                 | ${fmt(pick(moves))}            | ${fmt(pick(commits))}               | ${fmt(pick(clears))}`,
    );
  }
  console.log('goal: click row -> editor painted under 30 ms at 2,000 notes');
} finally {
  await browser.close();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
