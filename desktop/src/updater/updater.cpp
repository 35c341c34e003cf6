#include "desktop/src/updater/updater.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/match.hpp"
#include "base/runtime.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/texts.hpp"
#include "platform/system/test_switches.hpp"

namespace pordavix::desktop::updater {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUpdateTaskPanicText = "update task panicked";

// A run under way or an update waiting for the restart: no new run.
bool refuses_new_run(const UpdateStatus& status) {
  return base::match(
      status, [](const Idle&) { return false; }, [](const Checking&) { return true; },
      [](const Downloading&) { return true; }, [](const Ready&) { return true; },
      [](const UpToDate&) { return false; }, [](const Error&) { return false; });
}

// Claims the updater for a new run by setting Checking; false while a run is active or a
// downloaded update awaits the restart. Checking the status and claiming it under one lock
// keeps two callers from both getting past the check.
bool begin_run(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  if (refuses_new_run(state.status)) return false;
  state.status = Checking{};
  return true;
}

// What the check found: an error, nothing newer, or the release to install.
using CheckOutcome = std::expected<std::optional<UpdateRelease>, std::string>;

CheckOutcome check_for_newer(const UpdaterOptions& options) {
  auto updater = Updater::build(options);
  if (!updater) return std::unexpected(updater.error());
  auto release = updater->check();
  if (!release || !*release) return release;
  const auto running = parse_version(options.current_version);
  if (!running) return std::unexpected(fmt::format("the running version `{}` is not a semantic version: {}",
                                                   options.current_version, running.error()));
  if (compare_versions((*release)->parsed_version, *running) <= 0) return std::optional<UpdateRelease>();
  return release;
}

std::expected<void, std::string> install_release(const UpdaterOptions& options, const UpdateRelease& release) {
  auto updater = Updater::build(options);
  if (!updater) return std::unexpected(updater.error());
  return updater->download_and_install(release);
}

// The blocking steps of a run, as named functors for run_blocking (g++ 12 mishandles capturing
// lambdas inside a co_await expression).
struct CheckJob {
  std::shared_ptr<const UpdaterOptions> options;
  CheckOutcome operator()() const { return check_for_newer(*options); }
};

struct InstallJob {
  std::shared_ptr<const UpdaterOptions> options;
  std::shared_ptr<const UpdateRelease> release;
  std::expected<void, std::string> operator()() const { return install_release(*options, *release); }
};

}  // namespace

CommandValue update_status_json(const UpdateStatus& status) {
  CommandValue o = CommandValue::object();
  base::match(
      status, [&o](const Idle&) { o["state"] = "idle"; }, [&o](const Checking&) { o["state"] = "checking"; },
      [&o](const Downloading&) { o["state"] = "downloading"; },
      [&o](const Ready& s) {
        o["state"] = "ready";
        o["version"] = s.version;
        o["notes"] = s.notes ? CommandValue(*s.notes) : CommandValue(nullptr);
      },
      [&o](const UpToDate&) { o["state"] = "up_to_date"; },
      [&o](const Error& s) {
        o["state"] = "error";
        o["message"] = s.message;
      });
  return o;
}

void set_update_state(UpdateState& state, UpdateStatus status) {
  {
    std::lock_guard lock(state.mutex);
    std::swap(state.status, status);
  }
  // `status` now holds the old value, released outside the lock.
}

UpdateStatus read_update_state(const UpdateState& state) {
  std::lock_guard lock(state.mutex);
  return state.status;
}

std::string_view update_ready_template(std::string_view ui_language) { return texts_for(ui_language).update_ready; }

std::string update_ready_body(std::string_view ui_language, std::string_view version) {
  return fill_placeholder(update_ready_template(ui_language), version);
}

UpdaterOptions default_updater_options(const AppContext& context, std::vector<std::string> launch_arguments) {
  UpdaterOptions options;
  const UpdaterSettings& settings = context.config.updater;
  options.endpoints = settings.endpoints;
  options.pubkey = settings.pubkey;
  options.install_mode = settings.install_mode;
  options.current_version = context.package.version.to_string();
  options.launch_arguments = std::move(launch_arguments);
  // Builds with the test switches only: the whole application is pointed at a local HTTPS
  // server whose CA and signing key the test made. Other builds read none of these.
  if (auto endpoint = platform::test_switch(platform::kUpdaterEndpointSwitch)) options.endpoints = {*endpoint};
  if (auto pubkey = platform::test_switch(platform::kUpdaterPubkeySwitch)) options.pubkey = *pubkey;
  if (auto ca = platform::test_switch(platform::kUpdaterCaSwitch)) options.ca_file = *ca;
  return options;
}

UpdaterOptions updater_options(Shell& shell) {
  if (auto managed = shell.try_state<UpdaterOptions>()) return *managed;
  return default_updater_options(shell.context(), {});
}

asio::awaitable<void> run_update_task(Shell* shell) {
  auto state = shell->try_state<UpdateState>();
  if (!state || !begin_run(*state)) co_return;
  auto options = std::make_shared<const UpdaterOptions>(updater_options(*shell));
  auto& pool = shell->runtime().blocking_pool();

  CheckJob check_job{options};
  auto checked = co_await base::run_blocking(pool, std::move(check_job), std::string(kUpdateTaskPanicText));
  if (!checked || !*checked) {
    set_update_state(*state, Error{checked ? checked->error() : checked.error()});
    co_return;
  }
  if (!**checked) {
    set_update_state(*state, UpToDate{});
    co_return;
  }
  auto release = std::make_shared<const UpdateRelease>(std::move(***checked));
  set_update_state(*state, Downloading{});

  InstallJob install_job{options, release};
  auto installed = co_await base::run_blocking(pool, std::move(install_job), std::string(kUpdateTaskPanicText));
  if (!installed || !*installed) {
    set_update_state(*state, Error{installed ? installed->error() : installed.error()});
    co_return;
  }
  // Only where installing does not end the process.
  set_update_state(*state, Ready{release->version, release->notes});
  const std::string_view code = co_await current_ui_language(*shell);
  (void)shell->show_notification("Pordavix", update_ready_body(code, release->version));
}

asio::awaitable<void> update_loop(Shell* shell, UpdateLoopTiming timing) {
  auto sleep = [&timing](std::chrono::milliseconds d) -> asio::awaitable<void> {
    if (timing.sleep) return timing.sleep(d);
    return base::sleep_for(d);
  };
  co_await sleep(timing.first_delay);
  for (;;) {
    if (timing.run)
      co_await timing.run();
    else
      co_await run_update_task(shell);
    co_await sleep(timing.interval);
  }
}

asio::awaitable<CommandResult> check_for_update(Shell* shell, std::shared_ptr<AppState>) {
  co_await run_update_task(shell);
  co_return command_ok();
}

}  // namespace pordavix::desktop::updater

namespace pordavix::desktop {

void spawn_update_task(Shell& shell) {
  base::spawn_detached(shell.runtime().executor(), updater::update_loop(&shell, updater::UpdateLoopTiming{}));
}

}  // namespace pordavix::desktop
