/*
 * Manages an XDG autostart entry. entry_text wraps the escaped Exec value in a fixed desktop
 * entry, and enable creates the folder and writes that text atomically. disable unlinks the entry,
 * and is_enabled checks for a regular file at the entry path.
 */
#include "desktop/shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "desktop/shell/shell_paths.hpp"

namespace pordavix::desktop {

// Example: /opt/a$b/app becomes "/opt/a\$b/app" (quotes included) after the first pass, and the
// second pass doubles that backslash to give "/opt/a\\$b/app".
std::expected<std::string, std::string> desktop_exec_value(const std::string& path) {
  // Inside the quotes, '"', '`', '$' and '\' take a backslash; then the whole value is a
  // key-file string, in which every backslash is doubled.
  std::string quoted = "\"";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected(std::string("the program path holds a control character"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // "%" starts a field code in Exec, so it is doubled, and the append below is skipped.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Doubles every backslash, including the ones added by the first pass.
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Autostart::Autostart(std::string folder, std::string name, std::string executable)
    : folder_(std::move(folder)), name_(std::move(name)), executable_(std::move(executable)),
      entry_path_(fmt::format("{}/{}.desktop", folder_, name_)) {}

std::expected<std::string, std::string> Autostart::entry_text() const {
  auto exec = desktop_exec_value(executable_);
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n",
      name_, name_, *exec);
}

std::expected<void, std::string> Autostart::enable() const {
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  // The folder is created first; its error is returned unchanged.
  if (auto r = make_folders(folder_); !r) return r;
  return write_file_atomically(entry_path_, *text, 0644);
}

std::expected<void, std::string> Autostart::disable() const {
  // An entry that is already gone counts as disabled.
  if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("cannot remove {}: {}", entry_path_, std::strerror(errno)));
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  struct stat st {};
  // A folder or other non-regular file at the path reads as not enabled.
  if (::stat(entry_path_.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR: part of the path is not a folder, so the entry cannot exist.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("cannot inspect {}: {}", entry_path_, std::strerror(errno)));
}

}  // namespace pordavix::desktop
