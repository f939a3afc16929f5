// Bundles the front end into one folder of static files: index.html (with its style
// sheets minified inside it), app.js and the assets. The host compresses that folder into its executable.
//
//   node build.mjs [--out DIR] [--service-base-url URL] [--version V] [--release-download-url URL]
//                  [--licenses-out FILE] [--page-scripts-out DIR]
//
// --licenses-out writes the npm packages bundled into the page with their licence
// texts (JSON), for the desktop's third-party notices.
// --page-scripts-out writes the scripts the desktop window runs in the page before
// the document's own (bridge/): page-bridge.js and startup-paint.js. They are not
// part of the document, so they go to a folder of their own.
import { build, transform } from 'esbuild';
import { bundledPackageLicenses } from './bundledLicenses.mjs';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const licensesOut = option('--licenses-out', '');
const pageScriptsOut = option('--page-scripts-out', '');
const releaseDownloadUrl = option(
  '--release-download-url',
  process.env.VM_RELEASE_DOWNLOAD_URL || 'http://127.0.0.1:8787/releases/desktop/linux/x86_64/latest/download',
);

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const bundled = await build({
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
  metafile: true,
});
// Checked on every build, so a package without a licence is caught before release.
const licenses = bundledPackageLicenses(bundled.metafile, process.cwd());
// Rewritten only when it changes, so the notices are not rebuilt for every page change.
const licensesJson = `${JSON.stringify(licenses, null, 2)}\n`;
if (licensesOut && !(existsSync(licensesOut) && readFileSync(licensesOut, 'utf8') === licensesJson)) {
  writeFileSync(licensesOut, licensesJson);
}

// The style sheets block the first paint, and each one fetched is one more round
// trip to the host before it; so they travel inside the document, minified, each
// in its own style element in the order the document names them.
async function inlineStyleSheets(html) {
  const links = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)" \/>/g)];
  let result = html;
  for (const [tag, href] of links) {
    const { code } = await transform(readFileSync(join(here, href), 'utf8'), {
      loader: 'css',
      minify: true,
      legalComments: 'none',
    });
    if (/<\/style/i.test(code)) throw new Error(`${href} cannot be placed inside the document`);
    result = result.replace(tag, () => `<style>${code.trim()}</style>`);
  }
  return result;
}

writeFileSync(join(out, 'index.html'), await inlineStyleSheets(readFileSync(join(here, 'index.html'), 'utf8')));
if (existsSync(join(here, 'assets'))) cpSync(join(here, 'assets'), join(out, 'assets'), { recursive: true });

// Each one a self-contained script (no module), run by the window at document start.
if (pageScriptsOut) {
  const scriptsDir = resolve(pageScriptsOut);
  rmSync(scriptsDir, { recursive: true, force: true });
  mkdirSync(scriptsDir, { recursive: true });
  for (const [entry, file] of [
    ['pageBridgeScript.ts', 'page-bridge.js'],
    ['startupPaintScript.ts', 'startup-paint.js'],
  ]) {
    await build({
      entryPoints: [join(here, 'bridge', entry)],
      bundle: true,
      format: 'iife',
      target: 'es2022',
      minify: true,
      legalComments: 'none',
      outfile: join(scriptsDir, file),
      logLevel: 'warning',
    });
  }
}
