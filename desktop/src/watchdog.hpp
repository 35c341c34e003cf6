#pragma once
// Starting the crash watchdog: a second instance of this executable in watchdog mode that waits
// for this process to end and handles a crash.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/telemetry.hpp"

namespace pordavix::desktop {

inline constexpr std::string_view kWatchdogFlag = "--pordavix-watchdog";

// The watchdog's arguments after the program name, in order; "--api-url" only with an address.
[[nodiscard]] std::vector<std::string> watchdog_arguments(std::uint32_t parent_pid, const TelemetryContext& context,
                                                          const std::optional<std::string>& api_base_url);

// Starts the watchdog for this process. Failures are logged as warnings and otherwise ignored.
void spawn_watchdog(const TelemetryContext& context);

// The same with the executable's path (or the error of looking it up), the parent's id and the
// API base address given.
void spawn_watchdog_with(const std::expected<std::string, std::string>& executable, std::uint32_t parent_pid,
                         const TelemetryContext& context, const std::optional<std::string>& api_base_url);

}  // namespace pordavix::desktop
