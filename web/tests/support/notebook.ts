// What a user does in the notebook window, through WebKitWebDriver: sign in, type a
// note, read the paper, the health block and the project title.
import { RETURN_KEY, type Driver } from './webdriver';

export interface Member {
  team: string;
  name: string;
  password: string;
}

const ROW_TEXTS = `[...document.querySelectorAll('.note-row:not(.empty-note-row) .note-text')].map((t) => t.textContent.trim())`;

export const paperTexts = (driver: Driver): Promise<string[]> => driver.value(ROW_TEXTS);

export async function waitForRow(driver: Driver, text: string, timeoutMs = 30_000): Promise<void> {
  await driver.waitFor(`(${ROW_TEXTS}).includes(${JSON.stringify(text)})`, timeoutMs).catch(async (error: Error) => {
    throw new Error(`${error.message}; the paper shows ${JSON.stringify(await paperTexts(driver))}, health "${await healthText(driver)}"`);
  });
}

export async function waitForNoRow(driver: Driver, text: string, timeoutMs = 30_000): Promise<void> {
  await driver.waitFor(`!(${ROW_TEXTS}).includes(${JSON.stringify(text)})`, timeoutMs);
}

export const healthLabel = (driver: Driver): Promise<string> =>
  driver.value(`document.getElementById('sync-health-label').textContent`);

export const healthText = (driver: Driver): Promise<string> =>
  driver.value(
    `['sync-health-label', 'sync-health-detail', 'recording-status'].map((id) => document.getElementById(id).textContent).join(' / ')`,
  );

export async function waitForHealth(driver: Driver, label: string, timeoutMs = 30_000): Promise<void> {
  await driver.waitFor(`document.getElementById('sync-health-label').textContent === ${JSON.stringify(label)}`, timeoutMs).catch(
    async (error: Error) => {
      throw new Error(`${error.message}; health reads "${await healthText(driver)}"`);
    },
  );
}

/** Signs in and waits for the first sync to settle. */
export async function signIn(driver: Driver, member: Member): Promise<void> {
  await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
  await driver.type('#desktop-team-input', member.team);
  await driver.type('#desktop-name-input', member.name);
  await driver.type('#desktop-password-input', member.password);
  await driver.click('#desktop-login-form button[type="submit"]');
  await driver
    .waitFor(`document.getElementById('desktop-login').hidden && !document.querySelector('.app-shell').hidden`, 30_000)
    .catch(async (error: Error) => {
      const status = await driver.value(`document.getElementById('desktop-login-status').textContent`);
      throw new Error(`${error.message}; sign-in status "${status}"`);
    });
}

/** Types a note into the draft field and presses Return. */
export async function typeNote(driver: Driver, text: string): Promise<void> {
  await driver.type('#draft-input', text + RETURN_KEY);
}

/** Selects the row of `text` and replaces its transcript with `next`, committed with Return. */
export async function editNote(driver: Driver, text: string, next: string): Promise<void> {
  const rowId: string = await driver.value(
    `[...document.querySelectorAll('.note-row:not(.empty-note-row)')].find((row) => row.querySelector('.note-text').textContent.trim() === ${JSON.stringify(text)})?.dataset.noteId ?? ''`,
  );
  if (!rowId) throw new Error(`no row reads ${JSON.stringify(text)}`);
  await driver.click(`.note-row[data-note-id="${rowId}"] .note-text`);
  await driver.waitFor(`!document.getElementById('selected-editor').hidden && !document.getElementById('selected-text').readOnly`, 30_000);
  await replaceTranscript(driver, next);
}

/**
 * Replaces the selected note's transcript as a user does (everything selected, the
 * new text typed over it) and commits it with Return. WebDriver's own clear would
 * leave the field for a moment, and leaving an emptied transcript puts its text back.
 */
export async function replaceTranscript(driver: Driver, text: string): Promise<void> {
  await driver.value(`(document.getElementById('selected-text').focus(), document.getElementById('selected-text').select(), true)`);
  const id = await driver.element('#selected-text');
  await driver.call('POST', driver.s(`/element/${id}/value`), { text: text + RETURN_KEY });
}

export async function deleteNote(driver: Driver, text: string): Promise<void> {
  const rowId: string = await driver.value(
    `[...document.querySelectorAll('.note-row:not(.empty-note-row)')].find((row) => row.querySelector('.note-text').textContent.trim() === ${JSON.stringify(text)})?.dataset.noteId ?? ''`,
  );
  if (!rowId) throw new Error(`no row reads ${JSON.stringify(text)}`);
  // The delete control shows on hover; a click on it is what the pointer would do.
  await driver.value(`(document.querySelector('.note-row[data-note-id="${rowId}"] .note-delete').click(), true)`);
  // Deleting asks first.
  await driver.waitFor(`document.querySelector('.confirm-overlay .danger-button')`, 10_000);
  await driver.click('.confirm-overlay .danger-button');
}

export async function setProjectTitle(driver: Driver, title: string): Promise<void> {
  await driver.type('#event-name-input', title + RETURN_KEY);
}

export const projectTitle = (driver: Driver): Promise<string> => driver.value(`document.getElementById('event-name-input').value`);
