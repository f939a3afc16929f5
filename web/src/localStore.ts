// The saved-state record in the webview's local key-value storage. Reads and writes
// are synchronous and never throw: a broken or full storage reads as "no record" and
// writes as false.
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
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as SavedStateRecord) : null;
  } catch {
    return null;
  }
}

export function loadLocalState(): SavedStateRecord | null {
  try {
    return parseSavedState(storage()?.getItem(LOCAL_STATE_STORAGE_KEY) ?? null);
  } catch {
    return null;
  }
}

export function saveLocalState(record: unknown): boolean {
  const store = storage();
  if (!store) return false;
  try {
    store.setItem(LOCAL_STATE_STORAGE_KEY, JSON.stringify(record));
    return true;
  } catch {
    return false;
  }
}
