// A desktop updating itself as a user meets it: installed for one user from its release
// archive (version N, made by scripts/package-release.sh from this build and signed
// with the key the build trusts), against the local team service that publishes N+1
// (the same build with the next version stamped into it). The user signs in and the
// update is offered; a tampered archive on the server ends on the updater's error with
// N still running and untouched on disk; with the archive restored, a new check, the
// download with its progress in the dialog, the install, Restart Now, and the restarted
// desktop is N+1 and finds itself up to date.
import { copyFileSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  buildVersion,
  nextVersion,
  prepareUpdateRig,
  updateRigBlocked,
  type RunningDesktop,
  type UpdateRig,
} from './support/updateRig';
import type { AttachedDriver, Driver } from './support/webdriver';

describe('a per-user desktop updating itself from the team service', () => {
  let blocked = '';
  let rig: UpdateRig | null = null;
  let desktop: RunningDesktop | null = null;
  let attached: AttachedDriver | null = null;

  const driver = (): Driver => attached!.driver;
  const linked = (name: string) => readlinkSync(join(rig!.installRoot, name));
  const shown = (id: string) => driver().value(`document.getElementById('${id}').textContent`);
  const titled = (title: string, timeoutMs = 30_000) =>
    driver().waitFor(`document.getElementById('app-update-title').textContent === ${JSON.stringify(title)}`, timeoutMs);

  beforeAll(async () => {
    blocked = await updateRigBlocked();
    if (blocked) return;
    // The test needs archives, not small ones: the fastest compression will do.
    rig = await prepareUpdateRig({ xzOptions: '-0' });
  }, 900_000);

  afterAll(async () => {
    attached?.stop();
    await rig?.stop();
  });

  it('offers the published release and refuses a tampered archive, with N still running and installed', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    desktop = await rig!.startDesktop();
    attached = await desktop.attach();
    await driver().waitFor(`window.__vellumarkVersion === ${JSON.stringify(buildVersion)}`, 30_000);
    await rig!.signIn(driver());
    // The check after sign-in finds the release.
    await driver().waitFor(`document.getElementById('app-update-button').textContent === 'Update ${nextVersion}'`, 30_000);

    // The archive on the server loses its integrity: one byte flipped.
    copyFileSync(rig!.servedArchive, join(rig!.root, 'good-archive'));
    const bytes = readFileSync(rig!.servedArchive);
    bytes[bytes.length >> 1] ^= 0xff;
    writeFileSync(rig!.servedArchive, bytes);

    await driver().click('#app-update-button');
    await driver().waitFor(`!document.getElementById('app-update-dialog').hidden`);
    expect(await shown('app-update-title')).toBe('Update Available');
    expect(await shown('app-update-summary')).toBe(`Version ${nextVersion} is ready.`);
    await driver().click('#app-update-install');
    await titled('Update Install Failed', 60_000);
    const detail: string = await shown('app-update-detail');
    expect(detail).toContain('The update did not install. Your current app is unchanged.');
    expect(detail).toContain('The signature verification failed');

    // Nothing changed on disk, and the download folder is gone.
    expect(linked('current')).toBe(`versions/${buildVersion}`);
    expect(readdirSync(join(rig!.installRoot, 'versions'))).toEqual([buildVersion]);
    expect(readdirSync(rig!.downloads)).toEqual([]);
    // N still runs and answers.
    expect(desktop.process.exitCode).toBeNull();
    expect(await driver().value('window.__vellumarkVersion')).toBe(buildVersion);
    expect(await driver().value(`document.getElementById('app-update-download').hidden`)).toBe(false);
  }, 240_000);

  it('checks again, downloads with progress, installs, restarts, and the restarted desktop is N+1', async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    expect(desktop, 'the first case started the desktop').not.toBeNull();
    copyFileSync(join(rig!.root, 'good-archive'), rig!.servedArchive);

    // A failed install needs a new check before it can be retried: the dialog closed,
    // Updates again.
    expect(await shown('app-update-later')).toBe('Close');
    await driver().click('#app-update-later');
    await driver().waitFor(`document.getElementById('app-update-dialog').hidden`);
    await driver().click('#app-update-button');
    await titled('Update Available');
    // Everything the dialog shows while it works.
    await driver().value(`(() => {
      const seen = (window.__updateSeen = []);
      const detail = document.getElementById('app-update-detail');
      const bar = document.getElementById('app-update-progress-bar');
      const progress = document.getElementById('app-update-progress');
      new MutationObserver(() => {
        const now = [detail.textContent, Number(bar.getAttribute('aria-valuenow')), progress.hidden];
        const last = seen[seen.length - 1];
        if (!last || last.join('|') !== now.join('|')) seen.push(now);
      }).observe(document.getElementById('app-update-dialog'), { subtree: true, childList: true, characterData: true, attributes: true });
      return true;
    })()`);
    await driver().click('#app-update-install');
    await titled('Update Ready', 120_000);
    expect(await shown('app-update-summary')).toBe(`Restart to complete the ${nextVersion} update.`);

    const seen: Array<[string, number, boolean]> = await driver().value('window.__updateSeen');
    const downloading = seen.filter(([text]) => /Downloading update\.\.\. \d+%/.test(text));
    expect(downloading.length, JSON.stringify(seen.slice(0, 20))).toBeGreaterThan(0);
    for (const [text, value, hidden] of downloading) {
      expect(hidden).toBe(false);
      expect(value).toBeLessThan(100);
      expect(text).toContain(`Downloading update... ${value}%`);
    }
    const values = seen.map(([, value]) => value);
    expect(values).toEqual([...values].sort((a, b) => a - b));
    expect(values.at(-1)).toBe(100);

    // Installed beside N, which stays for one rollback.
    expect(linked('current')).toBe(`versions/${nextVersion}`);
    expect(linked('previous')).toBe(`versions/${buildVersion}`);

    // Restart Now: the same process starts the version the update made current.
    const pid = desktop!.process.pid!;
    await driver().click('#app-update-restart').catch(() => {});
    attached!.stop();
    attached = null;
    const next = realpathSync(join(rig!.installRoot, 'versions', nextVersion, 'bin', 'vellumark-desktop'));
    await expect
      .poll(() => {
        try {
          return realpathSync(`/proc/${pid}/exe`);
        } catch {
          return '';
        }
      }, { timeout: 30_000 })
      .toBe(next);
    attached = await desktop!.attach(60_000);
    await driver().waitFor(`window.__vellumarkVersion === ${JSON.stringify(nextVersion)}`, 30_000);

    // Signed in again (the session lives in memory only), the desktop is up to date.
    await rig!.signIn(driver());
    await driver().click('#app-update-button');
    await titled('Up to Date');
    expect(await shown('app-update-summary')).toBe(`Installed build ${nextVersion}.`);
    expect(desktop!.process.exitCode).toBeNull();
  }, 300_000);
});
