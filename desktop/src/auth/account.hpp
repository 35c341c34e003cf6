#pragma once
// Who is signed in: `restore_session` checks the tokens we hold (in memory, else the saved
// session) against the API's "/me"; on a 401 it renews them once through "/auth/refresh",
// whose answer names the user. `refresh_account_state` runs that under the `auth` lock and
// stores the user, or nobody, as the current account; an error leaves the current one as is.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/src/auth/saved_session.hpp"
#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

struct AppState;
class Shell;

inline constexpr std::string_view kAccountUnreachableText = "Couldn't reach the account service.";
inline constexpr std::string_view kInvalidAccountResponseText = "Invalid account response.";
inline constexpr std::string_view kRefreshUnreachableText = "Couldn't refresh the session. Please try again.";
inline constexpr std::string_view kRefreshRefusedText = "Couldn't refresh the session.";
inline constexpr std::string_view kInvalidSessionResponseText = "Invalid session response.";

// An account (the user the tokens belong to), none (nobody is signed in), or an error text
// (nothing was concluded this time).
using RestoreOutcome = std::expected<std::optional<User>, std::string>;

// The text for a user query answered with a status other than 2xx and 401.
[[nodiscard]] std::string account_status_text(long status);

// Blocking (the store and up to two requests): call it on a blocking thread with `auth` held.
[[nodiscard]] RestoreOutcome restore_session_blocking(AuthState& auth);

// `restore_session_blocking` on the blocking pool; the caller holds `auth`.
[[nodiscard]] boost::asio::awaitable<RestoreOutcome> restore_session(AuthState& auth,
                                                                     boost::asio::thread_pool& blocking);

// Restores with `auth` held from start to end, so no sign-in or sign-out interleaves, and
// stores a user or nobody as the current account. An error is passed back as text and leaves
// the current account alone.
[[nodiscard]] boost::asio::awaitable<AccountResult> refresh_account_state(AppState& state,
                                                                          boost::asio::thread_pool& blocking);

// The settings page's `refresh_account` command: null, or the error text.
[[nodiscard]] boost::asio::awaitable<CommandResult> refresh_account(Shell* shell, std::shared_ptr<AppState> state);

}  // namespace pordavix::desktop
