#pragma once
// Logging set-up of the desktop process: where the daily log files go (the folder
// Pordavix/logs under the local application data), the clean-up of old files, which events are
// kept, and the first event of every run.
// Set-up never fails: whatever goes wrong leaves the run without a log file, nothing more.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::desktop {

// The variable that replaces the default filter: a comma-separated list of target=level and
// bare levels (error, warn, info, debug, trace, off).
inline constexpr char kLogFilterVariable[] = "PORDAVIX_LOG";
// "1" turns on the debug events of the media and volume modules.
inline constexpr char kWindowsTraceVariable[] = "PORDAVIX_WINDOWS_TRACE";
inline constexpr char kLogFilePrefix[] = "pordavix.log";
inline constexpr char kLoggingTarget[] = "pordavix_desktop_lib::logging";
// Log files older than this are deleted at start.
inline constexpr std::chrono::seconds kLogRetention{604'800};
// The day files together: a week of ordinary logs is a few megabytes, so this bounds only what
// a flood (or a trace left on) writes. When a day's file is opened, the oldest days go first.
inline constexpr std::uint64_t kLogFolderMaxBytes = 128ULL * 1024 * 1024;
// One day's file: past it only warnings and errors of the day are written, after one line that
// says so. With the allowance below, a flood that lasts a day leaves 95 MiB to earlier days.
inline constexpr std::uint64_t kLogDayMaxBytes = 32ULL * 1024 * 1024;
// Past the day's limit, the room of warnings and errors alone, so that the faults after a flood of
// info lines (a paired phone can make one within seconds) are still on record. A warning is a
// few hundred bytes: this keeps thousands, and still bounds a flood of warnings themselves.
inline constexpr std::uint64_t kLogDayWarningAllowanceBytes = 1ULL * 1024 * 1024;

// What set-up reads, replaceable in tests.
struct LoggingContext {
  const platform::Environment* env = &platform::process_environment();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::uint32_t process_id = 0;  // 0: this process's id
  base::log::DailyFileLimits limits{kLogFolderMaxBytes, kLogDayMaxBytes, kLogDayWarningAllowanceBytes, kLoggingTarget};
};

// What set-up did.
struct LoggingOutcome {
  std::optional<std::filesystem::path> folder;  // the log folder, when logging was installed
  bool windows_trace = false;
  base::log::Filter filter;
};

// Sets logging up for this process; called once, before anything else.
void setup_logging();
LoggingOutcome setup_logging(const LoggingContext& ctx);

// The pieces of set-up, in the order it runs them.
[[nodiscard]] std::filesystem::path log_folder(const std::filesystem::path& local_app_data);
// Deletes "pordavix.log.*" files last modified strictly before now minus the retention.
void delete_old_log_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);
// True exactly when the value is the single character "1".
[[nodiscard]] bool windows_trace_from(const std::optional<std::string>& value);
[[nodiscard]] std::string_view default_directives(bool windows_trace);
// The filter from the log-filter variable's value (nothing: not set), plus the trace
// switch's extra directives.
[[nodiscard]] base::log::Filter choose_log_filter(const std::optional<std::string>& value, bool windows_trace);

}  // namespace pordavix::desktop
