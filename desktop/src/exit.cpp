/*
 * Handles only the exit run event: the stop report is sent and awaited first, then the agent's
 * network services are shut down, each phase skipped when its lock is busy or no agent runs.
 */
#include "desktop/src/exit.hpp"

#include <optional>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/telemetry/telemetry.hpp"

namespace pordavix::desktop {
namespace {

// Reports "desktop_stopped" and waits for the request to end.
void telemetry_phase(Shell& shell, AppState& state) {
  std::optional<TelemetryContext> context;
  {
    // The agent lock is released at the end of this block, before the telemetry request blocks.
    auto agent = state.agent.try_lock();
    if (!agent || !(*agent)->has_value()) return;
    std::string installation_id = (**agent)->shared->config.lock()->telemetry_installation_id;
    context = build_telemetry_context(std::move(installation_id), running_version());
  }
  auto auth = state.auth.try_lock();
  // A busy auth lock skips the report; the shutdown phase still runs.
  if (!auth) return;
  (void)base::block_on(shell.runtime().executor(),
                       send_desktop_stopped(**auth, std::move(*context), shell.runtime().blocking_pool()));
}

// Stops accepting phones, stops the Bluetooth listener and withdraws the mDNS announcement.
void shutdown_phase(AppState& state) {
  auto agent = state.agent.try_lock();
  if (!agent || !(*agent)->has_value()) return;
  // Three dereferences: the lock guard, the optional, then the agent handle.
  core::agent_exit_steps(***agent);
}

}  // namespace

void on_run_event(Shell& shell, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  auto state = shell.try_state<AppState>();
  if (!state) return;
  // Order: the report is sent and awaited before the services are shut down.
  telemetry_phase(shell, *state);
  shutdown_phase(*state);
}

}  // namespace pordavix::desktop
