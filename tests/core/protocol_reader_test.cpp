// link: pordavix_core_protocol
// The phone message reader: every message kind, absent versus null, and the exact error texts
// (with line and column) that phones receive as "bad_message".
#include <gtest/gtest.h>

#include <string>

#include "core/server/protocol.hpp"

namespace pordavix::core {
namespace {

using Msg = ClientMessage;

// Returns the reader's full error text, or a marker naming the parsed kind when the input was
// accepted, so a case that wrongly parses fails with a readable value instead of calling error()
// on a success.
std::string error_text(std::string_view input) {
  auto m = deserialize_client_message(input);
  if (m) return "<parsed as " + std::string(m->type_name()) + ">";
  return m.error().text();
}

Msg parse_ok(std::string_view input) {
  auto m = deserialize_client_message(input);
  // The streamed message is evaluated by gtest only when the expectation fails, so m.error() is
  // only reached for an input that did not parse.
  EXPECT_TRUE(m.has_value()) << input << " -> " << m.error().text();
  // On failure a default-constructed message is returned so the calling test keeps running and
  // reports every bad case, not just the first.
  return m ? *m : Msg{};
}

// Only the action is set and every other field keeps its default, which is exactly what the reader
// yields for a command that sends nothing but `action` (see the `pause` and `seek` cases).
Msg::Command command(CommandAction action) {
  Msg::Command c;
  c.action = action;
  return c;
}

// The exact suffix the reader appends to an unknown `type`, naming all nine message kinds in this
// order; a change to the kinds or their order must be mirrored here.
const std::string kTypeList =
    "one of `identify`, `hello`, `pair_request`, `pair_confirm`, `command`, `select_session`, "
    "`enable_player_selection`, `play_session`, `ping`";
// The exact suffix for an unknown command `action`, naming the twelve actions in this order.
const std::string kActionList =
    "one of `play`, `pause`, `stop`, `toggle`, `next`, `previous`, `seek`, `skip`, `set_shuffle`, "
    "`set_repeat`, `set_volume`, `set_mute`";

// Compares whole messages with EXPECT_EQ, so Msg equality covers every field; the numeric cases
// sit on type limits: protocol_version at the u32 maximum, position_ms at the u64 maximum,
// delta_ms at INT64_MIN and level at the u8 maximum 255.
TEST(ProtocolReader, EveryMessageKind) {
  struct Case {
    const char* input;
    Msg expected;
  };
  // The first hello also sends `"build":9` inside client_info; it does not appear in this
  // two-field expectation because unknown nested keys are dropped.
  const ClientInfo info{"17.2", "1.4.0"};
  // Member order is free (the pair_request sends `type` in the middle), and the
  // enable_player_selection case shows that an integer `session_id` is accepted and leaves the
  // message equal to its default.
  const Case cases[] = {
      {R"({"type":"identify"})", Msg::Identify{}},
      {R"({"type":"hello","device_id":"d1","device_name":"Pixel","token":"t","protocol_version":1,)"
       R"("platform":"android","client_info":{"os_version":"17.2","app_version":"1.4.0","build":9}})",
       Msg::Hello{"d1", "Pixel", "t", 1, ClientPlatform::Android, info}},
      {R"({"type":"hello","device_id":"d1","device_name":"Pixel","protocol_version":4294967295})",
       Msg::Hello{"d1", "Pixel", std::nullopt, 4294967295u, std::nullopt, std::nullopt}},
      {R"({"device_name":"iPhone","method":"qr","type":"pair_request","device_id":"d2","platform":"ios"})",
       Msg::PairRequest{"d2", "iPhone", "qr", ClientPlatform::Ios, std::nullopt}},
      {R"({"type":"pair_confirm","code":"123456"})", Msg::PairConfirm{"123456"}},
      {R"({"type":"command","action":"set_volume","session_id":"Spotify.exe","position_ms":18446744073709551615,)"
       R"("delta_ms":-9223372036854775808,"enabled":true,"mode":"all","level":255,"muted":false})",
       Msg::Command{CommandAction::SetVolume, "Spotify.exe", 18446744073709551615u, INT64_MIN, true, RepeatMode::All,
                    255, false}},
      {R"({"type":"command","action":"pause"})", command(CommandAction::Pause)},
      {R"({"type":"select_session","session_id":"vlc"})", Msg::SelectSession{"vlc"}},
      {R"({"type":"enable_player_selection","session_id":5})", Msg::EnablePlayerSelection{}},
      {R"({"type":"play_session","request_id":"r","session_id":"s","stop_session_ids":["a","b"],)"
       R"("pause_session_ids":[]})",
       Msg::PlaySession{"r", "s", {"a", "b"}, std::vector<std::string>{}}},
      {R"({"type":"ping"})", Msg::Ping{}},
      // Unknown keys are ignored with whatever value they hold; keys may use escapes.
      {R"({"type":"ping","extra":[1,2]})", Msg::Ping{}},
      {R"({"typ\u0065":"ping","x":{"y":[null,true,-1.5e3,"\ud83d\ude00"]}})", Msg::Ping{}},
      {" \t\r\n{ \"type\" : \"ping\" } \n", Msg::Ping{}},
      // The first twelve actions map one to one.
      {R"({"type":"command","action":"set_shuffle","enabled":false})", [] {
         // An immediately invoked lambda lets a field other than the action be set inside the
         // aggregate initializer.
         auto c = command(CommandAction::SetShuffle);
         c.enabled = false;
         return c;
       }()},
  };
  // The raw input is streamed on mismatch so the failing row can be found in this table.
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.input), c.expected) << c.input;
}

