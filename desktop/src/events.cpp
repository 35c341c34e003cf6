#include "desktop/src/events.hpp"

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/texts.hpp"
#include "desktop/src/tray.hpp"

namespace pordavix::desktop {

std::string agent_event_payload(const core::AgentEvent& event) { return core::agent_event_json(event); }

std::string reconnected_notification_body(std::string_view code, std::string_view device_name) {
  return fill_placeholder(texts_for(code).reconnected, device_name);
}

boost::asio::awaitable<void> forward_agent_events(Shell* shell, base::Receiver<core::AgentEvent> events) {
  auto notifier = base::Notifier::make();
  for (;;) {
    auto event = co_await base::async_recv(events, notifier);
    if (!event) co_return;
    (void)shell->emit(kAgentEventName, agent_event_payload(*event));
    if (event->get_if<core::AgentEvent::PairRequested>()) {
      show_settings_window(*shell);
    } else if (const auto* approved = event->get_if<core::AgentEvent::PairAutoApproved>()) {
      const auto code = co_await current_ui_language(*shell);
      (void)shell->show_notification(std::string(kNotificationTitle),
                                     reconnected_notification_body(code, approved->device_name));
    }
  }
}

void spawn_agent_event_forwarder(Shell& shell, base::Receiver<core::AgentEvent> events) {
  base::spawn_detached(shell.runtime().executor(), forward_agent_events(&shell, std::move(events)));
}

}  // namespace pordavix::desktop
