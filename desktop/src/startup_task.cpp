/*
 * Defines spawn_startup_task for the start-up task declared alongside.
 */
#include "desktop/src/startup_task.hpp"

namespace pordavix::desktop {

void spawn_startup_task(Shell&, TelemetryContext, bool) {}

}  // namespace pordavix::desktop
