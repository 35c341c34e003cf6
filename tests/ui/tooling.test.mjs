// The page's build and tests run on Debian 12's own Node.js (18.20): every locked package must
// accept it. npm only warns about a package's engines, and quietly with --loglevel=error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { uiRoot } from './support/harness.mjs';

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
