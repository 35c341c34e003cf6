#include "desktop/src/auth/sign_in.hpp"

#include <array>
#include <variant>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "desktop/appcfg/app_config.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/auth/account_api.hpp"
#include "desktop/src/telemetry/telemetry.hpp"

namespace pordavix::desktop {
namespace {

namespace asio = boost::asio;
namespace log = base::log;

constexpr const char* kPanicText = "sign-in task panicked";

std::string base64url(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Whether the text holds a control character (C0, DEL, C1) or white space (the Unicode
// White_Space set). A browser's URL parser drops or encodes them, so the address that was
// checked would not be the one opened. Valid UTF-8 only; anything else counts as holding one.
bool has_control_or_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, length = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, length = 4;
    } else {
      return true;
    }
    if (i + length > text.size()) return true;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
        c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
      return true;
  }
  return false;
}

std::string_view sign_in_host(AuthProvider provider) {
  return provider == AuthProvider::Apple ? kAppleSignInHost : kGoogleSignInHost;
}

// The start request up to the checked sign-in address.
struct StartJob {
  AuthState* auth;
  AuthProvider provider;
  std::string state;
  std::expected<std::string, std::string> operator()() const {
    const nlohmann::json body = {{"provider", provider_name(provider)}, {"state", state}};
    auto answer = auth->http->send(account_post(*auth->api_base_url, "/auth/start", body));
    if (!answer) {
      log::warn(kAccountLogTarget, "sign-in start got no answer", {{"error", answer.error().text}});
      return std::unexpected(std::string(kSignInUnreachableText));
    }
    log::debug(kAccountLogTarget, "sign-in start answered", {{"status", answer->status}});
    if (answer->status == 503) return std::unexpected(std::string(kProviderNotConfiguredText));
    if (is_failure_status(answer->status)) return std::unexpected(std::string(kSignInNotStartedText));
    auto start = answer->complete() ? read_start(answer->body) : std::unexpected(RecordError::NotReceived);
    if (!start) return std::unexpected(std::string(kInvalidSignInResponseText));
    if (!sign_in_address_ok(start->url, provider)) return std::unexpected(std::string(kInvalidSignInAddressText));
    return std::move(start->url);
  }
};

// What one exchange ends in: still waiting, signed in as this user, or an error text.
struct StillWaiting {};
using ExchangeOutcome = std::variant<StillWaiting, User, std::string>;

// The exchange up to the saved session; a result whose generation went stale meanwhile is
// undone here, under the same hold of `auth`.
struct ExchangeJob {
  AuthState* auth;
  const std::atomic<std::uint64_t>* generation;
  std::uint64_t starting_generation;
  ExchangeOutcome operator()() const {
    const nlohmann::json body = {{"state", auth->pending->state}};
    auto answer = auth->http->send(account_post(*auth->api_base_url, "/auth/exchange", body));
    if (!answer) {
      log::warn(kAccountLogTarget, "sign-in exchange got no answer", {{"error", answer.error().text}});
      return std::string(kExchangeUnreachableText);
    }
    log::debug(kAccountLogTarget, "sign-in exchange answered", {{"status", answer->status}});
    if (answer->status == 202) return StillWaiting{};
    auth->pending.reset();
    if (is_failure_status(answer->status)) return std::string(kExchangeRefusedText);
    auto session = read_session_response(*answer);
    if (!session) return std::string(kInvalidSignInResponseText);
    if (auto saved = save_session(*auth, session->tokens); !saved) return saved.error();
    auth->tokens = session->tokens;
    if (generation->load() != starting_generation) {
      log::info(kAccountLogTarget, "sign-in was cancelled while its exchange ran; signing out");
      if (auto out = sign_out(*auth); !out) return out.error();
      return std::string(kSignInCancelledText);
    }
    return std::move(session->user);
  }
};

struct SignOutJob {
  AuthState* auth;
  AccountResult operator()() const { return sign_out(*auth); }
};

// Runs a job on the shell's blocking pool; an escaped exception becomes the panic text.
template <class Job>
asio::awaitable<std::invoke_result_t<Job>> on_blocking(Shell* shell, Job job) {
  auto done = co_await base::run_blocking(shell->runtime().blocking_pool(), std::move(job), kPanicText);
  if (!done) co_return std::invoke_result_t<Job>(std::unexpected(done.error()));
  co_return std::move(*done);
}

}  // namespace

std::string make_sign_in_state() { return base64url(base::random_bytes(32)); }

bool sign_in_address_ok(std::string_view url, AuthProvider provider) {
  // The exact text is what the browser is given: nothing in it may be dropped on the way.
  if (!base::utf8_valid(url) || has_control_or_space(url)) return false;
  auto parsed = base::parse_url(url);
  return parsed && parsed->scheme == "https" && parsed->host_kind == base::UrlHostKind::domain &&
         parsed->host == sign_in_host(provider) && !parsed->has_credentials();
}

