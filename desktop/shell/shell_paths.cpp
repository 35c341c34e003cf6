/*
 * Gathers the system helpers the shell needs: creating folders, choosing the per-user runtime and
 * configuration folders, finding the running executable, starting detached processes and writing
 * files atomically. Helpers that fail with an errno or error code turn it into a message through
 * errno_text, so callers get a std::expected holding readable text.
 */
#include "desktop/shell/shell_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "platform/system/environment.hpp"
#include "platform/system/private_folder.hpp"
#include "platform/system/process_creation.hpp"

namespace pordavix::desktop {

using base::errno_text;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::expected<void, std::string> make_folders(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    // The search starts one past the previous slash, so a leading "/" never yields an empty or
    // root part: "/a/b" creates "/a" then "/a/b", and "a/b" creates "a" then "a/b". An existing
    // folder (EEXIST) is accepted, so only new folders get the mode.
    pos = path.find('/', pos + 1);
    const auto part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot create {}: {}", part, errno_text(errno)));
    if (pos == std::string::npos) return {};
  }
}

std::expected<std::string, std::string> private_runtime_folder() {
  const auto runtime = env_or_empty("XDG_RUNTIME_DIR");
  // The runtime folder is used only when it is absolute, an existing directory and owned by the
  // effective user. If making the subfolder private fails, that error is returned and the
  // temporary folder is not tried.
  if (!runtime.empty() && runtime.front() == '/') {
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      const auto folder = runtime + "/pordavix";
      if (auto r = platform::ensure_private_folder(folder); !r) return std::unexpected(r.error());
      return folder;
    }
  }
  auto tmp = env_or_empty("TMPDIR");
  if (tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  // For example, effective uid 1000 with TMPDIR unset gives "/tmp/pordavix-1000".
  const auto folder = fmt::format("{}/pordavix-{}", tmp, ::geteuid());
  if (auto r = platform::ensure_private_folder(folder); !r) return std::unexpected(r.error());
  return folder;
}

std::string app_config_folder(std::string_view identifier) {
  // The same folder the configuration file's path starts from, an empty APPDATA included.
  auto base = platform::app_data();
  if (!base) base = platform::temp_dir();
  return ((base ? *base : std::filesystem::path()) / identifier).string();
}

std::string autostart_folder() {
  return (platform::xdg_config_home().value_or("/.config") / "autostart").string();
}

std::expected<std::string, std::string> current_executable() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::unexpected(fmt::format("cannot find the running executable: {}", errno_text(errno)));
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this mark when the file was replaced after start, e.g. "/usr/bin/pordavix
  // (deleted)" becomes "/usr/bin/pordavix".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::expected<int, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                                               bool search_path) {
  auto pid = platform::spawn_process(program, argv, {.search_path = search_path, .input_from_null = true});
  if (!pid) return std::unexpected(fmt::format("cannot start {}: {}", program, errno_text(pid.error())));
  return *pid;
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content,
                                                       unsigned mode) {
  if (auto r = base::write_file_atomically(path, content, mode); !r)
    return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text(r.error().value())));
  return {};
}

}  // namespace pordavix::desktop
