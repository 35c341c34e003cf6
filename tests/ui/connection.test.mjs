// The Connection section: the QR code read back by an independent reader, the mark, the
// addresses with their copy buttons, Bluetooth and the download dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  suite, baseStatus, standardBridge, idle, emitAgentEvent, text, jsQR,
} from './support/harness.mjs';

const ui = suite({ before, after });

function expectedPayload(status) {
  return `{"type":"pordavix_connection","version":1,"desktop_id":"${status.device_id}","computer_name":${JSON.stringify(status.computer_name)},"addresses":${JSON.stringify(status.connection_addresses)},"port":${status.port}}`;
}

// A canvas's RGBA pixels, carried out of the page as base64.
async function canvasImage(page, id) {
  const image = await page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let i = 0; i < data.length; i += 0x8000) binary += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, hidden: canvas.hidden, base64: btoa(binary) };
  }, id);
  return { ...image, pixels: new Uint8ClampedArray(Buffer.from(image.base64, 'base64')) };
}

// The sidebar canvas as the page shows it: its pixels, decoded outside the page.
async function readSidebarCode(page) {
  const image = await canvasImage(page, 'sidebar-qr');
  const { pixels } = image;
  const found = jsQR(pixels, image.width, image.height);
  let teal = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (Math.abs(pixels[i] - 0x08) < 24 && Math.abs(pixels[i + 1] - 0x7c) < 24 && Math.abs(pixels[i + 2] - 0x70) < 24) teal += 1;
  }
  return {
    text: found ? Buffer.from(found.binaryData).toString('utf8') : null,
    width: image.width,
    marked: teal > 50,
  };
}

test('the sidebar code decodes to the compact payload, with the mark only where it fits', async (t) => {
  // Level-H versions for these names: 12 (too few modules for the mark), 13 (centre alignment
  // pattern, retried at 14), 15, and 16 (too large for 172 pixels).
  const two = ['10.0.0.7', '192.168.1.20'];
  const cases = [
    { name: '', addresses: ['10.0.0.7'], port: 80, marked: false },
    { name: 'Studio PC', addresses: two, port: 51234, marked: true },
    { name: 'x'.repeat(40), addresses: two, port: 51234, marked: true },
    { name: 'x'.repeat(60), addresses: two, port: 51234, marked: false },
    { name: 'Büro-Rechner ☕', addresses: two, port: 51234, marked: true },
  ];
  for (const c of cases) {
    const status = baseStatus({ computer_name: c.name, connection_addresses: c.addresses, port: c.port });
    const { page, context } = await ui.open({ status });
    t.after(() => context.close());
    const code = await readSidebarCode(page);
    assert.equal(code.text, expectedPayload(status), `payload for ${JSON.stringify(c.name)}`);
    assert.equal(code.marked, c.marked, `mark for ${JSON.stringify(c.name)}`);
    assert.equal(code.width, c.marked ? 344 : 348);
    const shown = await page.evaluate(() => {
      const canvas = document.getElementById('sidebar-qr');
      const box = canvas.getBoundingClientRect();
      return [canvas.hidden, box.width, box.height, document.getElementById('sidebar-qr-placeholder').hidden];
    });
    assert.deepEqual(shown, [false, 172, 172, true]);
  }
});

// The code as the screen shows it: the canvas composited at the window's pixel ratio, taken as
// a screenshot and decoded outside the page.
async function readScreenCode(page) {
  const png = await page.locator('#sidebar-qr').screenshot({ animations: 'disabled' });
  const image = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let i = 0; i < data.length; i += 0x8000) binary += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(binary) };
  }, png.toString('base64'));
  const found = jsQR(new Uint8ClampedArray(Buffer.from(image.base64, 'base64')), image.width, image.height);
  return { text: found ? Buffer.from(found.binaryData).toString('utf8') : null, width: image.width };
}

