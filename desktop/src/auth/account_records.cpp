/*
 * Reads and writes the account API's JSON records. Every reader goes through read_object, which
 * parses exactly one JSON value with the library's callback parser and rejects a leading
 * byte-order mark. It also flags a record's own member that appears twice. string_member,
 * tokens_of and user_of then take out the required string members and map each fault to a
 * RecordError. write_tokens produces the saved-session text that read_tokens later parses back.
 */
#include "desktop/src/auth/account_records.hpp"

#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

namespace pordavix::desktop {
namespace {

using json = nlohmann::json;

// The record's own member names: those of the object, and those of its "user" object.
struct OwnMembers {
  // Own member names of the outer object; `user` lists the own names inside its "user" object and
  // stays empty for records that have none.
  std::initializer_list<std::string_view> top;
  std::initializer_list<std::string_view> user = {};
};

// A plain linear comparison; the lists hold at most three names.
bool is_one_of(const std::string& key, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (key == name) return true;
  return false;
}

// Parses exactly one JSON object and reports an own member that appears twice (the parser
// would silently keep the last one).
RecordResult<json> read_object(std::string_view text, OwnMembers own) {
  // The parser would skip a byte-order mark, which is not white space here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(RecordError::NotJson);
  // Only own names go into these sets, so a repeated foreign member such as {"x":1,"x":2} is never
  // reported.
  std::set<std::string, std::less<>> seen_top;
  std::set<std::string, std::less<>> seen_user;
  bool in_user = false;
  bool duplicate = false;
  // The callback fires for each parse event; it always returns true, so every value is kept and
  // the full document is still built.
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || !parsed.is_string()) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      // in_user follows the most recent outer key, so depth-2 keys count as user members only
      // while the "user" value is being parsed. For example, in read_user {"name":"a","name":"b"}
      // sets duplicate.
      in_user = key == "user";
      if (is_one_of(key, own.top) && !seen_top.insert(key).second) duplicate = true;
    } else if (depth == 2 && in_user && is_one_of(key, own.user) && !seen_user.insert(key).second) {
      duplicate = true;
    }
    return true;
  };
  // The parser is told not to throw, so malformed text or content after the value comes back as a
  // discarded value.
  json value = json::parse(text.begin(), text.end(), on_event, false);
  if (value.is_discarded()) return std::unexpected(RecordError::NotJson);
  if (!value.is_object()) return std::unexpected(RecordError::NotObject);
  // The checks run in a fixed order: for example, "[1]" is NotObject even if a key repeats, and
  // malformed text is always NotJson.
  if (duplicate) return std::unexpected(RecordError::DuplicateMember);
  return value;
}

// A member that is present but null or a number, such as {"name":5}, is WrongType; only an absent
// key is MissingMember.
RecordResult<std::string> string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(RecordError::MissingMember);
  if (!it->is_string()) return std::unexpected(RecordError::WrongType);
  return it->get<std::string>();
}

RecordResult<Tokens> tokens_of(const json& object) {
  auto access = string_member(object, "accessToken");
  if (!access) return std::unexpected(access.error());
  auto refresh = string_member(object, "refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  return Tokens{std::move(*access), std::move(*refresh)};
}

RecordResult<User> user_of(const json& object) {
  auto name = string_member(object, "name");
  if (!name) return std::unexpected(name.error());
  auto provider_text = string_member(object, "provider");
  if (!provider_text) return std::unexpected(provider_text.error());
  // The match is case-sensitive, so "Google" gives UnknownProvider.
  auto provider = parse_provider(*provider_text);
  if (!provider) return std::unexpected(RecordError::UnknownProvider);
  return User{std::move(*name), *provider};
}

}  // namespace

std::string_view provider_name(AuthProvider provider) {
  // The enum has only two values, so this round-trips with parse_provider.
  return provider == AuthProvider::Apple ? "apple" : "google";
}

std::optional<AuthProvider> parse_provider(std::string_view name) {
  if (name == "google") return AuthProvider::Google;
  if (name == "apple") return AuthProvider::Apple;
  return std::nullopt;
}

std::string_view record_error_name(RecordError error) {
  switch (error) {
    case RecordError::NotJson: return "not one JSON value";
    case RecordError::NotObject: return "not an object";
    case RecordError::MissingMember: return "missing member";
    case RecordError::WrongType: return "member of the wrong type";
    case RecordError::UnknownProvider: return "unknown provider";
    case RecordError::DuplicateMember: return "duplicate member";
    case RecordError::NotReceived: return "not received whole";
  }
  // Reached only for a value outside the enumerators.
  return "unreadable";
}

RecordResult<Tokens> read_tokens(std::string_view text) {
  auto object = read_object(text, {{"accessToken", "refreshToken"}});
  if (!object) return std::unexpected(object.error());
  return tokens_of(*object);
}

RecordResult<User> read_user(std::string_view text) {
  auto object = read_object(text, {{"name", "provider"}});
  if (!object) return std::unexpected(object.error());
  return user_of(*object);
}

RecordResult<Session> read_session(std::string_view text) {
  // Duplicates are checked for the three outer keys and for "name" and "provider" inside "user".
  auto object = read_object(text, {{"user", "accessToken", "refreshToken"}, {"name", "provider"}});
  if (!object) return std::unexpected(object.error());
  auto user = object->find("user");
  // "user" is checked before the tokens, so when both are faulty the error reported is the user's.
  if (user == object->end()) return std::unexpected(RecordError::MissingMember);
  if (!user->is_object()) return std::unexpected(RecordError::NotObject);
  auto read = user_of(*user);
  if (!read) return std::unexpected(read.error());
  auto tokens = tokens_of(*object);
  if (!tokens) return std::unexpected(tokens.error());
  return Session{std::move(*read), std::move(*tokens)};
}

RecordResult<Start> read_start(std::string_view text) {
  auto object = read_object(text, {{"url"}});
  if (!object) return std::unexpected(object.error());
  auto url = string_member(*object, "url");
  if (!url) return std::unexpected(url.error());
  return Start{std::move(*url)};
}

std::optional<std::string> write_tokens(const Tokens& tokens) {
  // The ordered type keeps insertion order, which puts "accessToken" first in the text.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["accessToken"] = tokens.access_token;
  object["refreshToken"] = tokens.refresh_token;
  try {
    // Serialising with the default error handler throws on invalid UTF-8; that exception becomes
    // nullopt.
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace pordavix::desktop
