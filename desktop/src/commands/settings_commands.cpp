/*
 * Settings commands that change the running program and then store the new value through
 * core::save_config. Blocking work (starting a listener, joining its accept thread, re-announcing)
 * is packed into small function objects (StartListener, ReleaseListener, Reannounce) that carry
 * what they need and run through on_blocking_pool, so the coroutine only awaits their result.
 * Services in CommandServices may be empty; each object checks the one it calls and answers an
 * error text when it is missing. Tray relabelling is posted to the main thread as RelabelTray.
 */
#include "desktop/src/commands/settings_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "core/discovery.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/commands/command_services.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/tray.hpp"

namespace pordavix::desktop {
namespace {

// Log target for the warning written after a failed re-announcement.
constexpr const char* kAgentTarget = "pordavix_core::agent";

// Runs f on the agent's blocking pool; inline when the agent has none.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_pool(core::AgentShared& shared,
                                                                                              F f,
                                                                                              std::string panic_text) {
  // Without a pool, f runs inline on the coroutine's thread and its result is wrapped as a
  // success, so both paths answer the same expected type; an error can only come from
  // run_blocking, which is given panic_text.
  if (shared.blocking_pool == nullptr) co_return std::expected<std::invoke_result_t<F>, std::string>(std::in_place, f());
  co_return co_await base::run_blocking(*shared.blocking_pool, std::move(f), std::move(panic_text));
}

// The listener travels boxed: it can be moved but not assigned.
struct StartListener {
  std::shared_ptr<const CommandServices> services;
  core::BluetoothRuntime runtime;
  std::string name;
  std::uint16_t port;
  std::expected<std::unique_ptr<core::BluetoothListener>, std::string> operator()() const {
    // A missing start_bluetooth service counts as a start failure with a fixed text; otherwise the
    // service's own error text is passed through.
    if (!services->start_bluetooth) return std::unexpected(std::string("Bluetooth listener could not start"));
    auto started = services->start_bluetooth(name, port, runtime);
    if (!started) return std::unexpected(started.error());
    return std::make_unique<core::BluetoothListener>(std::move(*started));
  }
};

// Waits until the stopped listener's accept thread has ended, then lets the listener go.
struct ReleaseListener {
  std::unique_ptr<core::BluetoothListener> listener;
  bool operator()() {
    // The join blocks, which is why this runs through on_blocking_pool; the true result only gives
    // the pool a value to hand back.
    if (listener->accept_thread) listener->accept_thread->join();
    listener.reset();
    return true;
  }
};

// Withdraws the announcement in `slot` and announces the service again under the new name;
// the error is the announcer's text. The slot keeps the withdrawn announcement until a new one
// replaces it (releasing the old one here waits for its responder to end), so it holds one
// announcement whatever happens in between, a failure that unwinds included.
struct Reannounce {
  std::shared_ptr<const CommandServices> services;
  std::shared_ptr<std::optional<core::DiscoveryRegistration>> slot;
  std::string name;
  std::uint16_t port;
  std::string device_id;
  std::optional<std::string> operator()() const {
    // The old announcement is withdrawn first and left in the slot, so any failure below leaves it
    // there for the caller to put back in the handle.
    if (services->stop_advertising) services->stop_advertising(**slot);
    if (!services->advertise) return std::string("mDNS advertising is not available");
    auto renewed = services->advertise(name, port, device_id);
    if (!renewed) return renewed.error();
    *slot = std::move(*renewed);
    // nullopt means the new announcement now sits in the slot.
    return std::nullopt;
  }
};

// Sets the two tray texts; runs on the main thread. Failures are ignored.
struct RelabelTray {
  std::shared_ptr<TrayMenuItems> items;
  std::string open_settings;
  std::string quit;
  void operator()(Shell&) const {
    (void)items->open_settings.set_text(open_settings);
    (void)items->quit.set_text(quit);
  }
};

}  // namespace

// Exact comparison with ==; no trimming or case folding is done.
bool is_ui_language_code(std::string_view text) { return std::ranges::find(kUiLanguageCodes, text) != kUiLanguageCodes.end(); }

boost::asio::awaitable<CommandResult> set_bluetooth_enabled(std::shared_ptr<AppState> state,
                                                            std::shared_ptr<const CommandServices> services,
                                                            bool enabled) {
  // The guard lives until the function returns, so it stays held across every await below, the
  // pool work and the save included.
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  core::AgentHandle& handle = **agent;
  std::shared_ptr<core::AgentShared> shared = handle.shared;

  // Enabling with a listener already running, or disabling with none, skips straight to clearing
  // the error and saving.
  if (enabled && !handle.bluetooth) {
    StartListener start{services, core::bluetooth_runtime(*shared),
                        core::config_computer_name(*shared), handle.port()};
    // Two layers of failure: the outer expected is the pool's (the task panicked), the inner one
    // is the listener's start error.
    auto started = co_await on_blocking_pool(*shared, std::move(start), "Bluetooth task panicked");
    if (!started) co_return command_error(started.error());
    if (!*started) co_return command_error(started->error());
    // Three dereferences: the pool result, the start result, then the unique_ptr holding the
    // listener.
    handle.bluetooth.emplace(std::move(***started));
  }
  if (!enabled && handle.bluetooth) {
    // The listener is moved out of the handle before it is stopped, so the handle already shows no
    // listener while the stop and join run.
    auto listener = std::make_unique<core::BluetoothListener>(std::move(*handle.bluetooth));
    handle.bluetooth.reset();
    // A stop service replaces the core stop when present; either way the accept thread is joined
    // afterwards on the pool.
    if (services->stop_bluetooth)
      services->stop_bluetooth(*listener);
    else
      core::stop_bluetooth_listener(*listener);
    // The release outcome is ignored, a panic included; the listener is already out of the handle.
    ReleaseListener release{std::move(listener)};
    (void)co_await on_blocking_pool(*shared, std::move(release), "Bluetooth task panicked");
  }
  // Reached on every path that did not answer an error, including when nothing changed, so a stale
  // start error is cleared either way.
  handle.bluetooth_error.reset();

  // The config guard is a temporary, released at the end of this statement, before the save
  // begins.
  shared->config.lock()->bluetooth_enabled = enabled;
  auto saving = core::save_config(shared);
  const std::expected<void, std::error_code> saved = co_await std::move(saving);
  if (!saved) co_return command_error(base::io_error_text(saved.error()));
  co_return command_ok();
}

