/*
 * Builds and posts the desktop events and starts the phone telemetry sender. Each event body is
 * the context's JSON with "event" and an optional "membership_status" added. The body is posted
 * through the account state's HTTP client on the blocking pool. The answer counts only when its
 * status is 2xx. Missing prerequisites return false before any request is made.
 */
#include "desktop/src/telemetry/telemetry.hpp"

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/telemetry/telemetry_sender.hpp"

namespace pordavix::desktop {
namespace {

// The access token of the signed-in account, when the account state holds one.
template <class Auth>
const std::string* access_token(const Auth& auth) {
  // Reads a token only when the account state's type has a tokens member whose pointee has
  // access_token; for any other type every call yields nullptr, so a send that asks for the bearer
  // token returns false.
  if constexpr (requires { auth.tokens->access_token; })
    return auth.tokens ? &auth.tokens->access_token : nullptr;
  else
    return nullptr;
}

}  // namespace

std::string_view membership_status_text(MembershipStatus status) {
  switch (status) {
    case MembershipStatus::Member:
      return "member";
    case MembershipStatus::Guest:
      return "guest";
    case MembershipStatus::Unknown:
      // Unknown breaks out to the shared final return, which also covers any value outside the
      // three enumerators.
      break;
  }
  return "unknown";
}

std::string desktop_event_body(const TelemetryContext& context, std::string_view event,
                               std::optional<MembershipStatus> membership) {
  nlohmann::json body = telemetry_context_to_json(context);
  body["event"] = event;
  if (membership) body["membership_status"] = membership_status_text(*membership);
  // The added keys join the context's keys in one sorted object; indent -1 gives compact output,
  // and replace writes invalid UTF-8 as U+FFFD rather than throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<bool> send_desktop_event(AuthState& auth, TelemetryContext context, std::string event,
                                                std::optional<MembershipStatus> membership, bool with_bearer,
                                                boost::asio::thread_pool& blocking) {
  // A missing base address or client returns false before the body is even built.
  if (!auth.api_base_url || !auth.http) co_return false;
  TelemetryPost post;
  post.body = desktop_event_body(context, event, membership);
  post.timeout = kDesktopEventTimeout;
  if (with_bearer) {
    const std::string* token = access_token(auth);
    if (token == nullptr) co_return false;
    post.bearer_token = *token;
  }
  // The client pointer, base address and post are captured into the lambda, so the blocking thread
  // needs nothing more from auth.
  auto send = [http = auth.http, api_base = *auth.api_base_url, post = std::move(post)]() mutable {
    return telemetry_accepted(post_telemetry(*http, api_base, std::move(post)));
  };
  // When run_blocking yields no value, or the post was not accepted, the result is false.
  auto sent = co_await base::run_blocking(blocking, std::move(send), "telemetry task panicked");
  co_return sent && *sent;
}

boost::asio::awaitable<bool> send_desktop_stopped(AuthState& auth, TelemetryContext context,
                                                  boost::asio::thread_pool& blocking) {
  // Passes no membership and no bearer token, so only the base address and client are needed.
  co_return co_await send_desktop_event(auth, std::move(context), "desktop_stopped", std::nullopt, false, blocking);
}

void spawn_telemetry_task(Shell& shell, std::string api_base_url, TelemetryContext context,
                          base::BroadcastReceiver<core::TelemetryEvent> events) {
  // Both the executor and the blocking pool come from the shell's runtime, and the sender runs
  // with its default settings.
  spawn_telemetry_sender(shell.runtime().executor(), shell.runtime().blocking_pool(), std::move(api_base_url),
                         std::move(context), std::move(events));
}

}  // namespace pordavix::desktop
