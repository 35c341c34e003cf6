/*
 * Turns a phone's JSON text into a ClientMessage and turns a ServerMessage into compact JSON text.
 * Reading takes two passes: read_tagged walks the top-level object once, taking the kind from
 * `type` and keeping the byte range of each member whose key is known; build_message then
 * default-makes that kind, and FieldMatcher reads each kept range into the kind's fields through
 * the read_fields overloads, checking duplicates and required keys. Error texts keep one wording
 * throughout ("invalid type", "invalid value", "unknown variant", "missing field", "duplicate
 * field"). Writing goes through ObjectWriter, which places commas and closes each object when it
 * is destroyed.
 */
#include "core/server/protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/enum_names.hpp"
#include "base/text.hpp"

namespace pordavix::core {
namespace {

// Index i is both the tag accepted on the wire and the variant index that client_message_kind
// builds, so the order must follow the alternatives of ClientMessage::Variant; type_name reads it
// back by value.index().
constexpr std::array<std::string_view, 9> kClientTypes = {
    "identify", "hello", "pair_request", "pair_confirm", "command", "select_session", "enable_player_selection",
    "play_session", "ping"};

// Used only by ServerMessage::type_name to write the `type` member, so its order must follow the
// alternatives of ServerMessage::Variant.
constexpr std::array<std::string_view, 12> kServerTypes = {
    "desktop_info", "hello_ok", "auth_required", "pair_pending", "pair_ok", "pair_rejected",
    "state", "media_reset", "artwork", "pong", "playback_result", "error"};

// These checks catch a difference in count between the table and the variant, not a difference in
// order.
static_assert(kClientTypes.size() == std::variant_size_v<ClientMessage::Variant>);
static_assert(kServerTypes.size() == std::variant_size_v<ServerMessage::Variant>);

// The names of each enumerator: switches over every one of them, so that a new one has its
// names before the build succeeds; any other value has none.
constexpr std::string_view action_wire(CommandAction a) {
  switch (a) {
    case CommandAction::Play: return "play";
    case CommandAction::Pause: return "pause";
    case CommandAction::Stop: return "stop";
    case CommandAction::Toggle: return "toggle";
    case CommandAction::Next: return "next";
    case CommandAction::Previous: return "previous";
    case CommandAction::Seek: return "seek";
    case CommandAction::Skip: return "skip";
    case CommandAction::SetShuffle: return "set_shuffle";
    case CommandAction::SetRepeat: return "set_repeat";
    case CommandAction::SetVolume: return "set_volume";
    case CommandAction::SetMute: return "set_mute";
  }
  return {};
}

// The log names, as the static_assert's message below calls them; the switch has the same shape as
// action_wire's so that both cover the same enumerators.
constexpr std::string_view action_name(CommandAction a) {
  switch (a) {
    case CommandAction::Play: return "Play";
    case CommandAction::Pause: return "Pause";
    case CommandAction::Stop: return "Stop";
    case CommandAction::Toggle: return "Toggle";
    case CommandAction::Next: return "Next";
    case CommandAction::Previous: return "Previous";
    case CommandAction::Seek: return "Seek";
    case CommandAction::Skip: return "Skip";
    case CommandAction::SetShuffle: return "SetShuffle";
    case CommandAction::SetRepeat: return "SetRepeat";
    case CommandAction::SetVolume: return "SetVolume";
    case CommandAction::SetMute: return "SetMute";
  }
  return {};
}

// kRepeatWire is built from this, and kReadRepeat matches the `mode` string against it.
constexpr std::string_view repeat_wire(RepeatMode m) {
  switch (m) {
    case RepeatMode::Off: return "off";
    case RepeatMode::One: return "one";
    case RepeatMode::All: return "all";
  }
  return {};
}

// The wire names in the enumerators' order, which the reader looks values up in.
constexpr auto kActionWire = base::enum_names<CommandAction, action_wire>();
constexpr auto kRepeatWire = base::enum_names<RepeatMode, repeat_wire>();
// Ties the two name functions to the same count, so an enumerator cannot gain a wire value without
// a log name.
static_assert(kActionWire.size() == base::enum_names<CommandAction, action_name>().size(),
              "every action has its wire value and its log name");

// Linear search that returns the place of an exact, case-sensitive match ("Play" does not match
// "play"); callers cast the place back to an enumerator, a Key or a variant index.
template <std::size_t N>
std::optional<std::size_t> find_name(const std::array<std::string_view, N>& names, std::string_view value) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == value) return i;
  return std::nullopt;
}

