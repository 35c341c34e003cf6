#pragma once
// The update state that the settings window reads, and the periodic update task. The task is
// not built yet: it is not spawned.
#include <mutex>

namespace pordavix::desktop {
class Shell;
}

namespace pordavix::desktop::updater {

enum class UpdateStatus { Idle, Checking, Downloading, Ready, UpToDate, Error };

// Managed next to AppState; starts idle.
struct UpdateState {
  mutable std::mutex mutex;
  UpdateStatus status = UpdateStatus::Idle;
};

}  // namespace pordavix::desktop::updater

namespace pordavix::desktop {

// Starts the periodic update check on the shell's runtime (not built yet: does nothing).
void spawn_update_task(Shell& shell);

}  // namespace pordavix::desktop
