#include "desktop/shell/shell_paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pordavix::desktop {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_folder() {
  auto home = env_or_empty("HOME");
  return home.empty() ? std::string("/") : home;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::expected<void, std::string> make_folders(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const auto part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot create {}: {}", part, errno_text(errno)));
    if (pos == std::string::npos) return {};
  }
}

std::expected<void, std::string> ensure_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", path, errno_text(errno)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("cannot inspect {}: {}", path, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path));
  if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", path));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("cannot make {} private: {}", path, errno_text(errno)));
  return {};
}

std::expected<std::string, std::string> private_runtime_folder() {
  const auto runtime = env_or_empty("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/') {
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      const auto folder = runtime + "/pordavix";
      if (auto r = ensure_private_folder(folder); !r) return std::unexpected(r.error());
      return folder;
    }
  }
  auto tmp = env_or_empty("TMPDIR");
  if (tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  const auto folder = fmt::format("{}/pordavix-{}", tmp, ::getuid());
  if (auto r = ensure_private_folder(folder); !r) return std::unexpected(r.error());
  return folder;
}

std::string app_config_folder(std::string_view identifier) {
  auto base = env_or_empty("APPDATA");
  if (base.empty()) base = env_or_empty("XDG_CONFIG_HOME");
  if (base.empty()) base = home_folder() + "/.config";
  return fmt::format("{}/{}", base, identifier);
}

std::string autostart_folder() {
  auto base = env_or_empty("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') base = home_folder() + "/.config";
  return base + "/autostart";
}

std::expected<std::string, std::string> current_executable() {
  char buf[PATH_MAX + 1];
  const auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::unexpected(fmt::format("cannot find the running executable: {}", errno_text(errno)));
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::expected<int, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                                               bool search_path) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ)
                             : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", program, errno_text(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content,
                                                       unsigned mode) {
  const auto slash = path.rfind('/');
  const auto folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp = fmt::format("{}/.{}.XXXXXX", folder, path.substr(slash == std::string::npos ? 0 : slash + 1));
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const int e = synced ? errno : sync_errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text(e)));
  }
  return {};
}

}  // namespace pordavix::desktop
