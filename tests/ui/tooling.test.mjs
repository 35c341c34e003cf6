// The page's build and tests run on Debian 12's own Node.js (18.20): every locked package must
// accept it. npm only warns about a package's engines, and quietly with --loglevel=error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { distRoot, uiRoot } from './support/harness.mjs';

const DEBIAN_NODE = [18, 20, 4];

function compare(a, b) {
  for (let i = 0; i < 3; i += 1) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

// One comparator of an engines range, for the forms the lock file holds; anything else is
// reported so that a new form gets looked at rather than passed.
function admits(comparator, version) {
  const m = /^(>=|\^)?\s*(\d+)(?:\.(\d+|\*|x))?(?:\.(\d+|\*|x))?$/.exec(comparator);
  if (!m) throw new Error(`engines form not understood: ${comparator}`);
  const [, op, ...parts] = m;
  const fixed = parts.map((p) => (p === undefined || p === '*' || p === 'x' ? null : Number(p)));
  const floor = fixed.map((p) => p ?? 0);
  if (op === '>=') return compare(version, floor) >= 0;
  if (op === '^') return version[0] === floor[0] && compare(version, floor) >= 0;
  return fixed.every((p, i) => p === null || p === version[i]);
}

function rangeAdmits(range, version) {
  return range.split('||').some((alternative) =>
    alternative.trim().replace(/(>=|\^)\s+/g, '$1').split(/\s+/).every((c) => admits(c, version)));
}

test('the engines check reads the range forms it meets', () => {
  const cases = [
    ['>=18', true], ['>=20', false], ['>=10.13.0', true], ['>= 10.*', true],
    ['6.* || 8.* || >= 10.*', true], ['6.* || 8.*', false], ['^18.17.0', true], ['^20.0.0', false],
    ['>=18.20.5', false], ['18.x', true],
  ];
  for (const [range, expected] of cases) assert.equal(rangeAdmits(range, DEBIAN_NODE), expected, range);
  assert.throws(() => rangeAdmits('~18', DEBIAN_NODE), /not understood/);
});

test('every locked package and the page itself accept Debian 12\'s Node.js', () => {
  const lock = JSON.parse(fs.readFileSync(path.join(uiRoot, 'package-lock.json'), 'utf8'));
  const refused = Object.entries(lock.packages)
    .filter(([, meta]) => typeof meta.engines?.node === 'string')
    .filter(([, meta]) => !rangeAdmits(meta.engines.node, DEBIAN_NODE))
    .map(([name, meta]) => `${name || 'the page'} needs node ${meta.engines.node}`);
  assert.deepEqual(refused, []);
  const own = JSON.parse(fs.readFileSync(path.join(uiRoot, 'package.json'), 'utf8'));
  assert.ok(rangeAdmits(own.engines.node, DEBIAN_NODE));
  // Tool versions are pinned exactly; the lock file holds the rest of the tree.
  for (const [name, version] of Object.entries({ ...own.dependencies, ...own.devDependencies })) {
    assert.match(version, /^\d+\.\d+\.\d+$/, name);
  }
});

test('the page ships the licence text of every library its script carries', async () => {
  const require = createRequire(path.join(uiRoot, 'package.json'));
  const esbuild = require('esbuild');
  // The script's inputs, bundled as the build bundles them (the stylesheet left out).
  const result = await esbuild.build({
    absWorkingDir: uiRoot,
    entryPoints: ['src/main.js'],
    bundle: true,
    write: false,
    metafile: true,
    format: 'esm',
    platform: 'browser',
    outdir: 'unused',
    plugins: [{
      name: 'no-css',
      setup(build) {
        build.onResolve({ filter: /\.css$/ }, () => ({ path: 'css', namespace: 'no-css' }));
        build.onLoad({ filter: /.*/, namespace: 'no-css' }, () => ({ contents: '', loader: 'js' }));
      },
    }],
  });
  const packages = [...new Set(Object.keys(result.metafile.inputs)
    .map((input) => /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input)?.[1])
    .filter(Boolean))].sort();
  assert.ok(packages.includes('budoux'), packages.join(', '));
  const missing = packages.filter((pkg) => {
    const file = path.join(distRoot, 'licenses', `${pkg.replace('/', '-')}-LICENSE.txt`);
    return !fs.existsSync(file) || fs.statSync(file).size === 0;
  });
  assert.deepEqual(missing, []);
  assert.match(fs.readFileSync(path.join(distRoot, 'licenses', 'budoux-LICENSE.txt'), 'utf8'), /Apache License\s+Version 2\.0/);
});