// "one of `a`, `b`, `c`", or "`a` or `b`" for two names.
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  // Chosen at compile time from the table's size; for the nine kClientTypes this gives "one of
  // `identify`, `hello`, …" with each name in backticks.
  if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
    return out;
  }
}

// ----- Reading -----

// The keys that any message's fields use. Members with other keys are never looked at again,
// so they are not kept.
enum class Key : std::uint8_t {
  device_id,
  device_name,
  token,
  protocol_version,
  platform,
  client_info,
  method,
  code,
  action,
  session_id,
  position_ms,
  delta_ms,
  enabled,
  mode,
  level,
  muted,
  request_id,
  stop_session_ids,
  pause_session_ids,
  // Sentinel that sizes kKeyNames, FieldMatcher::seen_ and read_tagged's held_count; it must stay
  // last.
  count_,
};

// Must follow the order of Key: read_tagged casts the place found here to a Key, so "token" at
// place 2 becomes Key::token.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::count_)> kKeyNames = {
    "device_id", "device_name", "token", "protocol_version", "platform", "client_info", "method",
    "code", "action", "session_id", "position_ms", "delta_ms", "enabled", "mode", "level",
    "muted", "request_id", "stop_session_ids", "pause_session_ids"};

std::string_view key_name(Key k) { return kKeyNames[static_cast<std::size_t>(k)]; }

// A member held for matching: its key and where its (already checked) value lies in the text.
struct HeldMember {
  // The key, already mapped from its text through kKeyNames.
  Key key;
  // Byte offsets into the whole message text, half-open; begin is past any white space, and end is
  // the reader's index once skip_value has passed the value.
  std::size_t begin;
  std::size_t end;
};

// The kind's variant index, and the held members in the order they were sent, at most two per key.
struct TaggedMessage {
  std::size_t variant = 0;
  std::vector<HeldMember> members;
};

// Both position fields are zero; it is used for type and value mismatches found on a member's own
// sub-reader.
JsonReadError unpositioned(std::string description) { return JsonReadError{std::move(description), 0, 0}; }

// For example "invalid type: null, expected a string".
std::string invalid_type(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

// Describes the value at the reader's position (the value has been checked already).
JsonResult<std::string> describe_value(JsonReader& r) {
  // Reads nothing for null, booleans, arrays and objects, which are told apart by their first
  // character alone; strings and numbers are consumed so that their content can be described.
  const auto c = r.peek_after_whitespace();
  if (!c) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  switch (*c) {
    case 'n': return std::string("null");
    case 't': return std::string("boolean `true`");
    case 'f': return std::string("boolean `false`");
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    case '"': {
      r.eat();
      auto s = r.parse_string();
      if (!s) return std::unexpected(s.error());
      return describe_string(*s);
    }
    default: {
      auto n = r.parse_number();
      if (!n) return std::unexpected(n.error());
      return describe_number(*n);
    }
  }
}

// Reads a value that is not of the wanted kind and describes it for the error text.
JsonReadError wrong_type(JsonReader& r, std::string_view what) {
  // When describing fails, that error is returned in place of the type mismatch.
  auto found = describe_value(r);
  if (!found) return found.error();
  return unpositioned(invalid_type(*found, what));
}

// Looks only at the first character, which is enough because read_tagged has already checked the
// whole value with skip_value.
bool next_is_null(JsonReader& r) { return r.peek_after_whitespace() == 'n'; }

JsonResult<std::string> read_string(JsonReader& r) {
  if (r.peek_after_whitespace() != '"') return std::unexpected(wrong_type(r, "a string"));
  // Consumes the opening quote; parse_string reads up to the closing one.
  r.eat();
  return r.parse_string();
}

JsonResult<bool> read_bool(JsonReader& r) {
  const auto c = r.peek_after_whitespace();
  // Decides on the first character and leaves the reader where it is, which is enough because
  // every member is read on its own short-lived reader over a value already checked.
  if (c == 't' || c == 'f') return *c == 't';
  return std::unexpected(wrong_type(r, "a boolean"));
}

// An unsigned integer no larger than `max`; `what` names the type ("u8", "u32", "u64").
JsonResult<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view what) {
  const auto c = r.peek_after_whitespace();
  // Anything that cannot start a number, such as the string "5", is an "invalid type" error rather
  // than an "invalid value" error.
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return std::unexpected(wrong_type(r, what));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == JsonNumber::Kind::F64) return std::unexpected(unpositioned(invalid_type(describe_number(*n), what)));
  // An I64-kind number or one above `max` is an "invalid value" error; with kReadU8, 256 is
  // refused and 255 is accepted.
  if (n->kind == JsonNumber::Kind::I64 || n->u > max)
    return std::unexpected(unpositioned(fmt::format("invalid value: {}, expected {}", describe_number(*n), what)));
  return n->u;
}

