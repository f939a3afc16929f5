import { afterEach, describe, expect, it, vi } from 'vitest';

// The build number is read once, when the module loads, as the page does at start.
async function loadedBuildVersion(hostVersion?: unknown): Promise<string> {
  vi.resetModules();
  if (hostVersion !== undefined) (globalThis as { __vellumarkVersion?: unknown }).__vellumarkVersion = hostVersion;
  return (await import('./buildInfo')).DESKTOP_BUILD_VERSION;
}

describe('the build number the page reports', () => {
  afterEach(() => {
    delete (globalThis as { __vellumarkVersion?: unknown }).__vellumarkVersion;
  });

  it.each([
    ['the desktop program version (a stamped release)', '0.3.200', '0.3.200'],
    ['the bundle version in a plain browser', undefined, '0.3.199'],
    ['the bundle version when the host gives no text', 42, '0.3.199'],
    ['the bundle version when the host gives an empty text', ' ', '0.3.199'],
  ])('is %s', async (_name, hostVersion, expected) => {
    expect(await loadedBuildVersion(hostVersion)).toBe(expected);
  });
});
