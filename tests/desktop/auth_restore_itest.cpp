// link: pordavix_desktop pordavix_test_api_server
// Restoring and refreshing the account against a local API server: the saved session, the user
// query, the token renewal with every status rule, what is saved and deleted, and the current
// account that the status shows.
#include <gtest/gtest.h>

#include "support/auth_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

// kOld is the pair saved before each run; kNew is the pair the renewal answers with.
const Tokens kOld{"access-old", "refresh-old"};
const Tokens kNew{"access-new", "refresh-new"};
const User kAda{"Ada", AuthProvider::Apple};
// The user as the API sends it; its extra id member is ignored when it is read.
const std::string kAdaJson = R"({"name":"Ada","provider":"apple","id":"u1"})";

class AuthRestore : public AccountFixture {};

// Each scenario starts with no tokens in memory and a fresh store, which may hold a saved secret.
// It then queues the API's answers and runs one restore.
TEST_F(AuthRestore, Scenarios) {
  struct Scenario {
    const char* name;
    std::optional<std::string> stored;  // the saved secret
    std::vector<ApiReply> me;           // answers to GET /me, in order
    std::optional<ApiReply> renewal;    // the answer to POST /auth/refresh
    RestoreOutcome outcome;
    // The tokens expected in memory and in the store after the run. An empty stored_after together
    // with a successful outcome means the entry must be gone.
    std::optional<Tokens> memory_after;
    std::optional<Tokens> stored_after;
    // The requests the server must have seen, in order, each as method and path.
    std::vector<std::string> requests;
  };
  // The saved secret is the compact JSON of kOld, as write_tokens produces it.
  const std::string old_secret = *write_tokens(kOld);
  const std::string new_session = session_json("Ada", "apple", kNew.access_token, kNew.refresh_token);
  // A user answer yields the user and keeps the tokens. An unreadable, cut or oversized body gives
  // the invalid-response text, while no answer or a cut head gives the unreachable text. A 401,
  // even with its body cut, leads to exactly one renewal. Other statuses, redirects included, give
  // the status text and no renewal. A renewal refused with 401 is a signed-out success that clears
  // memory and the store. Any other renewal failure keeps kOld in both.
  const std::vector<Scenario> scenarios = {
      {"no saved session", std::nullopt, {}, std::nullopt, std::optional<User>(), std::nullopt, std::nullopt, {}},
      {"unreadable secret", R"({"accessToken":"a"})", {}, std::nullopt,
       std::unexpected(std::string(kSavedSessionUnreadableText)), std::nullopt, std::nullopt, {}},
      {"me ok", old_secret, {ApiReply::json(200, kAdaJson)}, std::nullopt, kAda, kOld, kOld, {"GET /me"}},
      {"me 204 without body", old_secret, {status_only(204)}, std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText)), kOld, kOld, {"GET /me"}},
      {"me not a user", old_secret, {ApiReply::json(200, R"({"name":"Ada","provider":"github"})")}, std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText)), kOld, kOld, {"GET /me"}},
      {"me unanswered", old_secret, {ApiReply::close()}, std::nullopt,
       std::unexpected(std::string(kAccountUnreachableText)), kOld, kOld, {"GET /me"}},
      {"me answered, its body cut", old_secret, {ApiReply::cut_body(200, kAdaJson, 8)}, std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText)), kOld, kOld, {"GET /me"}},
      {"me answered, its body over the cap", old_secret, {ApiReply::huge(200, 10'000'000)}, std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText)), kOld, kOld, {"GET /me"}},
      {"me head cut", old_secret, {ApiReply::cut_head(20)}, std::nullopt,
       std::unexpected(std::string(kAccountUnreachableText)), kOld, kOld, {"GET /me"}},
      {"me 401 with its body cut, renewal ok", old_secret, {ApiReply::cut_body(401, "{\"error\":1}", 2)},
       ApiReply::json(200, new_session), kAda, kNew, kNew, {"GET /me", "POST /auth/refresh"}},
      {"me 500", old_secret, {ApiReply::json(500, "{}")}, std::nullopt, std::unexpected(account_status_text(500)),
       kOld, kOld, {"GET /me"}},
      {"me 302", old_secret, {ApiReply::redirect(302, "https://elsewhere.invalid/me")}, std::nullopt,
       std::unexpected(account_status_text(302)), kOld, kOld, {"GET /me"}},
      {"me 401, renewal ok", old_secret, {ApiReply::json(401, "{}")}, ApiReply::json(200, new_session), kAda, kNew,
       kNew, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal 401", old_secret, {ApiReply::json(401, "{}")}, ApiReply::json(401, "{}"),
       std::optional<User>(), std::nullopt, std::nullopt, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal 503", old_secret, {ApiReply::json(401, "{}")}, ApiReply::json(503, "{}"),
       std::unexpected(std::string(kRefreshRefusedText)), kOld, kOld, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal 302 empty", old_secret, {ApiReply::json(401, "{}")}, status_only(302),
       std::unexpected(std::string(kInvalidSessionResponseText)), kOld, kOld, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal not a session", old_secret, {ApiReply::json(401, "{}")},
       ApiReply::json(200, R"({"accessToken":"x","refreshToken":"y"})"),
       std::unexpected(std::string(kInvalidSessionResponseText)), kOld, kOld, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal unanswered", old_secret, {ApiReply::json(401, "{}")}, ApiReply::close(),
       std::unexpected(std::string(kRefreshUnreachableText)), kOld, kOld, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal reset", old_secret, {ApiReply::json(401, "{}")}, ApiReply::reset(),
       std::unexpected(std::string(kRefreshUnreachableText)), kOld, kOld, {"GET /me", "POST /auth/refresh"}},
      {"me 401, renewal answered with its body cut", old_secret, {ApiReply::json(401, "{}")},
       ApiReply::cut_body(200, new_session, 8), std::unexpected(std::string(kInvalidSessionResponseText)), kOld, kOld,
       {"GET /me", "POST /auth/refresh"}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    api.clear_requests();
    // A new store for each scenario, handed to the auth state under its lock, so no entry or
    // failure carries over between scenarios.
    store = std::make_shared<creds::MemoryCredentialStore>();
    {
      auto auth = state->auth.blocking_lock();
      // Clearing the tokens makes restore read the store instead of reusing the previous
      // scenario's pair.
      auth->tokens.reset();
      auth->credentials = store;
    }
    if (s.stored) store_secret(*s.stored);
    for (const auto& reply : s.me) api.enqueue("GET", "/me", reply);
    if (s.renewal) api.enqueue("POST", "/auth/refresh", *s.renewal);

    EXPECT_EQ(restore(), s.outcome);
    EXPECT_EQ(tokens_in_memory(), s.memory_after);
    // There are three store checks. First, a dead session (a secret was saved, no pair is expected
    // and the outcome succeeds) must leave the store empty. Second, an expected pair must be what
    // is stored. Otherwise, the original secret must still be there byte for byte, in its UTF-16LE
    // form.
    if (s.stored && !s.stored_after && s.outcome) {
      EXPECT_EQ(store->size(), 0u) << "the dead session is deleted";
    } else if (s.stored_after) {
      EXPECT_EQ(stored_tokens(), s.stored_after);
    } else if (s.stored) {
      EXPECT_EQ(store->get(target_name())->blob, creds::encode_utf16le(*s.stored)) << "left as it was";
    }
    EXPECT_EQ(paths_requested(), s.requests);
  }
}

