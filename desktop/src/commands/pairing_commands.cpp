/*
 * Both commands lock the agent slot and answer the not-started error when no agent runs; otherwise
 * they read or change the pairing queue held in the agent's shared state and turn the outcome into
 * a command result.
 */
#include "desktop/src/commands/pairing_commands.hpp"

#include "core/server/pairing.hpp"
#include "desktop/src/app_state.hpp"

namespace pordavix::desktop {

boost::asio::awaitable<CommandResult> get_pending_pairing(std::shared_ptr<AppState> state) {
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  const auto view = core::pending_pairing_view(*(*agent)->shared);
  co_return CommandValue::parse(core::pending_pairing_view_json(view), nullptr, false);
}

boost::asio::awaitable<CommandResult> decide_pairing(std::shared_ptr<AppState> state, std::string request_id,
                                                     bool allow) {
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  auto decided = core::decide_pairing_request(*(*agent)->shared, request_id, allow);
  // A refused decision answers the queue's own error text unchanged.
  if (!decided) co_return command_error(decided.error());
  co_return command_ok();
}

}  // namespace pordavix::desktop
