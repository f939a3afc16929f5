// The notebook the front-end benchmarks measure: the notebook core bundled from its
// TypeScript with the front end's esbuild, and a realistic, repeatable notebook of
// rehearsal notes (a fifth of them tagged by the service, a tenth with a manual tag).
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, '../web');
const require = createRequire(join(webDir, 'package.json'));
export const { build } = require('esbuild');

const CORE_ENTRY = `
  export * from './src/notes';
  export * from './src/local';
  export { parseNoteStructure } from './src/parser';
`;

/** The core as one module text, for node (`platform` "node") or a browser page. */
export async function bundleCore(platform = 'node') {
  const result = await build({
    stdin: { contents: CORE_ENTRY, resolveDir: webDir, loader: 'ts' },
    bundle: true,
    format: 'esm',
    platform: platform === 'node' ? 'node' : 'browser',
    target: platform === 'node' ? 'node20' : 'es2022',
    write: false,
    logLevel: 'error',
  });
  return result.outputFiles[0].text;
}

/** Imports the core into this process. Install any storage stand-in first. */
export async function importCore() {
  const tmp = mkdtempSync(join(tmpdir(), 'web-core-bench-'));
  const file = join(tmp, 'core.mjs');
  const { writeFileSync } = await import('node:fs');
  writeFileSync(file, await bundleCore('node'));
  try {
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
}

const firstNames = ['Maria', 'Sam', 'Priya', 'Jonah', 'Ana', 'Theo', 'Keisha', 'Lars', 'Mei', 'Omar', 'Ruth', 'Dev'];
const lastNames = ['Lopez', 'Ortiz', 'Shah', 'Berg', 'Costa', 'Reyes', 'Okafor', 'Lind', 'Chen', 'Haddad', 'Klein', 'Patel'];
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

/**
 * The inputs of a notebook of `count` notes, as plain data (so a browser page can
 * make the same notebook): the tag catalog's custom tags, the note texts and, per
 * note, the service's AI result or null and whether it carries a manual tag.
 */
export function notebookInputs(count, seed = 42) {
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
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
  const texts = Array.from({ length: count }, () => `${pick(openings)}${pick(bodies)}${pick(closings)}`.trim());
  const aiTagging = texts.map((text, i) =>
    i % 2 === 0
      ? {
          departmentTags: [{ id: pick(['lighting', 'sound', 'props', 'costumes', 'choreography']), confidence: 0.5 + random() / 2, reason: 'named in the note' }],
          sceneRefs: text.includes('cene 4') ? [{ key: 'scene-4', label: 'Scene 4' }] : [],
        }
      : null,
  );
  const manual = texts.map((_, i) => i % 10 === 0);
  return { customTags, texts, aiTagging, manual, start: Date.parse('2026-03-01T18:00:00Z') };
}

export function notebookCatalog(core, inputs) {
  return [...core.defaultTagCatalogCopy(), ...inputs.customTags];
}

/** The notes of `inputs`, made and re-derived with `core` as the notebook does. */
export function notebookNotes(core, inputs) {
  const catalog = notebookCatalog(core, inputs);
  const notes = inputs.texts.map((text, i) => {
    const note = core.makeNote(text, null, new Date(inputs.start + i * 60000), catalog);
    if (inputs.aiTagging[i]) {
      note.aiTagging = inputs.aiTagging[i];
      note.aiTaggingStatus = 'done';
    }
    if (inputs.manual[i]) note.manualTagIds = ['props'];
    return note;
  });
  return { catalog, notes: core.reparseNotes(notes, catalog) };
}

/** A signed-in notebook state holding `notes`. */
export function notebookState(catalog, notes) {
  return {
    tags: catalog,
    notes,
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
