// The pairing dialog: countdown, waiting count, the delay before a decision, the decision itself,
// that the dialog stays modal, and which polls run while the page is hidden.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  suite, baseStatus, standardBridge, idle, posted, emitAgentEvent, setVisibility, text, until, T0,
} from './support/harness.mjs';

const ui = suite({ before, after });

function request(id, overrides = {}) {
  return {
    request_id: id,
    device_name: `Phone ${id}`,
    peer_ip: '192.168.1.50',
    expires_at: T0 + 120_000,
    waiting_count: 0,
    ...overrides,
  };
}

function dialogView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $('pairing-dialog').open,
      name: $('pairing-device-name').textContent,
      peer: $('pairing-peer').textContent,
      time: $('pairing-time').textContent,
      queue: $('pairing-queue').hidden ? null : $('pairing-queue').textContent,
      error: $('pairing-error').textContent,
      allowDisabled: $('pairing-allow').disabled,
      denyDisabled: $('pairing-deny').disabled,
      focused: document.activeElement?.id ?? null,
    };
  });
}

async function showRequest(page, world, pending) {
  world.pending = pending;
  await emitAgentEvent(page, { type: 'pair_requested', request_id: pending.request_id, device_name: pending.device_name, peer_ip: pending.peer_ip });
  await idle(page);
}

test('a request opens the dialog with its countdown; Allow is live only after 600 ms and sends the request id', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  bridge.on('decide_pairing', () => {
    world.pending = null;
    return null;
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  // The page has run 200 ms since T0 when the request reaches the head with its 120 s.
  await showRequest(page, world, request('req-1', { expires_at: T0 + 200 + 120_000, peer_ip: 'Bluetooth' }));
  let view = await dialogView(page);
  assert.deepEqual(view, {
    open: true,
    name: 'Phone req-1',
    peer: 'Request from Bluetooth',
    time: 'Expires in 120 seconds',
    queue: null,
    error: '',
    allowDisabled: true,
    denyDisabled: true,
    focused: 'pairing-title',
  });

  // Clicks during the delay, by mouse or by script, send nothing.
  await clock.runFor(590);
  await page.evaluate(() => {
    document.getElementById('pairing-allow').click();
    document.getElementById('pairing-deny').click();
  });
  assert.equal(await posted(page, 'decide_pairing'), 0);
  assert.equal((await dialogView(page)).allowDisabled, true);

  await clock.runFor(20);
  view = await dialogView(page);
  assert.equal(view.allowDisabled, false);
  assert.equal(view.denyDisabled, false);

  // The once-a-second poll moves the countdown on: at 2000 ms, 118.2 s are left.
  await clock.runFor(1190);
  await idle(page);
  assert.equal((await dialogView(page)).time, 'Expires in 119 seconds');

  // A double click sends one decision.
  await page.dblclick('#pairing-allow');
  await idle(page);
  assert.deepEqual(bridge.callsOf('decide_pairing').map((c) => c.args), [{ requestId: 'req-1', allow: true }]);
  await until(page, () => !document.getElementById('pairing-dialog').open);
});

test('the waiting count, a second request restarting the delay, and Deny', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await showRequest(page, world, request('first', { waiting_count: 1 }));
  assert.equal((await dialogView(page)).queue, '1 more phone is waiting for approval. Requests are shown in order.');
  world.pending = request('first', { waiting_count: 3 });
  await clock.runFor(1000);
  await idle(page);
  let view = await dialogView(page);
  assert.equal(view.queue, '3 more phones are waiting for approval. Requests are shown in order.');
  assert.equal(view.allowDisabled, false);

  bridge.on('decide_pairing', () => {
    world.pending = request('second', { waiting_count: 2, expires_at: T0 + 600_000 });
    return null;
  });
  await page.click('#pairing-deny');
  await idle(page);
  assert.deepEqual(bridge.callsOf('decide_pairing').map((c) => c.args), [{ requestId: 'first', allow: false }]);
  view = await dialogView(page);
  assert.equal(view.open, true);
  assert.equal(view.name, 'Phone second');
  assert.equal(view.allowDisabled, true, 'a new request gets a fresh delay');
  assert.equal(view.focused, 'pairing-title');
  await clock.runFor(610);
  assert.equal((await dialogView(page)).allowDisabled, false);
});

