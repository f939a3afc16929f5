// The paper's cost with many notes, in Chromium or in the desktop's own engine
// (WebKitGTK): pressing Return in the draft until the new row is painted, switching
// the organisation view, a full render, and scrolling a screenful, at 2,000, 8,000
// and 20,000 notes; with the elements in the document, the elements a row is made
// of, and the web process's memory. Prints figures; never fails.
//
//   node bench/web-paper.mjs [--sizes 2000,8000,20000] [--runs 7] [--stat median|min] [--engine chromium|webkit]
//
// WebKit runs in its MiniBrowser on a private Xvfb display, driven by WebKitWebDriver
// (Debian packages xvfb, webkit2gtk-driver and libwebkit2gtk-4.1-0, whose MiniBrowser
// is used; VM_MINIBROWSER names another).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, cpSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { readdirSync } from 'node:fs';
import { loadavg, cpus, tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, webDriverCall } from './webdriver-driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..', 'web');
const require = createRequire(join(webDir, 'package.json'));
const { build } = require('esbuild');
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const sizes = option('--sizes', '2000,8000,20000').split(',').map(Number);
const runs = Number(option('--runs', '7'));
// On a busy machine the best run shows the paper's own cost better than the median.
const stat = option('--stat', 'median');
const engine = option('--engine', 'chromium');

