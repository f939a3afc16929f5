// An update as the user waits for it: a desktop installed for one user from its release
// archive (this build, packaged and compressed as a release is) against the local team
// service on loopback publishing the next release (the same build with the next
// version stamped in). Measured from the click on "Install Update" to the first paint
// of the restarted window: the download with its progress, the signature check, the
// unpacking and the switch of the installation, then Restart Now (clicked by the page
// the moment it shows, so no human pause is counted) and the new version's start. The
// split comes from the desktop's start-up marks (VELLUMARK_STARTUP_TRACE=1; CLOCK_MONOTONIC
// like this script's clock): "restart" is the old process handing over to the new one.
// Prints figures and never fails. Needs a display, WebKitWebDriver and a free service port.
//
//   node bench/desktop_update.mjs [runs]      (VM_BUILD_DIR defaults to ./build)
import { mkdtempSync, rmSync, renameSync, statSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VM_BUILD_DIR ||= join(root, 'build');
const runs = Number(process.argv[2] || 3);
const say = (line) => process.stdout.write(line + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

// The rig is the end-to-end test's, bundled from its TypeScript with the front end's esbuild.
const { build } = createRequire(join(root, 'web', 'package.json'))('esbuild');
const bundleDir = mkdtempSync(join(tmpdir(), 'vm-update-bench-'));
const bundle = join(bundleDir, 'updateRig.mjs');
await build({
  entryPoints: [join(root, 'web', 'tests', 'support', 'updateRig.ts')],
  bundle: true,
  platform: 'node',
  format: 'esm',
  outfile: bundle,
  logLevel: 'warning',
});
const { prepareUpdateRig, updateRigBlocked, buildVersion, nextVersion } = await import(pathToFileURL(bundle).href);
rmSync(bundleDir, { recursive: true, force: true });

const blocked = !process.env.DISPLAY ? 'no DISPLAY' : await updateRigBlocked();
if (blocked) {
  say(`desktop update: skipped (${blocked})`);
  process.exit(0);
}

function marks(log) {
  return [...log.matchAll(/^vellumark-startup (\S+) ([\d.]+)$/gm)].map(([, event, ms]) => ({ event, ms: Number(ms) }));
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const rig = await prepareUpdateRig();
const results = [];
try {
  const size = statSync(rig.servedArchive).size;
  say(`desktop update: ${buildVersion} -> ${nextVersion}, archive ${(size / 1e6).toFixed(1)} MB (${size} bytes), loopback`);
  for (let run = 1; run <= runs; run += 1) {
    // Each run starts from N installed: the update of the run before is rolled back.
    const current = join(rig.installRoot, 'current');
    symlinkSync(`versions/${buildVersion}`, `${current}.bench`);
    renameSync(`${current}.bench`, current);
    rmSync(join(rig.installRoot, 'versions', nextVersion), { recursive: true, force: true });

    const desktop = await rig.startDesktop({ VELLUMARK_STARTUP_TRACE: '1' });
    let attached = await desktop.attach();
    try {
      const { driver } = attached;
      await rig.signIn(driver);
      await driver.waitFor(`document.getElementById('app-update-button').textContent === 'Update ${nextVersion}'`, 30_000);
      await driver.click('#app-update-button');
      await driver.waitFor(`document.getElementById('app-update-title').textContent === 'Update Available'`);
      await driver.value(`(() => {
        const restart = document.getElementById('app-update-restart');
        new MutationObserver(() => {
          if (!restart.hidden && !window.__restartClicked) {
            window.__restartClicked = true;
            restart.click();
          }
        }).observe(document.getElementById('app-update-dialog'), { subtree: true, attributes: true, childList: true });
        return true;
      })()`);
      const clicked = monotonicMs();
      await driver.click('#app-update-install');
      attached.stop();
      let handover = null;
      let painted = null;
      const deadline = Date.now() + 180_000;
      while (!painted && Date.now() < deadline) {
        const seen = marks(desktop.log());
        handover = seen.find((m) => m.event === 'restart' && m.ms > clicked) ?? null;
        painted = handover ? seen.find((m) => m.event === 'first-paint' && m.ms > handover.ms) ?? null : null;
        if (!painted) await sleep(50);
      }
      if (!painted) {
        say(`  run ${run}: the restarted window did not paint within 3 minutes`);
        continue;
      }
      const result = { install: handover.ms - clicked, start: painted.ms - handover.ms, total: painted.ms - clicked };
      results.push(result);
      say(
        `  run ${run}: Install Update -> restarted window's first paint ${result.total.toFixed(0)} ms ` +
          `(download, check and install to the hand-over ${result.install.toFixed(0)} ms; new version's start ${result.start.toFixed(0)} ms)`,
      );
      attached = null;
    } finally {
      attached?.stop();
      desktop.process.kill();
      await new Promise((done) => (desktop.process.exitCode !== null ? done() : desktop.process.once('exit', done)));
    }
  }
} finally {
  await rig.stop();
}
if (results.length) {
  say(
    `desktop update median of ${results.length}: ${median(results.map((r) => r.total)).toFixed(0)} ms ` +
      `(to hand-over ${median(results.map((r) => r.install)).toFixed(0)} ms, start ${median(results.map((r) => r.start)).toFixed(0)} ms)`,
  );
}
