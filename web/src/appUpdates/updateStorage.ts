// What the update flow keeps in local storage: when the last quiet check ran, the
// last release seen (so a failed check can still name it) and a short activity log
// for diagnosis. Storage failures are ignored everywhere: updates never depend on it.

export const LAST_QUIET_CHECK_KEY = 'tallowbook-last-quiet-update-check-v1';
export const CACHED_UPDATE_KEY = 'tallowbook-cached-update-metadata-v1';
export const UPDATE_ACTIVITY_KEY = 'tallowbook-update-activity-v1';
export const UPDATE_ACTIVITY_LIMIT = 20;

export interface CachedUpdate {
  body: string;
  cachedAt: string;
  currentVersion: string;
  date: string;
  minimumSupportedVersion: string;
  required: boolean;
  version: string;
}

export interface UpdateActivityEntry {
  at: string;
  event: string;
  message: string;
  required: boolean;
  version: string;
}

type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

function defaultStorage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function text(value: unknown, limit: number): string {
  return (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value)).slice(0, limit);
}

/** Unix milliseconds of the last quiet check; 0 when there was none. Unreadable storage counts as just now. */
export function readLastQuietCheck(now: number, storage: StorageLike | null = defaultStorage()): number {
  try {
    if (!storage) return now;
    const raw = storage.getItem(LAST_QUIET_CHECK_KEY);
    if (raw === null) return 0;
    const value = Number(raw);
    return Number.isFinite(value) ? value : 0;
  } catch {
    return now;
  }
}

export function writeLastQuietCheck(at: number, storage: StorageLike | null = defaultStorage()): void {
  try {
    storage?.setItem(LAST_QUIET_CHECK_KEY, String(Math.round(at)));
  } catch {
    /* storage failures are ignored */
  }
}

export function readCachedUpdate(storage: StorageLike | null = defaultStorage()): CachedUpdate | null {
  try {
    const raw = storage?.getItem(CACHED_UPDATE_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Record<string, unknown>;
    if (!parsed || typeof parsed !== 'object' || !text(parsed.version, 32)) return null;
    return sanitizeCachedUpdate(parsed, text(parsed.cachedAt, 64));
  } catch {
    return null;
  }
}

export function sanitizeCachedUpdate(update: Record<string, unknown>, cachedAt: string): CachedUpdate {
  return {
    body: text(update.body, 1000),
    cachedAt,
    currentVersion: text(update.currentVersion, 32),
    date: text(update.date, 64),
    minimumSupportedVersion: text(update.minimumSupportedVersion, 32),
    required: update.required === true,
    version: text(update.version, 32),
  };
}

/** Keeps the release seen; nothing is written for one without a version. */
export function writeCachedUpdate(
  update: Record<string, unknown>,
  cachedAt: string,
  storage: StorageLike | null = defaultStorage(),
): CachedUpdate | null {
  const cached = sanitizeCachedUpdate(update, cachedAt);
  if (!cached.version) return null;
  try {
    storage?.setItem(CACHED_UPDATE_KEY, JSON.stringify(cached));
  } catch {
    /* storage failures are ignored */
  }
  return cached;
}

export function readUpdateActivity(storage: StorageLike | null = defaultStorage()): UpdateActivityEntry[] {
  try {
    const raw = storage?.getItem(UPDATE_ACTIVITY_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(parsed) ? (parsed.filter((entry) => entry && typeof entry === 'object') as UpdateActivityEntry[]) : [];
  } catch {
    return [];
  }
}

/** Adds an entry at the front of the log, keeping the newest UPDATE_ACTIVITY_LIMIT. */
export function logUpdateActivity(
  event: string,
  details: { message?: unknown; required?: unknown; version?: unknown },
  at: string,
  storage: StorageLike | null = defaultStorage(),
): void {
  const entry: UpdateActivityEntry = {
    at,
    event: text(event, 48),
    message: text(details.message, 160),
    required: details.required === true,
    version: text(details.version, 32),
  };
  try {
    const log = [entry, ...readUpdateActivity(storage)].slice(0, UPDATE_ACTIVITY_LIMIT);
    storage?.setItem(UPDATE_ACTIVITY_KEY, JSON.stringify(log));
  } catch {
    /* storage failures are ignored */
  }
}
