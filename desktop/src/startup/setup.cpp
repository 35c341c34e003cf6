#include "desktop/src/startup/setup.hpp"

#include <memory>

#include "base/runtime.hpp"
#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/api_url.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/events.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/startup/startup_task.hpp"
#include "desktop/src/tray.hpp"
#include "desktop/src/updater/updater.hpp"
#include "desktop/src/watchdog/watchdog.hpp"

namespace pordavix::desktop {

std::optional<std::filesystem::path> config_file_path(const platform::Environment& env) {
  auto folder = platform::app_data(env);
  if (!folder) folder = platform::temp_dir(env);
  if (!folder) return std::nullopt;
  return *folder / "Pordavix" / "config.json";
}

std::expected<void, std::string> setup_app(Shell& shell) { return setup_app_with(shell, SetupDeps{}); }

// The application's start, in this order; the first failure ends it with its text.
std::expected<void, std::string> setup_app_with(Shell& shell, const SetupDeps& deps) {
  // The managed state (registered by `run` before the loop starts).
  AppState& state = shell.state<AppState>();

  // The configuration's path and the agent, started on the runtime while this thread waits.
  auto path = config_file_path(*deps.env);
  if (!path)
    return std::unexpected(std::string("failed to start Pordavix agent: no folder for the configuration file"));
  auto started = core::start_agent_blocking(*path, deps.agent_services(), shell.runtime());
  if (!started) return std::unexpected("failed to start Pordavix agent: " + started.error());
  core::AgentHandle handle = std::move(started->handle);
  base::Receiver<core::AgentEvent> agent_events = std::move(started->events);
  auto& shared = *handle.shared;

  // Start at login as configured; a failed registration changes nothing else.
  const bool autostart = shared.config.lock()->autostart;
  (void)(autostart ? shell.enable_autostart() : shell.disable_autostart());

  // The tray's language, read once.
  std::optional<std::string> ui_language = shared.config.lock()->ui_language;
  const std::string_view code =
      ui_language ? normalize_ui_language(std::string_view(*ui_language), *deps.env) : normalize_ui_language(std::nullopt, *deps.env);

  // The running version, recorded and saved when it was absent or different.
  const std::string version = running_version();
  bool version_changed = false;
  std::size_t paired_count = 0;
  bool install_reported = false;
  std::string installation_id;
  bool save = false;
  {
    auto config = shared.config.lock();
    save = config->last_run_version != version;
    version_changed = config->update_last_run_version(version);
    paired_count = config->paired_devices.size();
    install_reported = config->telemetry_install_reported;
    installation_id = config->telemetry_installation_id;
  }
  if (save) (void)core::save_config_blocking(shared);
  const TelemetryContext context = build_telemetry_context(std::move(installation_id), version);

  // The crash watchdog.
  if (deps.spawn_watchdog)
    deps.spawn_watchdog(context);
  else
    spawn_watchdog(context);

  // Phone telemetry, only towards an API; without one the receiver goes at once and the
  // agent's telemetry events go nowhere.
  {
    auto telemetry_events = handle.shared->telemetry.subscribe();
    if (auto api = resolve_api_base_url(*deps.env))
      spawn_telemetry_task(shell, *api, context, std::move(telemetry_events));
  }

  // Keep the agent; from now on the commands find it.
  {
    auto agent = state.agent.blocking_lock();
    agent->emplace(std::move(handle));
  }

  // The background tasks and the first show of the settings window.
  spawn_startup_task(shell, context, install_reported);
  if (paired_count == 0 || version_changed) show_settings_window(shell);
  spawn_agent_event_forwarder(shell, std::move(agent_events));
  spawn_update_task(shell);

  // The tray menu, its items kept for relabelling.
  auto open_item = make_tray_menu_item(shell, std::string(kOpenSettingsItem), std::string(open_settings_label(code)));
  if (!open_item) return std::unexpected(open_item.error());
  auto quit_item = make_tray_menu_item(shell, std::string(kQuitItem), std::string(quit_label(code)));
  if (!quit_item) return std::unexpected(quit_item.error());
  shell.manage(std::make_shared<TrayMenuItems>(TrayMenuItems{*open_item, *quit_item}));

  // The tray icon: the menu on the right button only, the window icon, no tooltip or title.
  TrayIconSpec spec;
  spec.menu = {*open_item, *quit_item};
  if (const auto& icon = shell.context().default_window_icon; icon.width > 0 && icon.height > 0 &&
                                                              icon.rgba.size() == std::size_t{4} * icon.width * icon.height)
    spec.icon = icon;
  spec.menu_on_left_click = false;
  if (auto built = shell.build_tray(std::move(spec), on_tray_menu_event, on_tray_icon_event); !built)
    return std::unexpected(built.error());

  // Closing the settings window only hides it.
  if (shell.has_window(kSettingsWindowLabel))
    (void)shell.on_window_event(kSettingsWindowLabel, on_settings_window_event);
  return {};
}

}  // namespace pordavix::desktop