TEST(ProtocolReader, AbsentNullAndDefaults) {
  // An optional field sent as null is absent.
  auto hello = parse_ok(R"({"type":"hello","device_id":"d","device_name":"n","token":null,"protocol_version":1,)"
                        R"("platform":null,"client_info":null})");
  // ASSERT rather than EXPECT, because the get_if calls below would dereference a null pointer if
  // the kind were wrong.
  ASSERT_TRUE(hello.is<Msg::Hello>());
  EXPECT_FALSE(hello.get_if<Msg::Hello>()->token);
  EXPECT_FALSE(hello.get_if<Msg::Hello>()->platform);
  EXPECT_FALSE(hello.get_if<Msg::Hello>()->client_info);

  // client_info keys default to the empty string.
  auto info = parse_ok(R"({"type":"pair_request","device_id":"d","device_name":"n","client_info":{"os_version":"14"}})");
  // Only os_version is sent, so app_version comes back as the empty string rather than making the
  // whole client_info fail.
  EXPECT_EQ(info.get_if<Msg::PairRequest>()->client_info, (ClientInfo{"14", ""}));

  // stop_session_ids defaults to an empty list, pause_session_ids to an absent one.
  auto play = parse_ok(R"({"type":"play_session","request_id":"r","session_id":"s"})");
  // stop_session_ids is a plain list that becomes empty when missing, while pause_session_ids is
  // optional, so absent and empty stay distinguishable for it only.
  EXPECT_TRUE(play.get_if<Msg::PlaySession>()->stop_session_ids.empty());
  EXPECT_FALSE(play.get_if<Msg::PlaySession>()->pause_session_ids);
  // Null on the optional list behaves like leaving it out, unlike null on stop_session_ids, which
  // the error table below rejects.
  auto null_pause = parse_ok(R"({"type":"play_session","request_id":"r","session_id":"s","pause_session_ids":null})");
  EXPECT_FALSE(null_pause.get_if<Msg::PlaySession>()->pause_session_ids);

  // Null for position_ms, level and mode leaves each at its default, so this seek equals a bare
  // seek command.
  auto seek = parse_ok(R"({"type":"command","action":"seek","position_ms":null,"level":null,"mode":null})");
  EXPECT_EQ(seek, Msg(command(CommandAction::Seek)));
}

