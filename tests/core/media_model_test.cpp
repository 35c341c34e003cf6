// link: pordavix_core_media
#include <gtest/gtest.h>

#include "core/media/model.hpp"

namespace pordavix::core {
namespace {

TEST(MediaError, DisplayTextsAndKinds) {
  // Each case pairs one error with the exact display text and kind name it must give.
  struct Case {
    MediaError error;
    const char* display;
    const char* kind;
  };
  // The empty id still keeps the prefix with its trailing space, and the platform case appends its
  // message after "platform error: ".
  const Case cases[] = {
      {MediaError::session_not_found("Spotify.exe"), "session not found: Spotify.exe", "session_not_found"},
      {MediaError::session_not_found(""), "session not found: ", "session_not_found"},
      {MediaError::unsupported(), "command not supported by this session", "unsupported"},
      {MediaError::unavailable(), "selected player is unavailable", "unavailable"},
      {MediaError::platform("media thread not running"), "platform error: media thread not running", "platform"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.kind_name(), c.kind);
  }
}

TEST(ShortSessionId, IsTwelveHexDigitsOfTheDigest) {
  // SHA-256 of empty input begins e3b0c44298fc.
  EXPECT_EQ(short_session_id(""), "e3b0c44298fc");
  // The short id is the first twelve lower-case hex digits of the SHA-256 digest, as the standard
  // "abc" vector shows.
  EXPECT_EQ(short_session_id("abc"), "ba7816bf8f01");
  // Hashing is case-sensitive, so ids that differ only in letter case get different short ids.
  EXPECT_NE(short_session_id("Spotify.exe"), short_session_id("spotify.exe"));
}

TEST(SessionSnapshot, EqualityCoversEveryField) {
  SessionSnapshot a;
  a.id = "Spotify.exe";
  a.app_name = "Spotify";
  a.title = "Song";
  a.status = PlaybackStatus::Playing;
  a.position_updated_at = 1000;
  a.capabilities.shuffle = true;
  SessionSnapshot b = a;
  EXPECT_EQ(a, b);
  // A difference of one millisecond in the update time alone breaks equality.
  b.position_updated_at = 1001;
  EXPECT_NE(a, b);
  b = a;
  // An unknown capability (nullopt) is not equal to a known true.
  b.capabilities.shuffle = std::nullopt;
  EXPECT_NE(a, b);
  b = a;
  // An absent title likewise differs from a present one.
  b.title = std::nullopt;
  EXPECT_NE(a, b);
}

TEST(MediaCommand, TagsAndActionNamesFollowThePhoneOrder) {
  const std::vector<MediaCommand> commands = {
      MediaCommand::Play{},      MediaCommand::Pause{},     MediaCommand::Stop{},
      MediaCommand::Toggle{},    MediaCommand::Next{},      MediaCommand::Previous{},
      MediaCommand::Seek{5},     MediaCommand::Skip{-5},    MediaCommand::SetShuffle{true},
      MediaCommand::SetRepeat{RepeatMode::All}};
  const char* names[] = {"play", "pause", "stop", "toggle", "next", "previous", "seek", "skip", "shuffle", "repeat"};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The tag is the position in this list, from 0 for Play to 9 for SetRepeat. The shuffle and
    // repeat commands are named "shuffle" and "repeat", not after their types.
    EXPECT_EQ(commands[i].tag(), i);
    EXPECT_EQ(commands[i].action_name(), names[i]);
  }
  // RepeatMode keeps fixed underlying values, with One at 1.
  EXPECT_EQ(static_cast<int>(RepeatMode::One), 1);
  EXPECT_EQ(debug_name(PlaybackStatus::Paused), "Paused");
}

}  // namespace
}  // namespace pordavix::core
