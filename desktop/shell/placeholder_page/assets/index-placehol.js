// Stands in for the settings page: shows the running version from the status command.
async function invoke(cmd, args = {}) {
  const target = globalThis.webkit?.messageHandlers?.pordavix;
  if (!target) throw 'desktop shell not available';
  let reply = await target.postMessage({ cmd, args });
  if (typeof reply === 'string') reply = JSON.parse(reply);
  if (reply?.ok === true) return reply.value ?? null;
  throw reply?.error ?? 'invalid answer from the desktop shell';
}

try {
  const status = await invoke('get_status');
  if (status && typeof status.version === 'string') {
    document.getElementById('status').textContent = `Version ${status.version}`;
  }
} catch {
  // No status yet: the placeholder text stays.
}
