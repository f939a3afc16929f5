// Start-up of the real vellumark-desktop: the time from process start to the first
// paint of the sign-in screen, and the peak proportional memory (PSS) of the whole
// process tree (the host plus WebKit's web and network processes, summed).
// Measured two ways: launched directly with VELLUMARK_STARTUP_TRACE=1, the host's
// own marks against the moment this script started it (CLOCK_MONOTONIC on both
// sides); and under WebKitWebDriver, whose session set-up is counted in.
// Launched directly, the desktop alternates run by run with the floor: a bare GTK
// window with one WebKit view and a trivial page (bench/bare_webview.cpp), marked
// the same way in the same environment, so what lies above it is the desktop's own.
// Prints figures and never fails. Needs a display (DISPLAY); the second way also
// needs WebKitWebDriver.
//
//   node bench/desktop_startup.mjs [runs]      (VM_BUILD_DIR defaults to ./build;
//                                               VM_STARTUP_WEBDRIVER=0 leaves the driver out)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWebDriver, webDriverCall as call } from './webdriver-driver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.VM_BUILD_DIR || join(root, 'build');
const binary = join(buildDir, 'host', 'vellumark-desktop');
const bareBinary = join(buildDir, 'bench', 'vellumark_bare_webview');
const runs = Number(process.argv[2] || 5);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function say(line) {
  process.stdout.write(line + '\n');
}

if (!process.env.DISPLAY || !existsSync(binary)) {
  say(`desktop start-up: skipped (${!process.env.DISPLAY ? 'no DISPLAY' : `no ${binary}`})`);
  process.exit(0);
}

const ticksPerSecond = 100;
function bootEpochMs() {
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - uptime * 1000;
}
function processStartEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootEpochMs() + (Number(fields[19]) / ticksPerSecond) * 1000;
}

function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}
function pssKb(pid) {
  try {
    const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}
// Private memory (no page shared with another process) does not move with what else
// runs on the machine, where PSS does: shared library pages are split among every
// process that maps them, other WebKit programs included.
function memoryKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), private: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, private: 0 };
  }
}
// Time on a CPU, all threads: the work done, which a busy machine delays but does not grow.
function cpuMs(pid) {
  let ns = 0;
  try {
    for (const task of readdirSync(`/proc/${pid}/task`))
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
  } catch {}
  return ns / 1e6;
}
function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// WebKit's helper processes can still be writing into the profile as the run ends;
// a leftover temporary folder is not worth losing the run's figures over.
function removeHome(home) {
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  } catch {}
}

async function oneRun() {
  const home = mkdtempSync(join(tmpdir(), 'vm-startup-'));
  const { driver, base } = await startWebDriver(home);
  try {
    // Memory is sampled all through start-up; the peak is what counts.
    let peakKb = 0;
    let peakParts = '';
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const app = children(driver.pid).find((pid) => comm(pid).startsWith('vellumark'));
        if (app) {
          const pids = tree(app);
          const parts = pids.map((pid) => [comm(pid), pssKb(pid)]);
          const sum = parts.reduce((total, [, kb]) => total + kb, 0);
          if (sum > peakKb) {
            peakKb = sum;
            peakParts = parts.map(([name, kb]) => `${name} ${(kb / 1024).toFixed(0)}`).join(', ');
          }
        }
        await sleep(25);
      }
    })();
    const session = (
      await call(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
      })
    ).sessionId;
    const app = children(driver.pid).find((pid) => comm(pid).startsWith('vellumark'));
    const startedAt = app ? processStartEpochMs(app) : NaN;
    let paint = null;
    for (let i = 0; i < 200 && !paint; i++) {
      paint = await call(base, 'POST', `/session/${session}/execute/sync`, {
        script: `const login = document.getElementById('desktop-login');
          const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
          if (!login || login.hidden || !fcp) return null;
          return { at: performance.timeOrigin + fcp.startTime, origin: performance.timeOrigin, fcp: fcp.startTime };`,
        args: [],
      });
      if (!paint) await sleep(50);
    }
    // Let the tree settle at the sign-in screen before the last samples.
    await sleep(1500);
    sampling = false;
    await sampler;
    await call(base, 'DELETE', `/session/${session}`).catch(() => {});
    return {
      firstPaintMs: paint ? paint.at - startedAt : NaN,
      navigationMs: paint ? paint.origin - startedAt : NaN,
      paintAfterNavigationMs: paint ? paint.fcp : NaN,
      peakMb: peakKb / 1024,
      peakParts,
    };
  } finally {
    driver.kill();
    removeHome(home);
  }
}

