// Two real desktops (WebKitGTK) of one team against the local team service: while
// one edits a note the other sees who and cannot edit it, and can once it is let
// go; a tag made on one desktop tags a note typed on the other, and its new name
// reaches the other's paper.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addMember, type LocalTeamService } from './signinService';
import { requireDesktopService, startDesktopFor, startLocalTeamService, stopDesktopAgainstService } from './support/desktopService';
import { startPrivateDisplay, type PrivateDisplay } from './support/display';
import { replaceTranscript, signIn, typeNote, waitForHealth, waitForRow, type Member } from './support/notebook';
import { RETURN_KEY, type DesktopRig } from './support/webdriver';

const TEAM = 'Two Desk Production';
const OWNER: Member = { team: TEAM, name: 'Dana Director', password: 'opening-night-2026' };
const ASSISTANT: Member = { team: TEAM, name: 'Ari Assistant', password: 'prompt-book-2026' };
// Typed with a department word in front; the paper shows the rest.
const FIRST_NOTE = 'Lighting: the wash is too warm in scene 2';
const FIRST_ROW = 'The wash is too warm in scene 2';
const PYRO_NOTE = 'Pyro: flash pot late in scene 4';
const PYRO_ROW = 'Flash pot late in scene 4';
// One pull or lock-list period plus the time a busy machine needs to draw it.
const ARRIVES_MS = 30_000;

const SHOWN = `#notes-list .notes-flow:not(.paper-flow-away)`;
const rowOf = (text: string) =>
  `[...document.querySelectorAll('${SHOWN} .note-row[data-note-id]')]` +
  `.find((row) => row.querySelector('.note-text')?.textContent.trim() === ${JSON.stringify(text)})`;
const sectionNames = `[...document.querySelectorAll('${SHOWN} .section-label-text')].map((label) => label.textContent.trim())`;

describe('editing with two desktops of one team', () => {
  let service: LocalTeamService;
  let a: { rig: DesktopRig; documents: string };
  let b: { rig: DesktopRig; documents: string };
  // A display each: a window behind another would be in the background, where polling stops.
  const displays: PrivateDisplay[] = [];

  beforeAll(async () => {
    await requireDesktopService();
    service = await startLocalTeamService(TEAM, OWNER.name, OWNER.password);
    await addMember(service, ASSISTANT.name, 'admin', ASSISTANT.password);
    for (let i = 0; i < 2; i += 1) displays.push(await startPrivateDisplay());
    a = await startDesktopFor(service, { DISPLAY: displays[0]!.display });
    b = await startDesktopFor(service, { DISPLAY: displays[1]!.display });
  });

  afterAll(async () => {
    await stopDesktopAgainstService({ rig: a?.rig, documents: a?.documents });
    await stopDesktopAgainstService({ rig: b?.rig, service, documents: b?.documents });
    for (const display of displays) await display.stop();
  });

  async function clickRow(rig: DesktopRig, text: string) {
    await rig.driver.waitFor(rowOf(text), ARRIVES_MS);
    await rig.driver.value(`((${rowOf(text)}).click(), true)`);
    await rig.driver.waitFor(`!document.getElementById('selected-editor').hidden`);
  }

  const editor = (rig: DesktopRig) =>
    rig.driver.value(`({
      readOnly: document.getElementById('selected-text').readOnly,
      title: document.getElementById('selected-text').title,
      status: document.getElementById('recording-status').textContent,
    })`);

  it('signs both desktops in and brings a note typed on one to the other', async () => {
    await signIn(a.rig.driver, OWNER);
    await signIn(b.rig.driver, ASSISTANT);
    await waitForHealth(a.rig.driver, 'All changes synced');
    await waitForHealth(b.rig.driver, 'All changes synced');
    await typeNote(a.rig.driver, FIRST_NOTE);
    await waitForRow(b.rig.driver, FIRST_ROW, ARRIVES_MS);
  });

  it('while one desktop edits a note the other sees who and cannot edit it; once let go, it can', async () => {
    await clickRow(a.rig, FIRST_ROW);
    await a.rig.driver.waitFor(`document.getElementById('recording-status').textContent === 'Note locked for editing.'`);
    expect(await editor(a.rig)).toMatchObject({ readOnly: false });

    await clickRow(b.rig, FIRST_ROW);
    await b.rig.driver.waitFor(`document.getElementById('selected-text').readOnly && !document.getElementById('selected-text').title.startsWith('Checking')`);
    expect(await editor(b.rig)).toEqual({
      readOnly: true,
      title: 'This note is being edited on another desktop.',
      status: `${OWNER.name} is editing this note.`,
    });
    expect(await b.rig.driver.value(`(${rowOf(FIRST_ROW)}).querySelector('.note-claim-label')?.getAttribute('aria-label')`)).toBe(
      `${OWNER.name} editing`,
    );

    // A lets the note go: Escape with the focus off the text fields.
    await a.rig.driver.value(`(document.activeElement?.blur(), window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), true)`);
    await a.rig.driver.waitFor(`document.getElementById('selected-editor').hidden`);
    // B, with the note selected, reads the lock list every two seconds, and claims the
    // note once it is free.
    await b.rig.driver.waitFor(
      `!document.getElementById('selected-text').readOnly && document.getElementById('recording-status').textContent === 'Note locked for editing.'`,
      ARRIVES_MS,
    );
    await replaceTranscript(b.rig.driver, `${FIRST_NOTE} and scene 3`);
    await waitForRow(a.rig.driver, `${FIRST_ROW} and scene 3`, ARRIVES_MS);
    await b.rig.driver.value(`(document.activeElement?.blur(), window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), true)`);
  });

  it('a tag made on one desktop tags a note typed on the other, and its new name reaches the other', async () => {
    await a.rig.driver.click('#tags-tab');
    await a.rig.driver.waitFor(`!document.getElementById('tag-dialog').hidden`);
    await a.rig.driver.type('#tag-name', 'Pyro');
    await a.rig.driver.click('#tag-submit');
    await a.rig.driver.waitFor(`[...document.querySelectorAll('#tag-list .tag-row-name')].some((name) => name.textContent === 'Pyro')`, ARRIVES_MS);

    // B's catalog gains the tag with its next pull (its tag manager shows it); the note
    // typed there then is classified by the service against the team's catalog and
    // lands in the tag's section.
    await b.rig.driver.click('#tags-tab');
    await b.rig.driver.waitFor(`[...document.querySelectorAll('#tag-list .tag-row-name')].some((name) => name.textContent === 'Pyro')`, ARRIVES_MS);
    await b.rig.driver.click('#tag-dialog-close');
    await typeNote(b.rig.driver, PYRO_NOTE);
    await expect.poll(async () => (await b.rig.driver.value(sectionNames)) as string[], { timeout: ARRIVES_MS }).toContain('Pyro');
    expect(await b.rig.driver.value(`(${rowOf(PYRO_ROW)}).closest('[data-tag-section-content]')?.dataset.tagSectionContent`)).toBe('pyro');

    await a.rig.driver.value(`(document.querySelector('#tag-list [data-edit-tag="pyro"]').click(), true)`);
    await a.rig.driver.type('#tag-name', `Pyrotechnics${RETURN_KEY}`);
    await a.rig.driver.waitFor(`document.getElementById('tag-save-status').textContent === 'Saved'`, ARRIVES_MS);
    await expect.poll(async () => (await b.rig.driver.value(sectionNames)) as string[], { timeout: ARRIVES_MS }).toContain('Pyrotechnics');
  });
});
