#pragma once
// The account API's JSON records: the session tokens, the user, a whole session (the answer of
// a sign-in exchange or a token renewal), and the answer that starts a sign-in. Each is read
// from a text holding exactly one JSON object, with only space, tab, line feed or carriage
// return around it; members other than the record's own are ignored.
//
// A reading failure says only what kind of fault it was, never what the text held: the texts
// carry tokens.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::desktop {

enum class AuthProvider { Google, Apple };

// "google" or "apple".
[[nodiscard]] std::string_view provider_name(AuthProvider provider);
[[nodiscard]] std::optional<AuthProvider> parse_provider(std::string_view name);

struct Tokens {
  std::string access_token;   // "accessToken": the bearer token of the account's requests
  std::string refresh_token;  // "refreshToken": renews the tokens, revokes the session
  bool operator==(const Tokens&) const = default;
};

struct User {
  std::string name;  // "name": the display name
  AuthProvider provider = AuthProvider::Google;
  bool operator==(const User&) const = default;
};

// "user" with the two token members beside it.
struct Session {
  User user;
  Tokens tokens;
  bool operator==(const Session&) const = default;
};

// The provider's sign-in address.
struct Start {
  std::string url;
  bool operator==(const Start&) const = default;
};

enum class RecordError {
  NotJson,          // not exactly one JSON value
  NotObject,        // the value (or a member that must be one) is not an object
  MissingMember,    // a required member is absent
  WrongType,        // a member has the wrong JSON type
  UnknownProvider,  // "provider" is neither "google" nor "apple"
  DuplicateMember,  // one of the record's own members appears twice
  NotReceived,      // the answer's body did not arrive whole
};

[[nodiscard]] std::string_view record_error_name(RecordError error);

template <class T>
using RecordResult = std::expected<T, RecordError>;

[[nodiscard]] RecordResult<Tokens> read_tokens(std::string_view text);
[[nodiscard]] RecordResult<User> read_user(std::string_view text);
[[nodiscard]] RecordResult<Session> read_session(std::string_view text);
[[nodiscard]] RecordResult<Start> read_start(std::string_view text);

// The tokens as one compact JSON object, "accessToken" first; none when a token is not valid
// UTF-8 and so cannot be written as JSON.
[[nodiscard]] std::optional<std::string> write_tokens(const Tokens& tokens);

}  // namespace pordavix::desktop