test('a failed decision shows the error text and lets the user decide again', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  bridge.on('decide_pairing', () => {
    throw 'Phone disconnected';
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await showRequest(page, world, request('req-9'));
  await clock.runFor(610);
  await page.click('#pairing-allow');
  await idle(page);
  const view = await dialogView(page);
  assert.equal(view.open, true);
  assert.equal(view.error, 'Phone disconnected');
  assert.equal(view.allowDisabled, false);
});

test('after a decision the buttons stay disabled while the agent still shows the same request', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  bridge.on('decide_pairing', () => null); // answered, but the request stays at the head a while
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await showRequest(page, world, request('slow', { waiting_count: 1 }));
  await clock.runFor(610);
  await page.click('#pairing-deny');
  await idle(page);
  for (let i = 0; i < 3; i += 1) {
    await clock.runFor(1000);
    await idle(page);
    const view = await dialogView(page);
    assert.deepEqual([view.open, view.allowDisabled, view.denyDisabled, view.error], [true, true, true, ''], `poll ${i + 1}`);
    await page.evaluate(() => document.getElementById('pairing-allow').click());
  }
  assert.deepEqual(bridge.callsOf('decide_pairing').map((c) => c.args), [{ requestId: 'slow', allow: false }]);

  // The next request in the queue is decided afresh after its own delay.
  world.pending = request('next');
  await clock.runFor(1000);
  await idle(page);
  assert.equal((await dialogView(page)).allowDisabled, true);
  await clock.runFor(610);
  assert.equal((await dialogView(page)).allowDisabled, false);
});

test('a request that has run out disables the buttons at the next poll', async (t) => {
  const world = { status: baseStatus() };
  const { page, clock, context } = await ui.open(world);
  t.after(() => context.close());

  await showRequest(page, world, request('short', { expires_at: T0 + 200 + 1500 }));
  await clock.runFor(610);
  assert.equal((await dialogView(page)).allowDisabled, false);
  await clock.runFor(1000);
  await idle(page);
  const view = await dialogView(page);
  assert.equal(view.time, 'Expires in 0 seconds');
  assert.equal(view.allowDisabled, true);
  await page.evaluate(() => document.getElementById('pairing-allow').click());
  assert.equal(await posted(page, 'decide_pairing'), 0);
});

test('Escape never closes the pairing dialog; a poll answering null does', async (t) => {
  const world = { status: baseStatus() };
  const { page, clock, context } = await ui.open(world);
  t.after(() => context.close());

  await showRequest(page, world, request('esc'));
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('pairing-dialog').open), true, `after Escape ${i + 1}`);
  }
  // Escape after a click inside the dialog (a fresh user activation) behaves the same.
  await page.click('#pairing-description');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('pairing-dialog').open), true);
  // And after a click on the darkened page behind it, which leaves the focus outside the dialog.
  await page.mouse.click(5, 5);
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('#pairing-dialog:modal') !== null), true);

  world.pending = null;
  await clock.runFor(1000);
  await idle(page);
  await until(page, () => !document.getElementById('pairing-dialog').open);
});

test('the pairing dialog replaces an open download dialog', async (t) => {
  const world = { status: baseStatus() };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());

  await page.click('#download-android');
  assert.equal(await page.evaluate(() => document.getElementById('download-dialog').open), true);
  await showRequest(page, world, request('over'));
  const open = await page.evaluate(() => [document.getElementById('download-dialog').open, document.getElementById('pairing-dialog').open]);
  assert.deepEqual(open, [false, true]);
});

test('the per-second poll runs only while a request is shown and the page is visible', async (t) => {
  const world = { status: baseStatus() };
  const { page, clock, context } = await ui.open(world);
  t.after(() => context.close());

  await clock.runFor(3000);
  assert.equal(await posted(page, 'get_pending_pairing'), 1);
  await showRequest(page, world, request('p'));
  const before = await posted(page, 'get_pending_pairing');
  await clock.runFor(800);
  await idle(page);
  assert.equal(await posted(page, 'get_pending_pairing'), before + 1);
});

test('while the page is hidden the sign-in poll goes on and the pairing poll stops', async (t) => {
  // A sign-in finishes in the system browser, often with the window hidden; a pairing request
  // waits for the user, who sees it only in the window.
  const world = { status: baseStatus({ login_configured: true }) };
  const bridge = standardBridge(world);
  bridge.on('begin_login', () => null);
  bridge.on('poll_login', () => false);
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await page.click('#login-google');
  await idle(page);
  await showRequest(page, world, request('p'));
  const polls = async () => [await posted(page, 'poll_login'), await posted(page, 'get_pending_pairing')];
  // A second at a time, each poll answered before the next is due.
  const seconds = async (n) => {
    for (let i = 0; i < n; i += 1) {
      await clock.runFor(1000);
      await idle(page);
    }
  };
  // Both polls run while the page is visible: one sign-in poll each 2 s, one pairing poll each second.
  let [signIn, pairing] = await polls();
  await seconds(2);
  assert.deepEqual(await polls(), [signIn + 1, pairing + 2]);

  await setVisibility(page, false);
  await idle(page);
  [signIn, pairing] = await polls();
  await seconds(6);
  assert.deepEqual(await polls(), [signIn + 3, pairing]);
});
