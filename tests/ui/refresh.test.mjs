// The page's refresh: when it runs, that it never overlaps, and how failures show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  suite, baseStatus, standardBridge, BridgeDouble, gate, idle, posted, emitAgentEvent, setVisibility, text, until,
  openPage, freezeAnimations,
} from './support/harness.mjs';

const ui = suite({ before, after });

const LOADS = ['get_status', 'list_paired', 'get_pending_pairing'];

async function loadCounts(page) {
  return Promise.all(LOADS.map((name) => posted(page, name)));
}

test('refreshes at start, on every agent event, every 5 s while visible and when shown again', async (t) => {
  const world = { status: baseStatus() };
  const { page, clock, context } = await ui.open(world);
  t.after(() => context.close());
  assert.deepEqual(await loadCounts(page), [1, 1, 1]);

  await emitAgentEvent(page, { type: 'pair_completed', device_name: 'Pixel', platform: 'android' });
  await idle(page);
  assert.deepEqual(await loadCounts(page), [2, 2, 2]);

  // 200 ms have passed since start; the 5 s refresh comes at 5000.
  await clock.runFor(4799);
  assert.equal(await posted(page, 'get_status'), 2);
  await clock.runFor(1);
  await idle(page);
  assert.deepEqual(await loadCounts(page), [3, 3, 3]);

  await setVisibility(page, false);
  await clock.runFor(15000);
  assert.equal(await posted(page, 'get_status'), 3, 'no timed refresh while hidden');

  // An agent event refreshes whether or not the window is visible.
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await posted(page, 'get_status'), 4);

  await setVisibility(page, true);
  await idle(page);
  assert.equal(await posted(page, 'get_status'), 5);
});

test('a refresh asked for while one runs is dropped, not queued', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  const hold = gate();
  bridge.on('get_status', async () => {
    await hold.opened;
    return world.status;
  });
  await emitAgentEvent(page);
  await emitAgentEvent(page);
  await emitAgentEvent(page);
  assert.deepEqual(await loadCounts(page), [2, 2, 2]);
  hold.open();
  await idle(page);
  assert.deepEqual(await loadCounts(page), [2, 2, 2]);

  await emitAgentEvent(page);
  await idle(page);
  assert.deepEqual(await loadCounts(page), [3, 3, 3]);
});

test('a failing refresh shows the first failure, still removes the cover, and clears on success', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  let agent = false;
  const notStarted = (answer) => () => {
    if (!agent) throw 'agent not started';
    return answer();
  };
  bridge.on('get_status', notStarted(() => world.status));
  bridge.on('list_paired', notStarted(() => []));
  bridge.on('get_pending_pairing', () => {
    throw 'queue unavailable';
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await clock.runFor(200);
  await until(page, () => document.getElementById('startup-loading').hidden);
  assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), false);
  assert.equal(await text(page, 'app-error'), 'Unable to refresh settings: agent not started');
  assert.equal(await text(page, 'network-state'), 'Status unavailable');
  assert.equal(await page.evaluate(() => document.getElementById('network-state').dataset.available), 'false');
  assert.equal(await text(page, 'sidebar-qr-placeholder'), 'Connection information unavailable.');

  // The first failure in load order is shown even when only a later load fails.
  agent = true;
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await text(page, 'app-error'), 'Unable to refresh settings: queue unavailable');

  bridge.on('get_pending_pairing', () => null);
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await page.evaluate(() => document.getElementById('app-error').hidden), true);
  assert.equal(await text(page, 'network-state'), 'Local network available');
});

// Every change made to the document from now on, as readable lines; a write of the value an
// attribute or text already has counts too, since the web view lays out and paints for it.
async function recordMutations(page) {
  await page.evaluate(() => {
    window.__mutations = [];
    const name = (node) => (node.id ? `#${node.id}` : node.nodeName);
    new MutationObserver((records) => {
      for (const r of records) window.__mutations.push(`${r.type} ${name(r.target)} ${r.attributeName ?? ''}`);
    }).observe(document, {
      attributes: true, childList: true, characterData: true, subtree: true,
    });
  });
}

const mutations = (page) => page.evaluate(() => window.__mutations);
const animations = (page) => page.evaluate(() => document.getAnimations()
  .map((a) => `${a.animationName ?? a.transitionProperty} on ${a.effect?.target?.id || a.effect?.target?.className}`));

