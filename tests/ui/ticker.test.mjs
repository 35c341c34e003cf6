// The page's periodic tasks: on the grid of an interval started with the page, but with no timer
// set while a task has nothing to do, so that a still or hidden page wakes for nothing.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { ticker } from '../../desktop/ui/src/ticker.js';

// A hand-driven clock for setTimeout, clearTimeout and performance.now.
let now;
let timers;
let nextId;
const saved = {};

beforeEach(() => {
  now = 10_000;
  timers = new Map();
  nextId = 1;
  saved.setTimeout = globalThis.setTimeout;
  saved.clearTimeout = globalThis.clearTimeout;
  saved.now = performance.now;
  globalThis.setTimeout = (fn, ms) => {
    const id = nextId;
    nextId += 1;
    timers.set(id, { at: now + Math.max(0, ms), fn });
    return id;
  };
  globalThis.clearTimeout = (id) => timers.delete(id);
  performance.now = () => now;
});

afterEach(() => {
  globalThis.setTimeout = saved.setTimeout;
  globalThis.clearTimeout = saved.clearTimeout;
  performance.now = saved.now;
});

// Runs the timers that fall due within ms, in order, and moves the clock on.
function advance(ms) {
  const end = now + ms;
  for (;;) {
    const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
    if (!due) break;
    timers.delete(due[0]);
    now = due[1].at;
    due[1].fn();
  }
  now = end;
}

test('ticks on the grid counted from the origin, and sets no timer while inactive', () => {
  const origin = now;
  let active = false;
  const ticks = [];
  const t = ticker(origin, 1000, () => active, () => ticks.push(now - origin));

  t.update();
  advance(5000);
  assert.deepEqual(ticks, []);
  assert.equal(timers.size, 0, 'an inactive ticker sets no timer');

  // Becoming active between two points: the next point of the grid, not a full period later.
  advance(300);
  active = true;
  t.update();
  t.update();
  assert.equal(timers.size, 1);
  advance(2000);
  assert.deepEqual(ticks, [6000, 7000]);

  // Inactive again: the timer goes at once, and a tick that finds it inactive sets none.
  active = false;
  t.update();
  assert.equal(timers.size, 0);
  advance(3000);
  assert.deepEqual(ticks, [6000, 7000]);
});

test('a tick that finds its task gone stops; points missed by a busy tick are skipped', () => {
  const origin = now;
  let active = true;
  const ticks = [];
  const t = ticker(origin, 1000, () => active, () => {
    ticks.push(now - origin);
    if (ticks.length === 1) now += 2500; // a long pass
  });
  t.update();
  advance(5000);
  assert.deepEqual(ticks, [1000, 4000, 5000]);

  active = false; // changed without update(): the next tick sees it and sets no further timer
  advance(1000);
  assert.deepEqual(ticks, [1000, 4000, 5000]);
  assert.equal(timers.size, 0);
});
