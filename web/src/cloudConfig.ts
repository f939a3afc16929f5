// Where the team service lives and the cadence of every timer that talks to it.
// All times are milliseconds.
import { desktopReleaseConfig } from './config';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** True for an http or https base URL on this computer, without a user, query or fragment. */
export function isLoopbackServiceBaseUrl(value: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (
    (url.protocol === 'http:' || url.protocol === 'https:') &&
    LOOPBACK_HOSTS.has(url.hostname) &&
    !url.username &&
    !url.password &&
    !url.search &&
    !url.hash
  );
}

/**
 * The service address the desktop host gives the page at run time (tests point the
 * notebook at a service of their own), taken only when it is on this computer.
 */
export function runtimeServiceBaseUrl(scope: object = globalThis): string {
  const value = (scope as { __vellumarkServiceBaseUrl?: unknown }).__vellumarkServiceBaseUrl;
  return typeof value === 'string' && isLoopbackServiceBaseUrl(value) ? value.replace(/\/+$/, '') : '';
}

// The build fixes the origin; a plain-http origin is accepted only on this machine,
// where the local team service runs, so tokens never cross a network in clear.
export const API_BASE_URL: string = runtimeServiceBaseUrl() || desktopReleaseConfig.apiBaseUrl;

export const DESKTOP_DEVICE_STORAGE_KEY = 'tallowbook-desktop-device-id';
export const DESKTOP_DISPLAY_NAME_STORAGE_KEY = 'tallowbook-desktop-display-name';
export const DESKTOP_TEAM_NAME_STORAGE_KEY = 'vellumark-desktop-team-name';

export const CLIP_ACTIVE_POLL_INTERVAL_MS = 1500;
export const CLIP_ACTIVE_POLL_WINDOW_MS = 15000;
export const CLIP_POLL_INTERVAL_MS = 15000;
export const NOTE_SYNC_POLL_INTERVAL_MS = 5000;
export const NOTE_SYNC_CURSOR_OVERLAP_MS = 60000;
export const NOTE_LOCK_POLL_INTERVAL_MS = 2000;
export const NOTE_LOCK_OWNED_POLL_INTERVAL_MS = 10000;
export const NOTE_LOCK_IDLE_POLL_INTERVAL_MS = 20000;
export const NOTE_LOCK_HEARTBEAT_INTERVAL_MS = 10000;

// True for an https origin, or an http origin on the loopback interface.
export function isAllowedServiceBaseUrl(value: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname);
}
