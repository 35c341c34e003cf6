#pragma once
// The account state that AppState keeps behind its `auth` lock: the API base address that every
// account request goes to, the session tokens, the sign-in waiting for the user in the browser,
// and what the account's work is done with (the credential store that keeps the saved session,
// the clock a sign-in expires on, the shared HTTP client). Only ever touched with `auth` held.
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "desktop/src/auth/account_records.hpp"
#include "desktop/src/http_client.hpp"
#include "platform/credentials/credential_store.hpp"

namespace pordavix::desktop {

// The sign-in that `begin_login` started and that has not ended yet.
struct PendingLogin {
  std::string state;         // 43 characters: 32 random bytes, URL-safe base64 without padding
  base::Instant started_at;  // when the browser was sent to the sign-in address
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
