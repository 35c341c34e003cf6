/*
 * Keeps the session's token pair in the platform credential store and reads account answers as
 * sessions. Each store operation first opens the entry with open_session_entry, which needs the
 * API base address and keys the entry by it under kCredentialService. Store failures are logged
 * with the store's own error text and returned as fixed texts for the user. load_saved_session
 * fills auth.tokens, save_session writes the JSON from write_tokens, and delete_saved_session
 * removes the entry before clearing the tokens in memory.
 */
#include "desktop/src/auth/saved_session.hpp"

#include "base/log.hpp"

namespace pordavix::desktop {
namespace {

namespace log = base::log;
namespace creds = platform::credentials;

constexpr std::string_view kTarget = "pordavix_desktop_lib::auth";
constexpr std::string_view kCredentialComment = "Pordavix account session";

// The store's own text says what failed, never what the secret held.
void log_store_failure(std::string_view what, const creds::CredentialError& e) {
  // Only the store's display text is logged, never the secret or the tokens.
  log::warn(kTarget, what, {{"error", e.display()}});
}

}  // namespace

std::expected<std::string, std::string> require_api_base(const AuthState& auth) {
  // The not-configured text is returned before the store is touched.
  if (!auth.api_base_url) return std::unexpected(std::string(kSignInNotConfiguredText));
  return *auth.api_base_url;
}

std::expected<creds::CredentialEntry, std::string> open_session_entry(AuthState& auth) {
  auto api_base = require_api_base(auth);
  if (!api_base) return std::unexpected(api_base.error());
  // The entry is keyed by service and base address, so each API base address has its own saved
  // session.
  auto entry = auth.credentials->open(kCredentialService, *api_base);
  if (!entry) {
    log_store_failure("secure storage refused the session entry", entry.error());
    return std::unexpected(std::string(kStorageAccessText));
  }
  return std::move(*entry);
}

RecordResult<Tokens> parse_saved_tokens(std::string_view secret) { return read_tokens(secret); }

std::expected<bool, std::string> load_saved_session(AuthState& auth) {
  auto entry = open_session_entry(auth);
  if (!entry) return std::unexpected(entry.error());
  auto secret = auth.credentials->read_secret(*entry);
  if (!secret) {
    // NoEntry means nobody is signed in: the result is false, with auth.tokens left unchanged.
    if (secret.error().kind == creds::CredentialFailure::NoEntry) return false;
    log_store_failure("secure storage could not read the saved session", secret.error());
    return std::unexpected(std::string(kStorageReadText));
  }
  auto tokens = parse_saved_tokens(*secret);
  if (!tokens) {
    // Only the kind of fault is logged, through record_error_name, so nothing from the secret
    // reaches the log.
    log::warn(kTarget, "the saved session is not a token pair", {{"reason", record_error_name(tokens.error())}});
    return std::unexpected(std::string(kSavedSessionUnreadableText));
  }
  // auth.tokens changes only after the secret has been read and parsed whole.
  auth.tokens = std::move(*tokens);
  return true;
}

AccountResult save_session(AuthState& auth, const Tokens& tokens) {
  auto secret = write_tokens(tokens);
  // A pair that cannot be written (invalid UTF-8) fails before the store is opened.
  if (!secret) return std::unexpected(std::string(kSessionNotWritableText));
  auto entry = open_session_entry(auth);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = auth.credentials->write_secret(*entry, *secret, kCredentialComment); !written) {
    log_store_failure("secure storage could not save the session", written.error());
    return std::unexpected(std::string(kSessionNotSavedText));
  }
  return {};
}

AccountResult delete_saved_session(AuthState& auth) {
  auto entry = open_session_entry(auth);
  if (!entry) return std::unexpected(entry.error());
  auto deleted = auth.credentials->delete_credential(*entry);
  // A missing entry counts as removed; any other failure stops here.
  if (!deleted && deleted.error().kind != creds::CredentialFailure::NoEntry) {
    log_store_failure("secure storage could not remove the saved session", deleted.error());
    return std::unexpected(std::string(kSessionNotRemovedText));
  }
  // The tokens are cleared only after a successful removal, so a failed delete leaves them in
  // place for a retry.
  auth.tokens.reset();
  return {};
}

RecordResult<Session> read_session_response(const HttpResponse& response) {
  // A truncated body is rejected before any parsing, as NotReceived.
  if (!response.complete()) return std::unexpected(RecordError::NotReceived);
  return read_session(response.body);
}

}  // namespace pordavix::desktop
