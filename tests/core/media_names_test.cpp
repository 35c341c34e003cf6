// link: pordavix_core_media
// Display names of players and the player/host recognition tables.
#include <gtest/gtest.h>

#include "core/media/windows/processes.hpp"
#include "core/media/windows/recognition.hpp"

namespace pordavix::core {
namespace {

TEST(DisplayName, FirstMatchingRowWinsElseInputUnchanged) {
  // Matching ignores ASCII case ("SPOTIFY"). Inputs that match no row, such as the hex-like id,
  // "Foobar2000" and the empty string, come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"msedge", "Edge"},
      {"Microsoft.MSEdge.Chrome_xyz", "Edge"},  // both needles: the first row wins
      {"chrome", "Chrome"},
      {"308046B0AF4A39CB", "308046B0AF4A39CB"},
      {"Mozilla.Firefox", "Firefox"},
      {"Spotify.exe", "Spotify"},
      {"SPOTIFY", "Spotify"},
      {"VideoLAN.VLC", "VLC"},
      {"wmplayer", "Windows Media Player"},
      {"AppleInc.AppleMusicWin_nzyj5cx40ttqa!App", "Apple Music"},
      {"iTunes", "Apple Music"},
      {"groove", "Groove Music"},
      {"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", "Groove Music"},
      {"Foobar2000", "Foobar2000"},
      {"", ""},
      {"SPOTİFY", "SPOTİFY"},  // no folding beyond ASCII
  };
  // The input is streamed on failure so the failing row names itself.
  for (const auto& [in, out] : cases) EXPECT_EQ(display_name_for_app_id(in), out) << in;
}

TEST(ClassifyPlayer, HostRulesThenWholeNames) {
  struct Case {
    const char* id;
    const char* name;
    const char* player;
    const char* host;
  };
  // The host comes from either field: the name "Chrome" alone gives host chrome with player
  // unknown. The player needs a whole-name match, compared case-insensitively for ASCII only.
  // "Music" means apple_music only alongside an Apple id, so "org.other" with "Music" stays
  // unknown. A browser id plus a player name fills both keys.
  const Case cases[] = {
      {"", "", "unknown", "native"},
      {"Spotify.exe", "Spotify", "spotify", "native"},
      {"anything", "Chrome", "unknown", "chrome"},
      {"Chrome.ABC", "YouTube Music", "youtube_music", "chrome"},
      {"com.google.chrome.app", "youtube", "youtube", "chrome"},
      {"x", "Edge", "unknown", "edge"},
      {"MSEdge", "YOUTUBE", "youtube", "edge"},
      {"x", "firefox", "unknown", "firefox"},
      {"org.mozilla.firefox", "Spotify", "spotify", "firefox"},
      {"x", "Safari", "unknown", "safari"},
      {"com.apple.Safari", "Apple Music", "apple_music", "safari"},
      {"COM.APPLE.MUSIC", "Music", "apple_music", "native"},
      {"com.apple.itunes", "music", "apple_music", "native"},
      {"org.other", "Music", "unknown", "native"},
      {"x", "VLC", "vlc", "native"},
      {"x", "VLC media player", "vlc", "native"},
      {"x", "Windows Media Player", "windows_media_player", "native"},
      {"x", "Groove Music", "groove_music", "native"},
      {"x", "Amazon Music", "amazon_music", "native"},
      {"x", "My Spotify", "unknown", "native"},  // whole names only
      {"x", "SPOTİFY", "unknown", "native"},
  };
  for (const auto& c : cases) {
    auto keys = classify_player(c.id, c.name);
    // Both fields are printed on failure, since either may decide the result.
    EXPECT_EQ(keys.player, c.player) << c.id << " / " << c.name;
    EXPECT_EQ(keys.host, c.host) << c.id << " / " << c.name;
  }
}

}  // namespace
}  // namespace pordavix::core
