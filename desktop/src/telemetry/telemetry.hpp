#pragma once
// The desktop's telemetry: the desktop events (installed, started, stopped, signed in), each
// posted on its own to "/telemetry/events" under the API base address, and the start of the
// phone telemetry sender (telemetry_sender.hpp).
//
// Telemetry is sent once and never retried, queued or logged: a lost event is lost.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/broadcast.hpp"
#include "core/server/telemetry.hpp"
#include "desktop/src/auth/auth_state.hpp"
#include "desktop/src/telemetry/telemetry_context.hpp"

namespace pordavix::desktop {

class Shell;

// A desktop event's own time limit, in place of the shared client's.
inline constexpr std::chrono::milliseconds kDesktopEventTimeout{3'000};

// Account situation at launch: a saved account came back, or the user is anonymous.
enum class MembershipStatus {
  Member,   // a saved account was restored
  Guest,    // there was no saved account
  Unknown,  // restoring the account failed
};

// "member", "guest", "unknown".
[[nodiscard]] std::string_view membership_status_text(MembershipStatus status);

// The compact body of one desktop event: the context, "event" and, when given,
// "membership_status", keys in byte order.
[[nodiscard]] std::string desktop_event_body(const TelemetryContext& context, std::string_view event,
                                             std::optional<MembershipStatus> membership);

// Posts one desktop event through the account state's shared HTTP client, within 3 s, with the
// access token as bearer token when `with_bearer` is set; true only for a 2xx answer. Nothing is
// sent without an API base address, nor when the bearer token is asked for and no tokens are
// held. The caller holds the `auth` lock for the whole call; the request runs on `blocking`.
[[nodiscard]] boost::asio::awaitable<bool> send_desktop_event(AuthState& auth, TelemetryContext context,
                                                              std::string event,
                                                              std::optional<MembershipStatus> membership,
                                                              bool with_bearer, boost::asio::thread_pool& blocking);

// "desktop_stopped": no membership status, no bearer token.
[[nodiscard]] boost::asio::awaitable<bool> send_desktop_stopped(AuthState& auth, TelemetryContext context,
                                                                boost::asio::thread_pool& blocking);

// Starts the phone telemetry sender on the shell's runtime, detached, with a receiver of the
// agent's telemetry events.
void spawn_telemetry_task(Shell& shell, std::string api_base_url, TelemetryContext context,
                          base::BroadcastReceiver<core::TelemetryEvent> events);

}  // namespace pordavix::desktop
