#pragma once
// Signing in through the system browser and signing out: the settings page's `begin_login`,
// `poll_login`, `cancel_login` and `logout`, and `sign_out`, which `logout` and a sign-in that
// was cancelled while its exchange was in flight share.
//
// `begin_login` gets the provider's sign-in address from the API, tied to a fresh random state,
// and opens it in the browser; the page then calls `poll_login` repeatedly, which asks the API
// about that state and saves the session once the user has finished. `login_generation` guards
// against a late result: `cancel_login` and `logout` bump it before taking `auth`, and a
// `poll_login` that finds it changed after its exchange signs out again instead of keeping the
// session.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/auth/saved_session.hpp"
#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

struct AppState;
class Shell;

// The providers' sign-in hosts; the address from the API must name exactly this host.
inline constexpr std::string_view kGoogleSignInHost = "accounts.google.com";
inline constexpr std::string_view kAppleSignInHost = "appleid.apple.com";

// How long a sign-in waits for the user; a poll at exactly this age still asks the API.
inline constexpr std::chrono::seconds kSignInLifetime{600};

inline constexpr std::string_view kSignInUnreachableText = "Couldn't reach the sign-in service.";
inline constexpr std::string_view kProviderNotConfiguredText =
    "This sign-in provider is not configured yet. You can continue as a guest.";
inline constexpr std::string_view kSignInNotStartedText = "Couldn't start sign-in.";
inline constexpr std::string_view kInvalidSignInResponseText = "Invalid sign-in response.";
inline constexpr std::string_view kInvalidSignInAddressText = "Invalid sign-in address.";
inline constexpr std::string_view kBrowserNotOpenedText = "Couldn't open your browser. Please try again.";
inline constexpr std::string_view kSignInCancelledText = "Sign-in cancelled.";
inline constexpr std::string_view kSignInExpiredText = "Sign-in expired. Please try again.";
inline constexpr std::string_view kExchangeUnreachableText = "Couldn't reach the sign-in service. Please try again.";
inline constexpr std::string_view kExchangeRefusedText = "Sign-in expired or was cancelled. Please try again.";

// A new sign-in state: 32 bytes of the cryptographic generator in URL-safe base64 without
// padding (43 characters).
[[nodiscard]] std::string make_sign_in_state();

// Whether the API's sign-in address may be opened for this provider: an absolute https URL
// whose host is exactly the provider's sign-in host, without user name or password, and with
// no control character or white space anywhere (the text checked is the text opened).
[[nodiscard]] bool sign_in_address_ok(std::string_view url, AuthProvider provider);

// Blocking, with `auth` held: clears the pending sign-in, deletes the saved session (which
// clears the tokens) and then revokes the refresh token that was in memory, ignoring the answer.
[[nodiscard]] AccountResult sign_out(AuthState& auth);

// The commands. `provider` is "google" or "apple" (the dispatcher refuses anything else).
[[nodiscard]] boost::asio::awaitable<CommandResult> begin_login(Shell* shell, std::shared_ptr<AppState> state,
                                                                std::string provider);
[[nodiscard]] boost::asio::awaitable<CommandResult> poll_login(Shell* shell, std::shared_ptr<AppState> state);
[[nodiscard]] boost::asio::awaitable<CommandResult> cancel_login(Shell* shell, std::shared_ptr<AppState> state);
[[nodiscard]] boost::asio::awaitable<CommandResult> logout(Shell* shell, std::shared_ptr<AppState> state);

}  // namespace pordavix::desktop