// The page composes the shipped app, then seeds a notebook and exposes timing hooks.
const HARNESS = `
import { composeApp, defaultDependencies } from ${JSON.stringify(join(webDir, 'app.ts'))};
import { capabilitiesForRole } from ${JSON.stringify(join(webDir, 'src/permissions.ts'))};
import { flushLocalSave, persistState } from ${JSON.stringify(join(webDir, 'src/local/persistence.ts'))};
const held = document.getElementById('desktop-login-held');
if (held) held.id = 'desktop-login';
// The local save can be switched off to show the paper's own share of each figure.
const app = composeApp({
  ...defaultDependencies,
  persistState: (state) => ((window as any).vmSkipSave ? undefined : defaultDependencies.persistState(state)),
});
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
    const page = 1 + Math.floor(random() * 90);
    const first = TAGS[Math.floor(random() * TAGS.length)];
    const tagIds = random() < 0.3 ? [first, TAGS[(TAGS.indexOf(first) + 1) % TAGS.length]] : random() < 0.9 ? [first] : [];
    const createdAt = new Date(start + Math.floor(i / Math.max(1, n / 5)) * 86400000 + i * 1000).toISOString();
    notes.push({
      id: 'bench-' + i, rawText: text, body: text, createdAt, audioUrl: null, source: 'desktop', contentRevision: 1,
      localUpdatedAt: createdAt, sceneRefs: [{ key: 'scene-' + scene, label: 'Scene ' + scene }],
      pageRefs: [{ key: 'page-' + page, label: 'Page ' + page, value: String(page) }], tagIds,
      primaryTagId: tagIds[0] ?? null, manualTagIds: [], suppressedTagIds: [], completedAt: null, completedBy: '',
      submitterName: ['Ana Lopez', 'Ben Ortiz', 'Casey Wu', 'Dana Director'][i % 4],
    });
  }
  return notes;
}
// Resolves after the frame that shows the current document has been produced.
const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
// The same, asked for before the change it waits for: work the change leaves for the
// task after its frame (the local save's write) then runs after this resolves, so the
// figure ends when the frame showing the change is done, not when that work is.
const frameAfter = (change) => {
  const frame = painted();
  change();
  return frame;
};
// Marks the end of a frame's style and layout: a size observer's callbacks run right
// after layout, in the same frame. The probe changes size to be observed again.
const probe = document.createElement('div');
probe.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; visibility: hidden; pointer-events: none';
document.body.append(probe);
let onProbe = null;
new ResizeObserver(() => {
  const next = onProbe;
  onProbe = null;
  next?.(performance.now());
}).observe(probe);
const afterLayout = (done) => {
  onProbe = done;
  probe.style.width = probe.style.width === '1px' ? '2px' : '1px';
};
// Scroll events of the list reach the window's capture listeners before the list's own.
let onScrollStart = null;
window.addEventListener(
  'scroll',
  () => {
    const next = onScrollStart;
    onScrollStart = null;
    next?.(performance.now());
  },
  true,
);
const shownFlow = () => document.querySelector('#notes-list .notes-flow:not(.paper-flow-away)');
(window as any).vmBench = {
  async seed(n) {
    app.state.capabilities = capabilitiesForRole('owner');
    app.state.notes = seeded(n);
    app.state.sortMode = 'tag';
    app.els.desktopLogin.hidden = true;
    app.els.appShell.hidden = false;
    app.renderer.render();
    // The desktop saves a restored notebook once at sign-in, before the first Return,
    // which then finds every note's saved text made; so does the benchmark's.
    persistState(app.state);
    flushLocalSave();
    await painted();
    await painted();
  },
  skipSave(on) {
    (window as any).vmSkipSave = Boolean(on);
  },
  async addWithReturn(text) {
    const draft = app.els.draftInput;
    draft.value = text;
    const before = app.state.notes.length;
    const start = performance.now();
    const frame = frameAfter(() =>
      draft.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })),
    );
    if (app.state.notes.length !== before + 1) throw new Error('the note was not added');
    await frame;
    const painted = performance.now() - start;
    // The write the save left for after the frame runs next; time it too.
    await new Promise((done) => setTimeout(done, 0));
    return { painted, write: performance.now() - start - painted };
  },
  async switchView(buttonId) {
    const start = performance.now();
    await frameAfter(() => document.getElementById(buttonId).click());
    return performance.now() - start;
  },
  async fullRender() {
    const start = performance.now();
    app.renderer.render();
    await painted();
    return performance.now() - start;
  },
  async settle() {
    await painted();
    await painted();
  },
  // Scrolls the list down by its height (back to the top at the end): the script and
  // layout of the frame that shows it (from its scroll event until its layout is
  // done), and the time until that frame is painted.
  async scrollScreen() {
    const list = app.els.notesList;
    await painted();
    if (list.scrollTop + 2 * list.clientHeight > list.scrollHeight) {
      list.scrollTop = 0;
      await painted();
      await painted();
    }
    const start = performance.now();
    const work = new Promise((done) => {
      onScrollStart = (began) => afterLayout((ended) => done(ended - began));
    });
    list.scrollTop += list.clientHeight;
    const frame = await work;
    await painted();
    return { frame, painted: performance.now() - start };
  },
  // Elements in the document (every element, rows of views not shown included) and
  // the elements one note row is made of, on average over the rows in the document.
  counts() {
    const flow = shownFlow();
    const rows = flow ? [...flow.querySelectorAll('.note-row')] : [];
    let inRows = 0;
    for (const row of rows) inRows += 1 + row.getElementsByTagName('*').length;
    return {
      elements: document.getElementsByTagName('*').length,
      rows: rows.length,
      perRow: rows.length ? inRows / rows.length : 0,
    };
  },
  // A view's first visit leaves the runs away from the screen out of the document:
  // how long until none of those is left on screen (polled, so the waiting adds no
  // work of its own to the frames).
  async allAttached() {
    const start = performance.now();
    const list = app.els.notesList;
    const pending = () => {
      const view = list.getBoundingClientRect();
      for (const run of document.querySelectorAll('#notes-list .notes-flow:not(.paper-flow-away) .paper-chunk-deferred')) {
        const box = run.getBoundingClientRect();
        if (box.height > 0 && box.bottom > view.top && box.top < view.bottom) return true;
      }
      return false;
    };
    while (pending() && performance.now() - start < 60000) await new Promise((done) => setTimeout(done, 25));
    return performance.now() - start;
  },
};
`;

