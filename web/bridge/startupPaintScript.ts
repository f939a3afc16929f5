// The start-up trace's paint report (startup-paint.js).
import { reportFirstPaint } from './startupPaint';

reportFirstPaint(window as Window & Parameters<typeof reportFirstPaint>[0], performance, (callback) =>
  requestAnimationFrame(callback),
);