// ---- Launched directly, with the host's start-up marks ----

function monotonicMs() {
  return Number(process.hrtime.bigint()) / 1e6;  // CLOCK_MONOTONIC on Linux
}

async function sampleTree(rootPid, state) {
  while (state.sampling) {
    const parts = tree(rootPid).map((pid) => [comm(pid), memoryKb(pid)]);
    const sum = parts.reduce((total, [, kb]) => total + kb.pss, 0);
    if (sum > state.peakKb) {
      state.peakKb = sum;
      state.privateKb = parts.reduce((total, [, kb]) => total + kb.private, 0);
      state.peakParts = parts
        .map(([name, kb]) => `${name} ${(kb.pss / 1024).toFixed(0)} (${(kb.private / 1024).toFixed(0)} private)`)
        .join(', ');
    }
    await sleep(25);
  }
}

async function tracedRun(program) {
  const home = mkdtempSync(join(tmpdir(), 'vm-startup-'));
  const launchedAt = monotonicMs();
  const app = spawn(program, [], {
    env: {
      ...process.env,
      VELLUMARK_STARTUP_TRACE: '1',
      WEBKIT_DISABLE_DMABUF_RENDERER: process.env.WEBKIT_DISABLE_DMABUF_RENDERER ?? '1',
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const marks = {};
  let text = '';
  app.stderr.on('data', (chunk) => {
    text += chunk;
    for (const match of text.matchAll(/^vellumark-startup (\S+) ([\d.]+)$/gm)) marks[match[1]] = Number(match[2]) - launchedAt;
  });
  const state = { sampling: true, peakKb: 0, privateKb: 0, peakParts: '' };
  const sampler = sampleTree(app.pid, state);
  let cpu = { total: 0, parts: '' };
  try {
    for (let i = 0; i < 300 && marks['first-paint'] === undefined; i++) await sleep(25);
    // Let the tree settle at the sign-in screen before the last samples.
    await sleep(1500);
  } finally {
    state.sampling = false;
    await sampler;
    const spent = tree(app.pid).map((pid) => [comm(pid), cpuMs(pid)]);
    cpu = {
      total: spent.reduce((total, [, ms]) => total + ms, 0),
      parts: spent.map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(', '),
    };
    app.kill();
    await new Promise((done) => (app.exitCode !== null ? done() : app.once('exit', done)));
    removeHome(home);
  }
  return {
    marks,
    peakMb: state.peakKb / 1024,
    privateMb: state.privateKb / 1024,
    peakParts: state.peakParts,
    cpuMs: cpu.total,
    cpuParts: cpu.parts,
  };
}

const median = (values) => {
  const sorted = [...values].filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

const order = ['main', 'services', 'window-built', 'window-drawn', 'load-committed', 'bridge-ready', 'load-finished', 'first-paint'];
function summarise(title, traced) {
  if (traced.length === 0) return;
  const at = (name) => median(traced.map((r) => r.marks[name]));
  const seen = order.filter((name) => traced.some((r) => r.marks[name] !== undefined));
  say(`${title}, launched directly over ${traced.length} runs (ms after the launch, medians)`);
  say(`  first paint   median ${at('first-paint').toFixed(0)} ms   best ${Math.min(...traced.map((r) => r.marks['first-paint'] ?? Infinity)).toFixed(0)} ms   (goal: 300 ms)`);
  say(`    marks: ${seen.map((name) => `${name} ${at(name).toFixed(0)}`).join(', ')}`);
  // The document's own share: everything before the commit is the same for any page.
  const ownShare = median(traced.map((r) => r.marks['first-paint'] - r.marks['load-committed']));
  say(`  load committed to first paint   median ${ownShare.toFixed(0)} ms   (the document's own start-up)`);
  say(`  peak PSS      median ${median(traced.map((r) => r.peakMb)).toFixed(1)} MB   best ${Math.min(...traced.map((r) => r.peakMb)).toFixed(1)} MB   (goal: under 150 MB, whole tree)`);
  say(`    of it private to the tree: median ${median(traced.map((r) => r.privateMb)).toFixed(1)} MB`);
  say(`  one peak, by process (MB): ${traced[0].peakParts}`);
  say(`  CPU time to the settled sign-in screen   median ${median(traced.map((r) => r.cpuMs)).toFixed(0)} ms   (one run, by process: ${traced[0].cpuParts})`);
}

// What the desktop adds to a bare window, mark by mark and in memory and work.
function aboveTheFloor(desktop, floor) {
  if (desktop.length === 0 || floor.length === 0) return;
  const gap = (pick) => median(desktop.map(pick)) - median(floor.map(pick));
  const shared = order.filter(
    (name) => desktop.some((r) => r.marks[name] !== undefined) && floor.some((r) => r.marks[name] !== undefined),
  );
  const sign = (value, digits = 0) => `${value >= 0 ? '+' : ''}${value.toFixed(digits)}`;
  say('desktop above the floor (difference of medians)');
  say(`  marks (ms): ${shared.map((name) => `${name} ${sign(gap((r) => r.marks[name]))}`).join(', ')}`);
  say(`  load committed to first paint ${sign(gap((r) => r.marks['first-paint'] - r.marks['load-committed']))} ms`);
  say(`  peak PSS ${sign(gap((r) => r.peakMb), 1)} MB, private ${sign(gap((r) => r.privateMb), 1)} MB, CPU time ${sign(gap((r) => r.cpuMs))} ms`);
}

const programs = [
  { title: 'desktop start-up', binary, traced: [] },
  { title: 'floor (bare WebKitGTK window)', binary: bareBinary, traced: [] },
].filter((program) => existsSync(program.binary));
// Alternated, so a change in the machine's load falls on both alike.
for (let i = 0; i < runs; i++) {
  for (const program of programs) {
    try {
      program.traced.push(await tracedRun(program.binary));
    } catch (error) {
      say(`${program.title}: traced run ${i + 1} failed: ${error.message}`);
    }
  }
}
for (const program of programs) summarise(program.title, program.traced);
if (programs.length === 2) aboveTheFloor(programs[0].traced, programs[1].traced);
if (programs.length < 2) say(`floor (bare WebKitGTK window): skipped (no ${bareBinary})`);
say(`  machine load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);

// ---- Under WebKitWebDriver ----

const driverFound = (process.env.PATH || '').split(':').some((dir) => existsSync(join(dir, 'WebKitWebDriver')));
if (!driverFound || process.env.VM_STARTUP_WEBDRIVER === '0') {
  say(`desktop start-up under WebKitWebDriver: skipped (${driverFound ? 'VM_STARTUP_WEBDRIVER=0' : 'no WebKitWebDriver'})`);
  process.exit(0);
}

const results = [];
for (let i = 0; i < runs; i++) {
  try {
    results.push(await oneRun());
  } catch (error) {
    say(`run ${i + 1} failed: ${error.message}`);
  }
}
if (results.length === 0) {
  say('desktop start-up under WebKitWebDriver: no run completed');
  process.exit(0);
}
say(`desktop start-up under WebKitWebDriver over ${results.length} runs (process start to the sign-in screen's first contentful paint)`);
say(`  first paint   median ${median(results.map((r) => r.firstPaintMs)).toFixed(0)} ms   best ${Math.min(...results.map((r) => r.firstPaintMs)).toFixed(0)} ms   (goal: 300 ms)`);
say(`    of which: process start to navigation start ${median(results.map((r) => r.navigationMs)).toFixed(0)} ms (WebKitWebDriver's session set-up included), navigation start to paint ${median(results.map((r) => r.paintAfterNavigationMs)).toFixed(0)} ms`);
say(`  peak PSS      median ${median(results.map((r) => r.peakMb)).toFixed(1)} MB   best ${Math.min(...results.map((r) => r.peakMb)).toFixed(1)} MB   (goal: under 150 MB, whole tree)`);
say(`  one peak, by process (MB): ${results[0].peakParts}`);
say(`  machine load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
