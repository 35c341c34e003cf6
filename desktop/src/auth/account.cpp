/*
 * Works out who is signed in. restore_session_blocking takes the tokens from memory, or else from
 * the credential store, and asks "/me" with the access token. On a 401 it hands over to
 * renew_tokens, which posts the refresh token to "/auth/refresh", saves the new pair and reports
 * the user named in that answer. restore_session runs this blocking work on the thread pool
 * through RestoreJob. refresh_account_state holds the `auth` lock for the whole restore and writes
 * the current account only on success. refresh_account turns that result into a command answer.
 */
#include "desktop/src/auth/account.hpp"

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/auth/account_api.hpp"

namespace pordavix::desktop {
namespace {

namespace asio = boost::asio;
namespace log = base::log;

constexpr const char* kPanicText = "account task panicked";

void log_unanswered(std::string_view path, const std::string& error) {
  log::warn(kAccountLogTarget, "account request got no answer", {{"path", path}, {"error", error}});
}

// Steps of the renewal: the refresh token for new tokens, saved at once.
RestoreOutcome renew_tokens(AuthState& auth, const std::string& api_base) {
  // auth.tokens is set here: the only caller is the 401 branch of restore_session_blocking, which
  // runs only after tokens were found in memory or loaded.
  auto answer = auth.http->send(account_post(api_base, "/auth/refresh", {{"refreshToken", auth.tokens->refresh_token}}));
  if (!answer) {
    log_unanswered("/auth/refresh", answer.error().text);
    // No answer leaves both the saved entry and the tokens in memory as they were, so a later
    // refresh can try again.
    return std::unexpected(std::string(kRefreshUnreachableText));
  }
  log::debug(kAccountLogTarget, "token renewal answered", {{"status", answer->status}});
  // delete_saved_session also clears auth.tokens, and the outcome is "nobody" rather than an
  // error, so the caller stores no current account.
  if (answer->status == 401) {
    // The refresh token is dead: so is the saved session.
    if (auto deleted = delete_saved_session(auth); !deleted) return std::unexpected(deleted.error());
    log::info(kAccountLogTarget, "the session has expired; signed out");
    return std::optional<User>();
  }
  if (is_failure_status(answer->status)) return std::unexpected(std::string(kRefreshRefusedText));
  auto session = read_session_response(*answer);
  if (!session) return std::unexpected(std::string(kInvalidSessionResponseText));
  // The new pair replaces the old one in memory before the save, so it is used next even when
  // saving then fails.
  auth.tokens = session->tokens;
  if (auto saved = save_session(auth, session->tokens); !saved) return std::unexpected(saved.error());
  return std::optional<User>(std::move(session->user));
}

struct RestoreJob {
  AuthState* auth;
  // The raw pointer is only valid while the caller's `auth` guard lives; restore_session awaits
  // the job, so the guard outlives it.
  RestoreOutcome operator()() const { return restore_session_blocking(*auth); }
};

}  // namespace

// For example, 500 gives "Couldn't load the account (the account service answered 500)."
std::string account_status_text(long status) {
  return fmt::format("Couldn't load the account (the account service answered {}).", status);
}

RestoreOutcome restore_session_blocking(AuthState& auth) {
  // Without an API base address nobody can be signed in: this is not an error, and the store is
  // never opened.
  if (!auth.api_base_url) return std::optional<User>();
  const std::string api_base = *auth.api_base_url;
  // Tokens already in memory skip the store; a store with no entry (false) also means nobody is
  // signed in.
  if (!auth.tokens) {
    auto loaded = load_saved_session(auth);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<User>();
  }

  auto answer = auth.http->send(account_get(api_base, "/me", auth.tokens->access_token));
  if (!answer) {
    log_unanswered("/me", answer.error().text);
    return std::unexpected(std::string(kAccountUnreachableText));
  }
  log::debug(kAccountLogTarget, "user query answered", {{"status", answer->status}});
  if (is_success_status(answer->status)) {
    // A body that did not arrive whole is treated like unreadable JSON and gets the same
    // invalid-response text.
    auto user = answer->complete() ? read_user(answer->body) : std::unexpected(RecordError::NotReceived);
    if (!user) return std::unexpected(std::string(kInvalidAccountResponseText));
    return std::optional<User>(std::move(*user));
  }
  // Only one renewal is made: /me is not asked again, because the user comes from the refresh
  // answer.
  if (answer->status == 401) return renew_tokens(auth, api_base);
  return std::unexpected(account_status_text(answer->status));
}

asio::awaitable<RestoreOutcome> restore_session(AuthState& auth, asio::thread_pool& blocking) {
  RestoreJob job{&auth};
  auto outcome = co_await base::run_blocking(blocking, std::move(job), kPanicText);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*outcome);
}

asio::awaitable<AccountResult> refresh_account_state(AppState& state, asio::thread_pool& blocking) {
  // The guard is held across the awaited restore, so no sign-in or sign-out can change the tokens
  // in the middle of it.
  auto auth = co_await state.auth.lock();
  RestoreOutcome outcome = co_await restore_session(*auth, blocking);
  if (!outcome) co_return std::unexpected(outcome.error());
  // This line is reached only on success, with a user or with nullopt; every error has already
  // returned, so the previous account is kept.
  state.account.set(std::move(*outcome));
  co_return AccountResult();
}

asio::awaitable<CommandResult> refresh_account(Shell* shell, std::shared_ptr<AppState> state) {
  auto refreshed = co_await refresh_account_state(*state, shell->runtime().blocking_pool());
  if (!refreshed) co_return command_error(refreshed.error());
  co_return command_ok();
}

}  // namespace pordavix::desktop