AccountResult sign_out(AuthState& auth) {
  auth.pending.reset();
  std::optional<std::string> refresh_token;
  if (auth.tokens) refresh_token = auth.tokens->refresh_token;
  if (auto deleted = delete_saved_session(auth); !deleted) return deleted;
  if (refresh_token) {
    // The revocation is a courtesy to the API: whatever it answers, the session here is gone.
    auto answer = auth.http->send(account_post(*auth.api_base_url, "/auth/logout", {{"refreshToken", *refresh_token}}));
    if (!answer) log::warn(kAccountLogTarget, "session revocation got no answer", {{"error", answer.error().text}});
  }
  log::info(kAccountLogTarget, "signed out");
  return {};
}

asio::awaitable<CommandResult> begin_login(Shell* shell, std::shared_ptr<AppState> state, std::string provider_text) {
  auto auth = co_await state->auth.lock();
  ++state->login_generation;
  auth->pending.reset();
  std::string sign_in_state = make_sign_in_state();
  if (!auth->api_base_url) co_return command_error(kSignInNotConfiguredText);
  const AuthProvider provider = parse_provider(provider_text).value_or(AuthProvider::Google);

  StartJob start{&*auth, provider, sign_in_state};
  auto url = co_await on_blocking(shell, std::move(start));
  if (!url) co_return command_error(url.error());
  auth->pending = PendingLogin{std::move(sign_in_state), auth->clock->now()};
  if (auto opened = shell->open_url(*url); !opened) {
    // The opener's text never quotes more of an address than its scheme and host.
    log::warn(kAccountLogTarget, "the browser could not be opened for sign-in", {{"error", opened.error()}});
    auth->pending.reset();
    co_return command_error(kBrowserNotOpenedText);
  }
  log::info(kAccountLogTarget, "sign-in started in the browser", {{"provider", provider_name(provider)}});
  co_return command_ok();
}

asio::awaitable<CommandResult> poll_login(Shell* shell, std::shared_ptr<AppState> state) {
  const std::uint64_t starting_generation = state->login_generation.load();
  auto auth = co_await state->auth.lock();
  if (state->login_generation.load() != starting_generation || !auth->pending)
    co_return command_error(kSignInCancelledText);
  if (auth->clock->now() - auth->pending->started_at > kSignInLifetime) {
    auth->pending.reset();
    co_return command_error(kSignInExpiredText);
  }
  if (!auth->api_base_url) co_return command_error(kSignInNotConfiguredText);

  ExchangeJob exchange{&*auth, &state->login_generation, starting_generation};
  auto done = co_await base::run_blocking(shell->runtime().blocking_pool(), std::move(exchange), kPanicText);
  if (!done) co_return command_error(done.error());
  // The user once the exchange has one; otherwise the poll's answer now.
  using Exchanged = std::expected<User, CommandResult>;
  Exchanged exchanged = base::match(
      std::move(*done), [](StillWaiting&&) -> Exchanged { return std::unexpected(command_ok(false)); },
      [](User&& u) -> Exchanged { return std::move(u); },
      [](std::string&& error) -> Exchanged { return std::unexpected(command_error(error)); });
  if (!exchanged) co_return std::move(exchanged.error());
  User user = std::move(*exchanged);

  // The sign-in is reported with the new access token; the installation id is read under the
  // agent's lock and the configuration's, both released before the event is sent.
  std::optional<std::string> installation_id;
  {
    auto agent = co_await state->agent.lock();
    if (agent->has_value()) installation_id = (*agent)->shared->config.lock()->telemetry_installation_id;
  }
  if (installation_id) {
    TelemetryContext context = build_telemetry_context(std::move(*installation_id), running_version());
    (void)co_await send_desktop_event(*auth, std::move(context), "desktop_login", std::nullopt, true,
                                      shell->runtime().blocking_pool());
  }
  log::info(kAccountLogTarget, "signed in", {{"provider", provider_name(user.provider)}});
  state->account.set(std::move(user));
  co_return command_ok(true);
}

asio::awaitable<CommandResult> cancel_login(Shell*, std::shared_ptr<AppState> state) {
  ++state->login_generation;
  auto auth = co_await state->auth.lock();
  auth->pending.reset();
  co_return command_ok();
}

asio::awaitable<CommandResult> logout(Shell* shell, std::shared_ptr<AppState> state) {
  ++state->login_generation;
  auto auth = co_await state->auth.lock();
  SignOutJob job{&*auth};
  auto out = co_await on_blocking(shell, std::move(job));
  if (!out) co_return command_error(out.error());
  state->account.set(std::nullopt);
  co_return command_ok();
}

}  // namespace pordavix::desktop