boost::asio::awaitable<CommandResult> set_autostart(Shell* shell, std::shared_ptr<AppState> state, bool enabled) {
  // The login registration is switched first, even when the agent is not running.
  const ShellResult switched = enabled ? shell->enable_autostart() : shell->disable_autostart();
  if (!switched) co_return command_error(switched.error());

  auto agent = co_await state->agent.lock();
  // Without the agent the configuration stays as it is; the next start switches the
  // registration back to the stored value.
  if (!agent->has_value()) co_return command_ok();
  const std::shared_ptr<core::AgentShared> shared = (*agent)->shared;
  shared->config.lock()->autostart = enabled;
  auto saving = core::save_config(shared);
  const std::expected<void, std::error_code> saved = co_await std::move(saving);
  if (!saved) co_return command_error(base::io_error_text(saved.error()));
  co_return command_ok();
}

boost::asio::awaitable<CommandResult> set_ui_language(Shell* shell, std::shared_ptr<AppState> state,
                                                      std::shared_ptr<const CommandServices> services,
                                                      std::optional<std::string> language) {
  // A missing language is allowed and means following the system; only a given code is checked.
  if (language && !is_ui_language_code(*language))
    co_return command_error(fmt::format("unsupported language: {}", *language));
  {
    // The block ends the agent lock before the tray is relabelled on the main thread.
    auto agent = co_await state->agent.lock();
    if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
    const std::shared_ptr<core::AgentShared> shared = (*agent)->shared;
    shared->config.lock()->ui_language = language;
    auto saving = core::save_config(shared);
    const std::expected<void, std::error_code> saved = co_await std::move(saving);
    if (!saved) co_return command_error(fmt::format("failed to save language: {}", base::io_error_text(saved.error())));
  }

  // The effective code: normalize_ui_language resolves the stored choice against the environment,
  // also when none is stored, and its result picks the tray label texts.
  const std::string_view code = language ? normalize_ui_language(std::string_view(*language), *services->env)
                                         : normalize_ui_language(std::nullopt, *services->env);
  // No tray state means no tray to relabel; the command still answers success.
  if (auto items = shell->try_state<TrayMenuItems>()) {
    // The label texts are computed here and carried as strings into the main-thread job.
    RelabelTray relabel{std::move(items), std::string(open_settings_label(code)), std::string(quit_label(code))};
    (void)co_await on_main_thread(*shell, std::move(relabel));
  }
  co_return command_ok();
}

boost::asio::awaitable<CommandResult> set_computer_name(std::shared_ptr<AppState> state,
                                                        std::shared_ptr<const CommandServices> services,
                                                        std::string name) {
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  core::AgentHandle& handle = **agent;
  std::shared_ptr<core::AgentShared> shared = handle.shared;

  std::string device_id;
  {
    // The name is written and the device id read under one lock, so the announcement below uses
    // the id of this same configuration.
    auto config = shared->config.lock();
    config->computer_name = name;
    device_id = config->device_id;
  }
  auto saving = core::save_config(shared);
  // The save result is only acted on after re-announcing, so the new name is announced even when
  // saving failed.
  const std::expected<void, std::error_code> saved = co_await std::move(saving);

  // An agent whose announcement failed at start stays unannounced.
  if (handle.advertisement) {
    // The announcement moves into a shared slot the pool job can reach; the handle takes the
    // slot's content back whatever the outcome, old or new.
    auto slot = std::make_shared<std::optional<core::DiscoveryRegistration>>(std::move(handle.advertisement));
    Reannounce job{services, slot, name, handle.port(), device_id};
    auto outcome = co_await on_blocking_pool(*shared, std::move(job), "mDNS task panicked");
    handle.advertisement = std::move(*slot);
    // Either the job's own error text or the pool's panic text; both are only logged, never
    // answered.
    const std::optional<std::string> error = outcome ? *outcome : std::optional<std::string>(outcome.error());
    if (error) PDX_LOG(Warn, kAgentTarget, fmt::format("failed to re-advertise after rename: {}", *error));
  }

  if (!saved) co_return command_error(base::io_error_text(saved.error()));
  co_return command_ok();
}

// Answers null without doing anything.
boost::asio::awaitable<CommandResult> request_music_automation() { co_return command_ok(); }

// Answers null without doing anything.
boost::asio::awaitable<CommandResult> open_accessibility_settings() { co_return command_ok(); }

}  // namespace pordavix::desktop
