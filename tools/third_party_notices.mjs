// Writes the desktop's third-party notices (Markdown) from what the desktop really
// contains: the Debian packages of every shared library its programs load (found
// with ldd, named by dpkg, their texts from /usr/share/doc/PACKAGE/copyright), the
// Debian packages whose headers are compiled into it, and the npm packages bundled
// into the page (web/build.mjs --licenses-out). The result is zlib-compressed into a
// C++ source that defines vm::embedded_third_party_notices().
//
//   node third_party_notices.mjs --out FILE.cpp [--markdown FILE.md] --npm LICENSES.json
//        --binary ELF [--binary ELF ...] [--header-package PACKAGE ...]
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const args = process.argv.slice(2);
const all = (name) => args.flatMap((a, i) => (a === name && i + 1 < args.length ? [args[i + 1]] : []));
const one = (name) => all(name)[0] ?? '';
const out = one('--out');
const binaries = all('--binary');
const headerPackages = all('--header-package');
const npmFile = one('--npm');
if (!out || binaries.length === 0 || !npmFile) {
  console.error('usage: third_party_notices.mjs --out FILE.cpp --npm LICENSES.json --binary ELF ...');
  process.exit(2);
}

function fail(message) {
  console.error(`third_party_notices: ${message}`);
  process.exit(1);
}

// Shared libraries the dynamic loader resolves for a program, as absolute paths.
function sharedLibraries(binary) {
  const text = execFileSync('ldd', [binary], { encoding: 'utf8' });
  const found = [];
  for (const line of text.split('\n')) {
    const arrow = line.match(/=>\s+(\/\S+)/);
    if (arrow) found.push(arrow[1]);
    else if (line.trim().startsWith('/')) found.push(line.trim().split(/\s+/)[0]);
    if (/=>\s+not found/.test(line)) fail(`${binary} needs a library that is not installed: ${line.trim()}`);
  }
  return found;
}

// The Debian packages owning the given files, asked of dpkg in one call (one call
// per file read every package's file list again: minutes for a WebKit program on a
// busy machine). dpkg knows each file by the path its package installed it at,
// which on a merged /usr may differ from the one the loader used, so every spelling
// of each path is asked for.
function owningPackages(files) {
  const spellingsOf = new Map();
  const asked = new Set();
  for (const file of files) {
    const tries = new Set([file]);
    try {
      tries.add(realpathSync(file));
    } catch {
      // The loader's own path is tried alone.
    }
    for (const path of [...tries]) {
      if (path.startsWith('/usr/')) tries.add(path.slice(4));
      else tries.add(`/usr${path}`);
    }
    spellingsOf.set(file, [...tries]);
    for (const path of tries) asked.add(path);
  }
  // dpkg-query exits non-zero when some spelling is unknown; the known ones are
  // still answered, one "package[, package]: path" line each.
  const answer = spawnSync('dpkg-query', ['-S', ...asked], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (answer.error) fail(`dpkg-query could not run: ${answer.error.message}`);
  const ownerOf = new Map();
  for (const line of (answer.stdout ?? '').split('\n')) {
    if (line.startsWith('diversion ')) continue;
    const colon = line.lastIndexOf(': ');
    if (colon < 0) continue;
    const path = line.slice(colon + 2).trim();
    const name = line.slice(0, colon).split(',')[0].split(':')[0].trim();
    if (name && !ownerOf.has(path)) ownerOf.set(path, name);
  }
  return new Map(files.map((file) => [file, spellingsOf.get(file).map((path) => ownerOf.get(path)).find(Boolean) ?? null]));
}

// Installed versions of the given packages, in one call.
function packageVersions(names) {
  const answer = spawnSync('dpkg-query', ['-W', '-f=${Package} ${Version}\\n', ...names], { encoding: 'utf8', maxBuffer: 16 << 20 });
  const versions = new Map();
  for (const line of (answer.stdout ?? '').split('\n')) {
    const [name, version] = line.trim().split(' ');
    if (name && version) versions.set(name.split(':')[0], version);
  }
  return versions;
}

const debianPackages = new Map();  // name -> where it came from
const libraries = [...new Set(binaries.flatMap(sharedLibraries))];
for (const [library, name] of owningPackages(libraries)) {
  if (!name) fail(`no Debian package owns ${library}, so its licence cannot be listed`);
  if (!debianPackages.has(name)) debianPackages.set(name, library);
}
for (const name of headerPackages) debianPackages.set(name, 'compiled in from its headers');

// Packages built from one source often share one copyright file: each text is
// listed once with every package that carries it.
const byText = new Map();
const versions = packageVersions([...debianPackages.keys()]);
for (const name of [...debianPackages.keys()].sort()) {
  const file = `/usr/share/doc/${name}/copyright`;
  if (!existsSync(file)) fail(`${name} has no ${file}`);
  const text = readFileSync(file, 'utf8').trim();
  const key = createHash('sha256').update(text).digest('hex');
  if (!byText.has(key)) byText.set(key, { packages: [], text });
  byText.get(key).packages.push(`${name} ${versions.get(name) ?? ''}`.trim());
}

const npm = JSON.parse(readFileSync(npmFile, 'utf8'));

const fence = (text) => {
  let ticks = '```';
  while (text.includes(ticks)) ticks += '`';
  return `${ticks}text\n${text}\n${ticks}`;
};

const parts = [];
parts.push('# Third-Party Notices');
parts.push(
  'Vellumark includes or loads the open-source components listed below. Each is ' +
    'distributed under its own licence, reproduced here as its authors or packagers ' +
    'published it. The desktop loads the Debian packages from the system it runs on; ' +
    'the source of each, including every component under a copyleft licence such as ' +
    'the LGPL or MPL, is available from Debian (`apt-get source PACKAGE`) and from the ' +
    'upstream projects named in the texts below.',
);
parts.push('## Packages in the user interface');
if (npm.length === 0) parts.push('The user interface bundles no third-party packages.');
for (const item of npm) {
  parts.push(`### ${item.name} ${item.version}`.trim());
  if (item.license) parts.push(`Licence: ${item.license}`);
  parts.push(fence(item.licenseText));
}
parts.push('## Debian packages of the desktop');
for (const { packages, text } of byText.values()) {
  parts.push(`### ${packages.join(', ')}`);
  parts.push(fence(text));
}
const markdown = `${parts.join('\n\n')}\n`;
if (one('--markdown')) writeFileSync(one('--markdown'), markdown);

const raw = Buffer.from(markdown, 'utf8');
const packed = deflateSync(raw, { level: 9 });
const rows = [];
for (let i = 0; i < packed.length; i += 24) rows.push([...packed.subarray(i, i + 24)].join(','));
writeFileSync(
  out,
  `// Generated by tools/third_party_notices.mjs. Do not edit.
#include "app/third_party_notices.h"

namespace {
const unsigned char kPacked[] = {
${rows.join(',\n')}};
}  // namespace

namespace vm {
CompressedText embedded_third_party_notices() { return {kPacked, sizeof kPacked, ${raw.length}u}; }
}  // namespace vm
`,
);