test('at every pixel ratio the code on the screen reads back; the mark stays where every size reads', async (t) => {
  for (const ratio of [1, 1.25, 1.5, 1.75, 2, 2.5, 3]) {
    const status = baseStatus();
    const { page, context } = await ui.open({ status }, { deviceScaleFactor: ratio });
    t.after(() => context.close());
    const screen = await readScreenCode(page);
    // Device pixels, give or take the edge pixels of a box that does not sit on the pixel grid.
    assert.ok(Math.abs(screen.width - 172 * ratio) <= 3, `ratio ${ratio}: ${screen.width} pixels on the screen`);
    assert.equal(screen.text, expectedPayload(status), `ratio ${ratio}: the code on the screen`);
    const drawn = await readSidebarCode(page);
    assert.equal(drawn.text, expectedPayload(status), `ratio ${ratio}: the drawn code`);
    if (ratio === 1 || ratio === 2) assert.equal(drawn.marked, true, `ratio ${ratio}`);
  }
});

test('a marked code that does not read back at a size it is shown at is not shown', async (t) => {
  // The scaled-down copies that the page checks come out blank, as a code that does not survive
  // the scaling would; the page must then keep the plain code.
  const initScript = `
    const drawImage = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      if (source instanceof HTMLCanvasElement && this.canvas.width < 344) return undefined;
      return drawImage.call(this, source, ...rest);
    };
  `;
  for (const ratio of [1, 1.5]) {
    const status = baseStatus();
    const { page, context } = await ui.open({ status }, { deviceScaleFactor: ratio, initScript });
    t.after(() => context.close());
    const drawn = await readSidebarCode(page);
    assert.deepEqual([drawn.marked, drawn.width], [false, 348], `ratio ${ratio}: the plain code`);
    assert.equal((await readScreenCode(page)).text, expectedPayload(status), `ratio ${ratio}`);
  }
});

test('the same status redraws nothing; a new port redraws the code and the addresses', async (t) => {
  const world = { status: baseStatus() };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());

  // Stamp the drawn code and focus a Copy button: an unchanged refresh keeps both.
  await page.click('.address-details summary');
  await page.evaluate(() => {
    const ctx = document.getElementById('sidebar-qr').getContext('2d');
    ctx.fillStyle = '#ff0000';
    ctx.fillRect(0, 0, 1, 1);
  });
  await page.focus('.address-row button');
  await emitAgentEvent(page);
  await idle(page);
  const kept = await page.evaluate(() => [
    Array.from(document.getElementById('sidebar-qr').getContext('2d').getImageData(0, 0, 1, 1).data),
    document.activeElement?.closest('.address-row') !== null,
  ]);
  assert.deepEqual(kept, [[255, 0, 0, 255], true]);

  world.status = baseStatus({ port: 40001 });
  await emitAgentEvent(page);
  await idle(page);
  const code = await readSidebarCode(page);
  assert.equal(code.text, expectedPayload(world.status));
  assert.deepEqual(
    await page.$$eval('.address-label', (labels) => labels.map((l) => l.textContent)),
    ['192.168.1.20:40001'],
  );
});

test('each address row copies its address and port', async (t) => {
  const world = { status: baseStatus({ connection_addresses: ['10.1.2.3', '192.168.7.9'], port: 50505 }) };
  const { page, context } = await ui.open(world);
  t.after(() => context.close());
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);

  const rows = await page.$$eval('.address-row', (items) => items.map((row) => [
    row.querySelector('.address-label').textContent,
    row.querySelector('button').textContent,
    row.querySelector('button').getAttribute('aria-label'),
  ]));
  assert.deepEqual(rows, [
    ['10.1.2.3:50505', 'Copy', 'Copy 10.1.2.3:50505'],
    ['192.168.7.9:50505', 'Copy', 'Copy 192.168.7.9:50505'],
  ]);
  await page.click('.address-details summary');
  await page.click('.address-row:nth-child(2) button');
  await idle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '192.168.7.9:50505');
  assert.equal(await text(page, 'feedback'), 'Address copied');
});

