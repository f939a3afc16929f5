// A soak of the shared notebook: notes are typed into one real desktop through
// WebKitWebDriver for a few minutes while that desktop and the team service are
// killed with SIGKILL at random moments (at least 10 of each by default) and started
// again; a second desktop watches its paper. At the end, what was typed is compared
// with what the service and the second desktop hold.
//
// Figures: notes typed, kills, notes lost (typed more than one second before a kill
// yet missing on the service or the second desktop; goal 0), and the 50th and 99th
// percentile time from Return on the typing desktop to the row on the watching one
// (goal: p99 within one pull period plus 1 s, 6000 ms). Prints figures, never fails.
//
//   node bench/desktop_sync_soak.mjs [seconds] [kills of each]   (defaults 300 and 10)
import { loadavg } from 'node:os';
import { RETURN_KEY, percentile, rigBlocked, sleep, startDesktop, startService } from './desktop-sync-rig.mjs';

const SECONDS = Number(process.argv[2] || 300);
const KILLS = Number(process.argv[3] || 10);
const TEAM = 'Soak Production';
const OWNER = 'Soak Director';
const PASSWORD = 'soak-password-2026';
const say = (line) => process.stdout.write(line + '\n');

const blocked = rigBlocked();
if (blocked) {
  say(`sync soak: skipped (${blocked})`);
  process.exit(0);
}

// The watching desktop notes, in its own page, when each note first reaches its
// notebook (the saved state every change is written to at once; rows far down the
// paper are only built when scrolled to).
const WATCH = `(() => {
  if (window.__seen) return true;
  const seen = (window.__seen = {});
  setInterval(() => {
    let notes = [];
    try {
      notes = JSON.parse(localStorage.getItem('tallowbook-desktop-state-v1') || '{}').notes || [];
    } catch {}
    const now = Date.now();
    for (const note of notes) {
      const value = String(note.rawText || '').trim();
      if (value.startsWith('Soak ') && !(value in seen)) seen[value] = now;
    }
  }, 100);
  return true;
})()`;

const service = await startService(TEAM, OWNER, PASSWORD);
let typist = null;
let watcher = null;
const typed = []; // { text, at }
const desktopKills = [];
const serviceKills = [];
// When each killed process was down, from the kill to being back ([from, to] in ms).
const outages = [];
try {
  typist = await startDesktop(service.baseUrl);
  watcher = await startDesktop(service.baseUrl);
  await Promise.all([typist.signIn(TEAM, OWNER, PASSWORD), watcher.signIn(TEAM, OWNER, PASSWORD)]);
  await watcher.value(WATCH);

  // Kill moments, spread over the run in random order.
  const plan = [...Array(KILLS).fill('desktop'), ...Array(KILLS).fill('service')]
    .map((what) => ({ what, at: 5000 + Math.random() * (SECONDS * 1000 - 15000) }))
    .sort((x, y) => x.at - y.at);
  const started = Date.now();
  let counter = 0;
  let typistUp = true;
  let chaosFailure = null;
  let serviceOutages = Promise.resolve();

  const restartTypist = async () => {
    typistUp = false;
    desktopKills.push(Date.now());
    typist.kill();
    await sleep(200 + Math.random() * 1500);
    for (let attempt = 0; ; attempt += 1) {
      try {
        await typist.open();
        await typist.signIn(TEAM, OWNER, PASSWORD);
        break;
      } catch (error) {
        if (attempt > 3) throw error;
        typist.kill();
        await sleep(1000);
      }
    }
    typistUp = true;
    outages.push([desktopKills.at(-1), Date.now()]);
  };
  const restartService = async () => {
    serviceKills.push(Date.now());
    await service.crash();
    await sleep(500 + Math.random() * 3000);
    await service.restart();
    outages.push([serviceKills.at(-1), Date.now()]);
  };

  const chaos = (async () => {
    for (const step of plan) {
      const wait = started + step.at - Date.now();
      if (wait > 0) await sleep(wait);
      if (step.what === 'desktop') await restartTypist();
      // Not waited for, so typing goes on while the service is down; one outage at a
      // time, since two restarts at once would fight over the port.
      else serviceOutages = serviceOutages.then(restartService).catch((error) => void (chaosFailure = error));
    }
  })().catch((error) => {
    // A desktop that would not come back ends the chaos; the figures say so.
    chaosFailure = error;
  });

  while (Date.now() - started < SECONDS * 1000 && !chaosFailure) {
    if (typistUp) {
      const text = `Soak ${++counter}: cue ${counter} is late in scene ${1 + (counter % 9)}`;
      try {
        const at = Date.now();
        await typist.type('#draft-input', text + RETURN_KEY);
        typed.push({ text, at });
      } catch {
        // The typist died under the keystrokes: this note never reached its draft field.
      }
    }
    await sleep(700 + Math.random() * 1300);
  }
  await chaos;
  await serviceOutages;

  // Everything settles: every pending push is delivered within a few pull periods.
  const deadline = Date.now() + 90000;
  let onService = new Set();
  let onWatcher = {};
  while (Date.now() < deadline) {
    const listing = await service.allNotes().catch(() => []);
    onService = new Set(listing.map((n) => String(n.rawText).trim()));
    onWatcher = await watcher.value(`window.__seen`).catch(() => ({}));
    if (typed.every(({ text }) => onService.has(text) && text in onWatcher)) break;
    await sleep(2000);
  }

  const kills = [...desktopKills];
  const beforeAKill = ({ at }) => kills.some((kill) => kill > at && kill - at < 1000);
  const guarded = typed.filter((note) => !beforeAKill(note));
  const lost = guarded.filter(({ text }) => !onService.has(text) || !(text in onWatcher));
  const lostNearKill = typed.filter(beforeAKill).filter(({ text }) => !onService.has(text) || !(text in onWatcher));
  const latencies = typed.filter(({ text }) => text in onWatcher).map(({ text, at }) => onWatcher[text] - at);
  say(`sync soak over ${SECONDS} s:`);
  if (chaosFailure) say(`  stopped early: the desktop or the service did not come back (${chaosFailure.message})`);
  say(`  typed ${typed.length} notes; killed the typing desktop ${desktopKills.length} times and the service ${serviceKills.length} times`);
  say(`  lost ${lost.length} of ${guarded.length} notes typed more than 1 s before a desktop kill (goal 0)${lost.length ? ': ' + lost.slice(0, 5).map((n) => n.text).join('; ') : ''}`);
  say(`  lost ${lostNearKill.length} of ${typed.length - guarded.length} notes typed within 1 s of a desktop kill`);
  // Notes whose way to the other desktop no kill crossed: no outage overlaps the
  // note's Return and the pull period and second after it.
  const undisturbed = typed
    .filter(({ text, at }) => text in onWatcher && !outages.some(([from, to]) => from < at + 6000 && to > at))
    .map(({ text, at }) => onWatcher[text] - at);
  say(
    `  Return on one desktop to the row on the other: p50 ${percentile(latencies, 50).toFixed(0)} ms, p99 ${percentile(latencies, 99).toFixed(0)} ms over ${latencies.length} notes (goal p99 under 6000 ms; kills included)`,
  );
  say(
    `  the same, for the ${undisturbed.length} notes no kill or outage met on their way: p50 ${percentile(undisturbed, 50).toFixed(0)} ms, p99 ${percentile(undisturbed, 99).toFixed(0)} ms (goal p99 under 6000 ms; load average ${loadavg()[0].toFixed(1)})`,
  );
} catch (error) {
  say(`sync soak: could not finish (${error.stack || error.message})`);
} finally {
  await typist?.stop();
  await watcher?.stop();
  await service.stop();
}
