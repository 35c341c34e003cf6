#pragma once
// Everything the account features share, kept in AppState behind its `auth` lock: where the
// account API lives, the current tokens, a browser sign-in still in progress, and the tools the
// account code works with (the credential store holding the saved session, the clock sign-ins
// time out by, the shared HTTP client). Only ever touched with `auth` held.
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "desktop/src/auth/account_records.hpp"
#include "desktop/src/http_client.hpp"
#include "platform/credentials/credential_store.hpp"

namespace pordavix::desktop {

// A browser sign-in from `begin_login` that is still waiting to complete, time out or be cancelled.
struct PendingLogin {
  std::string state;         // 43 characters: 32 random bytes, URL-safe base64 without padding
  base::Instant started_at;  // time the sign-in page was opened in the browser
};

struct AuthState {
  AuthState(std::optional<std::string> api_base, std::shared_ptr<HttpClient> http_client,
            std::shared_ptr<platform::credentials::CredentialStore> credential_store =
                platform::credentials::system_credential_store(),
            std::shared_ptr<base::Clock> monotonic = base::system_clock())
      : api_base_url(std::move(api_base)),
        credentials(std::move(credential_store)),
        clock(std::move(monotonic)),
        http(std::move(http_client)) {}

  // Resolved at start, without a trailing "/"; none: no sign-in, no telemetry. Never changes.
  std::optional<std::string> api_base_url;
  std::optional<Tokens> tokens;  // in memory; filled from the credential store or the API
  std::optional<PendingLogin> pending;
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  std::shared_ptr<base::Clock> clock;
  // The one HTTP client of the desktop; always its last member.
  std::shared_ptr<HttpClient> http;
};

}  // namespace pordavix::desktop
