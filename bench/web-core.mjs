// Figures for the notebook core: parsing and tag derivation of a large notebook, and
// the cost and size of the saved-state record.
//
//   node bench/web-core.mjs [--notes 10000] [--quota-chars 5242880]
//
// The TypeScript is bundled with the front end's esbuild into a temporary module.
// Local storage is a stand-in that refuses writes once keys and values exceed the
// quota in characters. The real quotas (bench/webview-quota.mjs): the desktop's
// WebKitGTK 2.50 and Chromium both take a value of 5,242,853 characters under the
// 27-character key (5 MiB with the key); WebKitGTK counts two bytes per character
// once the text holds any character outside Latin-1, halving that.
import { importCore, notebookCatalog, notebookInputs, notebookState } from './web-notebook.mjs';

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
