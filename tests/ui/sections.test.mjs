// Paired devices, account, About and the page language in a real browser; names that phones
// chose and error texts always appear as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  suite, baseStatus, standardBridge, gate, idle, emitAgentEvent, text, until, textOverflow, uiRoot, T0,
} from './support/harness.mjs';

const ui = suite({ before, after });
const { LANGUAGES } = await import(path.join(uiRoot, 'src/i18n.js'));

const HOSTILE = '<img src=x onerror=alert(1)>';

function device(id, overrides = {}) {
  return { device_id: id, name: `Phone ${id}`, token_hash: 'f'.repeat(64), paired_at: T0 - 86_400_000, last_seen: null, platform: null, ...overrides };
}

function deviceRows(page) {
  return page.$$eval('.device-row', (rows) => rows.map((row) => ({
    name: row.querySelector('.device-name').textContent,
    kind: row.querySelector('.device-kind')?.textContent ?? null,
    id: row.querySelector('.device-identifier').textContent,
    seen: row.querySelector('.device-seen').textContent,
    remove: row.querySelector('button').getAttribute('aria-label'),
  })));
}

test('a hostile phone name is shown as text in the device list, the pairing dialog and toasts', async (t) => {
  const world = {
    status: baseStatus(),
    devices: [device('abcdef123456', { name: HOSTILE })],
    pending: { request_id: 'r', device_name: HOSTILE, peer_ip: '<b>10.0.0.9</b>', expires_at: T0 + 120_000, waiting_count: 0 },
  };
  const bridge = standardBridge(world);
  bridge.on('remove_paired', () => {
    throw `<img src=y onerror=alert(2)>`;
  });
  const { page, errors, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  assert.equal((await deviceRows(page))[0].name, HOSTILE);
  assert.equal(await text(page, 'pairing-device-name'), HOSTILE);
  assert.equal(await text(page, 'pairing-peer'), 'Request from <b>10.0.0.9</b>');
  world.pending = null;
  await emitAgentEvent(page);
  await idle(page);
  await page.click('.device-row button');
  await idle(page);
  assert.equal(await text(page, 'feedback'), "Couldn't remove device: <img src=y onerror=alert(2)>");
  assert.equal(await page.evaluate(() => document.querySelectorAll('img:not([src$="pordavix-logo.svg"]), b').length), 0);
  assert.deepEqual(errors, []);
});

test('device rows: kind, identifier, relative last-seen times and the count badge', async (t) => {
  const now = T0; // the first refresh renders at the start of the page
  const world = {
    status: baseStatus(),
    devices: [
      device('3f2a9c1d-77aa-4b21-9e0f-c0ffee12ab9f', { name: 'Pixel', platform: 'android', last_seen: now - 59_400 }),
      device('abc', { name: 'iPhone of Ana', platform: 'ios', last_seen: now - 59_600 }),
      device('zz-000111', { name: 'Tablet', platform: 'web', last_seen: now - 3 * 3_600_000 }),
      device('never-seen', { name: 'Old', last_seen: null }),
    ],
  };
  const { page, clock, context } = await ui.open(world);
  t.after(() => context.close());

  assert.deepEqual(await deviceRows(page), [
    { name: 'Pixel', kind: 'Android', id: 'ID · …12AB9F', seen: 'Last connected just now', remove: 'Remove Pixel' },
    { name: 'iPhone of Ana', kind: 'iPhone', id: 'ID · …ABC', seen: 'Last connected 1m ago', remove: 'Remove iPhone of Ana' },
    { name: 'Tablet', kind: 'Android', id: 'ID · …000111', seen: 'Last connected 3h ago', remove: 'Remove Tablet' },
    { name: 'Old', kind: null, id: 'ID · …R-SEEN', seen: 'Never connected', remove: 'Remove Old' },
  ]);
  assert.equal(await text(page, 'device-count'), '4');
  assert.equal(await page.isVisible('#paired-empty'), false);

  // A refresh that rebuilds the list (the relative time moved on) keeps the focus on the same
  // device's Remove button.
  await page.focus('.device-row:nth-child(3) button');
  await clock.runFor(5000);
  await idle(page);
  assert.equal((await deviceRows(page))[0].seen, 'Last connected 1m ago');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.deviceId), 'zz-000111');
});

