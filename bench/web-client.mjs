// Figures for the service client: a full shared-notes pull through keyset pages
// from a loopback HTTP server, and the request helper's cost over a bare fetch.
//
//   node bench/web-client.mjs [--notes 10000] [--page 200] [--runs 5]
//
// The TypeScript is bundled with the front end's esbuild into a temporary module.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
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
const PAGE_SIZE = option('--page', 200);
const RUNS = option('--runs', 5);

const require = createRequire(join(webDir, 'package.json'));
const { build } = require('esbuild');

const tmp = mkdtempSync(join(tmpdir(), 'web-client-bench-'));
const outfile = join(tmp, 'client.mjs');
await build({
  stdin: {
    contents: `
      export { fetchAllTeamNotes } from './src/api/notesClient';
      export { fetchWithNetworkRetry } from './src/api/shared';
    `,
    resolveDir: webDir,
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  platform: 'node',
  target: 'node20',
  outfile,
  define: { __VM_SERVICE_BASE_URL__: '"http://127.0.0.1:8787"', __VM_BUILD_VERSION__: '"0.3.199"', __VM_RELEASE_DOWNLOAD_URL__: '""' },
  logLevel: 'error',
});
const client = await import(pathToFileURL(outfile).href);

// Notes shaped like the service's, ordered by (syncedAt, noteId).
const base = Date.parse('2026-03-01T19:00:00.000Z');
const notes = Array.from({ length: NOTE_COUNT }, (_, i) => {
  const syncedAt = new Date(base + i * 1000).toISOString();
  return {
    noteId: `${base + i}-${(i * 2654435761).toString(16).slice(0, 12)}`,
    version: 1 + (i % 7),
    syncedAt,
    createdAt: syncedAt,
    rawText: `Lighting: cue ${i} is late on the storm entrance, scene ${1 + (i % 12)}, page ${10 + (i % 90)}`,
    body: `cue ${i} is late on the storm entrance`,
    tagIds: ['lighting'],
    manualTagIds: [],
    suppressedTagIds: [],
    primaryTagId: 'lighting',
    sceneRefs: [{ key: `scene-${1 + (i % 12)}`, label: `Scene ${1 + (i % 12)}` }],
    pageRefs: [{ key: `page-${10 + (i % 90)}`, label: `Page ${10 + (i % 90)}`, value: `${10 + (i % 90)}` }],
    departmentCompletion: null,
    completedAt: null,
    completedBy: '',
    contentRevision: 1,
    audioClipId: null,
    submitterName: 'Dana Director',
    submitterMemberId: 'mem-1',
    source: 'desktop',
  };
});
const serverTime = new Date(base + NOTE_COUNT * 1000).toISOString();

let bytesServed = 0;
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/ping') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}');
    return;
  }
  const limit = Number(url.searchParams.get('limit') || PAGE_SIZE);
  const afterAt = url.searchParams.get('cursorUpdatedAt');
  const afterId = url.searchParams.get('cursorNoteId');
  let start = 0;
  if (afterAt) {
    start = notes.findIndex((n) => n.syncedAt > afterAt || (n.syncedAt === afterAt && n.noteId > afterId));
    if (start < 0) start = notes.length;
  }
  const page = notes.slice(start, start + limit);
  const last = page.at(-1);
  const hasMore = start + limit < notes.length;
  const body = JSON.stringify({
    notes: page,
    tags: [],
    team: { projectTitle: 'The Tempest' },
    hasMore,
    nextCursor: hasMore ? { noteId: last.noteId, updatedAt: last.syncedAt } : null,
    serverTime,
    syncWindowUpperBound: serverTime,
  });
  bytesServed += body.length;
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const baseUrl = `http://127.0.0.1:${server.address().port}`;
const session = { apiBaseUrl: baseUrl, sessionToken: 'bench', team: { id: 'team-bench' } };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const pullTimes = [];
let pulled = 0;
for (let run = 0; run < RUNS; run += 1) {
  bytesServed = 0;
  const started = performance.now();
  const result = await client.fetchAllTeamNotes(session, { limit: PAGE_SIZE });
  pullTimes.push(performance.now() - started);
  pulled = result.notes.length;
}
const pages = Math.ceil(NOTE_COUNT / PAGE_SIZE);
console.log(`full pull: ${pulled} notes in ${pages} pages of ${PAGE_SIZE}, ${(bytesServed / 1e6).toFixed(1)} MB`);
console.log(`  median ${median(pullTimes).toFixed(0)} ms over ${RUNS} runs (${(median(pullTimes) / pages).toFixed(2)} ms a page)`);

const SMALL = 500;
async function timeSmall(send) {
  const started = performance.now();
  for (let i = 0; i < SMALL; i += 1) await send();
  return (performance.now() - started) / SMALL;
}
const sendBare = async () => (await fetch(`${baseUrl}/ping`)).text();
const sendHelper = async () => (await client.fetchWithNetworkRetry(`${baseUrl}/ping`, {}, { timeoutMs: 30000 })).text();
await timeSmall(sendBare);
await timeSmall(sendHelper);
// Alternating rounds, best of each, so machine noise does not land on one side.
const bare = [];
const helper = [];
for (let round = 0; round < 5; round += 1) {
  bare.push(await timeSmall(sendBare));
  helper.push(await timeSmall(sendHelper));
}
const us = (ms) => (ms * 1000).toFixed(0);
console.log(`loopback request, ${SMALL} sequential, best of 5 rounds:`);
console.log(`  bare fetch ${us(Math.min(...bare))} µs, request helper ${us(Math.min(...helper))} µs`);
console.log(`  helper overhead (timer, cancellation, retry bookkeeping): ${us(Math.min(...helper) - Math.min(...bare))} µs a request`);

server.close();
rmSync(tmp, { recursive: true, force: true });
