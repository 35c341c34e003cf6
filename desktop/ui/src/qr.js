// The Connection section: the QR code that phones scan, the addresses, Bluetooth and the
// phone-app download dialog.
import QRCode from 'qrcode';
import jsQR from 'jsqr';
import { invoke, openUrl, errorText } from './bridge.js';
import { $, setText, setTextKey, setHidden, setDisabled, setChecked, showToast } from './dom.js';
import { t } from './i18n.js';
import { state, app } from './state.js';

export const STORE_LINKS = {
  android: 'https://play.google.com/store/apps/details?id=com.pordavix.mobile',
  ios: 'https://apps.apple.com/app/pordavix/id6740000000',
};

const DISPLAY_SIZE = 172;
const DRAW_SIZE = 344;
const PLAIN_WIDTH = 348;
const MODULE_PX = 4;
const QUIET_ZONE = 4;
const MARK_MODULES = 11;
const MARK_COLOUR = '#087c70';
const DOWNLOAD_WIDTH = 448;

// The text a phone reads from the code: compact JSON with the keys in this order.
function portOf(status) {
  return Number.isInteger(status.port) ? status.port : 0;
}

export function connectionPayload(status) {
  const addresses = Array.isArray(status.connection_addresses)
    ? status.connection_addresses.map((a) => String(a))
    : [];
  return JSON.stringify({
    type: 'pordavix_connection',
    version: 1,
    desktop_id: String(status.device_id ?? ''),
    computer_name: String(status.computer_name ?? ''),
    addresses,
    port: portOf(status),
  });
}

// True when the 13-by-13 block around the centre is free of function patterns and the mark
// takes at most 17 % of the symbol's width.
export function centreIsFree(symbol) {
  const size = symbol.modules.size;
  if (MARK_MODULES / size > 0.17) return false;
  const c = (size - MARK_MODULES) / 2;
  for (let row = c - 1; row <= c + MARK_MODULES; row += 1) {
    for (let col = c - 1; col <= c + MARK_MODULES; col += 1) {
      if (row < 0 || col < 0 || row >= size || col >= size) return false;
      if (symbol.modules.isReserved(row, col)) return false;
    }
  }
  return true;
}

// The level-H symbol that can carry the mark, or null when the text gives none.
export function markableSymbol(text) {
  let symbol = QRCode.create(text, { errorCorrectionLevel: 'H' });
  if (!centreIsFree(symbol) && symbol.version < 40) {
    symbol = QRCode.create(text, { errorCorrectionLevel: 'H', version: symbol.version + 1 });
  }
  const size = symbol.modules.size;
  if (!centreIsFree(symbol) || (size + QUIET_ZONE * 2) * 2 > DISPLAY_SIZE) return null;
  return symbol;
}

function roundedBar(ctx, x, y, width, height, radius) {
  ctx.beginPath();
  if (typeof ctx.roundRect === 'function') {
    ctx.roundRect(x, y, width, height, radius);
  } else {
    ctx.moveTo(x + radius, y);
    ctx.arcTo(x + width, y, x + width, y + height, radius);
    ctx.arcTo(x + width, y + height, x, y + height, radius);
    ctx.arcTo(x, y + height, x, y, radius);
    ctx.arcTo(x, y, x + width, y, radius);
    ctx.closePath();
  }
  ctx.fill();
}

function drawMarkedSymbol(symbol) {
  const canvas = document.createElement('canvas');
  canvas.width = DRAW_SIZE;
  canvas.height = DRAW_SIZE;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, DRAW_SIZE, DRAW_SIZE);
  const size = symbol.modules.size;
  const origin = (DRAW_SIZE - MODULE_PX * size) / 2;
  ctx.fillStyle = '#000000';
  for (let row = 0; row < size; row += 1) {
    for (let col = 0; col < size; col += 1) {
      if (symbol.modules.get(row, col)) {
        ctx.fillRect(origin + col * MODULE_PX, origin + row * MODULE_PX, MODULE_PX, MODULE_PX);
      }
    }
  }
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(150, 150, 44, 44);
  ctx.fillStyle = MARK_COLOUR;
  const bars = [[158, 16], [166, 28], [174, 20], [182, 12]];
  for (const [x, height] of bars) {
    roundedBar(ctx, x, (DRAW_SIZE - height) / 2, 4, height, 2);
  }
  return canvas;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// The text that the reader finds in a square canvas, or null.
