#pragma once
// The saved session: the two session tokens kept in the credential store, one entry per API base
// address (the entry's user name is the address, under the service name "Pordavix"), as one
// compact JSON object. Every operation takes the account state with `auth` held; its error is
// a text that the settings window shows unchanged. A failure leaves the tokens in memory and
// the stored entry as they were.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/src/auth/account_records.hpp"
#include "desktop/src/auth/auth_state.hpp"

namespace pordavix::desktop {

inline constexpr std::string_view kCredentialService = "Pordavix";

inline constexpr std::string_view kSignInNotConfiguredText =
    "Sign-in is not configured for this build yet. You can continue as a guest.";
inline constexpr std::string_view kStorageAccessText = "Couldn't access secure account storage.";
inline constexpr std::string_view kStorageReadText = "Couldn't read secure account storage.";
inline constexpr std::string_view kSavedSessionUnreadableText = "The saved session could not be read.";
inline constexpr std::string_view kSessionNotWritableText = "Couldn't save the session.";
inline constexpr std::string_view kSessionNotSavedText = "Couldn't save the session securely.";
inline constexpr std::string_view kSessionNotRemovedText = "Couldn't remove the saved session. Please try again.";

using AccountResult = std::expected<void, std::string>;

// The API base address, or the not-configured text.
[[nodiscard]] std::expected<std::string, std::string> require_api_base(const AuthState& auth);

// The saved-session entry of this API base address; touches nothing in the store.
[[nodiscard]] std::expected<platform::credentials::CredentialEntry, std::string> open_session_entry(
    AuthState& auth);

[[nodiscard]] RecordResult<Tokens> parse_saved_tokens(std::string_view secret);

// Loads the saved session into `tokens`: true when there was one, false when the store has no
// entry (not an error: nobody is signed in).
[[nodiscard]] std::expected<bool, std::string> load_saved_session(AuthState& auth);

// Writes `tokens` into the entry; the tokens in memory are not changed.
[[nodiscard]] AccountResult save_session(AuthState& auth, const Tokens& tokens);

// Removes the entry (a missing one counts as removed) and then clears `tokens`.
[[nodiscard]] AccountResult delete_saved_session(AuthState& auth);

// An account API answer read as a `Session`; a body that did not arrive whole is no session.
[[nodiscard]] RecordResult<Session> read_session_response(const HttpResponse& response);

}  // namespace pordavix::desktop
