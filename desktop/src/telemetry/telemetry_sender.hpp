#pragma once
// The phone telemetry sender: one long-lived task that collects the phone link service's
// telemetry events (a phone connected, a phone's command succeeded) into batches of at most 20
// and posts each batch with the telemetry context to "/telemetry/events".
//
// A batch goes out when its 20th event arrives, or at the next tick of a 2-second timer on a
// fixed grid (missed ticks are skipped, not made up). A batch that fails (no answer within 3 s,
// a status outside 2xx) is dropped together with every event queued at that moment; nothing is
// retried and nothing is logged. The task ends when the event channel closes, without sending
// the batch in hand.
//
// Built without the desktop shell, so that the agent test harness can run it too.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "core/server/telemetry.hpp"
#include "desktop/src/telemetry/telemetry_context.hpp"

namespace pordavix::desktop {

inline constexpr std::size_t kTelemetryBatchSize = 20;

struct TelemetrySenderSettings {
  std::chrono::milliseconds period{2'000};           // the timer's grid
  std::chrono::milliseconds connect_timeout{2'000};  // the task's own HTTP client
  std::chrono::milliseconds total_timeout{3'000};
  // The clock the grid is counted on; none: the system's. The timer's waits follow it on the
  // system clock; a test's manual clock decides the ticks each time the task wakes.
  std::shared_ptr<base::Clock> clock{};
  // Tests: called with the batch's size each time the task, after a tick or an event, waits for
  // the next one.
  std::function<void(std::size_t)> on_idle{};
};

// Writes "mobile_id", "mobile_platform", "mobile_os_version", "mobile_app_version" and
// "mobile_model" into an event's object.
void mobile_fields_to_json(const core::TelemetryEvent& event, nlohmann::json& object);

// One event's object: "event", "event_id", "occurred_at" (a number), the phone's fields, and
// "new_pairing" or "player", "player_host", "command", "delta_ms" (only when present), "result".
[[nodiscard]] nlohmann::json telemetry_event_to_json(const core::TelemetryEvent& event);

// The compact body of one flush: the context's keys and "events" (oldest first), every object's
// keys in ascending byte order.
[[nodiscard]] std::string telemetry_batch_body(const TelemetryContext& context,
                                               const std::vector<core::TelemetryEvent>& batch);

// The task. Requests run on `blocking`; nobody waits for it.
boost::asio::awaitable<void> telemetry_sender(std::string api_base_url, TelemetryContext context,
                                              base::BroadcastReceiver<core::TelemetryEvent> events,
                                              boost::asio::thread_pool* blocking, TelemetrySenderSettings settings);

// Starts the task on `executor`, detached.
void spawn_telemetry_sender(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking,
                            std::string api_base_url, TelemetryContext context,
                            base::BroadcastReceiver<core::TelemetryEvent> events,
                            TelemetrySenderSettings settings = {});

}  // namespace pordavix::desktop