test('removing a device reloads the list only; the empty state then shows', async (t) => {
  const world = { status: baseStatus(), devices: [device('one')] };
  const bridge = standardBridge(world);
  bridge.on('remove_paired', ({ deviceId }) => {
    const before = world.devices.length;
    world.devices = world.devices.filter((d) => d.device_id !== deviceId);
    return world.devices.length !== before;
  });
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await page.click('.device-row button');
  await idle(page);
  assert.deepEqual(bridge.callsOf('remove_paired').map((c) => c.args), [{ deviceId: 'one' }]);
  assert.equal(bridge.count('get_status'), 1, 'no full refresh after a removal');
  assert.equal(await text(page, 'feedback'), 'Device removed');
  assert.equal(await text(page, 'device-count'), '0');
  assert.equal(await page.isVisible('#paired-empty'), true);
});

test('account without an API: sign-in buttons disabled and the unavailable note shown', async (t) => {
  const { page, context } = await ui.open({ status: baseStatus({ login_configured: false, account: null }) });
  t.after(() => context.close());
  const view = await page.evaluate(() => ({
    name: document.getElementById('account-name').textContent,
    description: document.getElementById('account-description').textContent,
    google: document.getElementById('login-google').disabled,
    apple: document.getElementById('login-apple').disabled,
    logoutHidden: document.getElementById('logout').hidden,
    cancelHidden: document.getElementById('cancel-login').hidden,
    note: document.getElementById('login-unavailable').hidden ? null : document.getElementById('login-unavailable').textContent,
  }));
  assert.deepEqual(view, {
    name: 'Guest',
    description: 'Use Pordavix without signing in.',
    google: true,
    apple: true,
    logoutHidden: true,
    cancelHidden: true,
    note: 'Sign-in is not available in this build yet. You can use Pordavix as a guest.',
  });
});

test('update row: each state, and the button calls restart only when an update is ready', async (t) => {
  const world = { status: baseStatus({ update: { state: 'checking' } }) };
  const bridge = standardBridge(world);
  bridge.on('check_for_update', () => null);
  bridge.on('restart_to_update', () => null);
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  const row = () => page.evaluate(() => [
    document.getElementById('update-status').textContent,
    document.getElementById('update-action').textContent,
    document.getElementById('update-action').disabled,
  ]);
  const states = [
    [{ state: 'checking' }, ['Checking for updates…', 'Checking…', true]],
    [{ state: 'downloading' }, ['Downloading update…', 'Checking…', true]],
    [{ state: 'error' }, ["Couldn't check for updates: unknown error", 'Check for Updates', false]],
    [{ state: 'error', message: 'manifest unreachable' }, ["Couldn't check for updates: manifest unreachable", 'Check for Updates', false]],
    [{ state: 'up_to_date' }, ["You're on the latest version.", 'Check for Updates', false]],
    [{ state: 'idle' }, ['Checking automatically in the background.', 'Check for Updates', false]],
    [{ state: 'ready', version: '0.2.0' }, ['Version 0.2.0 is ready to install.', 'Restart & Update', false]],
  ];
  for (const [update, expected] of states) {
    world.status = baseStatus({ update });
    await emitAgentEvent(page);
    await idle(page);
    assert.deepEqual(await row(), expected, JSON.stringify(update));
  }
  await page.click('#update-action');
  await idle(page);
  world.status = baseStatus({ update: { state: 'up_to_date' } });
  await emitAgentEvent(page);
  await idle(page);
  await page.click('#update-action');
  await idle(page);
  assert.deepEqual(bridge.calls.filter((c) => /update/.test(c.cmd)).map((c) => c.cmd), ['restart_to_update', 'check_for_update']);
});

