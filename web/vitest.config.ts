import { defineConfig } from 'vitest/config';

// Unit tests of the front end: pure modules and controllers on a small DOM.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'bridge/**/*.test.ts'],
    environment: 'happy-dom',
    // Some tests build whole views of notes; on a small or busy machine they
    // take several times their usual second, which is not a fault.
    testTimeout: 20_000,
  },
});
