#include "core/media/windows/recognition.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"

namespace pordavix::core {

using base::ascii_lowercase;

namespace {

// The player by the whole display name; the id only decides the "music" row.
std::string_view player_by_name(std::string_view id, std::string_view name) {
  if (name == "vlc") return "vlc";
  if (name == "music") return (id == "com.apple.music" || id == "com.apple.itunes") ? "apple_music" : "unknown";
  struct Row {
    std::string_view name;
    std::string_view player;
  };
  static constexpr std::array<Row, 8> rows = {{
      {"youtube", "youtube"},
      {"spotify", "spotify"},
      {"apple music", "apple_music"},
      {"amazon music", "amazon_music"},
      {"groove music", "groove_music"},
      {"youtube music", "youtube_music"},
      {"vlc media player", "vlc"},
      {"windows media player", "windows_media_player"},
  }};
  for (const auto& r : rows)
    if (name == r.name) return r.player;
  return "unknown";
}

}  // namespace

PlayerKeys classify_player(std::string_view app_id, std::string_view app_name) {
  const std::string id = ascii_lowercase(app_id);
  const std::string name = ascii_lowercase(app_name);
  // A browser's own name says only the host; a browser-hosted id names the host and leaves the
  // player to the name.
  if (name == "chrome") return {"unknown", "chrome"};
  if (id.starts_with("com.google.chrome") || id.starts_with("chrome.")) return {player_by_name(id, name), "chrome"};
  if (name == "edge") return {"unknown", "edge"};
  if (id.starts_with("msedge")) return {player_by_name(id, name), "edge"};
  if (name == "firefox") return {"unknown", "firefox"};
  if (id == "org.mozilla.firefox") return {player_by_name(id, name), "firefox"};
  if (name == "safari") return {"unknown", "safari"};
  if (id == "com.apple.safari") return {player_by_name(id, name), "safari"};
  return {player_by_name(id, name), "native"};
}

}  // namespace pordavix::core
