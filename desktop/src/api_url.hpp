#pragma once
// The API base address that sign-in, the account and telemetry go to. Tokens are sent there, so
// only an address safe for them is accepted: https to any host, plain http only to this machine
// ("localhost", "127.0.0.1" or "[::1]" as a browser would read the host), never with a user name,
// a password, a query or a fragment (not even a bare "?" or "#").
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/environment.hpp"

namespace pordavix::desktop {

// The environment variable that replaces the built-in address; set and empty switches the API off.
inline constexpr std::string_view kApiUrlVariable = "PORDAVIX_API_URL";

// The API base address in its normalized form without any final "/", or none when the system has
// no API. From PORDAVIX_API_URL when it is set and valid UTF-8 (even when empty), else from the
// built-in address (a build setting). Reads the environment on every call.
[[nodiscard]] std::optional<std::string> resolve_api_base_url(
    const platform::Environment& env = platform::process_environment());

// The checks alone: the address that this text gives, or none.
[[nodiscard]] std::optional<std::string> api_base_url_from(std::string_view text);

}  // namespace pordavix::desktop
