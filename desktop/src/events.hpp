#pragma once
// The agent-event forwarder: passes each event of the phone link service to the pages as
// "agent://event", brings the settings window up when a phone asks to pair, and tells the user
// when a phone that was paired before was let in again without asking.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/server/agent_shared.hpp"

namespace pordavix::desktop {

class Shell;

inline constexpr std::string_view kAgentEventName = "agent://event";
inline constexpr std::string_view kNotificationTitle = "Pordavix";

// The page's payload: compact JSON, `type` first, then the event's fields in order.
[[nodiscard]] std::string agent_event_payload(const core::AgentEvent& event);

// The reconnection notice for a UI language code (English for any other code), naming the phone.
[[nodiscard]] std::string reconnected_notification_body(std::string_view code, std::string_view device_name);

// Handles the events one at a time, in order, until the channel is closed and drained.
boost::asio::awaitable<void> forward_agent_events(Shell* shell, base::Receiver<core::AgentEvent> events);

// Starts the forwarder on the shell's runtime, detached.
void spawn_agent_event_forwarder(Shell& shell, base::Receiver<core::AgentEvent> events);

}  // namespace pordavix::desktop
