#pragma once
// Process creation as CreateProcessW offers it to the system: start a program with a command
// line, creation flags and, optionally, a changed environment; the new process's id comes back
// and its handles are closed at once (nobody here waits for it).
//
// On this platform the program is started with posix_spawn; the standard streams, the working
// folder and (unless changed) the environment are inherited. CREATE_NO_WINDOW has nothing to do
// here, since no console window exists. Every descriptor this program opens is close-on-exec,
// so the child inherits only the standard streams and, when this process reports its exit code,
// the read end of its exit-code channel (exit_code.hpp). The arguments are handed over as they
// are, never through a shell. A helper thread reaps the child when it ends.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// A change of one variable in the child's environment: set to the value, or removed.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

struct ProcessInformation {
  std::uint32_t process_id = 0;
};

// How spawn_process starts a program.
struct SpawnOptions {
  bool search_path = false;        // look the program up in PATH, as a shell would
  bool input_from_null = false;    // standard input from /dev/null instead of this process's
  bool pass_exit_code_channel = false;  // the exit-code channel's read end, when there is one
  const std::vector<std::string>* environment = nullptr;  // "NAME=value" entries; null: this process's
};

// The one way this program starts another: posix_spawn with argv as given (argv[0] included,
// never through a shell), reaped by a helper thread when it ends. Returns its process id, or the
// system's error number.
[[nodiscard]] std::expected<int, int> spawn_process(const std::string& program, const std::vector<std::string>& argv,
                                                    const SpawnOptions& options = {});

// Starts `application` (a path) with these arguments after the program name.
[[nodiscard]] PlatformResult<ProcessInformation> create_process(const std::string& application,
                                                                const std::vector<std::string>& arguments,
                                                                std::uint32_t creation_flags,
                                                                const std::vector<EnvironmentChange>& environment = {});

}  // namespace pordavix::platform
