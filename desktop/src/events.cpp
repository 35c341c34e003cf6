/*
 * Forwards agent events from a channel to the pages and reacts to some of them, one event at a
 * time. forward_agent_events emits each event's JSON, then awaits the reaction chosen by
 * reaction_to before receiving the next, so a slow reaction, such as reading the UI language for a
 * notice, holds back later events. spawn_agent_event_forwarder starts this loop detached on the
 * shell's runtime.
 */
#include "desktop/src/events.hpp"

#include "base/async.hpp"
#include "base/match.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/texts.hpp"
#include "desktop/src/tray.hpp"

namespace pordavix::desktop {

std::string agent_event_payload(const core::AgentEvent& event) { return core::agent_event_json(event); }

std::string reconnected_notification_body(std::string_view code, std::string_view device_name) {
  // The device name replaces the placeholder in the language's reconnection text.
  return fill_placeholder(texts_for(code).reconnected, device_name);
}

namespace {

using AgentEvent = core::AgentEvent;

boost::asio::awaitable<void> show_settings(Shell* shell) {
  show_settings_window(*shell);
  co_return;
}

boost::asio::awaitable<void> notify_reconnected(Shell* shell, std::string device_name) {
  // The language is read when the notice is shown; the notification's result is ignored.
  const auto code = co_await current_ui_language(*shell);
  (void)shell->show_notification(std::string(kNotificationTitle), reconnected_notification_body(code, device_name));
}

boost::asio::awaitable<void> no_reaction() { co_return; }

// What the desktop does on an agent event besides passing it to the page: a pairing request
// brings the settings window up, and a phone approved again is announced.
boost::asio::awaitable<void> reaction_to(Shell* shell, AgentEvent event) {
  // Each alternative answers an awaitable without running it; the caller awaits it, so a
  // PairRequested event shows the settings window only once that happens.
  return base::match(
      std::move(event), [&](AgentEvent::PairRequested&&) { return show_settings(shell); },
      [&](AgentEvent::PairAutoApproved&& approved) {
        return notify_reconnected(shell, std::move(approved.device_name));
      },
      [](AgentEvent::PairCompleted&&) { return no_reaction(); },
      [](AgentEvent::ClientConnected&&) { return no_reaction(); },
      [](AgentEvent::ClientDisconnected&&) { return no_reaction(); });
}

}  // namespace

boost::asio::awaitable<void> forward_agent_events(Shell* shell, base::Receiver<core::AgentEvent> events) {
  auto notifier = base::Notifier::make();
  for (;;) {
    // One notifier, made before the loop, serves every receive.
    auto event = co_await base::async_recv(events, notifier);
    // An empty result means the channel is closed and drained; the loop ends.
    if (!event) co_return;
    (void)shell->emit(kAgentEventName, agent_event_payload(*event));
    auto reacting = reaction_to(shell, std::move(*event));
    co_await std::move(reacting);
  }
}

void spawn_agent_event_forwarder(Shell& shell, base::Receiver<core::AgentEvent> events) {
  base::spawn_detached(shell.runtime().executor(), forward_agent_events(&shell, std::move(events)));
}

}  // namespace pordavix::desktop
