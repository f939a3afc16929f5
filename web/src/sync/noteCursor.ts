// The pull cursor: notes changed since the last complete pull, reaching one minute
// further back so clock skew and late commits on the service are never missed.
import { NOTE_SYNC_CURSOR_OVERLAP_MS } from '../cloudConfig';

/** The `since` of the next pull; empty (a complete listing) without a usable cursor. */
export function overlappingNoteSyncSince(lastSharedNoteSyncAt: unknown): string {
  if (typeof lastSharedNoteSyncAt !== 'string' || lastSharedNoteSyncAt.trim() === '') return '';
  const cursorMs = Date.parse(lastSharedNoteSyncAt);
  if (!Number.isFinite(cursorMs)) return '';
  return new Date(Math.max(0, cursorMs - NOTE_SYNC_CURSOR_OVERLAP_MS)).toISOString();
}