JsonResult<std::int64_t> read_signed(JsonReader& r) {
  const auto c = r.peek_after_whitespace();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return std::unexpected(wrong_type(r, "i64"));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == JsonNumber::Kind::F64) return std::unexpected(unpositioned(invalid_type(describe_number(*n), "i64")));
  if (n->kind == JsonNumber::Kind::I64) return n->i;
  // A U64-kind number above the i64 maximum is refused: 9223372036854775807 passes,
  // 9223372036854775808 does not.
  if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(unpositioned(fmt::format("invalid value: {}, expected i64", describe_number(*n))));
  return static_cast<std::int64_t>(n->u);
}

// An enumeration, read from a string that must be one of `names`.
template <std::size_t N>
JsonResult<std::size_t> read_enum(JsonReader& r, const std::array<std::string_view, N>& names) {
  // A value that is not a string is described as expecting "string or map", while an unknown
  // string gives "unknown variant" together with the whole list of names.
  if (r.peek_after_whitespace() != '"') return std::unexpected(wrong_type(r, "string or map"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  if (auto i = find_name(names, *s)) return *i;
  return std::unexpected(
      unpositioned(fmt::format("unknown variant `{}`, expected {}", quoted_value(*s), expected_list(names))));
}

// An empty array gives an empty list; the first element that is not a string fails the whole list.
JsonResult<std::vector<std::string>> read_string_list(JsonReader& r) {
  if (r.peek_after_whitespace() != '[') return std::unexpected(wrong_type(r, "a sequence"));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  std::vector<std::string> out;
  bool first = true;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto s = read_string(r);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  if (auto e = r.end_array(); !e) return std::unexpected(e.error());
  return out;
}

// Only os_version and app_version are kept, and other keys are skipped. A repeat of either is
// refused, and one that is never sent keeps its default value.
JsonResult<ClientInfo> read_client_info(JsonReader& r) {
  if (r.peek_after_whitespace() != '{') return std::unexpected(wrong_type(r, "struct ClientInfo"));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  ClientInfo info;
  bool seen_os = false, seen_app = false;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto e = r.parse_colon(); !e) return std::unexpected(e.error());
    const bool is_os = **key == "os_version";
    const bool is_app = **key == "app_version";
    if (!is_os && !is_app) {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      continue;
    }
    // Picks the flag of the key just read, so each of the two keys has its own duplicate check.
    bool& seen = is_os ? seen_os : seen_app;
    if (seen) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", **key)));
    seen = true;
    auto s = read_string(r);
    if (!s) return std::unexpected(s.error());
    (is_os ? info.os_version : info.app_version) = std::move(*s);
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  return info;
}

// Lets assign tell optional fields apart from plain ones at compile time.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Stores a read value into a field; null gives the absent value of an optional field.
template <class T, class Read>
JsonResult<void> assign(T& field, JsonReader& r, const Read& read) {
  // Only optional fields take null as the absent value; for a plain field, null goes on to the
  // reader and fails as a wrong type.
  if constexpr (kIsOptional<T>) {
    if (next_is_null(r)) {
      field.reset();
      return {};
    }
  }
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  if constexpr (kIsOptional<T>) {
    // The cast narrows what the reader returned to the field's type. kReadU8's result is at most
    // 255 by then, so it fits a narrower field without loss.
    field = static_cast<typename T::value_type>(std::move(*v));
  } else {
    field = static_cast<T>(std::move(*v));
  }
  return {};
}

// One field of a message: its key, where its value goes and how it is read.
template <class T, class Read>
struct Field {
  Key key;
  T& target;
  Read read;
};

template <class T, class Read>
Field<T, Read> field(Key key, T& target, Read read) {
  return {key, target, read};
}

// Matches held members to the fields of one message. Members are taken in the order they were
// sent, so the first fault met is the one reported, as a phone would expect.
class FieldMatcher {
 public:
  // Keeps references to the text and to the held members, which build_message keeps alive for the
  // matcher's whole life; seen_ is per matcher, so each message needs its own.
  FieldMatcher(std::string_view text, const std::vector<HeldMember>& members) : text_(text), members_(members) {}

  // Reads each member whose key is one of `fields` into its field, after the duplicate check,
  // then checks that every key of `required` was sent; stops at the first error. Members with
  // other keys are ignored.
  template <class... Fields>
  JsonResult<void> read(std::initializer_list<Key> required, const Fields&... fields) {
    if (auto ok = match(fields...); !ok) return ok;
    return require(required);
  }

 private:
  template <class... Fields>
  JsonResult<void> match(const Fields&... fields) {
    for (const auto& m : members_) {
      // Members of keys that this kind does not use are passed over, such as `token` in a
      // pair_confirm.
      if (!((m.key == fields.key) || ...)) continue;
      // The duplicate check comes before the value is read, so {"code":"1","code":5} reports
      // "duplicate field `code`" and not a type error on 5.
      auto& seen = seen_[static_cast<std::size_t>(m.key)];
      if (seen) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", key_name(m.key))));
      seen = true;
      // A reader over the value alone; its own positions start at the value.
      JsonReader r(text_.substr(m.begin, m.end - m.begin));
      JsonResult<void> result;
      (void)((m.key == fields.key && (result = assign(fields.target, r, fields.read), true)) || ...);
      if (!result) return result;
    }
    return {};
  }

  // The first of `required` that was not sent, as an error.
  JsonResult<void> require(std::initializer_list<Key> required) const {
    // The order of `required` decides which fault is reported: a hello that lacks both device_id
    // and device_name reports device_id.
    for (Key k : required)
      if (!seen_[static_cast<std::size_t>(k)])
        return std::unexpected(unpositioned(fmt::format("missing field `{}`", key_name(k))));
    return {};
  }

  std::string_view text_;
  const std::vector<HeldMember>& members_;
  std::array<bool, static_cast<std::size_t>(Key::count_)> seen_{};
};

// Each of these three readers turns the place of the matched name back into an enumerator, which
// relies on each names table following its enumerators' order.
const auto kReadPlatform = [](JsonReader& r) -> JsonResult<ClientPlatform> {
  auto i = read_enum(r, kClientPlatformNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<ClientPlatform>(*i);
};
const auto kReadRepeat = [](JsonReader& r) -> JsonResult<RepeatMode> {
  auto i = read_enum(r, kRepeatWire);
  if (!i) return std::unexpected(i.error());
  return static_cast<RepeatMode>(*i);
};
const auto kReadAction = [](JsonReader& r) -> JsonResult<CommandAction> {
  auto i = read_enum(r, kActionWire);
  if (!i) return std::unexpected(i.error());
  return static_cast<CommandAction>(*i);
};
const auto kReadU8 = [](JsonReader& r) { return read_unsigned(r, 0xFF, "u8"); };
const auto kReadU32 = [](JsonReader& r) { return read_unsigned(r, 0xFFFFFFFFu, "u32"); };
// With the maximum set to the largest u64, only non-integers and I64-kind numbers are refused.
const auto kReadU64 = [](JsonReader& r) { return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"); };

// The fields of each message kind, with the ones it requires. Every kind has its overload: the
// compiler checks the set.
JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::Hello& m) {
  // A hello needs device_id, device_name and protocol_version; token, platform and client_info
  // keep their defaults when they are not sent.
  return f.read({Key::device_id, Key::device_name, Key::protocol_version},
                field(Key::device_id, m.device_id, read_string), field(Key::device_name, m.device_name, read_string),
                field(Key::token, m.token, read_string), field(Key::protocol_version, m.protocol_version, kReadU32),
                field(Key::platform, m.platform, kReadPlatform),
                field(Key::client_info, m.client_info, read_client_info));
}

JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::PairRequest& m) {
  return f.read({Key::device_id, Key::device_name},
                field(Key::device_id, m.device_id, read_string), field(Key::device_name, m.device_name, read_string),
                field(Key::method, m.method, read_string), field(Key::platform, m.platform, kReadPlatform),
                field(Key::client_info, m.client_info, read_client_info));
}

JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::PairConfirm& m) {
  return f.read({Key::code}, field(Key::code, m.code, read_string));
}

JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::Command& m) {
  // Only `action` is required, and nothing in this file ties the other arguments to the action
  // that was named.
  return f.read({Key::action},
                field(Key::action, m.action, kReadAction), field(Key::session_id, m.session_id, read_string),
                field(Key::position_ms, m.position_ms, kReadU64), field(Key::delta_ms, m.delta_ms, read_signed),
                field(Key::enabled, m.enabled, read_bool), field(Key::mode, m.mode, kReadRepeat),
                field(Key::level, m.level, kReadU8), field(Key::muted, m.muted, read_bool));
}

JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::SelectSession& m) {
  return f.read({Key::session_id}, field(Key::session_id, m.session_id, read_string));
}

JsonResult<void> read_fields(FieldMatcher& f, ClientMessage::PlaySession& m) {
  // Both id lists may be left out, and each is read as a list of strings when it is sent.
  return f.read({Key::request_id, Key::session_id},
                field(Key::request_id, m.request_id, read_string), field(Key::session_id, m.session_id, read_string),
                field(Key::stop_session_ids, m.stop_session_ids, read_string_list),
                field(Key::pause_session_ids, m.pause_session_ids, read_string_list));
}

// Kinds without fields (identify, enable_player_selection, ping): their members are ignored.
template <class M>
  requires std::is_empty_v<M>
