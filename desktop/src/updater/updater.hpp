#pragma once
// The updater: the update state that the settings window reads, one update run (manifest,
// download, signature check, install) and the background task that runs it a minute after start
// and then an hour after the end of each run.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/commands/command_result.hpp"
#include "desktop/src/updater/update_client.hpp"

namespace pordavix::desktop {
class Shell;
struct AppContext;
struct AppState;
}  // namespace pordavix::desktop

namespace pordavix::desktop::updater {

// No run since start.
struct Idle {
  bool operator==(const Idle&) const = default;
};
// A run is asking for the manifest.
struct Checking {
  bool operator==(const Checking&) const = default;
};
// An update exists and is now being fetched, checked and installed.
struct Downloading {
  bool operator==(const Downloading&) const = default;
};
// Update installed; it takes effect once the app restarts.
struct Ready {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const Ready&) const = default;
};
// The last run found no newer version.
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
// The last run failed; the text says why.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

using UpdateStatus = std::variant<Idle, Checking, Downloading, Ready, UpToDate, Error>;

// Managed next to AppState; starts idle. The mutex guards nothing but status reads and swaps.
struct UpdateState {
  mutable std::mutex mutex;  // a leaf lock
  UpdateStatus status = Idle{};
};

// {"state": ...} first, then the state's own fields; a ready status always has "notes".
[[nodiscard]] CommandValue update_status_json(const UpdateStatus& status);

void set_update_state(UpdateState& state, UpdateStatus status);
[[nodiscard]] UpdateStatus read_update_state(const UpdateState& state);

// The update-ready notification's body for a UI language code, "{}" standing for the version;
// the English one for a code without its own.
[[nodiscard]] std::string_view update_ready_template(std::string_view ui_language);
[[nodiscard]] std::string update_ready_body(std::string_view ui_language, std::string_view version);

// The component's settings as the application configures it: the endpoints, public key and
// install mode of the configuration's updater settings, the running version and the process's
// launch arguments (handed on to the installer), which the caller passes in.
[[nodiscard]] UpdaterOptions default_updater_options(const AppContext& context,
                                                     std::vector<std::string> launch_arguments);
// The settings of a run: the `UpdaterOptions` managed on the shell (`run` manages the
// application's own at start, a test its own), else the defaults without launch arguments.
[[nodiscard]] UpdaterOptions updater_options(Shell& shell);

// One run. Refuses at once while another run is under way or an update is ready; otherwise
// leaves its outcome in the status (up_to_date, ready or error). With a launched installer the
// process ends instead.
boost::asio::awaitable<void> run_update_task(Shell* shell);

struct UpdateLoopTiming {
  std::chrono::milliseconds first_delay{60'000};
  std::chrono::milliseconds interval{3'600'000};  // counted from the end of the previous run
  // How the loop waits; empty: a timer of the runtime.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // One run; empty: `run_update_task`.
  std::function<boost::asio::awaitable<void>()> run;
};

// The background task: waits `first_delay`, then runs and waits `interval`, for ever.
boost::asio::awaitable<void> update_loop(Shell* shell, UpdateLoopTiming timing);

// `check_for_update`: runs one update run to its end and answers null (a failure is in the
// status).
boost::asio::awaitable<CommandResult> check_for_update(Shell* shell, std::shared_ptr<AppState> state);

}  // namespace pordavix::desktop::updater

namespace pordavix::desktop {

// Starts the update loop on the shell's runtime.
void spawn_update_task(Shell& shell);

}  // namespace pordavix::desktop
