#pragma once
// ShellExecuteW as the system uses it to start a downloaded installer: a verb, the file, one
// parameter text, an optional working folder and a show command. Windows reports success with
// a value above 32.
//
// On this platform the installer, a Windows program, is not run. The stand-in records each
// launch and reports success, unless a test told it to fail. Besides the in-process record that
// `emulation::ShellExecuteDriver` reads, a build with the test switches (test_switches.hpp)
// appends each launch as one JSON line {"verb","file","parameters","directory","show"} to the
// file that PORDAVIX_SHELL_EXECUTE_RECORD names, when it names one, so that a test of the real
// executable can read it after the process has ended. Other builds write no such file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

inline constexpr int SW_SHOWNORMAL = 1;

struct ShellExecuteCall {
  std::string verb;  // "open"
  std::string file;
  std::string parameters;
  std::optional<std::string> directory;
  int show = SW_SHOWNORMAL;
  friend bool operator==(const ShellExecuteCall&, const ShellExecuteCall&) = default;
};

// The instance value (above 32), or the system's error for a failed launch.
[[nodiscard]] PlatformResult<std::intptr_t> shell_execute(const ShellExecuteCall& call);

}  // namespace pordavix::platform

namespace pordavix::platform::emulation {

// What tests see of, and change in, the launches of this process.
class ShellExecuteDriver {
 public:
  [[nodiscard]] static std::vector<ShellExecuteCall> launches();
  static void clear();
  // Later launches fail with this Windows error code (ERROR_FILE_NOT_FOUND is 2, ERROR_ACCESS_DENIED
  // 5, ...) until cleared with nothing. They are recorded all the same.
  static void fail_with(std::optional<std::uint32_t> win32_error);
};

}  // namespace pordavix::platform::emulation
