// link: pordavix_desktop
// The saved session in the credential store (the in-memory store with failures on demand): the
// entry's names and secret, loading, saving and deleting, and every failure text, each leaving
// the tokens and the stored entry as they were.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "desktop/src/auth/saved_session.hpp"
#include "platform/credentials/memory_credential_store.hpp"

namespace pordavix::desktop {
namespace {

namespace creds = platform::credentials;
using Op = creds::MemoryCredentialStore::Op;

constexpr const char* kApi = "https://api.example.test/v1";
// The entry's name is the API base with ".Pordavix" appended, so each API base has its own entry.
constexpr const char* kTargetName = "https://api.example.test/v1.Pordavix";

// The store keeps secrets as UTF-16LE bytes; this helper gives the bytes expected for a text.
std::vector<std::uint8_t> utf16le(std::string_view text) { return creds::encode_utf16le(text); }

class SavedSession : public ::testing::Test {
 protected:
  std::shared_ptr<creds::MemoryCredentialStore> store = std::make_shared<creds::MemoryCredentialStore>();
  // The auth state under test, with kApi as its API base and the in-memory store as its
  // credentials.
  AuthState auth{kApi, nullptr, store};

  void put_secret(std::string_view text) { store->put(kTargetName, utf16le(text)); }
  // Returns the stored secret decoded back to text, or nullopt when there is no entry.
  std::optional<std::string> stored_secret() const {
    auto c = store->get(kTargetName);
    if (!c) return std::nullopt;
    return creds::decode_utf16le(c->blob);
  }
};

TEST_F(SavedSession, SaveWritesOneCompactUtf16EntryThatLoadsBack) {
  ASSERT_TRUE(save_session(auth, Tokens{"acc", "ref"}));
  auto c = store->get(kTargetName);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_name, kApi);
  // The entry names the API base as its user and is saved with enterprise persistence. Its blob is
  // the compact JSON in UTF-16LE.
  EXPECT_EQ(c->persist, creds::Persist::Enterprise);
  EXPECT_EQ(c->blob, utf16le(R"({"accessToken":"acc","refreshToken":"ref"})"));
  EXPECT_FALSE(auth.tokens) << "saving does not change the tokens in memory";

