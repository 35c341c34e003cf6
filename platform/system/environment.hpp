#pragma once
// The Windows environment names the system reads, and where they lead on this platform. This
// is the one place that maps them; when the Windows name is not set:
//   LOCALAPPDATA → $XDG_STATE_HOME, else ~/.local/state
//   APPDATA      → $XDG_CONFIG_HOME, else ~/.config
//   COMPUTERNAME → the host name
// and the temporary-files folder is a private folder of the user (mode 0700), never a shared
// one. A Windows name that is set is taken as it is, an empty value included.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::platform {

// What the mapping reads: the process's variables and a little of the account and host.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's bytes as they are (not necessarily UTF-8); nothing when it is not set.
  [[nodiscard]] virtual std::optional<std::string> var(std::string_view name) const = 0;
  // The home folder that the user account names, for when HOME is not set.
  [[nodiscard]] virtual std::optional<std::string> account_home() const = 0;
  [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
};

// The process's own environment.
[[nodiscard]] const Environment& process_environment();

// An environment with fixed contents, for tests.
class FixedEnvironment final : public Environment {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> home;  // the account's home folder
  std::optional<std::string> host;

  [[nodiscard]] std::optional<std::string> var(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::optional<std::string> account_home() const override { return home; }
  [[nodiscard]] std::optional<std::string> host_name() const override { return host; }
};

// %LOCALAPPDATA%; nothing when neither it nor a home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data(const Environment& env = process_environment());
// %APPDATA%; nothing when neither it nor a home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> app_data(const Environment& env = process_environment());
// The XDG configuration folder (where start-at-login entries live): $XDG_CONFIG_HOME when it is
// absolute, else ~/.config; nothing when no home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> xdg_config_home(const Environment& env = process_environment());
// %COMPUTERNAME% as text: the variable when it is set and valid UTF-8, the host name when it is
// not set; nothing when the variable is not valid UTF-8 or no host name can be read.
[[nodiscard]] std::optional<std::string> computer_name_env(const Environment& env = process_environment());
// The temporary-files folder: "pordavix-<uid>" under $TMPDIR (when absolute) or /tmp, created
// with mode 0700 when missing. Nothing when it is not a private folder of this user (see
// private_folder.hpp: something else in its place, another user's, open to others) or cannot be
// created.
[[nodiscard]] std::optional<std::filesystem::path> temp_dir(const Environment& env = process_environment());

}  // namespace pordavix::platform
