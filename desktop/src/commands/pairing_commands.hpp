#pragma once
// The pairing dialog's commands: which request to show, and the user's decision on it. Both
// go straight to the agent's pairing queue. Deciding only signals the waiting phone's
// connection; that connection pairs or refuses the phone itself, because it owns the socket
// and the phone's session state.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

struct AppState;

// The head request as {request_id, device_name, peer_ip, expires_at, waiting_count}, or null.
// Requests whose time is up are ended first, so they are never shown.
boost::asio::awaitable<CommandResult> get_pending_pairing(std::shared_ptr<AppState> state);

// Hands the decision to the head request's connection and answers null; "This request has
// ended. Ask the phone to connect again." when `request_id` is not the undecided head, "Phone
// disconnected" when its connection is gone.
boost::asio::awaitable<CommandResult> decide_pairing(std::shared_ptr<AppState> state, std::string request_id,
                                                     bool allow);

}  // namespace pordavix::desktop