test('Arabic turns the page right-to-left while addresses and identifiers stay left-to-right', async (t) => {
  const world = { status: baseStatus({ ui_language: 'ar' }), devices: [device('abcdef123456')] };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());
  const view = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    address: getComputedStyle(document.querySelector('.address-label')).direction,
    identifier: getComputedStyle(document.querySelector('.device-identifier')).direction,
    firstOption: document.getElementById('ui-language').options[0].text,
  }));
  assert.deepEqual(view, { lang: 'ar', dir: 'rtl', address: 'ltr', identifier: 'ltr', firstOption: 'لغة النظام الافتراضية' });
});

test('the web view language picks the page language until a status stores one', async (t) => {
  const world = { status: baseStatus({ ui_language: null }) };
  const { page, context } = await ui.open(world, { locale: 'pt-PT' });
  t.after(() => context.close());
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
  assert.equal(await page.inputValue('#ui-language'), '');
  assert.equal(await page.title(), 'Configurações do Pordavix');
});

// Scroll positions are whole pixels while the layout is not: the section lies within a pixel of 26.
function assertNear26(offset, id) {
  assert.ok(Math.abs(offset - 26) < 1, `${id} at ${offset} px`);
}

test('navigation scrolls the section to 26 px below the top, focuses its heading and marks the link', async (t) => {
  const world = { status: baseStatus(), devices: [] };
  const { page, context } = await ui.open(world, { reducedMotion: 'reduce' });
  t.after(() => context.close());

  const place = (id) => page.evaluate((sectionId) => {
    const area = document.getElementById('settings-scroll');
    return {
      offset: document.getElementById(sectionId).getBoundingClientRect().top - area.getBoundingClientRect().top,
      focused: document.activeElement?.id ?? null,
      current: [...document.querySelectorAll('.nav-item[aria-current="location"]')].map((a) => a.getAttribute('href')),
    };
  }, id);
  assert.deepEqual((await place('general')).current, ['#general']);
  for (const id of ['devices', 'about', 'account']) {
    await page.click(`.nav-item[href="#${id}"]`);
    await until(page, (s) => document.querySelector(`.nav-item[href="#${s}"]`).getAttribute('aria-current') === 'location', id);
    const { offset, ...rest } = await place(id);
    assert.deepEqual(rest, { focused: `${id}-title`, current: [`#${id}`] });
    assertNear26(offset, id);
  }
  // The empty device list's link scrolls like a navigation link.
  await page.click('.nav-item[href="#devices"]');
  await page.click('#paired-empty .section-link');
  await until(page, () => document.activeElement?.id === 'connection-title');
  assertNear26((await place('connection')).offset, 'connection');
});

test('a window at most 800 pixels wide narrows the sidebar to 210 pixels', async (t) => {
  for (const [width, sidebar] of [[920, 230], [800, 210]]) {
    const { page, context } = await ui.open({ status: baseStatus() }, { viewport: { width, height: 600 } });
    t.after(() => context.close());
    assert.equal(await page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().width), sidebar);
  }
});

test('sign-in: pending until the poll answers true; a poll that outlives "Continue as guest" is dropped', async (t) => {
  const world = { status: baseStatus({ login_configured: true }) };
  const bridge = standardBridge(world);
  bridge.on('begin_login', () => null);
  bridge.on('cancel_login', () => null);
  let answer = gate();
  bridge.on('poll_login', () => answer.opened);
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await page.click('#login-google');
  await idle(page);
  assert.deepEqual(bridge.callsOf('begin_login').map((c) => c.args), [{ provider: 'google' }]);
  assert.equal(await text(page, 'login-status'), 'Complete sign-in in your browser. You can keep using Pordavix while you wait.');
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('login-google').disabled,
    document.getElementById('cancel-login').hidden,
  ]), [true, false]);

  await clock.runFor(2000);
  await bridge.waitFor('poll_login', 1);
  await page.click('#cancel-login');
  await bridge.waitFor('cancel_login', 1);
  answer.open(true);
  await idle(page);
  assert.equal(await page.isVisible('#feedback'), false, 'the late poll result is ignored');
  assert.equal(await page.isVisible('#cancel-login'), false);

  answer = gate();
  answer.open(true);
  await page.click('#login-apple');
  await idle(page);
  world.status = baseStatus({ login_configured: true, account: { provider: 'apple', display_name: 'Ana' } });
  await clock.runFor(2000);
  await idle(page);
  assert.equal(await text(page, 'feedback'), 'Signed in');
  assert.equal(await text(page, 'login-status'), '');
  assert.equal(await text(page, 'account-name'), 'Ana');
  assert.equal(await text(page, 'account-description'), 'Signed in with Apple');
  assert.equal(await page.isVisible('#logout'), true);
});