test('refreshes that bring nothing new leave the document alone and set nothing moving', async (t) => {
  const world = {
    status: baseStatus({ bluetooth_enabled: true, login_configured: true, update: { state: 'up_to_date' } }),
    devices: [{ device_id: 'abc123', name: 'Pixel', token_hash: 'h', paired_at: 1, last_seen: null, platform: 'android' }],
  };
  const { page, clock, context } = await ui.open(world, { beforeLoad: freezeAnimations });
  t.after(() => context.close());
  await clock.runFor(1000);
  await idle(page);
  await recordMutations(page);

  // The 5 s refresh, an agent event, and the window hidden and shown again.
  for (let i = 0; i < 3; i += 1) {
    await clock.runFor(5000);
    await idle(page);
  }
  await emitAgentEvent(page);
  await idle(page);
  await setVisibility(page, false);
  await setVisibility(page, true);
  await idle(page);
  assert.equal(await posted(page, 'get_status'), 6);
  assert.deepEqual(await mutations(page), []);
  assert.deepEqual(await animations(page), []);

  // The check sees a real change.
  world.status = { ...world.status, computer_name: 'Den' };
  await emitAgentEvent(page);
  await idle(page);
  assert.ok((await mutations(page)).length > 0);
});

test('a switch set by the first status render does not slide, also when the page starts hidden', async (t) => {
  const world = { status: baseStatus({ autostart: true, bluetooth_enabled: true }) };
  const hidden = `Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });`;
  const bridge = standardBridge(world);
  const { page, context } = await openPage(ui.browser, ui.origin, bridge, { initScript: hidden, beforeLoad: freezeAnimations });
  t.after(() => context.close());
  await bridge.waitFor('get_status');
  await idle(page);
  await context.clock.runFor(200);
  assert.equal(await page.isChecked('#autostart'), true);
  assert.deepEqual(await animations(page), []);

  // Later changes do slide.
  world.status = { ...world.status, autostart: false };
  await emitAgentEvent(page);
  await idle(page);
  assert.ok((await animations(page)).some((a) => a.endsWith('on autostart')));
});

test('status render: badge, version, computer name and the General controls', async (t) => {
  const world = { status: baseStatus({ connection_addresses: [], computer_name: '', autostart: false }) };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());

  const view = await page.evaluate(() => ({
    badge: document.getElementById('network-state').textContent,
    available: document.getElementById('network-state').dataset.available,
    version: document.getElementById('version').textContent,
    toolbarVersion: document.getElementById('app-version').textContent,
    sidebarName: document.getElementById('sidebar-computer-name').textContent,
    autostart: document.getElementById('autostart').checked,
    enabled: ['computer-name', 'autostart', 'ui-language'].every((id) => !document.getElementById(id).disabled),
    language: document.getElementById('ui-language').value,
  }));
  assert.deepEqual(view, {
    badge: 'No local network',
    available: 'false',
    version: 'v0.1.8',
    toolbarVersion: 'v0.1.8',
    sidebarName: 'This PC',
    autostart: false,
    enabled: true,
    language: 'en',
  });
});

test('computer name: trimmed on commit, typed text survives failures and refreshes', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  let failWith = null;
  bridge.on('set_computer_name', ({ name }) => {
    if (failWith) throw failWith;
    world.status = { ...world.status, computer_name: name };
    return null;
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  failWith = 'could not save config.json';
  await page.fill('#computer-name', '  Den  ');
  await page.press('#computer-name', 'Enter');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_computer_name').map((c) => c.args), [{ name: 'Den' }]);
  assert.equal(await text(page, 'feedback'), "Couldn't save computer name: could not save config.json");
  assert.equal(await page.evaluate(() => document.getElementById('feedback').dataset.error), 'true');
  await clock.runFor(5000);
  await idle(page);
  assert.equal(await page.inputValue('#computer-name'), '  Den  ', 'the typed text stays after a failed save');
  assert.equal(await page.isEnabled('#computer-name'), true);

  // While the field has the focus a refresh never replaces its text.
  failWith = null;
  await page.focus('#computer-name');
  await page.fill('#computer-name', '   ');
  world.status = { ...world.status, computer_name: 'Elsewhere' };
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await page.inputValue('#computer-name'), '   ');

  // Spaces only are sent as the empty text; the sidebar then names the PC "This PC".
  await page.press('#computer-name', 'Enter');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_computer_name').at(-1).args, { name: '' });
  assert.equal(await text(page, 'feedback'), 'Computer name saved');
  assert.equal(await page.inputValue('#computer-name'), '');
  assert.equal(await text(page, 'sidebar-computer-name'), 'This PC');

  // A long pasted name is sent as typed: the command decides, the page cuts nothing.
  const long = 'Ü'.repeat(300);
  await page.fill('#computer-name', long);
  await page.press('#computer-name', 'Enter');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_computer_name').at(-1).args, { name: long });
  assert.equal(await page.inputValue('#computer-name'), long);
});

