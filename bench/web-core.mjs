// Figures for the notebook core: parsing and tag derivation of a large notebook, and
// the cost and size of the saved-state record.
//
//   node bench/web-core.mjs [--notes 10000] [--quota-chars 5242880] [--no-chromium]
//
// The TypeScript is bundled with the front end's esbuild into a temporary module.
// Node has no frames, so a save's local-storage write happens inside persistState
// here; the Chromium figures at the end time the save and its write apart.
// Local storage is a stand-in that refuses writes once keys and values exceed the
// quota in characters. The real quotas (bench/webview-quota.mjs): the desktop's
// WebKitGTK 2.50 and Chromium both take a value of 5,242,853 characters under the
// 27-character key (5 MiB with the key); WebKitGTK counts two bytes per character
// once the text holds any character outside Latin-1, halving that.
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { bundleCore, importCore, notebookCatalog, notebookInputs, notebookNotes, notebookState, webDir } from './web-notebook.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
};
const NOTE_COUNT = option('--notes', 10000);
const QUOTA_CHARS = option('--quota-chars', 5 * 1024 * 1024);

// Local storage stand-in with a character quota.
const store = new Map();
let usedChars = 0;
let quotaChars = QUOTA_CHARS;
const quotaError = () => Object.assign(new Error('The quota has been exceeded.'), { name: 'QuotaExceededError' });
globalThis.localStorage = {
  getItem: (key) => (store.has(key) ? store.get(key) : null),
  setItem: (key, value) => {
    const text = String(value);
    const previous = store.has(key) ? key.length + store.get(key).length : 0;
    const next = key.length + text.length;
    if (usedChars - previous + next > quotaChars) throw quotaError();
    usedChars += next - previous;
    store.set(key, text);
  },
  removeItem: (key) => {
    if (store.has(key)) usedChars -= key.length + store.get(key).length;
    store.delete(key);
  },
  clear: () => {
    store.clear();
    usedChars = 0;
  },
};

const core = await importCore();
// The notebook warns once when its record outgrows local storage; the search below
// provokes that on purpose, so the warnings are counted instead of printed.
let storageWarnings = 0;
console.warn = () => {
  storageWarnings += 1;
};

// ---- a realistic notebook ----------------------------------------------------------

const inputs = notebookInputs(NOTE_COUNT);
const { texts } = inputs;
const averageLength = Math.round(texts.reduce((sum, t) => sum + t.length, 0) / texts.length);
const catalog = notebookCatalog(core, inputs);
const start = inputs.start;

