// link: pordavix_desktop pordavix_test_api_server
// Signing in and out through the settings page's commands against a local API server: the start
// with its state and the checked sign-in address opened in the browser, the polls with every
// answer, the expiry on the injected clock, the generation counter's races, and the sign-out.
#include <future>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/auth_fixture.hpp"
#include "support/wait.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

// The provider's address, as an API would send it: with the state it was given.
ApiReply start_answer(const test::RecordedRequest& r) {
  // Reads the state the desktop sent and puts it at the end of the returned address, so a test can
  // compare the opened URL and later exchange bodies with last_state_sent(). Any provider value
  // other than "apple" gets the Google address.
  const auto body = json::parse(r.body);
  const std::string state = body["state"];
  const std::string url = body["provider"] == "apple"
                              ? "https://appleid.apple.com/auth/authorize?client_id=pdx&state=" + state
                              : "https://accounts.google.com/o/oauth2/v2/auth?client_id=pdx&state=" + state;
  return ApiReply::json(200, json{{"url", url}}.dump());
}

// Every test starts with /auth/start answered by start_answer. A test that needs another start
// answer routes over it.
class AuthSignIn : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    api.route("POST", "/auth/start", start_answer);
  }

  // Takes the first argument of each open_url call the shell recorded, in call order.
  // shell.clear_calls() empties it between attempts.
  std::vector<std::string> opened_urls() const {
    std::vector<std::string> out;
    for (const auto& c : shell.calls_of("open_url")) out.push_back(c.args.at(0));
    return out;
  }
  // Returns the state from the most recent /auth/start body, or an empty string if no start was
  // sent yet.
  std::string last_state_sent() const {
    auto starts = api.requests_to("/auth/start");
    return starts.empty() ? std::string() : json::parse(starts.back().body)["state"].get<std::string>();
  }
  // The exchange answers `answer` only once `release_exchange` is called.
  void hold_exchange(std::string answer) {
    // The handler copies the shared future, so every exchange under this route blocks on the same
    // release. The 10 s bound still lets a request end if a test never calls release_exchange.
    // After the release, wait_for returns at once for later exchanges.
    api.route("POST", "/auth/exchange", [released = exchange_released, answer](const test::RecordedRequest&) {
      released.wait_for(10s);
      return ApiReply::json(200, answer);
    });
  }
  // A std::promise can be satisfied once, so each test may call this at most once; a second
  // set_value throws std::future_error.
  void release_exchange() { exchange_release.set_value(); }

  // Waits until `n` tasks wait for `auth`.
  bool auth_waiters(std::size_t n) {
    // Polls every 10 ms for up to 10 s and returns false on timeout, so an ASSERT fails instead of
    // hanging. It uses >=, so more waiters than n also count.
    return test::wait_until([&] { return state->auth.waiter_count() >= n; }, 10s, 10ms);
  }

  // Declared before exchange_released: members are initialized in declaration order, so the
  // promise exists when get_future() is called on it.
  std::promise<void> exchange_release;
  std::shared_future<void> exchange_released = exchange_release.get_future().share();
};

// Scheme and host match without regard to case, and any port, path, query or fragment passes. An
// empty "@" is accepted, but a user name or password is refused. The host must equal the chosen
// provider's exactly, so a suffix, a trailing dot, or a host hidden after a backslash or in the
// path fails.
TEST(AuthSignInAddress, OnlyTheProvidersHostOverHttpsWithoutCredentials) {
  struct Case {
    const char* url;
    AuthProvider provider;
    bool ok;
  };
  const Case cases[] = {
      {"https://accounts.google.com/o/oauth2/v2/auth?state=x", AuthProvider::Google, true},
      {"HTTPS://ACCOUNTS.Google.com:8443/any/path?q#frag", AuthProvider::Google, true},
      {"https://@accounts.google.com/", AuthProvider::Google, true},
      {"https://appleid.apple.com/auth/authorize", AuthProvider::Apple, true},
      {"https://appleid.apple.com/auth/authorize", AuthProvider::Google, false},
      {"http://accounts.google.com/", AuthProvider::Google, false},
      {"wss://accounts.google.com/", AuthProvider::Google, false},
      {"https://user@accounts.google.com/", AuthProvider::Google, false},
      {"https://:secret@accounts.google.com/", AuthProvider::Google, false},
      {"https://accounts.google.com.evil.test/", AuthProvider::Google, false},
      {"https://accounts.google.com./", AuthProvider::Google, false},
      {"https://evil.test\\@accounts.google.com/", AuthProvider::Google, false},
      {"https://evil.test/https://accounts.google.com/", AuthProvider::Google, false},
      {"//accounts.google.com/", AuthProvider::Google, false},
      {"javascript:alert(1)", AuthProvider::Google, false},
      {"not a url", AuthProvider::Google, false},
      {"", AuthProvider::Google, false},
  };
  // Streaming the URL names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(sign_in_address_ok(c.url, c.provider), c.ok) << c.url;
}

