/*
 * Turns the media layer's status, command and error values into the fixed strings that log fields
 * and error messages carry. Each switch covers every enumerator, so the return after it is reached
 * only by a value outside the declared ones.
 */
#include "core/media/model.hpp"

#include <array>
#include <variant>

namespace pordavix::core {

std::string_view debug_name(PlaybackStatus s) {
  switch (s) {
    case PlaybackStatus::Playing: return "Playing";
    case PlaybackStatus::Paused: return "Paused";
    case PlaybackStatus::Stopped: return "Stopped";
  }
  return "Stopped";
}

std::string_view MediaCommand::action_name() const {
  static constexpr std::array<std::string_view, 10> names = {
      "play", "pause", "stop", "toggle", "next", "previous", "seek", "skip", "shuffle", "repeat"};
  // Ties the table's length to the number of command alternatives, so adding a kind without a name
  // fails to compile; the names must stay in alternative order.
  static_assert(names.size() == std::variant_size_v<Variant>, "every command kind has its name");
  // The alternative's position picks the name, e.g. a Seek is position 6 and gives "seek".
  return names[value.index()];
}

std::string MediaError::display() const {
  switch (kind) {
    case Kind::SessionNotFound: return "session not found: " + detail;
    case Kind::Unsupported: return "command not supported by this session";
    case Kind::Unavailable: return "selected player is unavailable";
    case Kind::Platform: return "platform error: " + detail;
  }
  return "platform error: " + detail;
}

std::string_view MediaError::kind_name() const {
  switch (kind) {
    case Kind::SessionNotFound: return "session_not_found";
    case Kind::Unsupported: return "unsupported";
    case Kind::Unavailable: return "unavailable";
    case Kind::Platform: return "platform";
  }
  return "platform";
}

}  // namespace pordavix::core
