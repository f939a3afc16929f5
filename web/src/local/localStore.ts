// The saved-state record in the webview's local key-value storage. Reads and writes
// are synchronous and never throw: a broken or full storage reads as "no record" and
// writes as false.
import { isPlainObject } from '../utils';

export const LOCAL_STATE_STORAGE_KEY = 'tallowbook-desktop-state-v1';

export type SavedStateRecord = Record<string, unknown>;

function storage(): Storage | null {
  try {
    return typeof globalThis.localStorage === 'undefined' ? null : globalThis.localStorage;
  } catch {
    return null;
  }
}

export function parseSavedState(text: unknown): SavedStateRecord | null {
  if (typeof text !== 'string' || !text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return isPlainObject(value) ? (value as SavedStateRecord) : null;
  } catch {
    return null;
  }
}

export function loadLocalState(): SavedStateRecord | null {
  // A record waiting for its frame is newer than the stored one.
  flushLocalStateWrite();
  try {
    return parseSavedState(storage()?.getItem(LOCAL_STATE_STORAGE_KEY) ?? null);
  } catch {
    return null;
  }
}

export type LocalWriteOutcome = 'saved' | 'quota' | 'failed';

function isQuotaError(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  const code = (error as { code?: unknown } | null)?.code;
  return name === 'QuotaExceededError' || name === 'NS_ERROR_DOM_QUOTA_REACHED' || code === 22 || code === 1014;
}

// Per storage, the shortest record it refused as too large, when, and for how long
// no record at least that long is tried. Such a record cannot fit either, so for a
// while it is not even assembled: a notebook over the quota would otherwise build
// megabytes of text on every keystroke only to be refused. After the pause one
// attempt is made again, in case room was freed; each refusal in a row doubles the
// pause, since assembling and offering a notebook of thousands of notes takes the
// page a good part of a second, and an idle notebook saves on every poll.
export const QUOTA_RETRY_MS = 30_000;
export const QUOTA_RETRY_MAX_MS = 16 * QUOTA_RETRY_MS;
const refusals = new WeakMap<Storage, { length: number; at: number; pauseMs: number }>();

/**
 * Writes the record's JSON text, telling a full storage apart from other failures.
 * `text` may be a function that builds the text, with `length` its known length, so
 * a record known not to fit is never built.
 */
export function writeLocalStateText(text: string | (() => string), length?: number): LocalWriteOutcome {
  const store = storage();
  if (!store) return 'failed';
  const size = length ?? (typeof text === 'string' ? text.length : Number.NaN);
  const refusal = refusals.get(store);
  if (refusal && size >= refusal.length && Date.now() - refusal.at < refusal.pauseMs) return 'quota';
  try {
    store.setItem(LOCAL_STATE_STORAGE_KEY, typeof text === 'string' ? text : text());
    refusals.delete(store);
    return 'saved';
  } catch (error) {
    if (!isQuotaError(error)) return 'failed';
    if (!Number.isNaN(size)) {
      const pauseMs = refusal ? Math.min(2 * refusal.pauseMs, QUOTA_RETRY_MAX_MS) : QUOTA_RETRY_MS;
      refusals.set(store, { length: Math.min(size, refusal?.length ?? size), at: Date.now(), pauseMs });
    }
    return 'quota';
  }
}

// ---- writing after the frame --------------------------------------------------------

// Writing a notebook of a few thousand notes to local storage takes the engine a
// tenth of a second in Chromium (a few milliseconds in the desktop's WebKit), which
// would hold back the frame that shows the change that caused the save. So the
// write waits for the task after the next frame, the newest record replacing any
// still waiting; it happens at once whenever there is no frame to protect (the page
// hidden or going away) and before anything reads the record back.
export const LOCAL_WRITE_FALLBACK_MS = 500;

type WriteDone = (outcome: LocalWriteOutcome) => void;

interface PendingWrite {
  text: () => string;
  length: number;
  done: WriteDone[];
}

let pendingWrite: PendingWrite | null = null;
// Each scheduling gets its own number, so a callback left from an earlier frame
// cannot write a record that has not had its own frame yet.
let writeTurn = 0;
let leavingPage = false;
let flushEventsBound = false;

function pageHidden(): boolean {
  try {
    return leavingPage || (typeof document !== 'undefined' && document.visibilityState === 'hidden');
  } catch {
    return false;
  }
}

function bindFlushEvents(): void {
  if (flushEventsBound) return;
  flushEventsBound = true;
  const leave = () => {
    leavingPage = true;
    flushLocalStateWrite();
  };
  try {
    globalThis.addEventListener?.('pagehide', leave);
    globalThis.addEventListener?.('beforeunload', leave);
    globalThis.addEventListener?.('pageshow', () => (leavingPage = false));
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'hidden') flushLocalStateWrite();
      });
    }
  } catch {
    // Without these events the write still happens after the next frame.
  }
}

/** Writes the record still waiting for its frame, if there is one, now. */
export function flushLocalStateWrite(): void {
  const write = pendingWrite;
  if (!write) return;
  pendingWrite = null;
  writeTurn += 1;
  const outcome = writeLocalStateText(write.text, write.length);
  for (const done of write.done) done(outcome);
}

/**
 * Writes the record's JSON text (built by `text`, `length` characters long) in the
 * task after the next frame; `done` hears the outcome. A record scheduled before
 * that replaces this one, and both hear the outcome of the one write.
 */
export function scheduleLocalStateWrite(text: () => string, length: number, done: WriteDone): void {
  bindFlushEvents();
  const waiting = pendingWrite;
  pendingWrite = { text, length, done: waiting ? [...waiting.done, done] : [done] };
  if (pageHidden() || typeof requestAnimationFrame !== 'function') {
    flushLocalStateWrite();
    return;
  }
  if (waiting) return;
  const turn = writeTurn;
  const write = () => {
    if (turn === writeTurn) flushLocalStateWrite();
  };
  requestAnimationFrame(() => setTimeout(write, 0));
  // Frames stop while the window is covered or minimised; the record must not wait for them.
  setTimeout(write, LOCAL_WRITE_FALLBACK_MS);
}

/** `serialized`, when given, is the record's JSON text, so it is not built twice. */
export function saveLocalState(record: unknown, serialized?: string): boolean {
  let text: string;
  try {
    text = serialized ?? JSON.stringify(record);
  } catch {
    return false;
  }
  return writeLocalStateText(text) === 'saved';
}