function accountView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden;
    return {
      name: $('account-name').textContent,
      nameElements: $('account-name').children.length,
      description: $('account-description').textContent,
      google: shown('login-google') ? ($('login-google').disabled ? 'disabled' : 'enabled') : 'hidden',
      apple: shown('login-apple') ? ($('login-apple').disabled ? 'disabled' : 'enabled') : 'hidden',
      guest: shown('cancel-login') ? ($('cancel-login').disabled ? 'disabled' : 'enabled') : 'hidden',
      logout: shown('logout') ? ($('logout').disabled ? 'disabled' : 'enabled') : 'hidden',
      status: $('login-status').textContent,
      unavailable: shown('login-unavailable'),
    };
  });
}

function toast(page) {
  return page.evaluate(() => {
    const box = document.getElementById('feedback');
    return box.hidden ? null : { text: box.textContent, error: box.dataset.error === 'true' };
  });
}

test('account states: a display name with markup is text, an empty name or other provider falls back', async (t) => {
  const world = { status: baseStatus({ login_configured: true, account: { provider: 'google', display_name: '<b>Ana</b> & <i>co</i>' } }) };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());

  assert.deepEqual(await accountView(page), {
    name: '<b>Ana</b> & <i>co</i>',
    nameElements: 0,
    description: 'Signed in with Google',
    google: 'hidden',
    apple: 'hidden',
    guest: 'hidden',
    logout: 'enabled',
    status: '',
    unavailable: false,
  });
  const cases = [
    [{ provider: 'apple', display_name: '' }, 'Guest', 'Signed in with Apple'],
    [{ provider: 'microsoft', display_name: 'Bo' }, 'Bo', 'Signed in with Apple'],
    [null, 'Guest', 'Use Pordavix without signing in.'],
  ];
  for (const [account, name, description] of cases) {
    world.status = baseStatus({ login_configured: true, account });
    await emitAgentEvent(page);
    await idle(page);
    const view = await accountView(page);
    assert.deepEqual([view.name, view.description], [name, description], JSON.stringify(account));
  }
  const guest = await accountView(page);
  assert.deepEqual([guest.google, guest.apple, guest.logout, guest.unavailable], ['enabled', 'enabled', 'hidden', false]);
});

