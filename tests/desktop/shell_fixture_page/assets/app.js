// The fixture page of the shell's tests: a module script that tells the program it ran, and
// helpers that the tests call through the page.
async function invoke(cmd, args = {}) {
  const reply = await globalThis.webkit.messageHandlers.pordavix.postMessage({ cmd, args });
  const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (envelope.ok === true) return envelope.value;
  throw envelope.error;
}

const received = [];
globalThis.__pordavix_emit = (event, payload) => {
  received.push({ event, payload });
  invoke('event_seen', { event, payload, type: typeof payload }).catch(() => {});
};

globalThis.fixture = {
  // Resolves with {ok, value} or {ok: false, error} so rejections reach the test as data.
  async call(cmd, args) {
    try {
      return { ok: true, value: await invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error, type: typeof error };
    }
  },
  received: () => received.slice(),
  async fetchInfo(path) {
    const r = await fetch(path);
    const body = await r.text();
    return { status: r.status, contentType: r.headers.get('Content-Type'), length: body.length };
  },
  styled: () => getComputedStyle(document.getElementById('marker')).color,
};

await invoke('fixture_loaded', { url: location.href, secure: globalThis.isSecureContext });
