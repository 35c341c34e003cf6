#include "desktop/src/telemetry/telemetry_sender.hpp"

#include <cstdint>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/match.hpp"
#include "core/server/protocol.hpp"
#include "desktop/src/http_client.hpp"

namespace pordavix::desktop {
namespace {

namespace asio = boost::asio;
using Event = core::TelemetryEvent;

// Why the channel had no event for the sender.
enum class Waiting : std::uint8_t { Empty, Lagged, Closed };

Waiting waiting_after(const base::BroadcastError& error) {
  return base::match(
      error, [](const base::BroadcastEmpty&) { return Waiting::Empty; },
      [](const base::BroadcastLagged&) { return Waiting::Lagged; },
      [](const base::BroadcastClosed&) { return Waiting::Closed; });
}

// Takes and drops whatever the channel holds now, without waiting; a lag report is passed over.
void drain(base::BroadcastReceiver<Event>& events) {
  for (;;) {
    auto next = events.try_recv();
    if (!next && waiting_after(next.error()) != Waiting::Lagged) return;
  }
}

// The timer's next tick after `now` on the grid of `period` counted from `start`: ticks missed
// while a flush ran are skipped, and the grid never drifts.
base::Instant next_grid_tick(base::Instant start, base::Instant now, std::chrono::milliseconds period) {
  return start + ((now - start) / period + 1) * period;
}

}  // namespace

void mobile_fields_to_json(const Event& event, nlohmann::json& object) {
  object["mobile_id"] = event.mobile_id;
  object["mobile_platform"] = core::client_platform_name(event.mobile_platform);
  object["mobile_os_version"] = event.mobile_os_version;
  object["mobile_app_version"] = event.mobile_app_version;
  object["mobile_model"] = event.mobile_model;
}

nlohmann::json telemetry_event_to_json(const Event& event) {
  nlohmann::json object = nlohmann::json::object();
  object["event"] = event.event_name();
  object["event_id"] = event.event_id;
  object["occurred_at"] = event.occurred_at;
  mobile_fields_to_json(event, object);
  base::match(
      event.kind, [&](const Event::MobileConnected& connected) { object["new_pairing"] = connected.new_pairing; },
      [&](const Event::ControlSucceeded& control) {
        object["player"] = control.player;
        object["player_host"] = control.player_host;
        object["command"] = core::command_action_wire(control.command);
        if (control.delta_ms) object["delta_ms"] = *control.delta_ms;
        object["result"] = control.result;
      });
  return object;
}

std::string telemetry_batch_body(const TelemetryContext& context, const std::vector<Event>& batch) {
  nlohmann::json body = telemetry_context_to_json(context);
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : batch) events.push_back(telemetry_event_to_json(event));
  body["events"] = std::move(events);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> telemetry_sender(std::string api_base_url, TelemetryContext context,
                                       base::BroadcastReceiver<Event> events, asio::thread_pool* blocking,
                                       TelemetrySenderSettings settings) {
  TransferPolicy policy;
  policy.connect_timeout = settings.connect_timeout;
  policy.total_timeout = settings.total_timeout;
  auto built = HttpClient::build(policy);
  if (!built) co_return;
  std::shared_ptr<HttpClient> http = std::move(*built);
  const auto period = std::max(settings.period, std::chrono::milliseconds(1));

  // The loop wakes on one notifier, which both the channel and the timer wake, and then looks
  // at both; nothing is cancelled, so no event taken is ever lost.
  auto wake = base::Notifier::make();
  events.set_waker(wake);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::shared_ptr<base::Clock> clock = settings.clock ? settings.clock : base::system_clock();
  const auto start = clock->now();
  auto next_tick = start;  // the first tick is due at once
  bool timer_armed = false;
  bool changed = true;  // a tick or an event since the task last went idle
  std::vector<Event> batch;
  batch.reserve(kTelemetryBatchSize);

  for (;;) {
    bool flush = false;
    if (const auto now = clock->now(); now >= next_tick) {
      // One tick, whatever was missed.
      next_tick = next_grid_tick(start, now, period);
      timer_armed = false;
      changed = true;
      flush = !batch.empty();
    } else {
      auto next = events.try_recv();
      if (next) {
        changed = true;
        batch.push_back(std::move(*next));
        flush = batch.size() >= kTelemetryBatchSize;
      } else {
        switch (waiting_after(next.error())) {
          case Waiting::Closed: co_return;  // the batch in hand is dropped
          case Waiting::Lagged: break;      // the lost events are passed over
          case Waiting::Empty:
            // The timer is set only while the batch holds something to send: an empty batch has
            // nothing to do at a tick, so the task sleeps until an event comes, and the loop's
            // first pass after it moves the grid past the ticks it slept through.
            if (!timer_armed && !batch.empty()) {
              timer.expires_at(next_tick);
              timer.async_wait([wake](boost::system::error_code ec) {
                if (!ec) wake->notify();
              });
              timer_armed = true;
            }
            // A wake that brought nothing (the timer ahead of the clock's tick) is no new idle.
            if (settings.on_idle && changed) settings.on_idle(batch.size());
            changed = false;
            co_await wake->wait();
            break;
        }
      }
    }
    if (!flush) continue;

    TelemetryPost post{telemetry_batch_body(context, batch)};
    batch.clear();
    auto send = [http, api_base_url, post = std::move(post)]() mutable {
      return telemetry_accepted(post_telemetry(*http, api_base_url, std::move(post)));
    };
    auto sent = co_await base::run_blocking(*blocking, std::move(send), "telemetry task panicked");
    if (!sent || !*sent) drain(events);
  }
}

void spawn_telemetry_sender(asio::any_io_executor executor, asio::thread_pool& blocking, std::string api_base_url,
                            TelemetryContext context, base::BroadcastReceiver<Event> events,
                            TelemetrySenderSettings settings) {
  base::spawn_detached(executor, telemetry_sender(std::move(api_base_url), std::move(context), std::move(events),
                                                  &blocking, settings));
}

}  // namespace pordavix::desktop
