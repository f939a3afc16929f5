// A user's first hour in the real vellumark-desktop, against the real local team
// service: sign in with the demo team, type a note with department words, see it
// on the paper with its tag, quit and start again, and find the note both on the
// paper and in the team's project folder under the Documents folder.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { LocalTeamService } from './signinService';
import { serviceEnv, startDesktopAgainstService, stopDesktopAgainstService } from './support/desktopService';
import { buildDir, RETURN_KEY, startDesktop, type DesktopRig } from './support/webdriver';


const TEAM = 'Demo Production';
const OWNER = 'Demo Director';
const PASSWORD = 'opening-night-2026';
const NOTE = 'Lighting: fade the wash slower in scene 3 page 12';
const SHOWN = 'Fade the wash slower in scene 3 page 12';
const MANIFEST = '.tallowbook-project.json';

// Screenshots land here when asked for, to look at by eye.
const shotDir = process.env.VM_SCREENSHOT_DIR;

describe('the notebook in the desktop window against the local team service', () => {
  let service: LocalTeamService;
  let documents: string;
  let rig: DesktopRig;

  beforeAll(async () => {
    ({ service, documents, rig } = await startDesktopAgainstService(TEAM, OWNER, PASSWORD));
  });

  afterAll(() => stopDesktopAgainstService({ rig, service, documents }));

  // What the display shows, taken from the X server: the driver's own screenshot
  // waits for the page to draw a new frame, which an idle page never does.
  const shot = (name: string) => {
    if (!shotDir) return;
    mkdirSync(shotDir, { recursive: true });
    execFileSync('import', ['-window', 'root', join(shotDir, `${name}.png`)]);
  };

  const signIn = async () => {
    const { driver } = rig;
    await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
    await driver.type('#desktop-team-input', TEAM);
    await driver.type('#desktop-name-input', OWNER);
    await driver.type('#desktop-password-input', PASSWORD);
    shot('sign-in');
    // A service the page may not reach (content security policy, cross-origin rules)
    // shows up here by name rather than as a sign-in that never finishes.
    await driver.value(`(window.vmViolations = [], document.addEventListener('securitypolicyviolation',
      (e) => window.vmViolations.push(e.violatedDirective + ' ' + e.blockedURI)), true)`);
    await driver.click('#desktop-login-form button[type="submit"]');
    await driver
      .waitFor(`document.getElementById('desktop-login').hidden && !document.querySelector('.app-shell').hidden`)
      .catch(async (error) => {
        const status = await driver.value(`document.getElementById('desktop-login-status').textContent`);
        const violations = await driver.value(`window.vmViolations`);
        throw new Error(`${error.message}; sign-in status "${status}", policy violations ${JSON.stringify(violations)}`);
      });
    expect(await driver.value(`window.vmViolations`)).toEqual([]);
  };

  // Each note row on the paper: its text and the pills under it.
  const paperRows = (): Promise<Array<{ text: string; pills: string[] }>> =>
    rig.driver.value(`[...document.querySelectorAll('.note-row:not(.empty-note-row)')].map((row) => ({
      text: row.querySelector('.note-text').textContent.trim(),
      pills: [...row.querySelectorAll('.tag-pill')].map((pill) => pill.textContent.trim()),
    }))`);
  // Once the service has classified it, the row shows the note's body under its
  // department tag, with its scene and page.
  const expectTheNote = async () => {
    await rig.driver.waitFor(`document.querySelector('.note-row:not(.empty-note-row)')`);
    await expect.poll(paperRows, { timeout: 20_000 }).toEqual([{ text: SHOWN, pills: ['Lighting', 'Scene 3', 'Page 12'] }]);
  };

  // The snapshot the desktop mirrored into the team's database, read back through
  // the same command table from a terminal.
  const snapshotNotes = (): string[] => {
    const args = JSON.stringify({ productionTeam: TEAM });
    const answer = JSON.parse(
      execFileSync(join(buildDir, 'host', 'vellumark-cmd'), ['load_local_state_from_sqlite', args], {
        encoding: 'utf8',
        env: { ...process.env, VELLUMARK_DOCUMENTS_DIR: documents },
      }),
    );
    if (answer.loaded !== true) return [];
    return JSON.parse(answer.stateJson).notes.map((note: { rawText: string }) => note.rawText);
  };

  const restart = async (freshProfile: boolean) => {
    if (freshProfile) {
      await rig.stop();
      rig = await startDesktop({ VELLUMARK_DOCUMENTS_DIR: documents, ...serviceEnv(service) });
      return;
    }
    await rig.driver.stop();
    await rig.driver.start();
    await rig.driver.waitFor(`document.readyState === 'complete' && window.__vellumark`);
  };

  const statusLine = () => rig.driver.value(`document.getElementById('recording-status').textContent`);
  // Start-up ends with the first sync, whose last step (the phone clip download) the
  // status line shows; the health block tells that the notebook is shared.
  const expectSignedInAndSynced = async () => {
    await rig.driver.waitFor(`document.getElementById('sync-health-label').textContent === 'All changes synced'`);
    // The health block turns before the phone clip check, the first sync's last step, answers.
    await expect.poll(statusLine, { timeout: 20_000 }).toBe('No new phone clips.');
  };

  it('signs in with the team, name and password and opens the paper on a new project folder', async () => {
    await signIn();
    await expectSignedInAndSynced();
    expect(existsSync(join(documents, 'Vellumark Projects'))).toBe(true);
    shot('signed-in');
  });

  it('puts a typed note on the paper with its scene and page when Return is pressed', async () => {
    await rig.driver.type('#draft-input', NOTE + RETURN_KEY);
    await expectTheNote();
    expect(await rig.driver.value(`document.getElementById('draft-input').value`)).toBe('');
    shot('note-added');
  });

  it('mirrors the notebook into the team project folder under the Documents folder', async () => {
    const projects = join(documents, 'Vellumark Projects');
    await expect.poll(() => existsSync(projects) && readdirSync(projects).length, { timeout: 5000 }).toBe(1);
    const folder = join(projects, readdirSync(projects)[0]!);
    expect(readdirSync(folder)).toEqual(expect.arrayContaining(['tallowbook.sqlite3', MANIFEST]));
    // The mirror writes a quarter of a second after the change.
    await expect.poll(snapshotNotes, { timeout: 5000 }).toEqual([NOTE]);
  });

  // A new user data folder has only the project database to go by.
  it.each([
    ['the same user data folder', false],
    ['a new user data folder, from the project database alone', true],
  ])('brings the note back after a restart with %s', async (_, freshProfile) => {
    await restart(freshProfile);
    await signIn();
    await expectTheNote();
    await expectSignedInAndSynced();
    shot(freshProfile ? 'restart-fresh-profile' : 'restart');
  });
});
