// The shipped page outside the desktop: built by the same script as the desktop's,
// for a given team service, and served under the policy the desktop host sends with it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { listen } from '../signinService';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function buildShippedPage(serviceBaseUrl: string): string {
  const out = mkdtempSync(join(tmpdir(), 'vm-shipped-page-'));
  execFileSync(process.execPath, [join(webDir, 'build.mjs'), '--out', out, '--service-base-url', serviceBaseUrl], {
    cwd: webDir,
    stdio: 'pipe',
  });
  return out;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

/** Only the page's own files and calls to the team service are allowed, as in the desktop. */
export async function servePage(dir: string, serviceOrigin: string) {
  const csp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
    `media-src 'self' blob: data:; connect-src 'self' ${serviceOrigin}; object-src 'none'; base-uri 'none'`;
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = resolve(dir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
    });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/`, stop: () => new Promise<void>((done) => server.close(() => done())) };
}
