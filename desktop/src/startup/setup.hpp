#pragma once
// The start-up hook: the shell calls it once on the main thread when its event loop is ready.
// It starts the phone link agent and keeps it in AppState, matches start at login and the
// recorded version to the configuration, starts the crash watchdog and the background tasks,
// shows the settings window on a first start or after a version change, and builds the tray.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/agent.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/telemetry/telemetry.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::desktop {

// The path of config.json: "%APPDATA%\Pordavix\config.json" (an empty APPDATA still counts and
// makes the path relative), else under the user's private temporary folder. Nothing when
// neither folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> config_file_path(const platform::Environment& env);

// What the hook builds on; the defaults are the system's own, tests replace them.
struct SetupDeps {
  const platform::Environment* env = &platform::process_environment();
  std::function<core::AgentServices()> agent_services = core::default_agent_services;
  std::function<void(const TelemetryContext&)> spawn_watchdog;  // empty: the real watchdog
};

[[nodiscard]] std::expected<void, std::string> setup_app(Shell& shell);
[[nodiscard]] std::expected<void, std::string> setup_app_with(Shell& shell, const SetupDeps& deps);

}  // namespace pordavix::desktop
