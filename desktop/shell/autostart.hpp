#pragma once
// Start at login as an XDG autostart entry: "<folder>/<name>.desktop" that starts the
// executable without arguments. Enabled means the entry exists.
#include <expected>
#include <string>

namespace pordavix::desktop {

class Autostart {
 public:
  // folder: the autostart folder; name: the application's name; executable: its absolute path.
  Autostart(std::string folder, std::string name, std::string executable);

  [[nodiscard]] std::expected<void, std::string> enable() const;
  [[nodiscard]] std::expected<void, std::string> disable() const;
  [[nodiscard]] std::expected<bool, std::string> is_enabled() const;
  [[nodiscard]] const std::string& entry_path() const { return entry_path_; }

  // The entry's text.
  [[nodiscard]] std::expected<std::string, std::string> entry_text() const;

 private:
  std::string folder_;
  std::string name_;
  std::string executable_;
  std::string entry_path_;
};

// The Exec value for a program path: double-quoted with the desktop-entry escapes, written as a
// key-file string (backslashes doubled), "%" as "%%". Fails for control characters.
[[nodiscard]] std::expected<std::string, std::string> desktop_exec_value(const std::string& path);

}  // namespace pordavix::desktop