JsonResult<void> read_fields(FieldMatcher&, M&) {
  return {};
}

// The message kind at `index` of the variant, default-made.
template <std::size_t... I>
ClientMessage::Variant client_message_kind(std::size_t index, std::index_sequence<I...>) {
  // The fold emplaces the alternative whose index matches. read_tag returns only places in
  // kClientTypes, whose size equals the variant's size, so one alternative always matches.
  ClientMessage::Variant kind;
  ((index == I ? (void)kind.emplace<I>() : void()), ...);
  return kind;
}

JsonResult<ClientMessage> build_message(std::string_view text, const TaggedMessage& tagged) {
  FieldMatcher f(text, tagged.members);
  ClientMessage message = client_message_kind(
      tagged.variant, std::make_index_sequence<std::variant_size_v<ClientMessage::Variant>>());
  // std::visit picks the read_fields overload of the kind that was built; the first field error
  // stops the message.
  auto ok = std::visit([&](auto& m) { return read_fields(f, m); }, message.value);
  if (!ok) return std::unexpected(ok.error());
  return message;
}

// An error found while the message's object is being read: reading stops after the object's
// closing bracket when that comes next.
JsonReadError fail_in_object(JsonReader& r, std::string description) {
  // The position that error_here reports then lies past the object's closing bracket.
  if (r.peek_after_whitespace() == '}') r.eat();
  return r.error_here(std::move(description));
}

