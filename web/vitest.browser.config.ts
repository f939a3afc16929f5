import { defineConfig } from 'vitest/config';

// Browser and end-to-end tests: real Chromium through playwright-core, the real
// desktop through WebKitWebDriver, the real local team service. They start what
// they need themselves and run one file at a time.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // Service answers (password hashing above all) slow down a lot on a busy machine.
    expect: { poll: { timeout: 15_000, interval: 50 } },
  },
});
