// The Paired devices section: the phones allowed to connect, each with a Remove button.
import { invoke, errorText } from './bridge.js';
import { $, setText, setHidden, showToast } from './dom.js';
import { t } from './i18n.js';
import { state } from './state.js';

// How long ago a device was last seen, in the page language.
export function relativeSeen(lastSeen, now = Date.now()) {
  if (lastSeen === null || lastSeen === undefined) return t('devices.neverConnectedRelative');
  const seconds = Math.round((now - Number(lastSeen)) / 1000);
  if (seconds < 60) return t('devices.justNow');
  if (seconds < 3600) return t('devices.minutesAgo', { n: Math.floor(seconds / 60) });
  if (seconds < 86400) return t('devices.hoursAgo', { n: Math.floor(seconds / 3600) });
  return t('devices.daysAgo', { n: Math.floor(seconds / 86400) });
}

function asDevices(value) {
  if (!Array.isArray(value)) return [];
  return value.filter((d) => d !== null && typeof d === 'object').map((d) => ({
    device_id: String(d.device_id ?? ''),
    name: String(d.name ?? ''),
    last_seen: typeof d.last_seen === 'number' ? d.last_seen : null,
    platform: typeof d.platform === 'string' ? d.platform : null,
  }));
}

function deviceRow(device) {
  const item = document.createElement('li');
  item.className = 'device-row';

  const info = document.createElement('div');
  info.className = 'device-info';
  const line = document.createElement('div');
  line.className = 'device-name-line';
  const name = document.createElement('span');
  name.className = 'device-name';
  name.textContent = device.name;
  line.append(name);
  if (device.platform !== null) {
    const kind = document.createElement('span');
    kind.className = 'device-kind';
    kind.textContent = device.platform === 'ios' ? 'iPhone' : 'Android';
    line.append(kind);
  }
  const identifier = document.createElement('span');
  identifier.className = 'device-identifier';
  identifier.textContent = t('devices.identifier', { id: device.device_id.slice(-6).toUpperCase() });
  line.append(identifier);
  const seen = document.createElement('p');
  seen.className = 'device-seen';
  seen.textContent = device.last_seen === null
    ? t('devices.neverConnected')
    : t('devices.lastConnected', { when: relativeSeen(device.last_seen) });
  info.append(line, seen);

  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'button button-danger';
  remove.textContent = t('devices.remove');
  remove.dataset.deviceId = device.device_id;
  remove.setAttribute('aria-label', t('devices.removeAria', { name: device.name }));
  remove.addEventListener('click', () => removeDevice(remove, device.device_id));

  item.append(info, remove);
  return item;
}

// Loads and renders the list; rejects with the command's error.
export async function loadDevices() {
  const devices = asDevices(await invoke('list_paired'));
  setText($('device-count'), String(devices.length));
  const signature = JSON.stringify(devices.map((d) => ({ ...d, seen: relativeSeen(d.last_seen) })));
  if (signature === state.devices.lastSignature) return;

  const list = $('paired-list');
  const focused = document.activeElement;
  const focusedId = focused instanceof HTMLElement && list.contains(focused) && focused.dataset.deviceId !== undefined
    ? focused.dataset.deviceId
    : null;
  const rows = devices.map(deviceRow);
  list.replaceChildren(...rows);
  setHidden($('paired-empty'), devices.length !== 0);
  if (focusedId !== null) {
    const again = rows.map((row) => row.querySelector('button'))
      .find((button) => button.dataset.deviceId === focusedId);
    again?.focus({ preventScroll: true });
  }
  state.devices.lastSignature = signature;
}

async function removeDevice(button, deviceId) {
  button.disabled = true;
  try {
    await invoke('remove_paired', { deviceId });
    try {
      await loadDevices();
    } catch {
      // The next refresh shows the list again.
    }
    showToast(t('devices.removed'));
  } catch (error) {
    showToast(t('devices.removeFailed', { error: errorText(error) }), true);
  }
  button.disabled = false;
}
