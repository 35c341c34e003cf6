/*
 * Defines spawn_update_task with an empty body, so a call starts no task.
 */
#include "desktop/src/updater.hpp"

namespace pordavix::desktop {

void spawn_update_task(Shell&) {}

}  // namespace pordavix::desktop
