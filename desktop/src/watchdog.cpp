/*
 * Builds the command line for the crash watchdog and starts it as a second, windowless process of
 * the running executable. spawn_watchdog gathers three things: the executable's path, this
 * process's id and the resolved API base address. It hands them to spawn_watchdog_with, which
 * checks the path, builds the arguments with watchdog_arguments and creates the process. Nothing
 * is returned and failures only log, so startup carries on without a watchdog.
 */
#include "desktop/src/watchdog.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "desktop/shell/shell_paths.hpp"
#include "desktop/src/api_url.hpp"
#include "platform/system/process_creation.hpp"

namespace pordavix::desktop {
namespace {
constexpr const char* kTarget = "pordavix_desktop_lib::watchdog";
}

std::vector<std::string> watchdog_arguments(std::uint32_t parent_pid, const TelemetryContext& context,
                                            const std::optional<std::string>& api_base_url) {
  // The flag comes first, then key and value pairs; the watchdog reads them back pair by pair, so
  // each key must have exactly one value after it. For example, a parent id of 4321 becomes
  // "--parent-pid", "4321".
  std::vector<std::string> args = {
      std::string(kWatchdogFlag),
      "--parent-pid",         std::to_string(parent_pid),
      "--installation-id",    context.installation_id,
      "--app-version",        context.app_version,
      "--desktop-os",         context.desktop_os,
      "--desktop-os-version", context.desktop_os_version,
      "--language",           context.language,
  };
  // Without an address the watchdog gets no api_url and therefore sends no crash report.
  if (api_base_url) {
    args.emplace_back("--api-url");
    args.push_back(*api_base_url);
  }
  return args;
}

void spawn_watchdog_with(const std::expected<std::string, std::string>& executable, std::uint32_t parent_pid,
                         const TelemetryContext& context, const std::optional<std::string>& api_base_url) {
  // The lookup's error text is dropped; only the fixed warning is logged.
  if (!executable) {
    PDX_LOG(Warn, kTarget, "could not resolve the desktop executable", {"component", "watchdog"});
    return;
  }
  auto started = platform::create_process(*executable, watchdog_arguments(parent_pid, context, api_base_url),
                                          platform::CREATE_NO_WINDOW);
  if (!started) {
    PDX_LOG(Warn, kTarget, "could not start crash observer", {"component", "watchdog"});
    return;
  }
  PDX_LOG(Debug, kTarget, "started crash observer", {"component", "watchdog"});
}

void spawn_watchdog(const TelemetryContext& context) {
  const auto api = resolve_api_base_url();
  // This process's own id is the parent the watchdog waits on.
  spawn_watchdog_with(current_executable(), static_cast<std::uint32_t>(::getpid()), context, api);
}

}  // namespace pordavix::desktop
