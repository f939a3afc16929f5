import { defineConfig } from 'vitest/config';

// Unit tests of the front end: pure modules and controllers on a small DOM.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'happy-dom',
  },
});