export function readCode(canvas) {
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const image = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const found = jsQR(image.data, image.width, image.height, { inversionAttempts: 'dontInvert' });
  if (!found) return null;
  try {
    return utf8.decode(Uint8Array.from(found.binaryData));
  } catch {
    return null;
  }
}

function scaled(source, size) {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.imageSmoothingEnabled = true;
  ctx.drawImage(source, 0, 0, size, size);
  return canvas;
}

function scansEverywhere(image, text, pixelRatio) {
  if (readCode(image) !== text) return false;
  const sizes = new Set([DISPLAY_SIZE, Math.round(DISPLAY_SIZE * pixelRatio)]);
  for (const size of sizes) {
    if (!(size > 0) || readCode(scaled(image, size)) !== text) return false;
  }
  return true;
}

function markedImage(text, pixelRatio) {
  try {
    const symbol = markableSymbol(text);
    if (!symbol) return null;
    const image = drawMarkedSymbol(symbol);
    return scansEverywhere(image, text, pixelRatio) ? image : null;
  } catch {
    return null;
  }
}

// Draws the plain code (its failure is the caller's), then swaps in the code with the mark when
// that one reads back at every size it is shown at.
export async function drawConnectionCode(canvas, text, pixelRatio) {
  await QRCode.toCanvas(canvas, text, {
    errorCorrectionLevel: 'M',
    margin: QUIET_ZONE,
    width: PLAIN_WIDTH,
    color: { dark: '#000000ff', light: '#ffffffff' },
  });
  canvas.style.removeProperty('width');
  canvas.style.removeProperty('height');
  const image = markedImage(text, pixelRatio);
  if (!image) return false;
  canvas.width = DRAW_SIZE;
  canvas.height = DRAW_SIZE;
  canvas.getContext('2d').drawImage(image, 0, 0);
  return true;
}

function renderBluetooth(status) {
  const toggle = $('bluetooth-enabled');
  if (!state.bluetoothSaveInFlight) setChecked(toggle, status.bluetooth_enabled === true);
  setDisabled(toggle, state.bluetoothSaveInFlight);
  const line = $('bluetooth-status');
  if (typeof status.bluetooth_error === 'string' && status.bluetooth_error !== '') {
    setTextKey(line, 'connection.bluetoothUnavailable', { error: status.bluetooth_error });
  } else if (status.bluetooth_enabled === true) {
    setTextKey(line, 'connection.bluetoothReady');
  } else {
    setText(line, '');
  }
}

function renderPermission(row, line, granted) {
  const hidden = granted === null || granted === undefined;
  setHidden($(row), hidden);
  if (!hidden) setTextKey($(line), granted === true ? 'accessibility.ready' : 'accessibility.needed');
}

function addressRow(address, port) {
  const text = `${address}:${port}`;
  const item = document.createElement('li');
  item.className = 'address-row';
  const label = document.createElement('span');
  label.className = 'address-label';
  label.textContent = text;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'button';
  button.textContent = t('connection.copy');
  button.setAttribute('aria-label', t('connection.copyAria', { address: text }));
  button.addEventListener('click', () => copyAddress(text));
  item.append(label, button);
  return item;
}

async function copyAddress(text) {
  try {
    await navigator.clipboard.writeText(text);
    showToast(t('connection.copied'));
  } catch {
    showToast(t('connection.copyFailed'), true);
  }
}

