#pragma once
// Which player application is behind a media session and which application hosts it, as two
// fixed keys for telemetry. Pure text tests on the session's id and display name.
#include <string_view>

#include "core/media/model.hpp"

namespace pordavix::core {

// Player keys: "spotify", "youtube", "youtube_music", "vlc", "apple_music", "amazon_music",
// "groove_music", "windows_media_player", "unknown". Host keys: "native", "chrome", "edge",
// "firefox", "safari". Never fails.
[[nodiscard]] PlayerKeys classify_player(std::string_view app_id, std::string_view app_name);

}  // namespace pordavix::core
