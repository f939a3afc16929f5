// The shipped notebook page for Chromium tests: the real document, style sheets,
// sound and composition, bundled to call a given service, served from loopback, with
// the composed app reachable from the test as `window.vmApp`.
import { build } from 'esbuild';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { listen } from '../signinService';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Holds the page's own start-up back so the harness composes the app itself.
const PRELUDE = `
const login = document.getElementById('desktop-login');
if (login) login.id = 'desktop-login-held';
`;

const HARNESS = `
import './prelude';
import { composeApp, defaultDependencies } from ${JSON.stringify(join(webDir, 'app.ts'))};
document.getElementById('desktop-login-held')!.id = 'desktop-login';
(window as any).vmApp = composeApp(defaultDependencies);
`;

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.mp3': 'audio/mpeg',
};

export interface NotebookPageServer {
  url: string;
  stop(): Promise<void>;
}

/** Builds the page for a service address and serves it on a loopback port. */
export async function serveNotebookPage(serviceBaseUrl: string): Promise<NotebookPageServer> {
  const dir = mkdtempSync(join(tmpdir(), 'vm-notebook-page-'));
  writeFileSync(join(dir, 'prelude.ts'), PRELUDE);
  writeFileSync(join(dir, 'harness.ts'), HARNESS);
  await build({
    entryPoints: [join(dir, 'harness.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    outfile: join(dir, 'app.js'),
    define: {
      __VM_SERVICE_BASE_URL__: JSON.stringify(serviceBaseUrl),
      __VM_BUILD_VERSION__: JSON.stringify('0.3.199'),
      __VM_RELEASE_DOWNLOAD_URL__: JSON.stringify(''),
    },
    logLevel: 'error',
  });
  writeFileSync(join(dir, 'index.html'), readFileSync(join(webDir, 'index.html')));
  for (const name of ['styles.css', 'messages.css', 'styles', 'assets']) {
    if (existsSync(join(webDir, name))) cpSync(join(webDir, name), join(dir, name), { recursive: true });
  }
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = resolve(dir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}/`,
    stop: async () => {
      await new Promise<void>((done) => server.close(() => done()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Signs a member in through the sign-in form and waits for the notebook. */
export async function signInOnPage(page: Page, team: string, name: string, password: string): Promise<void> {
  await page.fill('#desktop-team-input', team);
  await page.fill('#desktop-name-input', name);
  await page.fill('#desktop-password-input', password);
  await page.click('#desktop-login-form button[type="submit"]');
  await page.locator('.app-shell').waitFor({ state: 'visible' });
}
