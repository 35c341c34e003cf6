/*
 * Starts other programs with posix_spawn and turns the outcome into the Windows-style results the
 * rest of the program uses. create_process puts the application in front of its arguments as
 * argv[0]. When changes are given, it builds a full replacement environment with
 * changed_environment, then calls spawn_process with the exit-code channel passed on.
 * spawn_process turns the strings into the null-terminated pointer arrays posix_spawn takes, sets
 * up the child's file actions, and leaves a detached thread waiting for the child. A failed
 * spawn's error number becomes an HRESULT through spawn_error.
 */
#include "platform/system/process_creation.hpp"

#include <fcntl.h>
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
  // The fallback for every error number not listed below, such as EPERM or E2BIG.
  std::int32_t win32 = 0x1F;  // ERROR_GEN_FAILURE
  switch (err) {
    case ENOENT: win32 = 0x2; break;   // ERROR_FILE_NOT_FOUND
    case EACCES: win32 = 0x5; break;   // ERROR_ACCESS_DENIED
    case ENOMEM: win32 = 0x8; break;   // ERROR_NOT_ENOUGH_MEMORY
    case ENOEXEC: win32 = 0xC1; break; // ERROR_BAD_EXE_FORMAT
    default: break;
  }
  // The text is the system's message for err itself, so an unlisted error keeps its own wording
  // under the general-failure code.
  return PlatformError{hresult_from_win32(win32), std::strerror(err)};
}

// Builds the child's whole environment: every current variable not named by any change, in
// environ's order, followed by one NAME=value per change that has a value. A change without a
// value removes the variable. Example: environ {A=1, B=2} with changes {B, "3"} and {A, nullopt}
// gives {"B=3"}.
std::vector<std::string> changed_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> out;
  // environ itself may be null, which yields an empty base list.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' makes find return npos, so the whole entry counts as its name.
    const auto name = entry.substr(0, entry.find('='));
    bool changed = false;
    // Two changes naming the same variable both add an entry, in their order.
    for (const auto& c : changes) changed = changed || c.name == name;
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& c : changes)
    if (c.value) out.push_back(c.name + "=" + *c.value);
  return out;
}

}  // namespace

std::expected<int, int> spawn_process(const std::string& program, const std::vector<std::string>& argv,
                                      const SpawnOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes char* const[], hence the cast; the strings must stay alive until the spawn
  // call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // Without options.environment, the child gets this process's own environment.
  char** env = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  // On init failure there is nothing to destroy, so the error number is returned at once.
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  int rc = 0;
  // Each later step runs only while rc is still 0, but every path reaches the destroy call below.
  if (options.input_from_null) rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child can read this process's exit code through the channel's read end.
  if (const int channel = exit_code_channel::read_end_for_children();
      rc == 0 && options.pass_exit_code_channel && channel >= 0)
    rc = ::posix_spawn_file_actions_adddup2(&actions, channel, kExitCodeChannelDescriptor);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name; posix_spawn uses program exactly as given. Both
  // return an error number rather than setting errno.
  if (rc == 0)
    rc = options.search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), env)
                             : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env);
  ::posix_spawn_file_actions_destroy(&actions);
  // Reached only after the destroy call, so the file actions are freed on both outcomes.
  if (rc != 0) return std::unexpected(rc);
  // Waits for the child so it does not linger as a zombie, retrying while waitpid is interrupted
  // by a signal. The exit status is discarded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

// creation_flags is not read.
PlatformResult<ProcessInformation> create_process(const std::string& application,
                                                  const std::vector<std::string>& arguments,
                                                  std::uint32_t /*creation_flags*/,
                                                  const std::vector<EnvironmentChange>& environment) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(application);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> changed;
  // With no changes, envp stays unset and the child inherits environ.
  if (!environment.empty()) changed = changed_environment(environment);
  // search_path stays false, so application must be a path. changed must outlive this call, since
  // envp points into its strings.
  auto pid = spawn_process(application, argv,
                           {.pass_exit_code_channel = true, .environment = environment.empty() ? nullptr : &changed});
  if (!pid) return std::unexpected(spawn_error(pid.error()));
  return ProcessInformation{static_cast<std::uint32_t>(*pid)};
}

}  // namespace pordavix::platform
