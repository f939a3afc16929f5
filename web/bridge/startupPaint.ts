// Reports the page's first contentful paint to the host, as "milliseconds ago" when
// it sends it (startup-paint.js). The host adds it only when start-up is traced.

interface StartupWindow {
  webkit?: { messageHandlers?: { vellumarkStartup?: { postMessage(ago: number): void } } };
}

export function reportFirstPaint(
  target: StartupWindow,
  perf: Pick<Performance, 'getEntriesByType' | 'now'>,
  nextFrame: (callback: () => void) => void,
): void {
  const handler = target.webkit?.messageHandlers?.vellumarkStartup;
  if (!handler) return;
  // Looked for on every frame until it exists: a paint observer is not offered everywhere.
  const look = (): void => {
    const paint = perf.getEntriesByType('paint').find((entry) => entry.name === 'first-contentful-paint');
    if (paint) handler.postMessage(perf.now() - paint.startTime);
    else nextFrame(look);
  };
  nextFrame(look);
}