const PRELUDE = `
const login = document.getElementById('desktop-login');
if (login) login.id = 'desktop-login-held';
`;

async function buildPage() {
  const out = mkdtempSync(join(tmpdir(), 'vm-paper-bench-'));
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

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return stat === 'min' ? sorted[0] : sorted[Math.floor(sorted.length / 2)];
};
const fmt = (ms) => `${ms.toFixed(1).padStart(7)} ms`;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: process.env.VM_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  // Views not on screen keep their rows: count what stays alive, in the document or not.
  const aliveNodes = async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { nodes } = await cdp.send('Memory.getDOMCounters');
    await cdp.detach();
    return nodes;
  };
  return { page, name: `Chromium ${browser.version()}`, aliveNodes, close: () => browser.close() };
}

// The same page calls as Playwright's, over WebDriver: the functions travel as source.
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
    reload: () => call('POST', at('/refresh'), {}),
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
  return { page, name: `WebKitGTK MiniBrowser, AppleWebKit ${version}, on Xvfb`, aliveNodes: async () => null, close };
}

// The web process's resident memory, in MB: the largest renderer (Chromium) or web
// process (WebKit) started from this benchmark, found through /proc.
function webProcessMemory(engineName) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const ours = (pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = parents.get(p) ?? 0, n += 1) if (p === process.pid) return true;
    return false;
  };
  let largest = null;
  for (const pid of parents.keys()) {
    if (!ours(pid)) continue;
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const isWeb = engineName === 'webkit' ? cmdline.includes('WebKitWebProcess') : cmdline.includes('--type=renderer');
      if (!isWeb) continue;
      const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) largest = Math.max(largest ?? 0, Number(rss[1]) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return largest;
}