// The value of the `type` member: the index of one of the nine message kinds.
JsonResult<std::size_t> read_tag(JsonReader& r) {
  const auto c = r.peek_after_whitespace();
  if (!c) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  std::string found;
  switch (*c) {
    case '"': {
      r.eat();
      auto s = r.parse_string();
      if (!s) return std::unexpected(s.error());
      if (auto i = find_name(kClientTypes, *s)) return *i;
      return std::unexpected(
          r.error_here(fmt::format("unknown variant `{}`, expected {}", quoted_value(*s), expected_list(kClientTypes))));
    }
    case 'n':
    case 't':
    case 'f': {
      r.eat();
      // The first letter has already been eaten, so only the rest of the literal is checked, and
      // "nul" fails as a syntax error.
      const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
      if (auto e = r.parse_ident(rest); !e) return std::unexpected(e.error());
      found = *c == 'n' ? "null" : *c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      // A character that cannot start any value is a syntax error rather than a type error.
      if (*c != '-' && !(*c >= '0' && *c <= '9')) return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
      auto n = r.parse_number();
      if (!n) return std::unexpected(n.error());
      found = describe_number(*n);
    }
  }
  return std::unexpected(r.error_here(invalid_type(found, "variant identifier")));
}

// Reads the message's object: the kind from `type`, the other members held for matching.
JsonResult<TaggedMessage> read_tagged(JsonReader& r) {
  const auto c = r.peek_after_whitespace();
  if (!c) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  if (*c != '{') {
    // Any other value is read whole (its syntax faults come first), then refused.
    std::string found;
    if (*c == '[') {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      found = "sequence";
    } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '"' || *c == '-' || (*c >= '0' && *c <= '9')) {
      const std::size_t start = r.index();
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      JsonReader again(r.text().substr(start, r.index() - start));
      auto d = describe_value(again);
      if (!d) return std::unexpected(d.error());
      found = std::move(*d);
    } else {
      // A character that cannot start any value is refused at once as a syntax error.
      return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
    }
    return std::unexpected(r.error_here(invalid_type(found, "internally tagged enum ClientMessage")));
  }
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  TaggedMessage out;
  std::optional<std::size_t> tag;
  // Counts the members kept for each key; it never goes above 2, because a second copy is enough
  // for FieldMatcher to report the duplicate.
  std::array<std::uint8_t, static_cast<std::size_t>(Key::count_)> held_count{};
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // A repeated `type` is refused before its colon or value is read.
    if (**key == "type") {
      if (tag) return std::unexpected(fail_in_object(r, "duplicate field `type`"));
      if (auto e = r.parse_colon(); !e) return std::unexpected(e.error());
      auto t = read_tag(r);
      if (!t) return std::unexpected(t.error());
      // The tag may come anywhere in the object, because the other members are only held here and
      // are read once it is known.
      tag = *t;
      continue;
    }
    if (auto e = r.parse_colon(); !e) return std::unexpected(e.error());
    (void)r.peek_after_whitespace();
    const std::size_t begin = r.index();
    // Every value is checked, whether its key is known or not, so a syntax error in an ignored
    // member still fails the message.
    if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
    // A third member with the same key is never reached: the second is a duplicate already.
    if (auto k = find_name(kKeyNames, **key)) {
      auto& n = held_count[*k];
      if (n < 2) {
        ++n;
        out.members.push_back(HeldMember{static_cast<Key>(*k), begin, r.index()});
      }
    }
  }
  // The missing tag is reported only after the whole object has been read, so syntax errors in its
  // members come first.
  if (!tag) return std::unexpected(fail_in_object(r, "missing field `type`"));
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  out.variant = *tag;
  return out;
}

// ----- Writing -----

