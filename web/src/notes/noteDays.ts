// Groups notes into calendar days for the paper and the print packet.
export interface DayGroup<N> {
  key: string;
  label: string;
  notes: N[];
}

export interface DayGroupOptions {
  timeZone?: string;
  locale?: string;
}

export const UNKNOWN_DAY_KEY = 'unknown';
export const UNKNOWN_DAY_LABEL = 'Date unavailable';

function instantMs(value: unknown): number {
  if (value instanceof Date) return value.getTime();
  if (typeof value === 'string' && value.trim()) return Date.parse(value);
  return Number.NaN;
}

interface DayFormats {
  key: Intl.DateTimeFormat;
  label: Intl.DateTimeFormat;
}

// Building a formatter costs far more than using one, and the paper groups on every render.
const formatCache = new Map<string, DayFormats>();

function dayFormats(timeZone: string | undefined, locale: string): DayFormats {
  const cacheKey = `${timeZone ?? ''}\u0000${locale}`;
  let formats = formatCache.get(cacheKey);
  if (!formats) {
    formats = {
      key: new Intl.DateTimeFormat('en-US', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' }),
      label: new Intl.DateTimeFormat(locale, { timeZone, weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }),
    };
    if (formatCache.size > 16) formatCache.clear();
    formatCache.set(cacheKey, formats);
  }
  return formats;
}

// Every present-day time zone offset is a whole number of quarter hours, so all instants of one
// UTC quarter hour share a calendar day: notes taken minutes apart are formatted once.
const QUARTER_HOUR_MS = 15 * 60 * 1000;

export function groupNotesByDay<N extends { createdAt?: unknown }>(
  notes: readonly N[],
  options: DayGroupOptions = {},
): DayGroup<N>[] {
  const formats = dayFormats(options.timeZone || undefined, options.locale || 'en-US');

  const known: { note: N; ms: number; index: number }[] = [];
  const unknown: N[] = [];
  (Array.isArray(notes) ? notes : []).forEach((note, index) => {
    if (!note) return;
    const ms = instantMs(note.createdAt);
    if (Number.isNaN(ms)) unknown.push(note);
    else known.push({ note, ms, index });
  });
  known.sort((a, b) => a.ms - b.ms || a.index - b.index);

  const groups: DayGroup<N>[] = [];
  const byKey = new Map<string, DayGroup<N>>();
  let lastQuarter = Number.NaN;
  let lastKey = '';
  for (const { note, ms } of known) {
    const quarter = Math.floor(ms / QUARTER_HOUR_MS);
    if (quarter !== lastQuarter) {
      const parts = formats.key.formatToParts(ms);
      const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
      lastKey = `${part('year')}-${part('month')}-${part('day')}`;
      lastQuarter = quarter;
    }
    let group = byKey.get(lastKey);
    if (!group) {
      group = { key: lastKey, label: formats.label.format(ms), notes: [] };
      byKey.set(lastKey, group);
      groups.push(group);
    }
    group.notes.push(note);
  }
  if (unknown.length > 0) groups.push({ key: UNKNOWN_DAY_KEY, label: UNKNOWN_DAY_LABEL, notes: unknown });
  return groups;
}
