#include "desktop/src/startup/startup_task.hpp"

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"

namespace pordavix::desktop {
namespace {

namespace asio = boost::asio;

// Records in the configuration that the installation has been reported; without a running
// agent nothing is recorded. A failed save is ignored: the flag is written with the next save.
asio::awaitable<void> record_install_reported(AppState& state) {
  auto agent = co_await state.agent.lock();
  if (!agent->has_value()) co_return;
  const std::shared_ptr<core::AgentShared> shared = (*agent)->shared;
  shared->config.lock()->telemetry_install_reported = true;
  auto saving = core::save_config(shared);
  (void)co_await std::move(saving);
}

}  // namespace

MembershipStatus membership_status_of(const RestoreOutcome& restored) {
  if (!restored) return MembershipStatus::Unknown;
  return restored->has_value() ? MembershipStatus::Member : MembershipStatus::Guest;
}

asio::awaitable<void> startup_task(Shell* shell, TelemetryContext context, bool install_reported,
                                   StartupTaskTiming timing) {
  // The task keeps a share of the state: it never ends, so its frame (and the account lock it
  // may hold) can outlive the shell's own hold when the runtime goes down last.
  const std::shared_ptr<AppState> state = shell->try_state<AppState>();
  if (!state) co_return;
  asio::thread_pool& blocking = shell->runtime().blocking_pool();
  bool install_sent = false;
  {
    // Held until both events are sent, so that sign-in and refresh wait for the restore.
    auto auth = co_await state->auth.lock();
    if (!install_reported)
      install_sent = co_await send_desktop_event(*auth, context, "desktop_installed", std::nullopt, false, blocking);
    RestoreOutcome restored = co_await restore_session(*auth, blocking);
    const MembershipStatus membership = membership_status_of(restored);
    if (restored) state->account.set(std::move(*restored));
    (void)co_await send_desktop_event(*auth, context, "desktop_started", membership, false, blocking);
  }
  if (install_sent) co_await record_install_reported(*state);

  for (;;) {
    if (timing.sleep)
      co_await timing.sleep(timing.refresh_interval);
    else
      co_await base::sleep_for(timing.refresh_interval);
    (void)co_await refresh_account_state(*state, blocking);
  }
}

void spawn_startup_task(Shell& shell, TelemetryContext context, bool install_reported) {
  base::spawn_detached(shell.runtime().executor(),
                       startup_task(&shell, std::move(context), install_reported, StartupTaskTiming{}));
}

}  // namespace pordavix::desktop
