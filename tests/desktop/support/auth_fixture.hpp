#pragma once
// The fixture of the account tests: the command fixture (a real agent can be started, the
// in-memory shell, the page's calls) with an API base address on a local API server, the
// in-memory credential store and the fixture's manual clock in the account state.
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/sign_in.hpp"
#include "platform/credentials/memory_credential_store.hpp"
#include "support/api_server.hpp"
#include "cmds_fixture.hpp"

namespace pordavix::desktop::cmds_test {

namespace creds = platform::credentials;
using test::ApiReply;
using test::ApiServer;
using StoreOp = creds::MemoryCredentialStore::Op;

// An answer with this status and an empty body.
inline ApiReply status_only(int status) {
  ApiReply r;
  r.status = status;
  return r;
}

inline std::string session_json(std::string_view name, std::string_view provider, std::string_view access,
                                std::string_view refresh) {
  nlohmann::json j = {{"user", {{"name", name}, {"provider", provider}}}, {"accessToken", access}, {"refreshToken", refresh}};
  return j.dump();
}

class AccountFixture : public CommandsFixture {
 protected:
  AccountFixture() { login_configured = true; }

  AuthState auth_state() override {
    TransferPolicy settings;
    settings.connect_timeout = 2s;
    settings.total_timeout = 5s;
    auto http = HttpClient::build(settings);
    EXPECT_TRUE(http);
    return AuthState{api.base_url(), http.value_or(nullptr), store, clock};
  }

  std::string target_name() const { return api.base_url() + ".Pordavix"; }

  // A session saved before the program started.
  void store_tokens(const Tokens& tokens) { store->put(target_name(), creds::encode_utf16le(*write_tokens(tokens))); }
  void store_secret(std::string_view text) { store->put(target_name(), creds::encode_utf16le(text)); }
  std::optional<Tokens> stored_tokens() const {
    auto c = store->get(target_name());
    if (!c) return std::nullopt;
    auto text = creds::decode_utf16le(c->blob);
    if (!text) return std::nullopt;
    auto tokens = read_tokens(*text);
    return tokens ? std::optional<Tokens>(*tokens) : std::nullopt;
  }
  std::optional<Tokens> tokens_in_memory() { return state->auth.blocking_lock()->tokens; }
  bool sign_in_waiting() { return state->auth.blocking_lock()->pending.has_value(); }

  // `restore_session` with `auth` held, as the start-up task runs it.
  RestoreOutcome restore() {
    auto auth = state->auth.blocking_lock();
    auto r = base::block_on(runtime.executor(), restore_session(*auth, runtime.blocking_pool()));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(RestoreOutcome(std::unexpected(std::string("no outcome"))));
  }

  std::vector<std::string> paths_requested() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  ApiServer api;
  std::shared_ptr<creds::MemoryCredentialStore> store = std::make_shared<creds::MemoryCredentialStore>();
};

}  // namespace pordavix::desktop::cmds_test
