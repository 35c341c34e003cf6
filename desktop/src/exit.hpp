#pragma once
// The run-event handler: on the loop's exit event it reports the stop to telemetry and then
// shuts the agent's network services down. It never waits for a lock: a lock held elsewhere at
// exit skips the phase that needs it.
#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

void on_run_event(Shell& shell, const RunEvent& event);

}  // namespace pordavix::desktop
