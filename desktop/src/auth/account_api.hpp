#pragma once
// The requests of the account API, as the restore, the refresh and the sign-in commands send
// them through the shared HTTP client: a path after the API base address, a JSON body written
// compact with its keys in byte order, and a bearer token where the request needs the account.
// Nothing here logs a request: bodies and headers carry tokens and the sign-in state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/http_client.hpp"

namespace pordavix::desktop {

inline constexpr std::string_view kAccountLogTarget = "pordavix_desktop_lib::auth";

// The most of an account answer that is received: a user or a session is a few hundred bytes.
inline constexpr std::uint64_t kAccountAnswerBytes = 64 * 1024;

// GET `path`, with the access token as its bearer token.
[[nodiscard]] inline HttpRequest account_get(std::string_view api_base, std::string_view path,
                                             std::string_view access_token) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::string(api_base) + std::string(path);
  r.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  r.max_body_bytes = kAccountAnswerBytes;
  return r;
}

// POST `path` with `body` as "application/json".
[[nodiscard]] inline HttpRequest account_post(std::string_view api_base, std::string_view path,
                                              const nlohmann::json& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(api_base) + std::string(path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.max_body_bytes = kAccountAnswerBytes;
  return r;
}

// 400 to 599: the API refused.
[[nodiscard]] constexpr bool is_failure_status(long status) { return status >= 400 && status <= 599; }
[[nodiscard]] constexpr bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace pordavix::desktop
