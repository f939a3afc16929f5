// The licence collection behind the third-party notices: every npm package whose
// code is bundled into the page must bring its licence text, or the build stops.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
// @ts-expect-error a plain build script without type declarations
import { bundledPackageLicenses } from '../bundledLicenses.mjs';

let root = '';
afterEach(() => {
  if (root) rmSync(root, { recursive: true, force: true });
  root = '';
});

function packageAt(dir: string, manifest: Record<string, unknown>, files: Record<string, string> = {}) {
  mkdirSync(join(root, dir, 'lib'), { recursive: true });
  writeFileSync(join(root, dir, 'package.json'), JSON.stringify(manifest));
  writeFileSync(join(root, dir, 'lib', 'index.js'), 'export default 1;');
  for (const [name, text] of Object.entries(files)) writeFileSync(join(root, dir, name), text);
}

describe('bundledPackageLicenses', () => {
  it('lists each bundled package once with its licence files, and nothing of the app itself', () => {
    root = mkdtempSync(join(tmpdir(), 'vm-licences-'));
    packageAt('node_modules/tiny', { name: 'tiny', version: '1.2.3', license: 'MIT' }, { LICENSE: 'MIT text' });
    packageAt('node_modules/@scope/pair', { name: '@scope/pair', version: '2.0.0', license: 'ISC' }, {
      'LICENCE.md': 'ISC text',
      NOTICE: 'notice text',
    });
    const metafile = {
      inputs: {
        'app.ts': {},
        'src/local/native.ts': {},
        'node_modules/tiny/lib/index.js': {},
        'node_modules/tiny/package.json': {},
        'node_modules/@scope/pair/lib/index.js': {},
      },
    };
    expect(bundledPackageLicenses(metafile, root)).toEqual([
      { name: '@scope/pair', version: '2.0.0', license: 'ISC', licenseText: 'ISC text\n\nnotice text' },
      { name: 'tiny', version: '1.2.3', license: 'MIT', licenseText: 'MIT text' },
    ]);
  });

  it('stops the build when a bundled package has no licence text', () => {
    root = mkdtempSync(join(tmpdir(), 'vm-licences-'));
    packageAt('node_modules/silent', { name: 'silent', version: '0.1.0', license: 'MIT' }, { 'LICENSE.txt': '  ' });
    expect(() => bundledPackageLicenses({ inputs: { 'node_modules/silent/lib/index.js': {} } }, root)).toThrow(
      'These packages are bundled into the page but have no licence file: silent@0.1.0',
    );
  });
});
