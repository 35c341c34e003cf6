#pragma once
// Start-up hook, invoked a single time on the main thread as soon as the shell's loop is up.
// It launches the phone link agent and stores it in AppState, applies the configured autostart
// setting, records the running version, launches the crash watchdog and background tasks, and
// builds the tray. Settings open by themselves if no phone is paired or the version differs
// from the previous run's.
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