TEST(ProtocolReader, FieldErrorsCarryNoPosition) {
  struct Case {
    const char* input;
    std::string error;
  };
  // Number cases trace the type boundaries: 4294967296 is one past the u32 maximum; -0 and
  // anything past the u64 maximum are read as floating point and reported in shortest form (5e-1
  // as `0.5`); 9223372036854775808 still fits u64, so it is an out-of-range integer for i64, while
  // -9223372036854775809 falls below i64 and becomes a float.
  const Case cases[] = {
      {R"({"type":"hello","device_id":"d","device_name":"n"})", "missing field `protocol_version`"},
      {R"({"type":"hello","protocol_version":1})", "missing field `device_id`"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":"1"})",
       R"(invalid type: string "1", expected u32)"},
      // Members are matched in the order sent: the first fault wins over a later missing field.
      {R"({"type":"hello","protocol_version":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"type":"hello","device_id":"a","device_id":"b","protocol_version":1})", "duplicate field `device_id`"},
      {R"({"type":"hello","device_id":1,"device_id":"b"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"hello","device_id":"d","device_name":null,"protocol_version":1})",
       "invalid type: null, expected a string"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":1,"platform":"windows"})",
       "unknown variant `windows`, expected `android` or `ios`"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":1,"platform":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":1,"client_info":[]})",
       "invalid type: sequence, expected struct ClientInfo"},
      {R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":1,"client_info":{"app_version":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"pair_request","device_id":"d","device_name":"n","client_info":{"os_version":"a","os_version":"b"}})",
       "duplicate field `os_version`"},
      {R"({"type":"pair_request","device_id":"d"})", "missing field `device_name`"},
      {R"({"type":"pair_confirm"})", "missing field `code`"},
      {R"({"type":"command","action":"pause","level":300})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"command","action":"pause","level":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"command","action":"pause","level":50.0})", "invalid type: floating point `50.0`, expected u8"},
      {R"({"type":"command","action":"pause","level":5e-1})", "invalid type: floating point `0.5`, expected u8"},
      {R"({"type":"command","action":"seek","position_ms":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"command","action":"seek","position_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"command","action":"seek","position_ms":1e29})", "invalid type: floating point `1e29`, expected u64"},
      {R"({"type":"command","action":"skip","delta_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"command","action":"skip","delta_ms":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"type":"command","action":"skip","delta_ms":0.0000001})",
       "invalid type: floating point `1e-7`, expected i64"},
      {R"({"type":"command","action":"set_shuffle","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"command","action":"set_repeat","mode":"One"})",
       "unknown variant `One`, expected one of `off`, `one`, `all`"},
      {R"({"type":"command","action":"set_repeat","mode":{"one":null}})", "invalid type: map, expected string or map"},
      {R"({"type":"command","action":"jump"})", "unknown variant `jump`, expected " + kActionList},
      {R"({"type":"command","action":null})", "invalid type: null, expected string or map"},
      {R"({"type":"command"})", "missing field `action`"},
      {R"({"type":"select_session","session_id":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"play_session","request_id":"r","session_id":"s","stop_session_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"play_session","request_id":"r","session_id":"s","stop_session_ids":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"play_session","request_id":"r","session_id":"s","pause_session_ids":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"play_session","session_id":"s"})", "missing field `request_id`"},
      // Strings in descriptions are quoted and escaped.
      {R"({"type":"command","action":"pause","level":"a\"b\n\u0001\u00e9"})",
       "invalid type: string \"a\\\"b\\n\\u{1}\xC3\xA9\", expected u8"},
  };
  // ASSERT_FALSE stops at the first input that unexpectedly parses, since the lines below read
  // m.error().
  for (const auto& c : cases) {
    auto m = deserialize_client_message(c.input);
    ASSERT_FALSE(m.has_value()) << c.input;
    EXPECT_EQ(m.error().description, c.error) << c.input;
    EXPECT_EQ(m.error().line, 0u) << c.input;
    EXPECT_EQ(m.error().text(), c.error) << c.input;
  }
}

