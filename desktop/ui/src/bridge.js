// The page's only way to the desktop shell: commands, shell events and the URL opener.
//
// WebKitGTK: every call is posted to the script message handler "pordavix" as {cmd, args}; the
// shell answers the posted message with an envelope {ok: true, value} or {ok: false, error}
// (as an object or as its JSON text). Events arrive through window.__pordavix_emit(event,
// payloadJsonText), which the shell calls with the payload as data.

const HANDLER = 'pordavix';
const listeners = new Map();

// A failure as the bare text the page shows.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function handler() {
  return globalThis.webkit?.messageHandlers?.[HANDLER] ?? null;
}

function unwrap(reply) {
  let envelope = reply;
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw 'invalid answer from the desktop shell';
    }
  }
  if (envelope === null || typeof envelope !== 'object') throw 'invalid answer from the desktop shell';
  if (envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
  throw errorText(envelope.error ?? 'unknown error');
}

// Calls a command; resolves with its JSON answer or rejects with its error text.
export async function invoke(name, args = {}) {
  const target = handler();
  if (!target) throw 'desktop shell not available';
  let reply;
  try {
    reply = await target.postMessage({ cmd: name, args });
  } catch (error) {
    throw errorText(error);
  }
  return unwrap(reply);
}

// Registers a callback for a shell event; returns the function that removes it.
export function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(callback);
  return () => listeners.get(event)?.delete(callback);
}

// Opens a URL in the system's default browser through the shell's URL opener.
export async function openUrl(url) {
  if (!/^https?:\/\//i.test(url)) throw 'only web addresses can be opened';
  return invoke('open_url', { url });
}

function emit(event, payloadText) {
  let payload = payloadText;
  if (typeof payloadText === 'string') {
    try {
      payload = JSON.parse(payloadText);
    } catch {
      payload = payloadText;
    }
  }
  for (const callback of [...(listeners.get(event) ?? [])]) {
    try {
      callback(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

Object.defineProperty(globalThis, '__pordavix_emit', {
  value: emit,
  writable: false,
  configurable: false,
});
