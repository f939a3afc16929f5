// What a user does in the notebook window, through WebKitWebDriver: sign in, type a
// note, find it on the paper, edit or delete it, read the health block and the
// project title. Rows are found by words they contain, case aside: the paper shows a
// note's raw text until the service has classified it, then its body (the leading
// department word becomes its tag).
import { RETURN_KEY, type Driver } from './webdriver';

export interface Member {
  team: string;
  name: string;
  password: string;
}

// The rows of the paper on screen (the paper keeps the flows of other views, hidden).
const SHOWN_ROWS = `[...document.querySelectorAll('.note-row:not(.empty-note-row)')].filter((row) => row.getClientRects().length > 0)`;
const ROW_TEXTS = `${SHOWN_ROWS}.map((row) => row.querySelector('.note-text').textContent.trim())`;
/** An expression for the shown row whose text contains `words` (case aside), or undefined. */
export const rowWith = (words: string) =>
  `${SHOWN_ROWS}.find((row) => row.querySelector('.note-text').textContent.toLowerCase().includes(${JSON.stringify(words.toLowerCase())}))`;

export const paperTexts = (driver: Driver): Promise<string[]> => driver.value(ROW_TEXTS);

export const hasRow = async (driver: Driver, words: string): Promise<boolean> => driver.value(`Boolean(${rowWith(words)})`);

export async function waitForRow(driver: Driver, words: string, timeoutMs = 30_000): Promise<void> {
  await driver.waitFor(rowWith(words), timeoutMs).catch(async (error: Error) => {
    throw new Error(`${error.message}; the paper shows ${JSON.stringify(await paperTexts(driver))}, health "${await healthText(driver)}"`);
  });
}

export async function waitForNoRow(driver: Driver, words: string, timeoutMs = 30_000): Promise<void> {
  await driver.waitFor(`!${rowWith(words)}`, timeoutMs).catch(async (error: Error) => {
    throw new Error(`${error.message}; the paper shows ${JSON.stringify(await paperTexts(driver))}`);
  });
}

/** The tag pills of the row with `words`, or null without one. */
export const tagsOfRow = (driver: Driver, words: string): Promise<string[] | null> =>
  driver.value(`(() => {
    const row = ${rowWith(words)};
    return row ? [...row.querySelectorAll('.tag-pill')].map((pill) => pill.textContent.trim()) : null;
  })()`);

export const healthLabel = (driver: Driver): Promise<string> =>
  driver.value(`document.getElementById('sync-health-label').textContent`);

export const healthCount = (driver: Driver): Promise<string> =>
  driver.value(`document.getElementById('sync-health-count').hidden ? '0' : document.getElementById('sync-health-count').textContent`);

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

/** Signs in and waits for the notebook to show. */
export async function signIn(driver: Driver, member: Member): Promise<void> {
  await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
  await replaceText(driver, '#desktop-team-input', member.team);
  await replaceText(driver, '#desktop-name-input', member.name);
  await replaceText(driver, '#desktop-password-input', member.password);
  await driver.click('#desktop-login-form button[type="submit"]');
  await driver
    .waitFor(`document.getElementById('desktop-login').hidden && !document.querySelector('.app-shell').hidden`, 60_000)
    .catch(async (error: Error) => {
      const status = await driver.value(`document.getElementById('desktop-login-status').textContent`);
      throw new Error(`${error.message}; sign-in status "${status}"`);
    });
}

/** Selects everything in a field and types over it, as a user replacing its text would. */
export async function replaceText(driver: Driver, css: string, text: string): Promise<void> {
  const id = await driver.element(css);
  await driver.value(`((field) => (field.focus(), field.select(), true))(document.querySelector(${JSON.stringify(css)}))`);
  await driver.call('POST', driver.s(`/element/${id}/value`), { text });
}

/** Types a note into the draft field and presses Return. */
export async function typeNote(driver: Driver, text: string): Promise<void> {
  await replaceText(driver, '#draft-input', text + RETURN_KEY);
}

async function rowId(driver: Driver, words: string): Promise<string> {
  const id: string = await driver.value(`${rowWith(words)}?.dataset.noteId ?? ''`);
  if (!id) throw new Error(`no row reads ${JSON.stringify(words)}; the paper shows ${JSON.stringify(await paperTexts(driver))}`);
  return id;
}

/** Selects the row with `words` and replaces its transcript with `next`, committed with Return. */
export async function editNote(driver: Driver, words: string, next: string): Promise<void> {
  const id = await rowId(driver, words);
  await driver.value(`(document.querySelector('.note-row[data-note-id="${id}"] .note-text').click(), true)`);
  await driver.waitFor(`!document.getElementById('selected-editor').hidden && !document.getElementById('selected-text').readOnly`, 30_000);
  await replaceTranscript(driver, next);
}

/**
 * Replaces the selected note's transcript as a user does (everything selected, the
 * new text typed over it) and commits it with Return. WebDriver's own clear would
 * leave the field for a moment, and leaving an emptied transcript puts its text back.
 */
export async function replaceTranscript(driver: Driver, text: string): Promise<void> {
  await replaceText(driver, '#selected-text', text + RETURN_KEY);
}

/** Deletes the row with `words` through its delete control and the confirmation. */
export async function deleteNote(driver: Driver, words: string): Promise<void> {
  const id = await rowId(driver, words);
  // The delete control shows on hover; a click on it is what the pointer would do.
  await driver.value(`(document.querySelector('.note-row[data-note-id="${id}"] .note-delete').click(), true)`);
  await driver.waitFor(`document.querySelector('.confirm-overlay .danger-button')`, 10_000);
  await driver.click('.confirm-overlay .danger-button');
}

export async function setProjectTitle(driver: Driver, title: string): Promise<void> {
  await replaceText(driver, '#event-name-input', title + RETURN_KEY);
}

export const projectTitle = (driver: Driver): Promise<string> => driver.value(`document.getElementById('event-name-input').value`);