test('no usable address: no code, and both offline texts', async (t) => {
  const { page, context } = await ui.open({ status: baseStatus({ connection_addresses: [] }) });
  t.after(() => context.close());
  const view = await page.evaluate(() => ({
    canvasHidden: document.getElementById('sidebar-qr').hidden,
    placeholder: document.getElementById('sidebar-qr-placeholder').textContent,
    status: document.getElementById('qr-status').textContent,
    rows: document.querySelectorAll('.address-row').length,
  }));
  assert.deepEqual(view, {
    canvasHidden: true,
    placeholder: 'Connect to Wi-Fi or Ethernet to show your QR code.',
    status: 'Connect this PC to Wi-Fi or Ethernet to show a QR code.',
    rows: 0,
  });
});

test('Bluetooth: the switch sends its state, a failure turns it back, the status error is shown', async (t) => {
  const world = { status: baseStatus({ bluetooth_enabled: false }) };
  const bridge = standardBridge(world);
  bridge.on('set_bluetooth_enabled', ({ enabled }) => {
    if (enabled) throw 'no Bluetooth radio found';
    return null;
  });
  const { page, clock, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  assert.equal(await text(page, 'bluetooth-status'), '');
  await page.click('#bluetooth-enabled');
  await idle(page);
  assert.deepEqual(bridge.callsOf('set_bluetooth_enabled').map((c) => c.args), [{ enabled: true }]);
  assert.equal(await page.isChecked('#bluetooth-enabled'), false);
  assert.equal(await page.isEnabled('#bluetooth-enabled'), true);
  assert.equal(await text(page, 'feedback'), 'Bluetooth unavailable: no Bluetooth radio found');
  assert.equal(await page.evaluate(() => document.getElementById('feedback').dataset.error), 'true');
  await clock.runFor(6499);
  assert.equal(await page.isVisible('#feedback'), true);
  await clock.runFor(1);
  assert.equal(await page.isVisible('#feedback'), false);

  world.status = baseStatus({ bluetooth_enabled: true, bluetooth_error: 'adapter busy' });
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await text(page, 'bluetooth-status'), 'Bluetooth unavailable: adapter busy');
  world.status = baseStatus({ bluetooth_enabled: true });
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await text(page, 'bluetooth-status'), 'Bluetooth connection ready.');
  assert.equal(await page.isChecked('#bluetooth-enabled'), true);
});

test('download dialog: a store code per platform, Escape closes it, the open button uses the URL opener', async (t) => {
  const world = { status: baseStatus() };
  const bridge = standardBridge(world);
  bridge.on('open_url', () => {
    throw 'opener refused';
  });
  const { page, context } = await ui.open(world, { bridge });
  t.after(() => context.close());

  const storeCode = async () => {
    const image = await canvasImage(page, 'download-qr');
    return { ...image, title: await text(page, 'download-title') };
  };
  await page.click('#download-android');
  let code = await storeCode();
  assert.equal(code.title, 'Android · Google Play');
  assert.equal(code.hidden, false);
  const android = jsQR(code.pixels, code.width, code.height).data;
  assert.match(android, /^https:\/\/play\.google\.com\//);

  await page.click('#download-open');
  await idle(page);
  assert.deepEqual(bridge.callsOf('open_url').map((c) => c.args), [{ url: android }]);
  assert.equal(await text(page, 'download-error'), 'Couldn’t open the download page. Scan the QR code with your phone.');

  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('download-dialog').open), false);

  await page.click('#download-ios');
  code = await storeCode();
  assert.equal(code.title, 'iOS · App Store');
  assert.match(jsQR(code.pixels, code.width, code.height).data, /^https:\/\/apps\.apple\.com\//);
  assert.equal(await text(page, 'download-error'), '');
  await page.click('#download-close');
  assert.equal(await page.evaluate(() => document.getElementById('download-dialog').open), false);
});
