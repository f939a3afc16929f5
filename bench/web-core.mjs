// Figures for the notebook core: parsing and tag derivation of a large notebook, and
// the cost and size of the saved-state record.
//
//   node bench/web-core.mjs [--notes 10000] [--quota-chars 5242880]
//
// The TypeScript is bundled with the front end's esbuild into a temporary module.
// Local storage is a stand-in that refuses writes once keys and values exceed the
// quota in characters: WebKitGTK 2.50 accepted a single value of 5,242,853
// characters under a 27-character key (5 MiB of characters) and refused one more.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../web');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
};
const NOTE_COUNT = option('--notes', 10000);
const QUOTA_CHARS = option('--quota-chars', 5 * 1024 * 1024);

const require = createRequire(join(webDir, 'package.json'));
const { build } = require('esbuild');

const tmp = mkdtempSync(join(tmpdir(), 'web-core-bench-'));
const outfile = join(tmp, 'core.mjs');
await build({
  stdin: {
    contents: `
      export * from './src/notes';
      export * from './src/persistence';
      export * from './src/tagCatalog';
      export { parseNoteStructure } from './src/parser';
    `,
    resolveDir: webDir,
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  platform: 'node',
  target: 'node20',
  outfile,
  logLevel: 'error',
});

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

const core = await import(pathToFileURL(outfile).href);
// The notebook warns once when its record outgrows local storage; the search below
// provokes that on purpose, so the warnings are counted instead of printed.
let storageWarnings = 0;
console.warn = () => {
  storageWarnings += 1;
};
rmSync(tmp, { recursive: true, force: true });

// ---- a realistic notebook ----------------------------------------------------------

let seed = 42;
const random = () => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed / 0x7fffffff;
};
const pick = (list) => list[Math.floor(random() * list.length)];

const firstNames = ['Maria', 'Sam', 'Priya', 'Jonah', 'Ana', 'Theo', 'Keisha', 'Lars', 'Mei', 'Omar', 'Ruth', 'Dev'];
const lastNames = ['Lopez', 'Ortiz', 'Shah', 'Berg', 'Costa', 'Reyes', 'Okafor', 'Lind', 'Chen', 'Haddad', 'Klein', 'Patel'];
const customTags = Array.from({ length: 20 }, (_, i) => {
  const members = Array.from({ length: 1 + (i % 3) }, (_, j) => `${firstNames[(i + j * 5) % 12]} ${lastNames[(i * 7 + j) % 12]}`);
  return {
    id: `crew-${i + 1}`,
    name: `Crew ${i + 1}`,
    aliases: [`crew${i + 1}`, `team ${i + 1}`],
    color: 'teal',
    assignedTeamMembers: members,
    assignedTeamMember: members[0],
    prefixOnly: false,
  };
});
const catalog = [...core.defaultTagCatalogCopy(), ...customTags];

const openings = ['', 'Scene 4: ', 'Lights. ', 'Sound: ', 'C9 ', 'Page 23 - ', 'scene two point three, ', 'Props ', 'CN6: '];
const bodies = [
  'the follow spot pickup is late after the blackout and the wash bleeds onto the scrim',
  'mic pack on the lead keeps popping during the duet, check the transmitter and gain',
  'the cup and the letter need to be preset stage left before the act two opener',
  'quick change into the red coat is too slow, the zipper keeps catching on the hem',
  'spacing in the tango is off by two counts on the cross downstage, tighten the formation',
  'the flat on the revolve sticks on the turn, ask scenic to check the casters',
  'tell the orchestra the transpose to the half step needs to land before the key change',
  'the haze is too heavy for the gobo look, drop the fogger output by half',
];
const closings = ['', ' on page 14b', ' before the fade', ' (see p 31)', ' for scene 12A', ' - mention to Maria Lopez', ' and remind Sam Ortiz'];

function noteText() {
  return `${pick(openings)}${pick(bodies)}${pick(closings)}`.trim();
}

const start = Date.parse('2026-03-01T18:00:00Z');
const texts = Array.from({ length: NOTE_COUNT }, noteText);
const averageLength = Math.round(texts.reduce((sum, t) => sum + t.length, 0) / texts.length);

function aiTaggingFor(text) {
  const ids = ['lighting', 'sound', 'props', 'costumes', 'choreography'];
  return {
    departmentTags: [{ id: pick(ids), confidence: 0.5 + random() / 2, reason: 'named in the note' }],
    sceneRefs: text.includes('cene 4') ? [{ key: 'scene-4', label: 'Scene 4' }] : [],
  };
}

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

console.log(`catalog: ${catalog.length} tags (${customTags.length} custom with assigned members); notes: ${NOTE_COUNT}, average ${averageLength} characters`);

let notes = [];
time(`makeNote x ${NOTE_COUNT} (parse + assigned-member tags)`, () => {
  notes = texts.map((text, i) => core.makeNote(text, null, new Date(start + i * 60000), catalog));
}, 5);

notes.forEach((note, i) => {
  if (i % 2 === 0) {
    note.aiTagging = aiTaggingFor(note.rawText);
    note.aiTaggingStatus = 'done';
  }
  if (i % 10 === 0) note.manualTagIds = ['props'];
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
  return {
    tags: catalog,
    notes: notes.slice(0, count),
    deletedTagIds: [],
    deletedClipIds: [],
    eventName: 'Benchmark',
    eventDate: 'today',
    cloudSession: { team: { id: 't1', name: 'Bench' }, member: { id: 'm1' } },
    currentMember: { id: 'm1', displayName: 'Bench', role: 'owner' },
    capabilities: {},
    lastSharedNoteSyncAt: '',
    lastTeamTagSyncAt: '',
    pendingNoteDeleteIds: [],
    pendingNotePushIds: [],
    localSnapshotSaved: null,
    completionView: 'todo',
    sortMode: 'tag',
    collapsedTagSectionIds: [],
    tagEditorDrafts: [],
    messageSoundsMuted: false,
    messages: { hideResolvedThreads: false },
  };
}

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
      const note = state.notes[Math.floor(random() * count)];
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
