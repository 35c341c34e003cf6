#pragma once
// Crash watchdog. The desktop process launches a second copy of this executable that just waits
// for the desktop to exit. Exit code 0 is a normal shutdown and the watchdog quits quietly.
// Any other code counts as a crash: it appends a line to watchdog.log, sends a crash report if
// it was given an API base address, then either relaunches the desktop itself (heap corruption
// only, no more than three times within 600 seconds) or shows a message box offering to.
// A watchdog covers a single exit of a single desktop process and always returns 0.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/telemetry/telemetry.hpp"

namespace pordavix::desktop {

inline constexpr std::string_view kWatchdogFlag = "--pordavix-watchdog";
// The automatic restarts after heap corruption, as Unix seconds joined by ",", handed from a
// watchdog to the desktop it restarts and on to that desktop's watchdog.
inline constexpr char kHeapRestartsVariable[] = "PORDAVIX_WATCHDOG_HEAP_RESTARTS";
inline constexpr std::uint32_t kHeapCorruptionStatus = 0xC0000374;
inline constexpr std::chrono::seconds kHeapRestartWindow{600};
inline constexpr std::size_t kHeapRestartLimit = 3;
inline constexpr std::chrono::seconds kHeapRestartPause{2};

// True when the arguments ask for the watchdog mode.
[[nodiscard]] bool watchdog_mode_requested(const std::vector<std::string>& args);

// The watchdog mode; `args` is the whole command line, the program path first.
void run_watchdog(const std::vector<std::string>& args);

// What the watchdog works with.
struct WatchdogOptions {
  std::uint32_t parent_pid = 0;
  std::string installation_id;
  std::string app_version;
  std::string desktop_os;
  std::string desktop_os_version;
  std::string language;
  std::optional<std::string> api_url;  // used as passed

  bool operator==(const WatchdogOptions&) const = default;
};

// Reads the options from the arguments after the program path: key and value pairs, a later
// key replacing an earlier one. Nothing when the watchdog must end at once (a key without a
// value, a value that is not UTF-8, a required option missing, a parent id that is not a u32).
[[nodiscard]] std::optional<WatchdogOptions> read_watchdog_options(const std::vector<std::string>& args);

// "PX-WIN-HEAP-001" for heap corruption, "PX-WIN-ABNORMAL-EXIT" for any other status.
[[nodiscard]] std::string_view crash_code_for(std::uint32_t exit_status);

// What the heap-corruption policy decides, given the restart history and the time (Unix
// seconds): `limited` when three recent restarts were found, else the history to hand on.
struct HeapRestartPlan {
  bool limited = false;
  std::string history;

  bool operator==(const HeapRestartPlan&) const = default;
};
[[nodiscard]] HeapRestartPlan plan_heap_restart(std::string_view history, std::uint64_t now_unix_seconds);

// One watchdog.log line, the line feed included: the time as a Windows file time (100 ns
// intervals since 1601), the event, the crash code, the status as eight upper-case hex digits
// and the restarted process's id (0 for none).
[[nodiscard]] std::string watchdog_log_line(std::uint64_t file_time, std::string_view event,
                                            std::string_view crash_code, std::uint32_t exit_status,
                                            std::optional<std::uint32_t> restarted_pid);
// A time as a Windows file time.
[[nodiscard]] std::uint64_t file_time_of(std::chrono::system_clock::time_point t);

// Appends a line stamped now to "watchdog.log" in the log folder; every failure is ignored.
void append_watchdog_log(std::string_view event, std::string_view crash_code, std::uint32_t exit_status,
                         std::optional<std::uint32_t> restarted_pid);

// Starts this executable again in desktop mode, with the restart history in its environment or
// (without one) with the history variable removed. The new process's id, or the error's text.
[[nodiscard]] std::expected<std::uint32_t, std::string> restart_desktop(const std::optional<std::string>& history);

// The crash message box's text, in Korean whatever the UI language.
[[nodiscard]] std::string crash_message_text(std::string_view crash_code);

// The watchdog's arguments after the program name, in order; "--api-url" only with an address.
[[nodiscard]] std::vector<std::string> watchdog_arguments(std::uint32_t parent_pid, const TelemetryContext& context,
                                                          const std::optional<std::string>& api_base_url);

// Starts the watchdog for this process. Failures are logged as warnings and otherwise ignored.
void spawn_watchdog(const TelemetryContext& context);

// The same with the executable's path (or the error of looking it up), the parent's id and the
// API base address given.
void spawn_watchdog_with(const std::expected<std::string, std::string>& executable, std::uint32_t parent_pid,
                         const TelemetryContext& context, const std::optional<std::string>& api_base_url);

}  // namespace pordavix::desktop
