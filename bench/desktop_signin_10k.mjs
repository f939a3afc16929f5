// Signing in to a team of 10,000 shared notes in the real desktop: the time from
// pressing "Sign In" to the paper drawn with every note (the full refresh's
// "Synced 10000 shared notes." and two animation frames after it; goal under 3 s),
// and the main-thread cost of a five-second pull that brings nothing new (goal
// under 5 ms), measured inside the page as the time a ~1 ms probe was held up
// while the idle notebook polls. Prints figures and never fails.
//
//   node bench/desktop_signin_10k.mjs [notes]     (VM_BUILD_DIR defaults to ./build)
import { mainThreadCpuMs, mainThreadProbe, percentile, rigBlocked, sleep, startDesktop, startService } from './desktop-sync-rig.mjs';

const NOTES = Number(process.argv[2] || 10000);
const TEAM = 'Bench Production';
const OWNER = 'Bench Director';
const PASSWORD = 'bench-password-2026';
const say = (line) => process.stdout.write(line + '\n');

const blocked = rigBlocked();
if (blocked) {
  say(`sign-in with ${NOTES} notes: skipped (${blocked})`);
  process.exit(0);
}

// Notes as a team's notebook holds them: each already classified under a department.
const DEPARTMENTS = [
  ['lighting', 'Lighting'],
  ['sound', 'Sound'],
  ['props', 'Props'],
  ['costumes', 'Costumes'],
  ['set-design', 'Set Design'],
  ['stage-manager', 'Stage Manager'],
];
function noteFor(i) {
  const created = new Date(Date.UTC(2026, 2, 1, 9) + i * 1000).toISOString();
  const id = `${Date.parse(created)}-${i.toString(16).padStart(8, '0')}`;
  const [tagId, name] = DEPARTMENTS[i % DEPARTMENTS.length];
  const rawText = `${name}: bench note ${i} in scene ${1 + (i % 12)} page ${1 + (i % 90)}`;
  return {
    aiTaggingStatus: 'done',
    primaryTagId: tagId,
    id,
    body: rawText,
    rawText,
    clientUpdatedAt: created,
    contentRevision: 1,
    createdAt: created,
    manualTagIds: [],
    sceneRefs: [],
    source: 'desktop',
    suppressedTagIds: [],
    tagIds: [tagId],
    tags: [],
    baseVersion: null,
  };
}

async function seed(service) {
  const started = Date.now();
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < NOTES; i = next++) await service.call('PUT', `/notes/${encodeURIComponent(noteFor(i).id)}`, noteFor(i));
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  return Date.now() - started;
}

// Records, inside the page, when the sign-in form is submitted and when the paper has
// been drawn after the full refresh announced every note.
const WATCH = `(() => {
  const bench = (window.__bench = { submitted: 0, drawn: 0 });
  document.getElementById('desktop-login-form').addEventListener('submit', () => (bench.submitted = performance.now()), true);
  const status = document.getElementById('recording-status');
  new MutationObserver(() => {
    if (!bench.drawn && /^Synced \\d+ shared notes?\\.$/.test(status.textContent)) {
      requestAnimationFrame(() => requestAnimationFrame(() => (bench.drawn = performance.now())));
    }
  }).observe(status, { childList: true, characterData: true, subtree: true });
  return true;
})()`;

const PROBE = mainThreadProbe({ minLateMs: 0.5 });

const service = await startService(TEAM, OWNER, PASSWORD);
let desktop = null;
try {
  const seedMs = await seed(service);
  const seededAt = Date.now();
  say(`sign-in with ${NOTES} notes: seeded through the service in ${(seedMs / 1000).toFixed(1)} s`);
  const runs = [];
  for (let run = 0; run < 3; run += 1) {
    desktop = await startDesktop(service.baseUrl);
    await desktop.waitFor(`!document.getElementById('desktop-login').hidden`);
    await desktop.value(WATCH);
    await desktop.signIn(TEAM, OWNER, PASSWORD);
    await desktop.waitFor(`window.__bench.drawn > 0`, 120000);
    const { submitted, drawn } = await desktop.value(`window.__bench`);
    const rows = await desktop.value(`document.querySelectorAll('.note-row:not(.empty-note-row)').length`);
    runs.push(drawn - submitted);
    say(`  run ${run + 1}: ${(drawn - submitted).toFixed(0)} ms from Sign In to the paper drawn (${rows} rows attached)`);
    if (run === 2) {
      // The notebook settles (first sync, clip checks, locks), then the idle polls are
      // measured. A pull asks for a minute before its cursor, so until the seeded notes
      // are older than that, every pull brings all of them again: not an idle pull.
      await sleep(Math.max(8000, seededAt + 65000 - Date.now()));
      const windowMs = 30000;
      const page = desktop.pagePid();
      const cpuBefore = mainThreadCpuMs(page);
      await sleep(windowMs);
      const cpuMs = mainThreadCpuMs(page) - cpuBefore;
      await desktop.value(PROBE);
      await sleep(windowMs);
      const busy = await desktop.value(`(window.__probe.running = false, window.__probe.busy)`);
      const total = busy.reduce((sum, [, late]) => sum + late, 0);
      const worst = busy.reduce((max, [, late]) => Math.max(max, late), 0);
      const periods = windowMs / 5000;
      say(
        `  idle polls: main thread held ${(total / periods).toFixed(1)} ms per 5 s pull period (${busy.length} hold-ups over ${windowMs / 1000} s, longest ${worst.toFixed(1)} ms; goal under 5 ms)`,
      );
      // The probe also counts the time the page waited for a processor on a busy
      // machine; the main thread's own CPU time (measured before the probe ran, in
      // 10 ms ticks, with every idle timer included) does not.
      say(
        `  idle polls: the page's main thread used ${(cpuMs / periods).toFixed(1)} ms of CPU per 5 s pull period (${cpuMs} ms over ${windowMs / 1000} s, all idle timers included; goal under 5 ms)`,
      );
    }
    await desktop.stop();
    desktop = null;
  }
  say(
    `sign-in with ${NOTES} notes: median ${percentile(runs, 50).toFixed(0)} ms, best ${Math.min(...runs).toFixed(0)} ms (goal under 3000 ms; load average ${(await import('node:os')).loadavg()[0].toFixed(1)})`,
  );
} catch (error) {
  say(`sign-in with ${NOTES} notes: could not finish (${error.message})`);
} finally {
  await desktop?.stop();
  await service.stop();
}
