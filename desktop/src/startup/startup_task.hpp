#pragma once
// Background task launched a single time from the start-up hook. It brings back the previously
// signed-in account as the current one, sends the start event to telemetry (and the install
// event, on each launch until one gets through), then refreshes the account once a minute
// until the process exits. Nobody awaits it, and it has no exit path of its own.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/auth/account.hpp"
#include "desktop/src/telemetry/telemetry.hpp"

namespace pordavix::desktop {

class Shell;

struct StartupTaskTiming {
  // From the end of the start events, or of the previous refresh, to the next refresh.
  std::chrono::milliseconds refresh_interval{60'000};
  // How the task waits; empty: a timer of the runtime.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// "member" for an account, "guest" for none, "unknown" when the restore failed.
[[nodiscard]] MembershipStatus membership_status_of(const RestoreOutcome& restored);

// The task itself, on the shell's runtime.
boost::asio::awaitable<void> startup_task(Shell* shell, TelemetryContext context, bool install_reported,
                                          StartupTaskTiming timing);

// Starts the task on the shell's runtime, detached, with the default timing.
void spawn_startup_task(Shell& shell, TelemetryContext context, bool install_reported);

}  // namespace pordavix::desktop