TEST(AuthSignInState, FortyThreeUrlSafeCharactersFreshEachTime) {
  const std::string a = make_sign_in_state();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // A single comparison of two fresh states, so it catches a value that repeats, not weak
  // randomness.
  EXPECT_NE(make_sign_in_state(), a);
}

TEST_F(AuthSignIn, FromBeginThroughPollsToLogout) {
  start_agent();
  EXPECT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  const std::string sent_state = last_state_sent();
  auto start = api.requests_to("/auth/start").at(0);
  // nlohmann::json sorts object keys by default, so the expected text is
  // {"provider":...,"state":...}. The desktop's body must match that text byte for byte.
  EXPECT_EQ(start.body, json({{"provider", "google"}, {"state", sent_state}}).dump());
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  // The start carries no bearer token; no account is needed to begin.
  EXPECT_EQ(start.header("Authorization"), std::nullopt);
  ASSERT_EQ(opened_urls(), std::vector<std::string>{"https://accounts.google.com/o/oauth2/v2/auth?client_id=pdx&state=" + sent_state});

  // Still waiting; then a poll that cannot reach the API keeps waiting too.
  api.enqueue("POST", "/auth/exchange", status_only(202));
  // A 202 from the exchange means the user has not finished in the browser yet, and the poll
  // answers false.
  EXPECT_EQ(call("poll_login").payload, "false");
  api.enqueue("POST", "/auth/exchange", ApiReply::close());
  // A closed connection fails the poll with the unreachable text, but the next assertion shows the
  // sign-in still waits.
  EXPECT_EQ(error_of("poll_login"), kExchangeUnreachableText);
  EXPECT_TRUE(sign_in_waiting());

  api.enqueue("POST", "/auth/exchange", ApiReply::json(200, session_json("Ann", "google", "acc-1", "ref-1")));
  // The poll answers true only on a 200 whose body is a session.
  EXPECT_EQ(call("poll_login").payload, "true");
  // Each exchange request recorded so far sends only the state, never an Authorization header.
  for (const auto& r : api.requests_to("/auth/exchange")) {
    EXPECT_EQ(r.body, json({{"state", sent_state}}).dump());
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(stored_tokens(), (Tokens{"acc-1", "ref-1"}));
  EXPECT_EQ(tokens_in_memory(), (Tokens{"acc-1", "ref-1"}));
  EXPECT_FALSE(sign_in_waiting());
  // The page sees only the provider and display name, not the tokens.
  EXPECT_EQ(value_of("get_status")["account"].dump(), R"({"provider":"google","display_name":"Ann"})");
  // A successful poll ends the waiting sign-in, so a further poll has nothing to ask and is
  // cancelled.
  EXPECT_EQ(error_of("poll_login"), kSignInCancelledText) << "nothing waits any more";
  // The sign-in is reported once, with the new access token.
  auto reported = api.requests_to("/telemetry/events");
  // Exactly one telemetry event follows the sign-in. It is sent with the access token just
  // received and carries no membership_status.
  ASSERT_EQ(reported.size(), 1u);
  const json event = json::parse(reported[0].body);
  EXPECT_EQ(event["event"], "desktop_login");
  EXPECT_EQ(event["installation_id"], config_in_memory().telemetry_installation_id);
  EXPECT_FALSE(event.contains("membership_status"));
  EXPECT_EQ(reported[0].header("Authorization"), "Bearer acc-1");

  api.route("POST", "/auth/logout", status_only(204));
  EXPECT_EQ(call("logout").payload, "null");
  auto revokes = api.requests_to("/auth/logout");
  ASSERT_EQ(revokes.size(), 1u);
  // The revocation sends the refresh token in the body, with no Authorization header.
  EXPECT_EQ(revokes[0].body, R"({"refreshToken":"ref-1"})");
  EXPECT_EQ(revokes[0].header("Authorization"), std::nullopt);
  // Sign-out empties the store, the tokens in memory and the account that get_status reports.
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(tokens_in_memory(), std::nullopt);
  EXPECT_EQ(value_of("get_status")["account"], nullptr);
}

// The status code decides the text even when the body is cut: a 503 with one byte of body still
// reads as not configured. A 200 with a cut body, or with no "url" field, is an invalid response.
// Connection failures (closed, reset, or a head cut short) are unreachable, and an address that
// sign_in_address_ok refuses is an invalid address.
TEST_F(AuthSignIn, StartFailures) {
  struct Case {
    const char* name;
    ApiReply reply;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"503", ApiReply::json(503, "{}"), kProviderNotConfiguredText},
      {"500", ApiReply::json(500, "{}"), kSignInNotStartedText},
      {"404", status_only(404), kSignInNotStartedText},
      {"not a Start", ApiReply::json(200, R"({"href":"https://accounts.google.com/"})"), kInvalidSignInResponseText},
      {"unanswered", ApiReply::close(), kSignInUnreachableText},
      {"reset", ApiReply::reset(), kSignInUnreachableText},
      {"head cut", ApiReply::cut_head(20), kSignInUnreachableText},
      {"answered, its body cut", ApiReply::cut_body(200, R"({"url":"https://accounts.google.com/"})", 8),
       kInvalidSignInResponseText},
      {"503, its body cut", ApiReply::cut_body(503, "{}", 1), kProviderNotConfiguredText},
      {"http address", ApiReply::json(200, R"({"url":"http://accounts.google.com/"})"), kInvalidSignInAddressText},
      {"other host", ApiReply::json(200, R"({"url":"https://accounts.evil.test/"})"), kInvalidSignInAddressText},
      {"user name", ApiReply::json(200, R"({"url":"https://u@accounts.google.com/"})"), kInvalidSignInAddressText},
      {"password", ApiReply::json(200, R"({"url":"https://:p@accounts.google.com/"})"), kInvalidSignInAddressText},
      {"not a URL", ApiReply::json(200, R"({"url":"accounts.google.com"})"), kInvalidSignInAddressText},
  };
  // Each case first starts a working sign-in so one is waiting, then checks that the failing begin
  // removes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-in that was waiting is replaced by the new attempt, and the failure leaves none.
    api.route("POST", "/auth/start", start_answer);
    ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
    api.route("POST", "/auth/start", c.reply);
    // Clears the open_url call from the working begin, so opened_urls() only shows what the
    // failing attempt opened.
    shell.clear_calls();
    EXPECT_EQ(error_of("begin_login", {{"provider", "google"}}), c.text);
    EXPECT_FALSE(sign_in_waiting());
    EXPECT_TRUE(opened_urls().empty());
  }
  // After every case has left no sign-in waiting, a poll must fail as cancelled without another
  // exchange request.
  const auto polls = api.requests_to("/auth/exchange").size();
  EXPECT_EQ(error_of("poll_login"), kSignInCancelledText);
  EXPECT_EQ(api.requests_to("/auth/exchange").size(), polls) << "no request without a waiting sign-in";
}

TEST_F(AuthSignIn, ABrowserThatCannotOpenLeavesNoSignInWaiting) {
  // The shell fails open_url, so begin_login reports the browser text, and the state it sent
  // leaves nothing waiting.
  shell.fail("open_url", "no browser");
  EXPECT_EQ(error_of("begin_login", {{"provider", "google"}}), kBrowserNotOpenedText);
  EXPECT_FALSE(sign_in_waiting());
}

TEST_F(AuthSignIn, ASecondBeginReplacesTheState) {
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  const std::string first = last_state_sent();
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  const std::string second = last_state_sent();
  // Each begin sends a fresh state, and the next poll exchanges only the second one.
  EXPECT_NE(first, second);
  api.route("POST", "/auth/exchange", status_only(202));
  EXPECT_EQ(call("poll_login").payload, "false");
  EXPECT_EQ(api.requests_to("/auth/exchange").at(0).body, json({{"state", second}}).dump());
}

// The expiry reads the injected clock, so the test moves time without sleeping. At 600 s the poll
// still asks the API; at 600 s plus 1 ms it fails with no request, leaving the exchange count at
// 1. Because the expiry ends the sign-in, the next poll is cancelled.
TEST_F(AuthSignIn, ExpiresAfterSixHundredSecondsOnTheClock) {
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  api.route("POST", "/auth/exchange", status_only(202));
  clock->advance(600s);
  EXPECT_EQ(call("poll_login").payload, "false") << "exactly 600 s is not yet too late";
  clock->advance(1ms);
  EXPECT_EQ(error_of("poll_login"), kSignInExpiredText);
  EXPECT_EQ(api.requests_to("/auth/exchange").size(), 1u);
  EXPECT_EQ(error_of("poll_login"), kSignInCancelledText);
}

// Any answer but 202 ends the waiting sign-in. A 400 or 410 is a refusal. A 200 without a session
// shape, a redirect, a cut body, or a 10,000,000-byte body is an invalid response. In every case
// the store stays empty.
TEST_F(AuthSignIn, ExchangeFailures) {
  struct Case {
    const char* name;
    ApiReply reply;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"410", ApiReply::json(410, "{}"), kExchangeRefusedText},
      {"400", ApiReply::json(400, "{}"), kExchangeRefusedText},
      {"not a session", ApiReply::json(200, R"({"user":{"name":"Ann"},"accessToken":"a","refreshToken":"r"})"),
       kInvalidSignInResponseText},
      {"redirect without a session", ApiReply::redirect(302, "https://accounts.google.com/"), kInvalidSignInResponseText},
      {"answered, its body cut", ApiReply::cut_body(200, session_json("Ann", "google", "a", "r"), 8),
       kInvalidSignInResponseText},
      {"answered, its body over the cap", ApiReply::huge(200, 10'000'000, false), kInvalidSignInResponseText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
    api.enqueue("POST", "/auth/exchange", c.reply);
    EXPECT_EQ(error_of("poll_login"), c.text);
    EXPECT_FALSE(sign_in_waiting()) << "the sign-in ends with any answer but 202";
    EXPECT_EQ(store->size(), 0u);
  }

  // Tokens that cannot be saved fail with the saving text; the tokens in memory stay.
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  // Only writes fail, so the exchange answer is accepted and the error comes from saving it.
  store->fail(StoreOp::Write);
  api.enqueue("POST", "/auth/exchange", ApiReply::json(200, session_json("Ann", "google", "a", "r")));
  EXPECT_EQ(error_of("poll_login"), kSessionNotSavedText);
  // The assertions require that a failed save leaves no tokens and no account in memory.
  EXPECT_EQ(tokens_in_memory(), std::nullopt);
  EXPECT_EQ(state->account.get(), std::nullopt);
}

// A cancel that arrives while the exchange is held must wait for auth. Once the exchange returns
// and saves, the cancel undoes it. The store saw one write and is empty again, the late refresh
// token is revoked, and the held poll answers cancelled.
TEST_F(AuthSignIn, CancelWhileTheExchangeIsInFlightUndoesTheSignIn) {
  ASSERT_EQ(call("begin_login", {{"provider", "apple"}}).payload, "null");
  hold_exchange(session_json("Ann", "apple", "acc-late", "ref-late"));
  api.route("POST", "/auth/logout", status_only(200));

  auto poll = shell.page_call("settings", "poll_login");
  // Two requests mean the start and the held exchange have both reached the server, so the poll
  // holds auth before the cancel is sent.
  ASSERT_TRUE(api.wait_for_requests(2));  // the start and the exchange
  auto cancel = shell.page_call("settings", "cancel_login");
  // The cancel is queued on auth before the exchange is released; releasing first would let the
  // poll finish before the cancel exists.
  ASSERT_TRUE(auth_waiters(1)) << "cancel_login waits for the exchange";
  release_exchange();

  auto polled = poll.recv_for(20s);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->ok);
  EXPECT_EQ(polled->payload, kSignInCancelledText);
  auto cancelled = cancel.recv_for(20s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->payload, "null");

  EXPECT_EQ(store->size(), 0u) << "the session just saved is deleted";
  EXPECT_EQ(store->calls(StoreOp::Write), 1u);
  EXPECT_EQ(tokens_in_memory(), std::nullopt);
  auto revokes = api.requests_to("/auth/logout");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, R"({"refreshToken":"ref-late"})");
  EXPECT_EQ(state->account.get(), std::nullopt);
}

// `begin_login` counts a new generation only once it holds `auth`: a poll whose exchange is in
// flight meanwhile keeps its sign-in.
TEST_F(AuthSignIn, ABeginWaitingForTheLockLeavesARunningPollAlone) {
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  hold_exchange(session_json("Ann", "google", "acc-1", "ref-1"));
  // A revocation would be answered, so the empty /auth/logout list below proves none was sent, not
  // that one failed.
  api.route("POST", "/auth/logout", status_only(204));

  auto poll = shell.page_call("settings", "poll_login");
  ASSERT_TRUE(api.wait_for_requests(2));  // the start and the exchange
  auto begin = shell.page_call("settings", "begin_login", {{"provider", "google"}});
  ASSERT_TRUE(auth_waiters(1)) << "begin_login waits for the exchange";
  release_exchange();

  auto polled = poll.recv_for(20s);
  ASSERT_TRUE(polled);
  // Streaming the payload shows the error text if the poll failed.
  EXPECT_TRUE(polled->ok) << polled->payload;
  EXPECT_EQ(polled->payload, "true");
  auto begun = begin.recv_for(20s);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->payload, "null");
  // The begin that waited only runs after the poll. Its new generation does not undo the finished
  // sign-in: tokens and account stay and nothing is revoked.
  EXPECT_EQ(stored_tokens(), (Tokens{"acc-1", "ref-1"})) << "the sign-in that finished stays";
  EXPECT_TRUE(api.requests_to("/auth/logout").empty());
  EXPECT_EQ(state->account.get(), (User{"Ann", AuthProvider::Google}));
}

// A poll that read the generation before a `begin_login` took `auth` is stale once it gets the
// lock: it ends as cancelled without asking the API, even though a (new) sign-in is waiting.
TEST_F(AuthSignIn, APollQueuedBehindABeginIsCancelledByIt) {
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  api.route("POST", "/auth/exchange", status_only(202));
  // A refresh holds `auth` while its user query is held.
  std::promise<void> me_release;
  api.route("GET", "/me", [released = me_release.get_future().share()](const test::RecordedRequest&) {
    released.wait_for(10s);
    return ApiReply::json(200, R"({"name":"Ann","provider":"google"})");
  });
  // Tokens in memory give refresh_account something to query /me with, so it takes auth and blocks
  // on the held /me.
  state->auth.blocking_lock()->tokens = Tokens{"a", "r"};
  auto refresh = shell.page_call("settings", "refresh_account");
  ASSERT_TRUE(api.wait_for_requests(2));  // the start and the user query
  auto begin = shell.page_call("settings", "begin_login", {{"provider", "google"}});
  ASSERT_TRUE(auth_waiters(1));
  auto poll = shell.page_call("settings", "poll_login");
  // Two waiters mean the poll has read its generation before the begin can raise it.
  ASSERT_TRUE(auth_waiters(2)) << "the poll read its generation and waits behind the begin";
  me_release.set_value();

  ASSERT_TRUE(refresh.recv_for(20s));
  auto begun = begin.recv_for(20s);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->payload, "null");
  auto polled = poll.recv_for(20s);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->ok);
  EXPECT_EQ(polled->payload, kSignInCancelledText);
  // The stale poll ends without an exchange request, and the sign-in the begin started keeps
  // waiting.
  EXPECT_TRUE(api.requests_to("/auth/exchange").empty()) << "no exchange for a stale poll";
  EXPECT_TRUE(sign_in_waiting()) << "the new sign-in waits on";
}

// The built-in hosts lie under ".invalid": a build without real ones asks nobody, and says the
// service cannot be reached.
TEST_F(AuthSignIn, AHostUnderInvalidIsNeverAsked) {
  // With the base under .invalid, begin_login fails as unreachable and the server gets no request
  // at all.
  state->auth.blocking_lock()->api_base_url = "https://api.pordavix.invalid";
  EXPECT_EQ(error_of("begin_login", {{"provider", "google"}}), kSignInUnreachableText);
  EXPECT_FALSE(sign_in_waiting());
  EXPECT_EQ(api.request_count(), 0u);
}

// A sign-in address is opened exactly as checked: a control character or white space that a
// URL parser would drop makes it invalid, and no error or log line quotes its query.
TEST_F(AuthSignIn, AnAddressWithControlsOrSpacesIsInvalid) {
  // Captures the log events raised during the test, so the states can be searched for after the
  // loop.
  base::log::ScopedCapture capture;
  // Each address breaks only its query or its start: a tab, newline or space, a leading space,
  // DEL, a no-break space or a line separator. Appending the state makes each case a full address
  // that carries a real state.
  const std::string urls[] = {"https://accounts.google.com/o?\tstate=", "https://accounts.google.com/o?\nstate=",
                              "https://accounts.google.com/o? state=", " https://accounts.google.com/o?state=",
                              "https://accounts.google.com/o?state=\x7f", "https://accounts.google.com/o?state=\u00a0",
                              "https://accounts.google.com/o?state=\u2028"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // Each address is refused by the check alone, and again when it arrives as a start answer.
    EXPECT_FALSE(sign_in_address_ok(url, AuthProvider::Google));
    api.route("POST", "/auth/start", [url](const test::RecordedRequest& r) {
      const std::string state = json::parse(r.body)["state"];
      return ApiReply::json(200, json{{"url", url + state}}.dump());
    });
    shell.clear_calls();
    EXPECT_EQ(error_of("begin_login", {{"provider", "google"}}), kInvalidSignInAddressText);
    EXPECT_TRUE(opened_urls().empty());
    EXPECT_FALSE(sign_in_waiting());
  }
  // No captured log line contains any state sent during the loop, though every one of those
  // attempts failed on its address.
  for (const auto& start : api.requests_to("/auth/start")) {
    const std::string state = json::parse(start.body)["state"];
    for (const auto& event : capture->events()) EXPECT_EQ(event.json_line.find(state), std::string::npos);
  }
}

// The refresh queues on auth behind the held exchange, so /me is not asked until the exchange is
// released. Its bearer token then shows it ran with the tokens that exchange saved.
TEST_F(AuthSignIn, RefreshWaitsForARunningExchange) {
  ASSERT_EQ(call("begin_login", {{"provider", "google"}}).payload, "null");
  hold_exchange(session_json("Ann", "google", "acc-1", "ref-1"));
  api.route("GET", "/me", ApiReply::json(200, R"({"name":"Ann","provider":"google"})"));

  auto poll = shell.page_call("settings", "poll_login");
  ASSERT_TRUE(api.wait_for_requests(2));
  auto refresh = shell.page_call("settings", "refresh_account");
  ASSERT_TRUE(auth_waiters(1));
  EXPECT_TRUE(api.requests_to("/me").empty());
  release_exchange();
  ASSERT_TRUE(poll.recv_for(20s));
  auto refreshed = refresh.recv_for(20s);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->payload, "null");
  auto me = api.requests_to("/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer acc-1") << "the refresh ran after the exchange";
}

TEST_F(AuthSignIn, LogoutAndCancelEdges) {
  // Without tokens: the entry is deleted (or found missing) and nothing is revoked.
  EXPECT_EQ(call("logout").payload, "null");
  EXPECT_TRUE(api.requests_to("/auth/logout").empty());

  // A revocation that fails still signs out.
  store_tokens(Tokens{"a", "r"});
  state->auth.blocking_lock()->tokens = Tokens{"a", "r"};
  state->account.set(User{"Ann", AuthProvider::Google});
  // A closed connection fails the revocation. Sign-out still empties the store and clears the
  // account.
  api.route("POST", "/auth/logout", ApiReply::close());
  EXPECT_EQ(call("logout").payload, "null");
  EXPECT_EQ(api.requests_to("/auth/logout").size(), 1u);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(state->account.get(), std::nullopt);

  // A saved entry that cannot be deleted keeps everything and sends nothing.
  store_tokens(Tokens{"a", "r"});
  state->auth.blocking_lock()->tokens = Tokens{"a", "r"};
  state->account.set(User{"Ann", AuthProvider::Google});
  // If the saved entry cannot be deleted, logout fails before revoking: tokens and account stay,
  // and the logout count stays at the single earlier request.
  store->fail(StoreOp::Delete);
  EXPECT_EQ(error_of("logout"), kSessionNotRemovedText);
  EXPECT_EQ(tokens_in_memory(), (Tokens{"a", "r"}));
  EXPECT_EQ(state->account.get(), (User{"Ann", AuthProvider::Google}));
  EXPECT_EQ(api.requests_to("/auth/logout").size(), 1u);

  // Cancelling with no sign-in waiting still answers null.
  EXPECT_EQ(call("cancel_login").payload, "null");
}

TEST_F(AuthSignIn, WithoutApiEveryCommandSaysSo) {
  // Without an API base, begin_login and logout report not configured. poll_login only reports
  // that nothing waits, cancel_login is a no-op, and no request is made.
  state->auth.blocking_lock()->api_base_url.reset();
  EXPECT_EQ(error_of("begin_login", {{"provider", "apple"}}), kSignInNotConfiguredText);
  EXPECT_EQ(error_of("logout"), kSignInNotConfiguredText);
  EXPECT_EQ(error_of("poll_login"), kSignInCancelledText);
  EXPECT_EQ(call("cancel_login").payload, "null");
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
