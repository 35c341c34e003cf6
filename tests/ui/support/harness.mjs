// Drives the built settings page in Debian's headless Chromium: a loopback static server for
// desktop/ui/dist, a double of the desktop shell's bridge and Playwright's fake clock.
import { createRequire } from 'node:module';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiRoot = path.resolve(here, '../../../desktop/ui');
export const distRoot = path.join(uiRoot, 'dist');
const require = createRequire(path.join(uiRoot, 'package.json'));
const { chromium } = require('playwright-core');
export const jsQR = require('jsqr');

export const CHROMIUM = process.env.PORDAVIX_CHROMIUM || '/usr/bin/chromium';
export const T0 = Date.UTC(2025, 0, 15, 12, 0, 0);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
};

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = path.normalize(path.join(distRoot, decodeURIComponent(url.pathname)));
    if (!file.startsWith(distRoot + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

export async function launchBrowser() {
  if (!fs.existsSync(path.join(distRoot, 'index.html'))) {
    throw new Error('the page is not built: run `npm run build` in desktop/ui');
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A deferred answer that a test releases when it wants.
export function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

// The shell as the page sees it: each command has a handler; calls are recorded.
export class BridgeDouble {
  constructor() {
    this.calls = [];
    this.handlers = new Map();
    this.waiters = [];
  }

  on(name, handler) {
    this.handlers.set(name, handler);
    return this;
  }

  count(name) {
    return this.calls.filter((c) => c.cmd === name).length;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.cmd === name);
  }

  // Resolves once `name` has been called at least `count` times.
  waitFor(name, count = 1, timeoutMs = 15000) {
    if (this.count(name) >= count) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${count} × ${name} (have ${this.count(name)})`)), timeoutMs);
      this.waiters.push({ name, count, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }

  async handle(message) {
    const { cmd, args } = message;
    this.calls.push({ cmd, args });
    this.waiters = this.waiters.filter((w) => {
      if (this.count(w.name) >= w.count) { w.resolve(); return false; }
      return true;
    });
    const handler = this.handlers.get(cmd);
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      const value = await handler(args ?? {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : error.message };
    }
  }
}

export function baseStatus(overrides = {}) {
  return {
    login_configured: false,
    account: null,
    computer_name: 'Studio PC',
    device_id: '6f1c2b8e-4a5d-4e2f-9b7a-0c3d2e1f4a5b',
    port: 51234,
    connection_addresses: ['192.168.1.20'],
    autostart: true,
    bluetooth_enabled: false,
    bluetooth_error: null,
    ui_language: 'en',
    version: '0.1.8',
    update: { state: 'idle' },
    accessibility_granted: null,
    music_automation_granted: null,
    ...overrides,
  };
}

// A bridge double answering like an agent with the given status, devices and pending request.
export function standardBridge(world) {
  const bridge = new BridgeDouble();
  bridge.on('get_status', () => world.status);
  bridge.on('list_paired', () => world.devices ?? []);
  bridge.on('get_pending_pairing', () => world.pending ?? null);
  return bridge;
}

// In the page: what was posted (synchronously, in order) and how many answers are outstanding.
const BRIDGE_SHIM = `
  window.__posted = [];
  window.__pending = 0;
  window.webkit = { messageHandlers: { pordavix: {
    postMessage: async (message) => {
      window.__posted.push(message.cmd);
      window.__pending += 1;
      try {
        return JSON.parse(await window.__pdxBridge(JSON.stringify(message)));
      } finally {
        window.__pending -= 1;
      }
    },
  } } };
`;

// Opens the page with a fresh context, the bridge double and a paused fake clock at T0.
export async function openPage(browser, origin, bridge, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 920, height: 740 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    locale: options.locale ?? 'en-US',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  await context.exposeBinding('__pdxBridge', async (_source, text) => JSON.stringify(await bridge.handle(JSON.parse(text))));
  await context.addInitScript(BRIDGE_SHIM);
  if (options.initScript) await context.addInitScript(options.initScript);
  await context.clock.install({ time: T0 });
  await context.clock.pauseAt(T0);
  const page = await context.newPage();
  if (options.beforeLoad) await options.beforeLoad(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('dialog', (dialog) => {
    errors.push(new Error(`unexpected ${dialog.type()} dialog: ${dialog.message()}`));
    dialog.dismiss().catch(() => {});
  });
  await page.goto(`${origin}/index.html`);
  return { context, page, errors };
}

// Stops every CSS animation and transition of the page where it starts (they run on the
// browser's own time, which the fake clock does not hold), so that a test sees each one that
// was started.
export async function freezeAnimations(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Animation.enable');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
}

// Polls a page function with real time until it returns a truthy value.
export async function until(page, fn, arg, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`condition not met: ${fn.toString()} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}

// Waits until every command the page posted has been answered and rendered.
export function idle(page) {
  return until(page, () => window.__pending === 0);
}

// How many times the page has posted a command, counted in the page.
export function posted(page, name) {
  return page.evaluate((n) => window.__posted.filter((c) => c === n).length, name);
}

export function emitAgentEvent(page, payload = { type: 'client_connected', device_name: 'Phone', platform: null }) {
  return page.evaluate((text) => window.__pordavix_emit('agent://event', text), JSON.stringify(payload));
}

// Makes the page think its window was hidden or shown again.
export function setVisibility(page, visible) {
  return page.evaluate((v) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => !v });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (v ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, visible);
}

// One browser and server for a test file; each test opens its own context.
export function suite(hooks) {
  const shared = {};
  hooks.before(async () => {
    Object.assign(shared, await startServer());
    shared.browser = await launchBrowser();
  });
  hooks.after(async () => {
    await shared.browser?.close();
    shared.server?.close();
  });
  shared.open = async (world, options = {}) => {
    const bridge = options.bridge ?? standardBridge(world);
    const opened = await openPage(shared.browser, shared.origin, bridge, options);
    const { page, context } = opened;
    await bridge.waitFor('get_status');
    await idle(page);
    await context.clock.runFor(200);
    return { ...opened, bridge, clock: context.clock };
  };
  return shared;
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

// The labelled controls whose text is wider than their box (the check the whole-application
// WebDriver tests run too).
const overflowCheck = fs.readFileSync(path.resolve(here, '../../support/text_overflow.js'), 'utf8');
export function textOverflow(page) {
  return page.evaluate(`(\n${overflowCheck}\n)(document)`);
}

export function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'pordavix-ui-'));
}
