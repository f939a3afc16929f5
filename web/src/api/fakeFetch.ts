// A scripted stand-in for the webview's fetch, for the client tests: each call takes
// the next step; "hang" never answers until the attempt is cancelled.
export type FakeStep =
  | { status: number; body?: unknown; headers?: Record<string, string>; raw?: string }
  | { hang: true }
  | { fail: Error };

export interface FakeCall {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

export function createFakeFetch(steps: FakeStep[]) {
  const calls: FakeCall[] = [];
  const fetch = (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const rawBody = init.body;
    calls.push({
      url: String(input),
      method: init.method ?? 'GET',
      headers: new Headers(init.headers),
      body: typeof rawBody === 'string' ? JSON.parse(rawBody) : rawBody,
    });
    const step = steps.shift();
    if (!step) return Promise.reject(new Error('Unexpected request to ' + String(input)));
    if ('hang' in step) {
      return new Promise((_, reject) => {
        const signal = init.signal;
        signal?.addEventListener('abort', () => reject(signal.reason), { once: true });
      });
    }
    if ('fail' in step) return Promise.reject(step.fail);
    const text = step.raw ?? (step.body === undefined ? '' : JSON.stringify(step.body));
    return Promise.resolve(new Response(step.status === 204 ? null : text, { status: step.status, headers: step.headers }));
  };
  return { fetch, calls, steps };
}

export const TEST_SESSION = {
  apiBaseUrl: 'https://service.test',
  sessionToken: 'token-1',
  deviceId: 'desktop-a',
  team: { id: 'team/1', name: 'Othello', projectTitle: 'Othello' },
};