// An account answer is read up to 64 KiB; of a longer one, announced or not, nothing is read.
TEST_F(AuthRestore, AnAnswerOverSixtyFourKiBIsNotRead) {
  // Pads the JSON with trailing spaces up to exactly the given size. The reply announces its
  // length unless announce_length is false.
  const auto sized = [](std::string json, std::size_t bytes, bool announce_length = true) {
    json.resize(bytes, ' ');  // white space after the object: the same answer, only longer
    ApiReply r = ApiReply::json(200, std::move(json));
    r.announce_length = announce_length;
    return r;
  };
  const std::string renewed = session_json("Ada", "apple", kNew.access_token, kNew.refresh_token);
  struct Case {
    const char* name;
    ApiReply me;
    std::optional<ApiReply> renewal;
    RestoreOutcome outcome;
  };
  // An answer of 64 × 1024 = 65536 bytes is read and accepted, and one of 65537 bytes fails. This
  // holds whether or not the length is announced, and for the session answer as for the user
  // answer.
  const Case cases[] = {
      {"user of 64 KiB", sized(kAdaJson, 64 * 1024), std::nullopt, kAda},
      {"user of 64 KiB + 1", sized(kAdaJson, 64 * 1024 + 1), std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText))},
      {"user of 64 KiB + 1, unannounced", sized(kAdaJson, 64 * 1024 + 1, false), std::nullopt,
       std::unexpected(std::string(kInvalidAccountResponseText))},
      {"session of 64 KiB", ApiReply::json(401, "{}"), sized(renewed, 64 * 1024), kAda},
      {"session of 64 KiB + 1", ApiReply::json(401, "{}"), sized(renewed, 64 * 1024 + 1),
       std::unexpected(std::string(kInvalidSessionResponseText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts with no tokens in memory and kOld saved, so every restore asks GET /me
    // first.
    state->auth.blocking_lock()->tokens.reset();
    store_tokens(kOld);
    api.enqueue("GET", "/me", c.me);
    if (c.renewal) api.enqueue("POST", "/auth/refresh", *c.renewal);
    EXPECT_EQ(restore(), c.outcome);
  }
}

TEST_F(AuthRestore, RequestsCarryTheTokensAsTheApiExpects) {
  store_tokens(kOld);
  api.enqueue("GET", "/me", ApiReply::json(401, "{}"));
  api.route("POST", "/auth/refresh", ApiReply::json(200, session_json("Ada", "apple", "a2", "r2")));
  ASSERT_EQ(restore(), RestoreOutcome(kAda));
  auto sent = api.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The user query carries the access token as a bearer token and has no body.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-old");
  EXPECT_EQ(sent[0].body, "");
  // The renewal carries no Authorization header; the refresh token travels only in its JSON body.
  EXPECT_EQ(sent[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body, R"({"refreshToken":"refresh-old"})");

  // The renewed pair is in memory: the next restore asks with it and reads no store.
  api.route("GET", "/me", ApiReply::json(200, kAdaJson));
  // The read count before the second restore, kept to show that the second restore reads nothing.
  const auto reads = store->calls(StoreOp::Read);
  ASSERT_EQ(restore(), RestoreOutcome(kAda));
  // The second restore asks with the renewed access token held in memory.
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer a2");
  EXPECT_EQ(store->calls(StoreOp::Read), reads);
}

TEST_F(AuthRestore, ADeadSessionIsGoneForLaterRuns) {
  store_tokens(kOld);
  api.enqueue("GET", "/me", ApiReply::json(401, "{}"));
  api.enqueue("POST", "/auth/refresh", ApiReply::json(401, "{}"));
  // The refused renewal deletes the entry. The next restore therefore finds no saved session and
  // reports no user without asking the API.
  ASSERT_EQ(restore(), RestoreOutcome(std::optional<User>()));
  ASSERT_EQ(restore(), RestoreOutcome(std::optional<User>()));
  // Both requests come from the first run.
  EXPECT_EQ(api.request_count(), 2u) << "the second run makes no request";
}

TEST_F(AuthRestore, StoreFailuresDuringRenewal) {
  // The renewed tokens cannot be saved: the error is the saving text, the new pair stays in memory.
  store_tokens(kOld);
  api.route("GET", "/me", ApiReply::json(401, "{}"));
  api.route("POST", "/auth/refresh", ApiReply::json(200, session_json("Ada", "apple", "a2", "r2")));
  // Every write to the store fails from here on, until clear_failures is called.
  store->fail(StoreOp::Write);
  // The renewal itself succeeded, so the new pair stays in memory while the store still holds
  // kOld.
  EXPECT_EQ(restore(), RestoreOutcome(std::unexpected(std::string(kSessionNotSavedText))));
  EXPECT_EQ(tokens_in_memory(), (Tokens{"a2", "r2"}));
  EXPECT_EQ(stored_tokens(), kOld);

  // A refused renewal whose entry cannot be deleted keeps the tokens.
  store->clear_failures();
  // GET /me still answers 401, so this restore renews with a2/r2 and the renewal is refused.
  api.route("POST", "/auth/refresh", ApiReply::json(401, "{}"));
  // The delete fails, so the refusal clears nothing: memory keeps a2/r2 and the store keeps kOld.
  store->fail(StoreOp::Delete);
  EXPECT_EQ(restore(), RestoreOutcome(std::unexpected(std::string(kSessionNotRemovedText))));
  EXPECT_EQ(tokens_in_memory(), (Tokens{"a2", "r2"}));
  EXPECT_EQ(stored_tokens(), kOld);
}

TEST_F(AuthRestore, NoApiBaseMeansNoAccountWithoutTouchingAnything) {
  // Without an API base, restore is a signed-out success that neither reads the store nor sends a
  // request, even with tokens saved.
  state->auth.blocking_lock()->api_base_url.reset();
  store_tokens(kOld);
  EXPECT_EQ(restore(), RestoreOutcome(std::optional<User>()));
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(store->calls(StoreOp::Read), 0u);
}

TEST_F(AuthRestore, RefreshAccountSetsTheCurrentAccountThatTheStatusShows) {
  start_agent();
  store_tokens(kOld);
  api.route("GET", "/me", ApiReply::json(200, kAdaJson));
  // Before any refresh, the status has a null account.
  EXPECT_EQ(value_of("get_status")["account"], nullptr);
  // On success, refresh_account answers null and makes the user the current account.
  EXPECT_EQ(call("refresh_account").payload, "null");
  auto status = value_of("get_status");
  EXPECT_EQ(status["login_configured"], true);
  // The status shows the account as provider and display_name.
  EXPECT_EQ(status["account"].dump(), R"({"provider":"apple","display_name":"Ada"})");

  // An error leaves the current account as it was.
  api.route("GET", "/me", ApiReply::json(500, "{}"));
  // A failed refresh returns the status text as its error and leaves Ada as the current account.
  EXPECT_EQ(error_of("refresh_account"), account_status_text(500));
  EXPECT_EQ(state->account.get(), kAda);

  // None replaces it.
  api.route("GET", "/me", ApiReply::json(401, "{}"));
  api.route("POST", "/auth/refresh", ApiReply::json(401, "{}"));
  // A refused renewal signs out: the call still succeeds with null, and the status account becomes
  // null.
  EXPECT_EQ(call("refresh_account").payload, "null");
  EXPECT_EQ(value_of("get_status")["account"], nullptr);
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