test('account failures: sign-in start, poll, cancel and sign-out errors, each where it belongs', async (t) => {
  const world = { status: baseStatus({ login_configured: true }) };
  const bridge = standardBridge(world);
  const fail = {};
  const answer = (name, value) => () => {
    if (fail[name]) throw fail[name];
    return value;
  };
  bridge.on('begin_login', answer('begin_login', null));
  bridge.on('poll_login', answer('poll_login', false));
  bridge.on('cancel_login', answer('cancel_login', null));
  bridge.on('logout', answer('logout', null));
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  // The start fails: back to idle at once, the error in the status line; refreshes before and after.
  fail.begin_login = "Couldn't reach the sign-in service.";
  let statusCalls = bridge.count('get_status');
  await page.click('#login-apple');
  await idle(page);
  assert.deepEqual(bridge.callsOf('begin_login').map((c) => c.args), [{ provider: 'apple' }]);
  assert.equal(bridge.count('get_status') - statusCalls, 2);
  let view = await accountView(page);
  assert.deepEqual([view.status, view.google, view.guest], ["Couldn't reach the sign-in service.", 'enabled', 'hidden']);
  await clock.runFor(4000);
  await idle(page);
  assert.equal(bridge.count('poll_login'), 0, 'no poll without a pending sign-in');

  // A poll fails: the sign-in ends, the page cancels it (ignoring that failure too).
  delete fail.begin_login;
  fail.poll_login = 'Sign-in expired. Please try again.';
  fail.cancel_login = 'keyring locked';
  await page.click('#login-google');
  await idle(page);
  assert.equal((await accountView(page)).guest, 'enabled');
  await clock.runFor(2000);
  await idle(page);
  assert.equal(bridge.count('cancel_login'), 1);
  view = await accountView(page);
  assert.deepEqual([view.status, view.google, view.guest], ['Sign-in expired. Please try again.', 'enabled', 'hidden']);
  assert.equal(await toast(page), null, 'the cancel after a failed poll reports nothing');

  // Continue as guest fails: a red toast; the sign-in is no longer pending on the page.
  delete fail.poll_login;
  await page.click('#login-google');
  await idle(page);
  await page.click('#cancel-login');
  await idle(page);
  assert.deepEqual(await toast(page), { text: 'keyring locked', error: true });
  view = await accountView(page);
  assert.deepEqual([view.status, view.guest, view.google], ['Complete sign-in in your browser. You can keep using Pordavix while you wait.', 'hidden', 'enabled']);
  const polls = bridge.count('poll_login');
  await clock.runFor(4000);
  await idle(page);
  assert.equal(bridge.count('poll_login'), polls);

  // Sign-out fails: a red toast, the account stays and the button is usable again.
  world.status = baseStatus({ login_configured: true, account: { provider: 'google', display_name: 'Ana' } });
  await emitAgentEvent(page);
  await idle(page);
  fail.logout = 'Could not delete the saved session.';
  statusCalls = bridge.count('get_status');
  await page.click('#logout');
  await idle(page);
  assert.equal(bridge.count('get_status') - statusCalls, 2, 'a refresh before and after the sign-out');
  assert.deepEqual(await toast(page), { text: 'Could not delete the saved session.', error: true });
  view = await accountView(page);
  assert.deepEqual([view.name, view.logout], ['Ana', 'enabled']);

  // Sign-out succeeds.
  delete fail.logout;
  bridge.on('logout', () => {
    world.status = baseStatus({ login_configured: true, account: null });
    return null;
  });
  await page.click('#logout');
  await idle(page);
  assert.deepEqual(await toast(page), { text: 'Signed out', error: false });
  view = await accountView(page);
  assert.deepEqual([view.name, view.logout, view.google], ['Guest', 'hidden', 'enabled']);
});

test('a failing update action shows a red toast and leaves the button usable', async (t) => {
  const world = { status: baseStatus({ update: { state: 'ready', version: '0.2.0' } }) };
  const bridge = standardBridge(world);
  bridge.on('restart_to_update', () => {
    throw 'no application handle';
  });
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());
  await page.click('#update-action');
  await idle(page);
  assert.equal(bridge.count('restart_to_update'), 1);
  assert.deepEqual(await toast(page), { text: "Couldn't check for updates: no application handle", error: true });
  assert.equal(await page.isEnabled('#update-action'), true);
});

test('in every language the texts fit their boxes in a window of the minimum size', async (t) => {
  const world = {
    devices: [device('3f2a9c1d-77aa-4b21-9e0f-c0ffee12ab9f', { name: 'Pixel 8 Pro', platform: 'android', last_seen: T0 - 3 * 86_400_000 })],
    pending: { request_id: 'r', device_name: 'Galaxy S24 Ultra', peer_ip: '192.168.100.200', expires_at: T0 + 120_000, waiting_count: 2 },
  };
  for (const { code } of LANGUAGES) {
    world.status = baseStatus({
      ui_language: code,
      login_configured: true,
      computer_name: 'Studio-PC-Wohnzimmer',
      connection_addresses: ['192.168.100.20', '10.0.0.7'],
      bluetooth_enabled: true,
      bluetooth_error: 'adapter not found',
      update: { state: 'ready', version: '0.2.0' },
    });
    // Without motion the opened address block's chevron is measured at rest, not mid-turn.
    const { page, context } = await ui.open(world, { viewport: { width: 680, height: 540 }, reducedMotion: 'reduce' });
    t.after(() => context.close());
    await page.evaluate(() => {
      document.querySelector('.address-details').open = true;
    });
    assert.deepEqual(await textOverflow(page), [], code);
  }
});