// Writes JSON objects member by member: `type` first, no white space.
class ObjectWriter {
 public:
  // With the type given, `type` is the object's first member and the next key adds a comma;
  // without it, the first key adds none.
  ObjectWriter(std::string& out, std::string_view type) : out_(out) {
    out_ += "{\"type\":";
    write_json_string(out_, type);
  }
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Closing in the destructor means that a nested writer must end before its outer one. In
  // write_session_json, `caps` is declared after `w`, so it is destroyed first and the output ends
  // in "}}".
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& key(std::string_view k) {
    // The comma depends only on the last character written, which is '{' right after the object
    // opens, whether it opened here or through a nested writer after "key":.
    if (out_.back() != '{') out_ += ',';
    write_json_string(out_, k);
    out_ += ':';
    return out_;
  }
  void string(std::string_view k, std::string_view v) { write_json_string(key(k), v); }
  void optional_string(std::string_view k, const std::optional<std::string>& v) {
    if (v) string(k, *v);
  }
  void nullable_string(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      string(k, *v);
    } else {
      // Nullable members write an explicit null, while optional members are left out altogether.
      key(k) += "null";
    }
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void optional_boolean(std::string_view k, std::optional<bool> v) {
    if (v) boolean(k, *v);
  }
  void number(std::string_view k, std::uint64_t v) { key(k) += fmt::format("{}", v); }
  void optional_number(std::string_view k, std::optional<std::uint64_t> v) {
    if (v) number(k, *v);
  }
  void nullable_number(std::string_view k, std::optional<std::uint64_t> v) {
    if (v) {
      number(k, *v);
    } else {
      key(k) += "null";
    }
  }

 private:
  std::string& out_;
};

void write_message(std::string& out, const ServerMessage& message) {
  // Kinds without fields, AuthRequired and Pong, come out as their type alone, such as
  // {"type":"pong"}.
  ObjectWriter w(out, message.type_name());
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ServerMessage::DesktopInfo>) {
          w.string("device_id", m.device_id);
          w.string("computer_name", m.computer_name);
          w.number("protocol_version", m.protocol_version);
          // key() returns the output, so arrays are written straight after the key with their
          // commas placed by hand.
          auto& o = w.key("pairing_methods");
          o += '[';
          for (std::size_t i = 0; i < m.pairing_methods.size(); ++i) {
            if (i) o += ',';
            write_json_string(o, m.pairing_methods[i]);
          }
          o += ']';
        } else if constexpr (std::is_same_v<T, ServerMessage::HelloOk>) {
          w.string("computer_name", m.computer_name);
          w.optional_string("os_computer_name", m.os_computer_name);
          w.number("protocol_version", m.protocol_version);
        } else if constexpr (std::is_same_v<T, ServerMessage::PairPending>) {
          w.string("request_id", m.request_id);
          w.number("expires_at", m.expires_at);
          w.number("queue_position", m.queue_position);
        } else if constexpr (std::is_same_v<T, ServerMessage::PairOk>) {
          w.string("token", m.token);
          w.optional_string("os_computer_name", m.os_computer_name);
        } else if constexpr (std::is_same_v<T, ServerMessage::PairRejected>) {
          w.string("reason", m.reason);
        } else if constexpr (std::is_same_v<T, ServerMessage::State>) {
          w.boolean("player_selection", m.player_selection);
          w.boolean("pause_before_play", m.pause_before_play);
          w.nullable_string("active_session_id", m.active_session_id);
          auto& o = w.key("sessions");
          o += '[';
          for (std::size_t i = 0; i < m.sessions.size(); ++i) {
            if (i) o += ',';
            write_session_json(o, m.sessions[i]);
          }
          o += ']';
          write_volume_json(w.key("volume"), m.volume);
        } else if constexpr (std::is_same_v<T, ServerMessage::MediaReset>) {
          w.string("session_id", m.session_id);
          w.optional_number("media_revision", m.media_revision);
        } else if constexpr (std::is_same_v<T, ServerMessage::Artwork>) {
          w.string("session_id", m.session_id);
          w.optional_number("media_revision", m.media_revision);
          w.optional_string("mime", m.mime);
          w.optional_string("data_base64", m.data_base64);
        } else if constexpr (std::is_same_v<T, ServerMessage::PlaybackResult>) {
          w.string("request_id", m.request_id);
          w.optional_string("error_code", m.error_code);
        } else if constexpr (std::is_same_v<T, ServerMessage::Error>) {
          w.string("code", m.code);
          w.string("message", m.message);
        } else {
          // Any kind that is not handled above and is not one of these two fails the build.
          static_assert(std::is_same_v<T, ServerMessage::AuthRequired> || std::is_same_v<T, ServerMessage::Pong>,
                        "a message kind with fields needs its writer");
        }
      },
      message.value);
}

}  // namespace