test('start at login: a failing save turns the switch back and shows a red toast for 6.5 s', async (t) => {
  const world = { status: baseStatus({ autostart: false }) };
  const bridge = standardBridge(world);
  bridge.on('set_autostart', () => {
    throw 'registration denied';
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await page.click('#autostart');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_autostart').map((c) => c.args), [{ enabled: true }]);
  assert.equal(await page.isChecked('#autostart'), false);
  assert.equal(await page.isEnabled('#autostart'), true);
  assert.equal(await text(page, 'feedback'), "Couldn't save startup preference: registration denied");
  assert.equal(await posted(page, 'get_status'), 1, 'no refresh follows start at login');
  await clock.runFor(6499);
  assert.equal(await page.isVisible('#feedback'), true);
  await clock.runFor(1);
  assert.equal(await page.isVisible('#feedback'), false);
});

test('language: System default is sent as null; a failure returns the select to the stored value', async (t) => {
  const world = { status: baseStatus({ ui_language: 'de' }) };
  const bridge = standardBridge(world);
  bridge.on('set_ui_language', ({ language }) => {
    if (language === 'fr') throw 'unsupported language fr';
    world.status = { ...world.status, ui_language: language };
    return null;
  });
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  assert.equal(await page.inputValue('#ui-language'), 'de');
  await page.selectOption('#ui-language', '');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_ui_language').at(-1).args, { language: null });
  assert.equal(await page.inputValue('#ui-language'), '');

  await page.selectOption('#ui-language', 'fr');
  await idle(page);
  assert.equal(await page.inputValue('#ui-language'), '');
  assert.equal(await text(page, 'feedback'), 'unsupported language fr');

  const options = await page.evaluate(() => [...document.getElementById('ui-language').options].map((o) => [o.value, o.text]));
  assert.deepEqual(options.slice(0, 4), [['', 'System default'], ['en', 'English'], ['es', 'Español'], ['pt', 'Português (Brasil)']]);
  assert.equal(options.length, 19);
});

test('a language change keeps what the data showed when the refresh after it fails', async (t) => {
  const world = {
    status: baseStatus({
      ui_language: 'en',
      login_configured: true,
      account: { provider: 'apple', display_name: 'Ana <b>Lima</b>' },
      computer_name: 'Studio PC',
      update: { state: 'ready', version: '0.2.0' },
    }),
  };
  const bridge = standardBridge(world);
  bridge.on('set_ui_language', () => {
    bridge.on('get_status', () => {
      throw 'agent not started';
    });
    return null;
  });
  bridge.on('restart_to_update', () => null);
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  await page.selectOption('#ui-language', 'de');
  await idle(page);
  assert.ok(bridge.count('get_status') >= 2, 'the change is followed by a refresh');
  const view = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      lang: document.documentElement.lang,
      banner: $('app-error').hidden ? null : $('app-error').textContent,
      badge: $('network-state').textContent,
      accountName: $('account-name').textContent,
      description: $('account-description').textContent,
      sidebarName: $('sidebar-computer-name').textContent,
      qrName: $('qr-computer-name').textContent,
      field: $('computer-name').value,
      version: $('version').textContent,
      updateStatus: $('update-status').textContent,
      updateAction: $('update-action').textContent,
      heading: $('general-title').textContent,
    };
  });
  assert.deepEqual(view, {
    lang: 'de',
    banner: 'Einstellungen konnten nicht aktualisiert werden: agent not started',
    badge: 'Status nicht verfügbar',
    accountName: 'Ana <b>Lima</b>',
    description: 'Angemeldet mit Apple',
    sidebarName: 'Studio PC',
    qrName: 'Studio PC',
    field: 'Studio PC',
    version: 'v0.1.8',
    updateStatus: 'Version 0.2.0 ist bereit zur Installation.',
    updateAction: 'Neu starten und aktualisieren',
    heading: 'Allgemein',
  });
  // Only the select's first option is translated; the languages keep their own names.
  const options = await page.evaluate(() => [...document.getElementById('ui-language').options].map((o) => o.text));
  assert.deepEqual(options.slice(0, 5), ['Systemstandard', 'English', 'Español', 'Português (Brasil)', 'Deutsch']);
  // The button still does what it says.
  await page.click('#update-action');
  await idle(page);
  assert.deepEqual(bridge.calls.filter((c) => /update/.test(c.cmd)).map((c) => c.cmd), ['restart_to_update']);
});

test('before the first status the data elements speak the web view language', async (t) => {
  const bridge = new BridgeDouble();
  for (const name of ['get_status', 'list_paired', 'get_pending_pairing']) {
    bridge.on(name, () => {
      throw 'agent not started';
    });
  }
  const { page, context } = await ui.open(null, { bridge, locale: 'ja-JP' });
  t.after(() => context.close());
  const view = await page.evaluate(() => ['sidebar-computer-name', 'network-state', 'account-name', 'qr-computer-name',
    'update-status', 'update-action', 'sidebar-qr-placeholder'].map((id) => document.getElementById(id).textContent));
  assert.deepEqual(view, ['この PC', '状態を取得できません', 'ゲスト', 'この PC',
    'バックグラウンドで自動的に確認します。', 'アップデートを確認', '接続情報を取得できません。']);
});