// Text-level faults and faults of the top-level object (the `type` tag, extra input, a non-object)
// carry a 1-based position of the last character read; for `{"type":"Ping"}` column 14 is the
// closing quote of "Ping", and for empty input column 0 means nothing was read.
TEST(ProtocolReader, ObjectAndSyntaxErrorsCarryPosition) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"Ping"})", "unknown variant `Ping`, expected " + kTypeList + " at line 1 column 14"},
      {"{\n  \"type\": \"Ping\"\n}", "unknown variant `Ping`, expected " + kTypeList + " at line 2 column 16"},
      {R"({"kind":"ping"})", "missing field `type` at line 1 column 15"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {std::string(R"({"type":"ping"})") + '\0', "trailing characters at line 1 column 16"},
      {R"({"type":"ping"}{})", "trailing characters at line 1 column 16"},
      {R"([{"type":"ping"}])", "invalid type: sequence, expected internally tagged enum ClientMessage at line 1 column 17"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientMessage at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected internally tagged enum ClientMessage at line 1 column 2"},
      {"\xEF\xBB\xBF{\"type\":\"ping\"}", "expected value at line 1 column 1"},
      {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
      {R"({"type":"pi)", "EOF while parsing a string at line 1 column 11"},
      {R"({"type" "ping"})", "expected `:` at line 1 column 9"},
      {R"({type:"ping"})", "key must be a string at line 1 column 2"},
      {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
      {R"({"type":"ping" "a":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({"type":"ping","a":[1,]})", "trailing comma at line 1 column 23"},
      {R"({"type":"ping","a":[1 2]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"type":"ping","a":tru})", "expected ident at line 1 column 23"},
      {R"({"type":"ping","a":01})", "invalid number at line 1 column 21"},
      {R"({"type":"ping","a":1.})", "invalid number at line 1 column 22"},
      {R"({"type":"ping","a":-})", "invalid number at line 1 column 21"},
      {R"({"type":"ping","a":1e})", "invalid number at line 1 column 22"},
      {R"({"type":"ping","a":1e400})", "number out of range at line 1 column 24"},
      {R"({"type":"ping","a":"\x"})", "invalid escape at line 1 column 22"},
      {R"({"type":"ping","a":"\u12G4"})", "invalid escape at line 1 column 26"},
      {R"({"type":"ping","a":"\u12)", "EOF while parsing a string at line 1 column 24"},
      {R"({"type":"ping","a":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
      {R"({"type":"ping","a":"\ud800\n"})", "unexpected end of hex escape at line 1 column 28"},
      {R"({"type":"ping","a":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"type":"ping","a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {"{\"type\":\"ping\",\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 22"},
      {"{\"type\":\"ping\",\"a\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 23"},
      {"{\"type\":\"ping\",\"a\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 24"},
      {std::string("{\"type\":\"ping\",\"a\":\"x") + '\0' + "\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {"{\"type\":\"pi\nng\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"type\":\"ping\",\n\"a\":x}", "expected value at line 2 column 5"},
      // Syntax faults after a known type are still faults of the text.
      {R"({"type":"hello","device_id":"d",)", "EOF while parsing a value at line 1 column 32"},
  };
  // error_text is used so a row that parses reports which kind it became.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.error) << c.input;
}

// Mapping faults are raised before the rest of the input is checked, so the missing field wins and
// no position is attached even though " x" follows.
TEST(ProtocolReader, FieldErrorsComeBeforeTrailingCharacters) {
  EXPECT_EQ(error_text(R"({"type":"pair_confirm"} x)"), "missing field `code`");
}

// Depth counting: `nested(n)` adds n arrays under the object. With 127 arrays, the 19-byte prefix
// plus 127 brackets puts the refused bracket at column 146; a bare run of brackets fails at the
// 128th, column 128.
TEST(ProtocolReader, NestingIsBounded) {
  // The message object is the first level; 126 more fit, the 128th level is refused.
  const auto nested = [](int depth) {
    return R"({"type":"ping","a":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_TRUE(deserialize_client_message(nested(126)).has_value());
  EXPECT_EQ(error_text(nested(127)), "recursion limit exceeded at line 1 column 146");
  EXPECT_EQ(error_text(std::string(200000, '[')), "recursion limit exceeded at line 1 column 128");
  // A run of braces fails on the second brace at column 21, because a brace where a key is
  // required is a syntax fault long before any depth limit.
  EXPECT_EQ(error_text(R"({"type":"ping","a":)" + std::string(100000, '{')), "key must be a string at line 1 column 21");
}

TEST(ProtocolReader, HugeAndHostileFrames) {
  // A 64 MiB string in an ignored member is read and dropped.
  std::string big = R"({"type":"ping","pad":")" + std::string(64u << 20, 'a') + "\"}";
  // The ignored 64 MiB member must be read to find its end, yet the message still parses.
  EXPECT_TRUE(deserialize_client_message(big).has_value());
  // Dropping the closing brace and quote leaves the string unterminated, so the error column
  // equals the input length.
  big.pop_back();
  big.pop_back();
  EXPECT_EQ(error_text(big), "EOF while parsing a string at line 1 column " + std::to_string(big.size()));

  // A long run of repeated field keys keeps memory flat and fails on the first repeat.
  std::string repeated = R"({"type":"hello")";
  // The second `device_id` is already the failing one; none of the remaining repeats matter.
  for (int i = 0; i < 200000; ++i) repeated += R"(,"device_id":"x")";
  repeated += "}";
  EXPECT_EQ(error_text(repeated), "duplicate field `device_id`");

  // A number of a million digits is a float out of any integer range.
  EXPECT_EQ(error_text(R"({"type":"command","action":"seek","position_ms":1)" + std::string(1000000, '0') + "}"),
            "number out of range at line 1 column 1000049");
  // The prefix ends at column 48, the `1` is at 49 and the million zeros end at 1000049, where the
  // value overflows a double and is reported as out of range.
  EXPECT_EQ(error_text(R"({"type":"command","action":"seek","position_ms":0.)" + std::string(1000000, '0') + "1}"),
            "invalid type: floating point `0.0`, expected u64");
  // Both tiny values underflow to 0.0 instead of failing, and are then refused as floating point
  // for u64.
  EXPECT_EQ(error_text(R"({"type":"command","action":"seek","position_ms":1e-99999999999999999999})"),
            "invalid type: floating point `0.0`, expected u64");

  // An error quotes at most the first 1,024 bytes of a phone's value, cut at a character.
  const std::string huge = "\xc3\xa9" + std::string(2u << 20, 'v');  // "é" and 2 MiB
  // A two-byte character plus 1022 bytes makes exactly 1,024 bytes of quoted value before the
  // three-byte marker is appended.
  const std::string quoted = "\xc3\xa9" + std::string(1022, 'v') + "\u2026";
  EXPECT_EQ(error_text(R"({"type":"hello","device_id":"d","device_name":"n","protocol_version":")" + huge + "\"}"),
            "invalid type: string \"" + quoted + "\", expected u32");
  EXPECT_EQ(error_text(R"({"type":"command","action":")" + huge + "\"}"),
            "unknown variant `" + quoted + "`, expected " + kActionList);
  // Here the value is `v`, the two-byte character and 1021 more bytes (1,024 in all); 17 bytes of
  // prefix, 1,024 of value, 3 of marker and the backtick give the 1,045 bytes compared, which
  // skips the type list and position that follow.
  EXPECT_EQ(error_text(R"({"type":"v)" + huge + "\"}").substr(0, 1045), "unknown variant `v\xc3\xa9" + std::string(1021, 'v') + "\u2026`");

  // Every prefix of a valid message fails cleanly.
  const std::string full =
      R"({"type":"hello","device_id":"d\u00e9","device_name":"n\ud83d\ude00","protocol_version":1,"client_info":{"os_version":"1"}})";
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(deserialize_client_message(full.substr(0, n)).has_value());
  EXPECT_TRUE(deserialize_client_message(full).has_value());
}

TEST(ProtocolReader, DecodesEscapesAndUnicode) {
  auto m = parse_ok(R"({"type":"select_session","session_id":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z"})");
  // The expected value is built with a separate '\0' because a literal containing it would end
  // there; the surrogate pair becomes one four-byte sequence.
  EXPECT_EQ(m.get_if<Msg::SelectSession>()->session_id, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + '\0' + "z");
  // Raw multi-byte UTF-8 in a string is kept byte for byte.
  auto raw = parse_ok("{\"type\":\"select_session\",\"session_id\":\"\xE2\x82\xAC\"}");
  EXPECT_EQ(raw.get_if<Msg::SelectSession>()->session_id, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace pordavix::core
