#include "platform/system/process_creation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/system/exit_code.hpp"

extern char** environ;

namespace pordavix::platform {
namespace {

// HRESULT_FROM_WIN32 of the nearest Windows error, keeping the system's own text.
PlatformError spawn_error(int err) {
  std::uint32_t win32 = 0x1F;  // ERROR_GEN_FAILURE
  switch (err) {
    case ENOENT: win32 = 0x2; break;   // ERROR_FILE_NOT_FOUND
    case EACCES: win32 = 0x5; break;   // ERROR_ACCESS_DENIED
    case ENOMEM: win32 = 0x8; break;   // ERROR_NOT_ENOUGH_MEMORY
    case ENOEXEC: win32 = 0xC1; break; // ERROR_BAD_EXE_FORMAT
    default: break;
  }
  return PlatformError{static_cast<std::int32_t>(0x80070000u | win32), std::strerror(err)};
}

std::vector<std::string> changed_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& c : changes) changed = changed || c.name == name;
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& c : changes)
    if (c.value) out.push_back(c.name + "=" + *c.value);
  return out;
}

}  // namespace

PlatformResult<ProcessInformation> create_process(const std::string& application,
                                                  const std::vector<std::string>& arguments,
                                                  std::uint32_t /*creation_flags*/,
                                                  const std::vector<EnvironmentChange>& environment) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(application.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!environment.empty()) {
    env_storage = changed_environment(environment);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The child can read this process's exit code through the channel's read end.
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(spawn_error(rc));
  if (const int channel = exit_code_channel::read_end_for_children(); channel >= 0) {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions, channel, kExitCodeChannelDescriptor); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(spawn_error(rc));
    }
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, application.c_str(), &actions, nullptr, argv.data(), env);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(spawn_error(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ProcessInformation{static_cast<std::uint32_t>(pid)};
}

}  // namespace pordavix::platform