  // Loading returns true when an entry was read, and puts its pair into memory.
  EXPECT_EQ(load_saved_session(auth), true);
  EXPECT_EQ(auth.tokens, (Tokens{"acc", "ref"}));
}

TEST_F(SavedSession, NoApiBaseTouchesNothing) {
  AuthState none{std::nullopt, nullptr, store};
  none.tokens = Tokens{"a", "r"};
  // Without an API base, every call fails with the same text and leaves the tokens in memory. No
  // call opens, reads, writes or deletes anything in the store.
  EXPECT_EQ(save_session(none, Tokens{"a", "r"}), std::unexpected(std::string(kSignInNotConfiguredText)));
  EXPECT_EQ(delete_saved_session(none), std::unexpected(std::string(kSignInNotConfiguredText)));
  EXPECT_EQ(load_saved_session(none), std::unexpected(std::string(kSignInNotConfiguredText)));
  EXPECT_EQ(none.tokens, (Tokens{"a", "r"}));
  for (Op op : {Op::Open, Op::Read, Op::Write, Op::Delete}) EXPECT_EQ(store->calls(op), 0u);
}

TEST_F(SavedSession, LoadingWithoutEntryIsNoSession) {
  // A missing entry is not an error: loading returns false and the tokens stay empty.
  EXPECT_EQ(load_saved_session(auth), false);
  EXPECT_FALSE(auth.tokens);
}

TEST_F(SavedSession, UnreadableSecretsFailAndStayStored) {
  struct Stored {
    std::vector<std::uint8_t> blob;
    std::string_view text;
  };
  // Text that is not a valid token record gives the unreadable text. Bytes that are not
  // well-formed UTF-16LE give the read text. In both cases the tokens stay empty and the entry is
  // kept unchanged.
  const std::vector<Stored> cases = {
      {utf16le("{}"), kSavedSessionUnreadableText},
      {utf16le(R"({"accessToken":"a"})"), kSavedSessionUnreadableText},
      {utf16le(R"({"accessToken":"a","refreshToken":"r"} x)"), kSavedSessionUnreadableText},
      {utf16le("not json"), kSavedSessionUnreadableText},
      {{'{', 0, '}'}, kStorageReadText},                 // odd length
      {{'{', 0, 0x00, 0xD8, '}', 0}, kStorageReadText},  // unpaired high surrogate
      {{0x00, 0xDC}, kStorageReadText},                  // unpaired low surrogate
  };
  for (const auto& c : cases) {
    store->put(kTargetName, c.blob);
    EXPECT_EQ(load_saved_session(auth), std::unexpected(std::string(c.text)));
    EXPECT_FALSE(auth.tokens);
    ASSERT_TRUE(store->get(kTargetName)) << c.text;
    EXPECT_EQ(store->get(kTargetName)->blob, c.blob);
  }
  // White space around the object and extra members are accepted.
  put_secret(R"( {"accessToken":"a","refreshToken":"r","expiresIn":60} )");
  EXPECT_EQ(load_saved_session(auth), true);
  EXPECT_EQ(auth.tokens, (Tokens{"a", "r"}));
  // Surrogate pairs are text.
  put_secret("{\"accessToken\":\"\xF0\x9F\x94\x91\",\"refreshToken\":\"r\"}");
  EXPECT_EQ(load_saved_session(auth), true);
  EXPECT_EQ(auth.tokens->access_token, "\xF0\x9F\x94\x91");
}

TEST_F(SavedSession, SecretLimitIs1280CodeUnits) {
  // The JSON with both tokens empty is 36 characters long. A 1244-character access token therefore
  // makes a secret of exactly 1280 code units, which saves.
  const std::size_t frame = std::string_view(R"({"accessToken":"","refreshToken":""})").size();
  ASSERT_TRUE(save_session(auth, Tokens{std::string(1280 - frame, 'a'), ""}));
  const auto previous = stored_secret();
  // One character more gives 1281 units, which is refused, and the earlier entry stays as it was.
  EXPECT_EQ(save_session(auth, Tokens{std::string(1281 - frame, 'b'), ""}),
            std::unexpected(std::string(kSessionNotSavedText)));
  EXPECT_EQ(stored_secret(), previous);
  // A character outside the BMP takes two code units.
  EXPECT_EQ(save_session(auth, Tokens{std::string(1279 - frame, 'c') + "\xF0\x9F\x94\x91", ""}),
            std::unexpected(std::string(kSessionNotSavedText)));
  EXPECT_EQ(stored_secret(), previous);
}

TEST_F(SavedSession, DeleteClearsTokensAlsoWithoutEntry) {
  ASSERT_TRUE(save_session(auth, Tokens{"a", "r"}));
  auth.tokens = Tokens{"a", "r"};
  // Deleting removes the entry and clears the tokens in memory.
  EXPECT_TRUE(delete_saved_session(auth));
  EXPECT_FALSE(auth.tokens);
  EXPECT_EQ(store->size(), 0u);

  auth.tokens = Tokens{"a", "r"};
  // Deleting when no entry exists still succeeds and still clears the tokens.
  EXPECT_TRUE(delete_saved_session(auth));
  EXPECT_FALSE(auth.tokens);
}

TEST_F(SavedSession, StoreFailuresGiveTheirTextsAndChangeNothing) {
  struct Failure {
    Op op;
    std::string_view load, save, remove;
  };
  // Each row names the failing operation and the error text expected from load, save and delete.
  // An empty text means that call is not tried for the row. A failure to open breaks all three
  // calls; a read, write or delete failure breaks only the call that needs it.
  const Failure failures[] = {
      {Op::Open, kStorageAccessText, kStorageAccessText, kStorageAccessText},
      {Op::Read, kStorageReadText, {}, {}},
      {Op::Write, {}, kSessionNotSavedText, {}},
      {Op::Delete, {}, {}, kSessionNotRemovedText},
  };
  put_secret(R"({"accessToken":"old","refreshToken":"r"})");
  const auto previous = stored_secret();
  for (const auto& f : failures) {
    store->clear_failures();
    store->fail(f.op);
    auth.tokens = Tokens{"mem", "r"};
    if (!f.load.empty()) {
      // Loading is tried with empty tokens and must leave them empty. The in-memory pair is then
      // put back for the other calls.
      auth.tokens.reset();
      EXPECT_EQ(load_saved_session(auth), std::unexpected(std::string(f.load)));
      EXPECT_FALSE(auth.tokens);
      auth.tokens = Tokens{"mem", "r"};
    }
    if (!f.save.empty()) {
      EXPECT_EQ(save_session(auth, Tokens{"new", "r"}), std::unexpected(std::string(f.save)));
    }
    if (!f.remove.empty()) {
      EXPECT_EQ(delete_saved_session(auth), std::unexpected(std::string(f.remove)));
    }
    // After any failure, the in-memory pair and the stored entry are both as they were.
    EXPECT_EQ(auth.tokens, (Tokens{"mem", "r"}));
    EXPECT_EQ(stored_secret(), previous);
  }
}

TEST_F(SavedSession, AnAddressTooLongForAUserNameHasNoEntry) {
  // An API base of 615 characters, too long to serve as the entry's user name. Saving fails with
  // the access text before any write is attempted.
  AuthState long_base{"https://h.test/" + std::string(600, 'p'), nullptr, store};
  EXPECT_EQ(save_session(long_base, Tokens{"a", "r"}), std::unexpected(std::string(kStorageAccessText)));
  EXPECT_EQ(store->calls(Op::Write), 0u);
}

TEST_F(SavedSession, TwoApiAddressesKeepTwoSessions) {
  AuthState other{"http://127.0.0.1:8080", nullptr, store};
  ASSERT_TRUE(save_session(auth, Tokens{"a1", "r1"}));
  ASSERT_TRUE(save_session(other, Tokens{"a2", "r2"}));
  // Deleting one address's entry leaves the other address's entry in place.
  ASSERT_TRUE(delete_saved_session(other));
  EXPECT_EQ(load_saved_session(other), false);
  EXPECT_EQ(load_saved_session(auth), true);
  EXPECT_EQ(auth.tokens, (Tokens{"a1", "r1"}));
}

}  // namespace
}  // namespace pordavix::desktop
