#pragma once
// The start-up task: restores the signed-in account, reports the installation and the start,
// then refreshes the account every minute. Not built yet: it is not spawned.
#include "desktop/src/telemetry.hpp"

namespace pordavix::desktop {

class Shell;

void spawn_startup_task(Shell& shell, TelemetryContext context, bool install_reported);

}  // namespace pordavix::desktop
