#pragma once
// The account state that AppState keeps behind its `auth` lock. Today it holds the API base
// address and the shared HTTP client; the signed-in account, its tokens and a pending sign-in
// join it with the account itself.
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/http_client.hpp"

namespace pordavix::desktop {

struct AuthState {
  std::optional<std::string> api_base_url;  // none: no sign-in, no telemetry
  // The one HTTP client of the desktop; always its last member.
  std::shared_ptr<HttpClient> http;
};

}  // namespace pordavix::desktop