// The public names of the tables above, so that the switches are kept in one place.
std::string_view command_action_wire(CommandAction a) { return action_wire(a); }
std::string_view command_action_name(CommandAction a) { return action_name(a); }
std::string_view repeat_mode_wire(RepeatMode m) { return repeat_wire(m); }

// Unlike the other name functions, a value outside the enumerators falls back to "stopped" here
// instead of an empty name.
std::string_view playback_status_wire(PlaybackStatus s) {
  switch (s) {
    case PlaybackStatus::Playing: return "playing";
    case PlaybackStatus::Paused: return "paused";
    case PlaybackStatus::Stopped: return "stopped";
  }
  return "stopped";
}

std::string_view ClientMessage::type_name() const { return kClientTypes[value.index()]; }
std::string_view ServerMessage::type_name() const { return kServerTypes[value.index()]; }

// build_message reads from the whole text through the held offsets, so r.end() checks the text
// after the object only once the fields are in; a field error is reported before trailing text.
std::expected<ClientMessage, JsonReadError> deserialize_client_message(std::string_view text) {
  JsonReader r(text);
  auto tagged = read_tagged(r);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto message = build_message(text, *tagged);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
  return message;
}

void write_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  // Invalid UTF-8 is replaced through base::utf8_lossy before escaping, so the output is always
  // valid UTF-8.
  if (!base::utf8_valid(text)) {
    repaired = base::utf8_lossy(text);
    text = repaired;
  }
  // Reserves enough room for the case without escapes: the text plus two quotes.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x20 and above other than quote and backslash pass unchanged, UTF-8 sequences and
    // 0x7F included; runs of such bytes are copied in one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c); break;
    }
  }
  out.append(text.substr(start));
  out += '"';
}

std::string format_f32(float value) {
  // JSON has no NaN or infinity, so such values are written as null.
  if (!std::isfinite(value)) return "null";
  return format_shortest_f32(value);
}

void write_session_json(std::string& out, const SessionSnapshot& s) {
  ObjectWriter w(out);
  w.string("id", s.id);
  w.string("app_name", s.app_name);
  w.optional_string("window_title", s.window_title);
  w.boolean("available", s.available);
  w.nullable_string("title", s.title);
  w.nullable_string("artist", s.artist);
  w.nullable_string("album", s.album);
  w.string("status", playback_status_wire(s.status));
  w.nullable_number("position_ms", s.position_ms);
  w.nullable_number("duration_ms", s.duration_ms);
  w.number("position_updated_at", s.position_updated_at);
  w.optional_boolean("shuffle_active", s.shuffle_active);
  // The repeat mode is left out when it is absent, rather than written as null.
  if (s.repeat_mode) w.string("repeat_mode", repeat_mode_wire(*s.repeat_mode));
  // Declared after `w`, so it closes before `w` does.
  ObjectWriter caps(w.key("capabilities"));
  caps.boolean("play", s.capabilities.play);
  caps.boolean("pause", s.capabilities.pause);
  caps.boolean("stop", s.capabilities.stop);
  caps.boolean("next", s.capabilities.next);
  caps.boolean("previous", s.capabilities.previous);
  caps.boolean("seek", s.capabilities.seek);
  caps.optional_boolean("shuffle", s.capabilities.shuffle);
  caps.optional_boolean("repeat", s.capabilities.repeat);
}

void write_volume_json(std::string& out, const VolumeState& volume) {
  ObjectWriter w(out);
  // Goes through format_f32, so a non-finite level is written as null.
  w.key("level") += format_f32(volume.level);
  w.boolean("muted", volume.muted);
}

std::string serialize_server_message(const ServerMessage& message) {
  try {
    std::string out;
    write_message(out, message);
    return out;
  } catch (const std::exception&) {
    // Out of memory for a huge message: the phone gets an empty object rather than a torn one.
    return "{}";
  }
}

}  // namespace pordavix::core
