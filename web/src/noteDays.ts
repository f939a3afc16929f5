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

export function groupNotesByDay<N extends { createdAt?: unknown }>(
  notes: readonly N[],
  options: DayGroupOptions = {},
): DayGroup<N>[] {
  const timeZone = options.timeZone || undefined;
  const keyFormat = new Intl.DateTimeFormat('en-US', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' });
  const labelFormat = new Intl.DateTimeFormat(options.locale || 'en-US', {
    timeZone,
    weekday: 'long',
    year: 'numeric',
    month: 'long',
    day: 'numeric',
  });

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
  for (const { note, ms } of known) {
    const parts = keyFormat.formatToParts(ms);
    const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
    const key = `${part('year')}-${part('month')}-${part('day')}`;
    let group = byKey.get(key);
    if (!group) {
      group = { key, label: labelFormat.format(ms), notes: [] };
      byKey.set(key, group);
      groups.push(group);
    }
    group.notes.push(note);
  }
  if (unknown.length > 0) groups.push({ key: UNKNOWN_DAY_KEY, label: UNKNOWN_DAY_LABEL, notes: unknown });
  return groups;
}