// Wall time, and the process's CPU time for the same runs: on a busy shared machine
// the CPU figure shows the work itself, the wall figure what a user would wait.
function time(label, fn, repeat = 1) {
  fn(); // warm-up
  const runs = [];
  const cpu = [];
  for (let i = 0; i < repeat; i += 1) {
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    fn();
    runs.push(performance.now() - t0);
    const used = process.cpuUsage(c0);
    cpu.push((used.user + used.system) / 1000);
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  console.log(
    `${label.padEnd(62)} wall median ${median(runs).toFixed(1).padStart(7)} ms, fastest ${Math.min(...runs).toFixed(1).padStart(7)} ms; cpu median ${median(cpu).toFixed(1).padStart(7)} ms (${repeat} runs)`,
  );
  return median(runs);
}

console.log(`catalog: ${catalog.length} tags (${inputs.customTags.length} custom with assigned members); notes: ${NOTE_COUNT}, average ${averageLength} characters`);

let notes = [];
time(`makeNote x ${NOTE_COUNT} (parse + assigned-member tags)`, () => {
  notes = texts.map((text, i) => core.makeNote(text, null, new Date(start + i * 60000), catalog));
}, 5);
notes.forEach((note, i) => {
  if (inputs.aiTagging[i]) {
    note.aiTagging = inputs.aiTagging[i];
    note.aiTaggingStatus = 'done';
  }
  if (inputs.manual[i]) note.manualTagIds = ['props'];
});
time(`reparseNotes of ${NOTE_COUNT} (catalog change; half with AI results)`, () => {
  core.reparseNotes(notes, catalog);
}, 5);
time(`parseNoteStructure x ${NOTE_COUNT} (structure only)`, () => {
  for (const text of texts) core.parseNoteStructure(text, null, null);
}, 5);
notes = core.reparseNotes(notes, catalog);

// ---- saving ------------------------------------------------------------------------------

function stateWith(count) {
  return notebookState(catalog, notes.slice(0, count));
}

let edited = 0;
function measureSaves(label) {
  for (const count of [1000, 5000]) {
    if (count > notes.length) continue;
    const state = stateWith(count);
    globalThis.localStorage.clear();
    time(`persistState, ${count} notes, first save (${label})`, () => {
      state.notes = state.notes.map((note) => ({ ...note }));
      core.persistState(state);
    }, 5);
    time(`persistState, ${count} notes, one note edited (${label})`, () => {
      edited = (edited * 7919 + 13) % count;
      const note = state.notes[edited];
      note.rawText = `${note.rawText} .`;
      core.persistState(state);
    }, 21);
    const size = JSON.stringify(core.serializeState(state)).length;
    console.log(`  record: ${size} characters; written to local storage: ${state.localSnapshotSaved}`);
  }
}

measureSaves(`quota ${QUOTA_CHARS} characters`);
quotaChars = Number.POSITIVE_INFINITY;
measureSaves('no quota: the whole record is written');
quotaChars = QUOTA_CHARS;

// The largest notebook whose record still fits the quota.
let low = 0;
let high = notes.length;
while (low < high) {
  const mid = Math.ceil((low + high) / 2);
  globalThis.localStorage.clear();
  const state = stateWith(mid);
  state.notes = state.notes.map((note) => ({ ...note }));
  core.persistState(state);
  if (state.localSnapshotSaved) low = mid;
  else high = mid - 1;
}
const perNote = JSON.stringify(core.serializeState(stateWith(1000))).length / 1000;
console.log(
  `largest notebook that saves under a ${QUOTA_CHARS}-character quota: ${low === notes.length ? `at least ${low}` : low} notes (about ${Math.round(perNote)} characters per saved note; ${storageWarnings} full-storage warnings logged)`,
);

// ---- in Chromium, with its real local storage ------------------------------------------------

// In a page the save (record built, mirror handed the record) returns at once and the
// write to local storage follows after the next frame; both are timed.
async function chromiumSaves() {
  const executablePath = process.env.VM_CHROMIUM ?? '/usr/bin/chromium';
  if (args.includes('--no-chromium') || !existsSync(executablePath)) {
    console.log(`Chromium: skipped${existsSync(executablePath) ? '' : ` (no ${executablePath})`}`);
    return;
  }
  const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');
  const coreText = await bundleCore('browser');
  const server = createServer((req, res) => {
    if (req.url === '/core.js') return res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(coreText);
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>core</title><script type="module">import * as core from "/core.js"; window.core = core;</script>');
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const browser = await chromium.launch({
    executablePath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => Boolean(window.core));
    console.log(`Chromium ${browser.version()}: one note edited, then saved (median of 15)`);
    for (const count of [1000, 2000, 5000]) {
      const figures = await page.evaluate(
        `(async () => {
          const core = window.core;
          const notebookCatalog = ${notebookCatalog.toString()};
          const notebookNotes = ${notebookNotes.toString()};
          const notebookState = ${notebookState.toString()};
          const { catalog, notes } = notebookNotes(core, ${JSON.stringify(notebookInputs(count))});
          localStorage.clear();
          const state = notebookState(catalog, notes);
          core.persistState(state);
          core.flushLocalSave();
          const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
          const save = [], write = [];
          for (let i = 0; i < 15; i += 1) {
            await painted();
            const note = notes[(i * 7919 + 13) % notes.length];
            note.rawText = note.rawText + ' .';
            const t0 = performance.now();
            core.persistState(state);
            const t1 = performance.now();
            core.flushLocalSave();
            const t2 = performance.now();
            save.push(t1 - t0);
            write.push(t2 - t1);
          }
          const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
          return { save: median(save), write: median(write), saved: state.localSnapshotSaved, length: JSON.stringify(core.serializeState(state)).length };
        })()`,
      );
      console.log(
        `  ${String(count).padStart(5)} notes (${figures.length} characters): persistState ${figures.save.toFixed(1)} ms; its local-storage write, after the frame, ${figures.write.toFixed(1)} ms (${figures.saved ? 'written' : 'refused'})`,
      );
    }
  } catch (error) {
    console.log(`Chromium: could not measure (${error.message})`);
  } finally {
    await browser.close();
    server.close();
  }
}

await chromiumSaves();
