#pragma once
// Folders and programs the shell uses on this system.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pordavix::desktop {

// A per-user private folder for the single-instance lock and socket: "$XDG_RUNTIME_DIR/pordavix"
// when that variable names a folder of this user, else "$TMPDIR/pordavix-<uid>" (or under
// "/tmp"). Created with mode 0700 when missing; refused when it breaks the private-folder rule
// (platform/system/private_folder.hpp).
[[nodiscard]] std::expected<std::string, std::string> private_runtime_folder();
// Creates a folder and its missing parents (new ones with the given mode).
[[nodiscard]] std::expected<void, std::string> make_folders(const std::string& path, unsigned mode = 0700);

// The application's configuration folder: the identifier under the folder that APPDATA maps to
// (set but empty: a relative path, as the configuration file's is), else under the private
// temporary folder.
[[nodiscard]] std::string app_config_folder(std::string_view identifier);
// The folder of XDG autostart entries: "$XDG_CONFIG_HOME/autostart" or "~/.config/autostart".
[[nodiscard]] std::string autostart_folder();

// The path of the running executable (without the " (deleted)" mark of a replaced file).
[[nodiscard]] std::expected<std::string, std::string> current_executable();

// Starts a program with these arguments (argv[0] included), standard input from /dev/null, the
// environment and folder inherited; nobody waits for it (a helper thread reaps it). `search_path`
// looks the program up in PATH.
[[nodiscard]] std::expected<int, std::string> spawn_detached(const std::string& program,
                                                             const std::vector<std::string>& argv, bool search_path);

// Writes a file through a temporary file in the same folder renamed over it.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content,
                                                                     unsigned mode = 0600);

}  // namespace pordavix::desktop
