// The pairing dialog: shows the request at the head of the agent's queue and sends the user's
// decision. It is driven only by polling get_pending_pairing.
import { invoke, errorText } from './bridge.js';
import { $, setText, setTextKey, setHidden, setDisabled } from './dom.js';
import { app } from './state.js';
import { closeDownloadDialog } from './qr.js';

const ENABLE_DELAY_MS = 600;
const ENABLE_TIMER_MS = 610;

const pairing = {
  shown: null,
  decidedId: null,
  decisionInFlight: false,
  pollInFlight: false,
  enableAt: 0,
  enableTimer: null,
};

export function requestShown() {
  return pairing.shown !== null;
}

// The command's answer as a request, or null for anything that is not one.
function asRequest(value) {
  if (value === null || typeof value !== 'object' || typeof value.request_id !== 'string') return null;
  const waiting = Number(value.waiting_count);
  return {
    request_id: value.request_id,
    device_name: typeof value.device_name === 'string' ? value.device_name : String(value.device_name ?? ''),
    peer_ip: typeof value.peer_ip === 'string' ? value.peer_ip : String(value.peer_ip ?? ''),
    expires_at: Number(value.expires_at) || 0,
    waiting_count: Number.isFinite(waiting) && waiting > 0 ? Math.floor(waiting) : 0,
  };
}

function buttonsBlocked() {
  const shown = pairing.shown;
  return pairing.decisionInFlight
    || shown === null
    || pairing.decidedId === shown.request_id
    || performance.now() < pairing.enableAt
    || shown.expires_at <= Date.now();
}

function updateButtons() {
  const blocked = buttonsBlocked();
  setDisabled($('pairing-allow'), blocked);
  setDisabled($('pairing-deny'), blocked);
}

function secondsLeft(expiresAt) {
  return Math.max(0, Math.ceil((expiresAt - Date.now()) / 1000));
}

function openDialog() {
  const dialog = $('pairing-dialog');
  if (dialog.open) return;
  closeDownloadDialog();
  dialog.showModal();
}

function closeDialog() {
  const dialog = $('pairing-dialog');
  if (dialog.open) dialog.close();
}

// One poll; rejects with the command's error so that a refresh can report it.
export async function pollPairing() {
  if (pairing.pollInFlight) return;
  pairing.pollInFlight = true;
  try {
    const request = asRequest(await invoke('get_pending_pairing'));
    const isNew = request !== null
      && (pairing.shown === null || pairing.shown.request_id !== request.request_id);
    pairing.shown = request;
    app.updateTimers();
    if (request === null || pairing.decidedId !== request.request_id) pairing.decidedId = null;

    if (request !== null) {
      setText($('pairing-device-name'), request.device_name);
      setTextKey($('pairing-peer'), 'pairing.requestFrom', { address: request.peer_ip });
      setTextKey($('pairing-time'), 'pairing.expiresIn', { seconds: secondsLeft(request.expires_at) });
      const queue = $('pairing-queue');
      if (request.waiting_count === 0) {
        setHidden(queue, true);
      } else {
        setTextKey(queue, 'pairing.queue', { count: request.waiting_count });
        setHidden(queue, false);
      }
      if (isNew) {
        setText($('pairing-error'), '');
        pairing.enableAt = performance.now() + ENABLE_DELAY_MS;
        clearTimeout(pairing.enableTimer);
        pairing.enableTimer = setTimeout(updateButtons, ENABLE_TIMER_MS);
      }
      openDialog();
      if (isNew) $('pairing-title').focus();
    } else {
      closeDialog();
    }
    updateButtons();
  } finally {
    pairing.pollInFlight = false;
  }
}

async function decide(allow) {
  if (buttonsBlocked()) return;
  const requestId = pairing.shown.request_id;
  pairing.decisionInFlight = true;
  pairing.decidedId = requestId;
  updateButtons();
  setText($('pairing-error'), '');
  try {
    await invoke('decide_pairing', { requestId, allow });
  } catch (error) {
    if (pairing.decidedId === requestId) pairing.decidedId = null;
    if (pairing.shown !== null && pairing.shown.request_id === requestId) {
      setText($('pairing-error'), errorText(error));
    }
  }
  pairing.decisionInFlight = false;
  updateButtons();
  app.refresh();
}

// The dialog stays modal: Escape never closes it, and Chromium's second Escape (which closes
// a dialog without a cancelable event) is stopped at the key and undone if it gets through.
export function wirePairing() {
  const dialog = $('pairing-dialog');
  dialog.addEventListener('cancel', (event) => event.preventDefault());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && dialog.open) event.preventDefault();
  }, true);
  dialog.addEventListener('close', () => {
    if (pairing.shown !== null && !dialog.open) dialog.showModal();
  });
  $('pairing-allow').addEventListener('click', () => decide(true));
  $('pairing-deny').addEventListener('click', () => decide(false));
}