const dir = await buildPage();
const { url, server } = await serve(dir);
const browser = engine === 'webkit' ? await launchWebKit() : await launchChromium();
try {
  const { page } = browser;
  console.log(`paper benchmark, ${runs} runs each, ${stat === 'min' ? 'best' : 'median'} (${browser.name})`);
  // The figures mean little without the machine's load next to them.
  console.log(`load average ${loadavg().map((n) => n.toFixed(1)).join(' ')} on ${cpus().length} cores`);
  console.log(
    '   notes | Return -> painted (no local save) | then the save\'s write |  switch view (no local save) | switch, notes unchanged (no local save) | first switch to a view (no local save) | full render | per 1000 notes (add/switch/render)',
  );
  const kept = [];
  for (const size of sizes) {
    await page.goto(url);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForFunction(() => Boolean(window.vmBench));
    await page.evaluate((n) => window.vmBench.seed(n), size);

    const measure = async (skipSave) => {
      await page.evaluate((on) => window.vmBench.skipSave(on), skipSave);
      const adds = [];
      const writes = [];
      for (let i = 0; i < runs; i += 1) {
        const add = await page.evaluate((i) => window.vmBench.addWithReturn(`Bench note ${i} about the follow spot in scene 4`), i);
        adds.push(add.painted);
        writes.push(add.write);
        await page.evaluate(() => window.vmBench.settle());
      }
      const switches = [];
      const order = ['sort-scene', 'sort-page', 'sort-number', 'sort-tag'];
      for (let i = 0; i < runs; i += 1) {
        switches.push(await page.evaluate((id) => window.vmBench.switchView(id), order[i % order.length]));
        await page.evaluate(() => window.vmBench.settle());
      }
      // Every view has been shown since the last note was added: switching now finds
      // each view's notes unchanged.
      const unchanged = [];
      for (let i = 0; i < runs; i += 1) {
        unchanged.push(await page.evaluate((id) => window.vmBench.switchView(id), order[i % order.length]));
        await page.evaluate(() => window.vmBench.settle());
      }
      return [median(adds), median(switches), median(writes), median(unchanged)];
    };
    // The first switch to each view sizes its rows for the first time; later ones
    // find them sized. Both are shown, the first apart.
    const firsts = [];
    const attachedAfter = [];
    await page.evaluate(() => window.vmBench.allAttached());
    await page.evaluate(() => window.vmBench.skipSave(true));
    // The notebook is seeded in the tag view: the other three are first visits, and
    // the switch back to the tag view after them is not one (nor counted as one).
    for (const id of ['sort-scene', 'sort-page', 'sort-number', 'sort-tag']) {
      const first = await page.evaluate((id) => window.vmBench.switchView(id), id);
      // The other figures are taken with every row of the view attached.
      const attached = first + (await page.evaluate(() => window.vmBench.allAttached()));
      if (id !== 'sort-tag') {
        firsts.push(first);
        attachedAfter.push(attached);
      }
      await page.evaluate(() => window.vmBench.settle());
    }
    const [a, s, w, u] = await measure(false);
    const [aBare, sBare, , uBare] = await measure(true);
    const renders = [];
    for (let i = 0; i < runs; i += 1) {
      renders.push(await page.evaluate(() => window.vmBench.fullRender()));
      await page.evaluate(() => window.vmBench.settle());
    }
    const r = median(renders);
    // Scrolling a screenful at a time down the tag view, from the top.
    await page.evaluate((id) => window.vmBench.switchView(id), 'sort-tag');
    await page.evaluate(() => window.vmBench.settle());
    const scrollFrames = [];
    const scrollPainted = [];
    for (let i = 0; i < Math.max(runs, 9); i += 1) {
      const { frame, painted } = await page.evaluate(() => window.vmBench.scrollScreen());
      scrollFrames.push(frame);
      scrollPainted.push(painted);
    }
    // Elements in the document in each view (scrolled to the middle, the most there is
    // on either side), the most of them kept.
    let elements = 0;
    let perRow = 0;
    for (const id of ['sort-scene', 'sort-page', 'sort-number', 'sort-tag']) {
      await page.evaluate((id) => window.vmBench.switchView(id), id);
      await page.evaluate(() => {
        const list = document.getElementById('notes-list');
        list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
      });
      await page.evaluate(() => window.vmBench.settle());
      await page.evaluate(() => window.vmBench.settle());
      const counts = await page.evaluate(() => window.vmBench.counts());
      elements = Math.max(elements, counts.elements);
      if (id === 'sort-scene') perRow = counts.perRow;
    }
    // Views not on screen may keep rows out of the document: count what stays alive.
    const alive = await browser.aliveNodes();
    const memory = webProcessMemory(engine);
    kept.push(
      `${String(size).padStart(8)} | ${String(elements).padStart(19)} | ${perRow.toFixed(1).padStart(19)} | ${fmt(median(scrollFrames))}          | ${fmt(
        median(scrollPainted),
      )}          | ${memory === null ? '      ?' : `${memory.toFixed(0).padStart(6)} MB`}         | ${alive === null ? '' : `${alive} DOM nodes alive; `}a first visit has every row on screen after ${fmt(median(attachedAfter))}`,
    );
    const per = (ms) => ((ms / size) * 1000).toFixed(1);
    console.log(
      `${String(size).padStart(8)} | ${fmt(a)} (${fmt(aBare)}) | ${fmt(w)}              | ${fmt(s)} (${fmt(sBare)}) | ${fmt(u)} (${fmt(uBare)})                   | ${fmt(median(firsts))}                        | ${fmt(r)} | ${per(a)} / ${per(s)} / ${per(r)} ms`,
    );
  }
  console.log(
    '   notes | elements in document | elements per row (scene view) | scroll a screen: frame script+layout | scroll -> painted | web process memory | ',
  );
  for (const line of kept) console.log(line);
  console.log(
    'goals (WebKit): at 2,000 notes Return -> painted, switch under 50 ms, first switch under 100 ms, a scrolled screen under 16 ms of script and layout; at 8,000 and 20,000 within 1.5 times that; under 5,000 elements in the document',
  );
} finally {
  await browser.close();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
