// link: pordavix_core_protocol
// The agent's messages as phones receive them: `type` first, fixed field order, no white space,
// absent fields left out or null exactly where phones expect each.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/server/protocol.hpp"

namespace pordavix::core {
namespace {

using S = ServerMessage;

SessionSnapshot full_session() {
  SessionSnapshot s;
  s.id = "Spotify.exe";
  s.app_name = "Spotify";
  s.window_title = "Spotify Premium";
  s.available = true;
  s.title = "Line\nÉté";
  s.artist = "A \"quoted\" \\ artist";
  s.album = "Album";
  s.status = PlaybackStatus::Playing;
  s.position_ms = 1500;
  s.duration_ms = 200000;
  s.position_updated_at = 1700000000000;
  s.shuffle_active = true;
  s.repeat_mode = RepeatMode::One;
  // The eight flags map in wire order to play, pause, stop, next, previous, seek, shuffle and
  // repeat, so here stop and repeat are the false ones, as the expected state text shows.
  s.capabilities = {true, true, false, true, true, true, true, false};
  return s;
}

// Leaves title, artist, album, position and duration unset, which the writer sends as null, while
// window_title, shuffle_active and repeat_mode are left out and only six capabilities are written,
// all false.
SessionSnapshot bare_session() {
  SessionSnapshot s;
  s.id = "vlc";
  s.app_name = "VLC";
  s.available = false;
  s.status = PlaybackStatus::Paused;
  // A zero timestamp is still written as 0, not null, so the writer does not treat it as absent.
  s.position_updated_at = 0;
  return s;
}

TEST(ProtocolWriter, EveryMessageKind) {
  struct Case {
    ServerMessage message;
    const char* json;
  };
  S::State state;
  state.active_session_id = "Spotify.exe";
  state.sessions = {full_session(), bare_session()};
  state.volume = {0.3f, true};
  // With no active session and no sessions, active_session_id is written as null and sessions as
  // an empty array, not left out.
  S::State empty_state;
  empty_state.volume = {1.0f, false};

  // Each case pairs a message with its exact text, so an optional holding nullopt must drop its
  // key entirely rather than write null: HelloOk and PairOk without an OS name, MediaReset without
  // a revision, Artwork without its three fields, and PlaybackResult without an error code.
  const Case cases[] = {
      {S::DesktopInfo{"dev-1", "Studio PC"},
       R"({"type":"desktop_info","device_id":"dev-1","computer_name":"Studio PC","protocol_version":1,"pairing_methods":["desktop_approval"]})"},
      {S::HelloOk{"Studio PC", "STUDIO"},
       R"({"type":"hello_ok","computer_name":"Studio PC","os_computer_name":"STUDIO","protocol_version":1})"},
      {S::HelloOk{"Studio PC", std::nullopt}, R"({"type":"hello_ok","computer_name":"Studio PC","protocol_version":1})"},
      {S::AuthRequired{}, R"({"type":"auth_required"})"},
      {S::PairPending{"req", 1700000120000, 0},
       R"({"type":"pair_pending","request_id":"req","expires_at":1700000120000,"queue_position":0})"},
      {S::PairOk{"tok", "STUDIO"}, R"({"type":"pair_ok","token":"tok","os_computer_name":"STUDIO"})"},
      {S::PairOk{"tok", std::nullopt}, R"({"type":"pair_ok","token":"tok"})"},
      {S::PairRejected{"denied"}, R"({"type":"pair_rejected","reason":"denied"})"},
      {state,
       R"({"type":"state","player_selection":true,"pause_before_play":true,"active_session_id":"Spotify.exe","sessions":[)"
       R"({"id":"Spotify.exe","app_name":"Spotify","window_title":"Spotify Premium","available":true,"title":"Line\nÉté",)"
       R"("artist":"A \"quoted\" \\ artist","album":"Album","status":"playing","position_ms":1500,"duration_ms":200000,)"
       R"("position_updated_at":1700000000000,"shuffle_active":true,"repeat_mode":"one","capabilities":{"play":true,)"
       R"("pause":true,"stop":false,"next":true,"previous":true,"seek":true,"shuffle":true,"repeat":false}},)"
       R"({"id":"vlc","app_name":"VLC","available":false,"title":null,"artist":null,"album":null,"status":"paused",)"
       R"("position_ms":null,"duration_ms":null,"position_updated_at":0,"capabilities":{"play":false,"pause":false,)"
       R"("stop":false,"next":false,"previous":false,"seek":false}}],"volume":{"level":0.3,"muted":true}})"},
      {empty_state,
       R"({"type":"state","player_selection":true,"pause_before_play":true,"active_session_id":null,"sessions":[],"volume":{"level":1.0,"muted":false}})"},
      {S::MediaReset{"vlc", 7}, R"({"type":"media_reset","session_id":"vlc","media_revision":7})"},
      {S::MediaReset{"vlc", std::nullopt}, R"({"type":"media_reset","session_id":"vlc"})"},
      {S::Artwork{"vlc", 3, "image/png", "iVBO"},
       R"({"type":"artwork","session_id":"vlc","media_revision":3,"mime":"image/png","data_base64":"iVBO"})"},
      {S::Artwork{"vlc", std::nullopt, std::nullopt, std::nullopt}, R"({"type":"artwork","session_id":"vlc"})"},
      {S::Pong{}, R"({"type":"pong"})"},
      {S::PlaybackResult{"r1", std::nullopt}, R"({"type":"playback_result","request_id":"r1"})"},
      {S::PlaybackResult{"r1", "conflict"}, R"({"type":"playback_result","request_id":"r1","error_code":"conflict"})"},
      {S::Error{"bad_message", "EOF while parsing a value at line 1 column 0"},
       R"({"type":"error","code":"bad_message","message":"EOF while parsing a value at line 1 column 0"})"},
  };
  for (const auto& c : cases) {
    // Exact comparison checks key order, the absence of white space and which keys are present,
    // all at once.
    const std::string json = serialize_server_message(c.message);
    EXPECT_EQ(json, c.json);
    // Every message is also valid JSON as an independent reader sees it.
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
}

// The level is written with the fewest digits that read back as the same 32-bit float:
// 0.123456789f needs eight (0.12345679), 1e-7 switches to exponent form while 0.00001 does not,
// whole values keep ".0", and NaN or infinities become null.
TEST(ProtocolWriter, VolumeLevelIsShortestFor32Bits) {
  struct Case {
    float level;
    const char* text;
  };
  const Case cases[] = {
      {0.3f, "0.3"},         {0.25f, "0.25"},  {1.0f, "1.0"},        {0.0f, "0.0"},
      {-0.0f, "-0.0"},       {0.1f, "0.1"},    {0.123456789f, "0.12345679"},
      {0.00001f, "0.00001"}, {1e-7f, "1e-7"},  {1.5e-7f, "1.5e-7"},  {0.6666667f, "0.6666667"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_volume_json(out, VolumeState{c.level, false});
    EXPECT_EQ(out, std::string(R"({"level":)") + c.text + R"(,"muted":false})") << c.level;
    // Reading the text back with stof must give the identical float; the null cases are skipped
    // because stof cannot parse "null", and zero is skipped too.
    if (std::isfinite(c.level) && c.level != 0.0f) {
      EXPECT_EQ(std::stof(c.text), c.level);
    }
  }
}

TEST(ProtocolWriter, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The control-byte case appends the NUL with + '\0' so that it stays inside the string instead
  // of ending a C string; in the last case the lone 0xff and the cut-short three-byte sequence
  // each become one U+FFFD.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3) + '\0', "\"\\u0001\\u001f\x7f\\u0000\""},
      {"é😀", "\"é😀\""},
      // Ill-formed UTF-8 from a player is repaired, never passed on.
      {"a\xff" "b\xe2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

// The wire form is snake_case for phones, the name form is the enumerator's own spelling, and a
// message's type_name is its wire "type" value.
TEST(ProtocolWriter, NamesOfEnumerations) {
  EXPECT_EQ(command_action_wire(CommandAction::SetMute), "set_mute");
  EXPECT_EQ(command_action_name(CommandAction::SetMute), "SetMute");
  EXPECT_EQ(command_action_wire(CommandAction::Play), "play");
  EXPECT_EQ(command_action_name(CommandAction::SetShuffle), "SetShuffle");
  EXPECT_EQ(ClientMessage(ClientMessage::EnablePlayerSelection{}).type_name(), "enable_player_selection");
  EXPECT_EQ(ServerMessage(S::PlaybackResult{}).type_name(), "playback_result");
}

}  // namespace
}  // namespace pordavix::core
