// The npm packages whose code esbuild placed into the page, each with its licence
// text, for the desktop's third-party notices. A bundled package without a licence
// file stops the build: shipping its code without its notice is not allowed.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve, sep } from 'node:path';

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\.|-|$)/i;

// The folder of the package a bundled file came from: the nearest folder above it,
// inside node_modules, that holds a package.json with a name.
function packageRootOf(file) {
  let dir = dirname(file);
  while (dir.includes(`${sep}node_modules${sep}`)) {
    const manifest = join(dir, 'package.json');
    if (existsSync(manifest)) {
      try {
        if (JSON.parse(readFileSync(manifest, 'utf8')).name) return dir;
      } catch {
        // A nested package.json that is not a manifest: keep climbing.
      }
    }
    dir = dirname(dir);
  }
  return null;
}

/**
 * @param {{inputs: Record<string, unknown>}} metafile esbuild's metafile of the page bundle
 * @param {string} workingDir the folder esbuild resolved the metafile's paths from
 * @returns {{name: string, version: string, license: string, licenseText: string}[]}
 */
export function bundledPackageLicenses(metafile, workingDir) {
  const roots = new Set();
  for (const input of Object.keys(metafile.inputs ?? {})) {
    if (!input.includes('node_modules/')) continue;
    const root = packageRootOf(resolve(workingDir, input));
    if (root) roots.add(root);
  }
  const packages = [];
  const missing = [];
  for (const root of [...roots].sort()) {
    const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
    const files = readdirSync(root).filter((name) => LICENCE_FILE.test(name)).sort();
    const licenseText = files
      .map((name) => readFileSync(join(root, name), 'utf8').trim())
      .filter(Boolean)
      .join('\n\n');
    if (!licenseText) {
      missing.push(`${manifest.name}@${manifest.version ?? '?'}`);
      continue;
    }
    const license = typeof manifest.license === 'string' ? manifest.license : (manifest.license?.type ?? '');
    packages.push({ name: manifest.name, version: String(manifest.version ?? ''), license, licenseText });
  }
  if (missing.length > 0) {
    throw new Error(`These packages are bundled into the page but have no licence file: ${missing.join(', ')}`);
  }
  return packages;
}
