// How often the messages workspace asks the service for news. An open dialog polls
// the open thread quickly but refreshes the whole list no more often than a closed one.

export const MESSAGE_CLOSED_POLL_INTERVAL_MS = 15000;
export const MESSAGE_OPEN_DETAIL_POLL_INTERVAL_MS = 3000;
export const MESSAGE_OPEN_LIST_POLL_INTERVAL_MS = 15000;

export function messagePollIntervalMs(options: { dialogOpen?: boolean } = {}): number {
  return options.dialogOpen ? MESSAGE_OPEN_DETAIL_POLL_INTERVAL_MS : MESSAGE_CLOSED_POLL_INTERVAL_MS;
}

export function messageThreadListRefreshDue(options: { dialogOpen?: boolean; lastRefreshAtMs?: unknown; nowMs?: unknown }): boolean {
  if (!options.dialogOpen) return true;
  const now = options.nowMs;
  if (typeof now !== 'number' || !Number.isFinite(now)) return false;
  const last = options.lastRefreshAtMs;
  if (typeof last !== 'number' || !Number.isFinite(last) || last <= 0) return true;
  return now - last >= MESSAGE_OPEN_LIST_POLL_INTERVAL_MS;
}