// The connection part of each status render.
export async function renderConnection(status) {
  renderBluetooth(status);
  renderPermission('accessibility-row', 'accessibility-status', status.accessibility_granted);
  renderPermission('music-automation-row', 'music-automation-status', status.music_automation_granted);
  const name = typeof status.computer_name === 'string' ? status.computer_name : '';
  if (name === '') setTextKey($('qr-computer-name'), 'connection.thisPc');
  else setText($('qr-computer-name'), name);

  const payload = connectionPayload(status);
  const pixelRatio = window.devicePixelRatio || 1;
  if (payload === state.qr.lastPayload && pixelRatio === state.qr.lastPixelRatio) return;

  const addresses = Array.isArray(status.connection_addresses) ? status.connection_addresses : [];
  const canvas = $('sidebar-qr');
  const placeholder = $('sidebar-qr-placeholder');
  if (addresses.length === 0) {
    canvas.hidden = true;
    setTextKey($('qr-status'), 'connection.qrOffline');
    setTextKey(placeholder, 'connection.qrPlaceholder');
    placeholder.hidden = false;
  } else {
    setText($('qr-status'), '');
    placeholder.hidden = true;
    canvas.hidden = false;
    await drawConnectionCode(canvas, payload, pixelRatio);
  }

  const list = $('connection-addresses');
  list.replaceChildren(...addresses.map((address) => addressRow(String(address), portOf(status))));
  state.qr.lastPayload = payload;
  state.qr.lastPixelRatio = pixelRatio;
}

// Download dialog

function setDownloadTexts() {
  const platform = state.qr.downloadPlatform;
  if (!platform) return;
  const title = t(platform === 'ios' ? 'mobileDownload.ios' : 'mobileDownload.android');
  setText($('download-title'), title);
  $('download-qr').setAttribute('aria-label', title);
  setText($('download-error'), state.qr.downloadCodeFailed ? t('mobileDownload.qrError') : '');
}

async function openDownload(platform) {
  state.qr.downloadPlatform = platform;
  state.qr.downloadCodeFailed = false;
  const canvas = $('download-qr');
  canvas.hidden = true;
  setDownloadTexts();
  const dialog = $('download-dialog');
  if (!dialog.open) dialog.showModal();
  $('download-title').focus();
  try {
    await QRCode.toCanvas(canvas, STORE_LINKS[platform], {
      errorCorrectionLevel: 'M',
      margin: QUIET_ZONE,
      width: DOWNLOAD_WIDTH,
    });
    canvas.style.removeProperty('width');
    canvas.style.removeProperty('height');
    if (state.qr.downloadPlatform === platform) canvas.hidden = false;
  } catch {
    state.qr.downloadCodeFailed = true;
    setDownloadTexts();
  }
}

export function closeDownloadDialog() {
  const dialog = $('download-dialog');
  if (dialog.open) dialog.close();
}

// Re-labels the download dialog after the page language changed.
export function relabelDownloadDialog() {
  setDownloadTexts();
}

async function toggleBluetooth() {
  const toggle = $('bluetooth-enabled');
  const enabled = toggle.checked;
  state.bluetoothSaveInFlight = true;
  toggle.disabled = true;
  try {
    await invoke('set_bluetooth_enabled', { enabled });
  } catch (error) {
    toggle.checked = !enabled;
    showToast(t('connection.bluetoothUnavailable', { error: errorText(error) }), true);
  }
  state.bluetoothSaveInFlight = false;
  toggle.disabled = false;
  app.refresh();
}

async function runPermissionButton(command, reloadStatus) {
  try {
    await invoke(command);
    if (reloadStatus) await app.loadStatus();
  } catch (error) {
    showToast(errorText(error), true);
  }
}

export function wireConnection() {
  $('bluetooth-enabled').addEventListener('change', toggleBluetooth);
  $('accessibility-settings').addEventListener('click', () =>
    runPermissionButton('open_accessibility_settings', false));
  $('music-automation-settings').addEventListener('click', () =>
    runPermissionButton('request_music_automation', true));
  $('download-android').addEventListener('click', () => openDownload('android'));
  $('download-ios').addEventListener('click', () => openDownload('ios'));
  $('download-close').addEventListener('click', closeDownloadDialog);
  $('download-open').addEventListener('click', async () => {
    const platform = state.qr.downloadPlatform;
    if (!platform) return;
    try {
      await openUrl(STORE_LINKS[platform]);
    } catch {
      setText($('download-error'), t('mobileDownload.openError'));
    }
  });
}
