// Bundles the front end into one folder of static files: index.html, app.js and the
// style sheets and assets. The host compresses that folder into its executable.
//
//   node build.mjs [--out DIR] [--service-base-url URL] [--version V] [--release-download-url URL]
import { build } from 'esbuild';
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

const out = resolve(option('--out', join(here, 'dist')));
const serviceBaseUrl = option('--service-base-url', process.env.VM_SERVICE_BASE_URL || 'http://127.0.0.1:8787');
const version = option('--version', '0.3.199');
const releaseDownloadUrl = option(
  '--release-download-url',
  process.env.VM_RELEASE_DOWNLOAD_URL || 'http://127.0.0.1:8787/downloads/desktop/latest',
);

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

await build({
  entryPoints: [join(here, 'app.ts')],
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  outfile: join(out, 'app.js'),
  define: {
    __VM_SERVICE_BASE_URL__: JSON.stringify(serviceBaseUrl),
    __VM_BUILD_VERSION__: JSON.stringify(version),
    __VM_RELEASE_DOWNLOAD_URL__: JSON.stringify(releaseDownloadUrl),
  },
  logLevel: 'warning',
});

for (const name of ['index.html', 'styles.css', 'messages.css', 'styles', 'assets']) {
  const from = join(here, name);
  if (existsSync(from)) cpSync(from, join(out, name), { recursive: true });
}
