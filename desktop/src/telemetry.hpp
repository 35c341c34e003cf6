#pragma once
// The desktop's telemetry: the context that names this installation in every telemetry request
// and in the watchdog's command line, and the desktop events. Sending is not built yet: no API
// base address exists, so every send reports that nothing was accepted.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/auth/auth_state.hpp"

namespace pordavix::core {
struct AgentShared;
}

namespace pordavix::desktop {

class Shell;

struct TelemetryContext {
  std::string installation_id;
  std::string app_version;
  std::string desktop_os;          // always "windows"
  std::string desktop_os_version;  // major.minor.build, or "Unknown"
  std::string language;            // the system's first preferred display language, or "und"
};

// The context of this installation: the installation id and version as given, the system's
// name, version and first preferred display language.
[[nodiscard]] TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version);

// Posts "desktop_stopped"; true when the server accepted it. Nothing is sent without an API
// base address.
boost::asio::awaitable<bool> send_desktop_stopped(AuthState& auth, TelemetryContext context);

// Starts the phone telemetry sender for this address (not built yet: does nothing).
void spawn_telemetry_task(Shell& shell, std::string api_base_url, TelemetryContext context,
                          std::shared_ptr<core::AgentShared> agent);

}  // namespace pordavix::desktop
