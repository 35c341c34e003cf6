/*
 * Assembles the AppContext from the compiled-in configuration and defines the global scripts that
 * give pages their script interfaces. The core script builds a shared root object on globalThis.
 * Its invoke posts {cmd, args} to the page's message handler, awaits the shell's reply, parses it
 * when it arrives as text, and then resolves with value or rejects with error. listen keeps each
 * handler under a numbered id and registers that id with the shell. The shell later calls
 * __dispatch, which hands the parsed payload (or the raw text) to every listener of that event.
 * The plugin scripts only wrap invoke with fixed command names.
 */
#include "desktop/appcfg/app_context.hpp"

namespace pordavix::desktop {

namespace {

// The shell's own script interface: command calls through the page's message handler, and
// event listeners fed by the shell's event delivery.
constexpr const char* kCoreScript = R"JS((function () {
  'use strict';
  const root = (globalThis.__PORDAVIX__ = globalThis.__PORDAVIX__ || {});
  if (root.core) return;
  async function invoke(cmd, args) {
    const target = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.pordavix;
    if (!target) throw 'desktop shell not available';
    let reply = await target.postMessage({ cmd: cmd, args: args === undefined ? {} : args });
    if (typeof reply === 'string') reply = JSON.parse(reply);
    if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
    throw reply && typeof reply.error === 'string' ? reply.error : 'invalid answer from the desktop shell';
  }
  const listeners = new Map();
  let nextId = 1;
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: event, handler: handler });
    try {
      await invoke('plugin:event|listen', { event: event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return function () {
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { event: event, eventId: id });
    };
  }
  function dispatch(event, payloadText) {
    let payload = payloadText;
    try { payload = JSON.parse(payloadText); } catch (e) { /* not JSON: hand over the text */ }
    for (const [id, l] of [...listeners]) {
      if (l.event === event) {
        try { l.handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
      }
    }
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  root.core = Object.freeze({ invoke: invoke, listen: listen, emit: emit, __dispatch: dispatch });
})();)JS";

// Each plugin script reads __PORDAVIX__.core when it runs, so it must be injected after the core
// script; the list built in app_context keeps that order.
constexpr const char* kAutostartScript = R"JS((function () {
  const core = globalThis.__PORDAVIX__.core;
  globalThis.__PORDAVIX__.autostart = Object.freeze({
    enable: () => core.invoke('plugin:autostart|enable'),
    disable: () => core.invoke('plugin:autostart|disable'),
    isEnabled: () => core.invoke('plugin:autostart|is_enabled'),
  });
})();)JS";

// The options object goes to the shell unchanged, nested under "options".
constexpr const char* kNotificationScript = R"JS((function () {
  const core = globalThis.__PORDAVIX__.core;
  globalThis.__PORDAVIX__.notification = Object.freeze({
    isPermissionGranted: () => core.invoke('plugin:notification|is_permission_granted'),
    sendNotification: (options) => core.invoke('plugin:notification|notify', { options: options }),
  });
})();)JS";

// Each call passes its single argument by name, as "url" or "path".
constexpr const char* kOpenerScript = R"JS((function () {
  const core = globalThis.__PORDAVIX__.core;
  globalThis.__PORDAVIX__.opener = Object.freeze({
    openUrl: (url) => core.invoke('plugin:opener|open_url', { url: url }),
    revealItemInDir: (path) => core.invoke('plugin:opener|reveal_item_in_dir', { path: path }),
  });
})();)JS";

constexpr const char* kUpdaterScript = R"JS((function () {
  const core = globalThis.__PORDAVIX__.core;
  globalThis.__PORDAVIX__.updater = Object.freeze({
    check: () => core.invoke('plugin:updater|check'),
  });
})();)JS";

constexpr const char* kWindowStateScript = R"JS((function () {
  const core = globalThis.__PORDAVIX__.core;
  globalThis.__PORDAVIX__.windowState = Object.freeze({
    saveWindowState: () => core.invoke('plugin:window-state|save_window_state'),
    restoreStateCurrent: () => core.invoke('plugin:window-state|restore_state'),
  });
})();)JS";

}  // namespace

// Builds a fresh configuration and reads its version through package_info. A version that
// package_info rejects is the only failure here, and its message is passed on as it is.
std::expected<AppContext, std::string> app_context(AssetStore assets) {
  auto config = application_config();
  auto package = package_info(config);
  if (!package) return std::unexpected(package.error());
  std::vector<std::string> scripts;
  // With the flag off the list stays empty, and pages get no __PORDAVIX__ object at all.
  if (config.global_script_interfaces) {
    // Core first: every later script dereferences it at load time.
    scripts = {kCoreScript, kAutostartScript, kNotificationScript, kOpenerScript, kUpdaterScript, kWindowStateScript};
  }
  // The default icon is rendered anew and the permissions are rebuilt on each call. The asset
  // store is moved in.
  return AppContext{std::move(config), std::move(*package), default_window_icon(), std::move(assets),
                    std::move(scripts), page_permissions()};
}

}  // namespace pordavix::desktop
