#pragma once
// The window-state store: ".window-state.json" in the application's configuration folder, with
// the position of each window by label and nothing else (no size, maximised state, visibility,
// decorations or full screen): {"settings":{"x":10,"y":20}}.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::desktop {

struct SavedPosition {
  int x = 0;
  int y = 0;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::string file);

  // Reads the file; a missing or unreadable file, or entries that are not two integers, leave
  // those positions unknown.
  void load();
  [[nodiscard]] std::optional<SavedPosition> position(std::string_view label) const;
  void set_position(std::string_view label, SavedPosition p);
  // Writes every known position (atomically), creating the folder when missing.
  [[nodiscard]] std::expected<void, std::string> save() const;
  [[nodiscard]] const std::string& file() const { return file_; }

 private:
  std::string file_;
  mutable std::mutex mutex_;
  std::map<std::string, SavedPosition, std::less<>> positions_;
};

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

}  // namespace pordavix::desktop
