#pragma once
// The running processes with their visible titled windows, as records that name one run of a
// process (and one window of it) exactly, and the display names of known players.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/model.hpp"

namespace pordavix::core {

// One record per visible titled window of each running process, and one record without a title
// for each process that has none; titled records first. Never fails: whatever cannot be read is
// left out, and a failed process snapshot gives an empty list. Runs on the calling thread.
[[nodiscard]] std::vector<PlayerProcess> list_player_processes();

// The display name of a known player whose name occurs in the id or executable name (ASCII case
// ignored), else the input unchanged.
[[nodiscard]] std::string display_name_for_app_id(std::string_view app_id);

// The enumeration's working record of one window.
struct WindowRecord {
  std::string title;
  std::optional<std::string> app_id;
  std::uint64_t window = 0;
  std::uint32_t process_id = 0;
};

// What the window enumeration callbacks fill.
struct WindowEnumContext {
  std::vector<WindowRecord> windows;
  std::optional<WindowRecord> current_frame;  // the last ApplicationFrameWindow met
};

// The callbacks given to the top-level and the frame's child-window enumeration; both always
// ask for the enumeration to continue. `context` points to a WindowEnumContext.
std::int32_t enum_visible_windows(std::uint64_t window, std::intptr_t context);
std::int32_t enum_frame_children(std::uint64_t window, std::intptr_t context);

}  // namespace pordavix::core
