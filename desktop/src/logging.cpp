/*
 * Sets up the desktop's daily file logging: it finds the logs folder under the local application
 * data, deletes old log files, chooses the event filter from the environment, installs a daily
 * file sink and writes a first event about the run. setup_logging runs these steps in that order.
 * When a step fails, it returns the outcome as filled so far, so `folder` stays unset and no sink
 * is installed. Any exception is swallowed there.
 */
#include "desktop/src/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "base/text.hpp"
#include "pordavix/build_revision.hpp"

namespace pordavix::desktop {
namespace {

namespace log = base::log;

constexpr std::string_view kDefaultDirectives =
    "pordavix_desktop_lib=info,pordavix_core=info,warn";
constexpr std::string_view kTraceDefaultDirectives =
    "pordavix_desktop_lib=info,pordavix_core=info,pordavix_core::media::windows=debug,"
    "pordavix_core::volume::windows=debug,warn";
// These are added on top of whichever filter was chosen, including a user's own PORDAVIX_LOG
// value, whenever the trace switch is on.
constexpr std::string_view kTraceExtraDirectives[] = {
    "pordavix_core::media::windows=debug",
    "pordavix_core::volume::windows=debug",
    "pordavix_desktop_lib::logging=info",
};

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// The version of the "playback trace" events' layout.
constexpr std::int32_t kPlaybackTraceVersion = 1;

log::Filter parsed(std::string_view spec) {
  // The built-in lists always parse.
  return log::Filter::parse(spec).value_or(log::Filter());
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  // Builds one system_clock time point from the whole seconds and the nanoseconds of the POSIX
  // modification time.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                         nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::filesystem::path log_folder(const std::filesystem::path& local_app_data) {
  return local_app_data / "Pordavix" / "logs";
}

void delete_old_log_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  // The cutoff is now minus 604800 seconds. A file modified exactly at the cutoff is kept, because
  // only strictly older files pass the check below.
  const auto cutoff = now - kLogRetention;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Names that are not valid UTF-8 are left alone, even when they carry the prefix.
    if (!name.starts_with("pordavix.log.") || !base::utf8_valid(name)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a symlink's own time is read, not its target's. An entry that
    // cannot be examined is skipped.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (modified_time(st) >= cutoff) continue;
    // As a file: a folder of that name stays. A failure leaves the file for the next start.
    (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

bool windows_trace_from(const std::optional<std::string>& value) { return value && *value == "1"; }

std::string_view default_directives(bool windows_trace) {
  return windows_trace ? kTraceDefaultDirectives : kDefaultDirectives;
}

log::Filter choose_log_filter(const std::optional<std::string>& value, bool windows_trace) {
  log::Filter filter;
  if (value && base::utf8_valid(*value)) {
    if (value->empty()) {
      filter = log::Filter();  // set and empty: nothing at all
    } else if (auto f = log::Filter::parse(*value)) {
      filter = std::move(*f);
    } else {
      filter = parsed(default_directives(windows_trace));  // a bad piece: the defaults, silently
    }
  } else {
    // This covers an unset variable and a value that is not valid UTF-8: both get the defaults for
    // the trace setting.
    filter = parsed(default_directives(windows_trace));
  }
  // This runs after every branch, so with the trace on even a set-but-empty value still ends with
  // these three directives.
  if (windows_trace)
    for (auto extra : kTraceExtraDirectives)
      if (auto d = log::Filter::parse_directive(extra)) filter.add(std::move(*d));
  return filter;
}

LoggingOutcome setup_logging(const LoggingContext& ctx) {
  LoggingOutcome out;
  try {
    const auto& env = *ctx.env;
    auto local = platform::local_app_data(env);
    if (!local) return out;

    const auto folder = log_folder(*local);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return out;

    // The time is read once. It drives the clean-up, and it is also captured in the sink's clock,
    // which always returns this same start time.
    const auto now = ctx.now ? ctx.now() : std::chrono::system_clock::now();
    delete_old_log_files(folder, now);

    out.windows_trace = windows_trace_from(env.var(kWindowsTraceVariable));
    out.filter = choose_log_filter(env.var(kLogFilterVariable), out.windows_trace);

    auto sink = std::make_shared<log::DailyFileSink>(folder.string(), kLogFilePrefix, out.filter,
                                                     [now] { return now; }, ctx.limits);
    // The day's file cannot be opened: go on without a log, as when the folder cannot be made.
    if (!sink->is_open()) return out;
    log::install(sink);
    out.folder = folder;

    // A process_id of 0 in the context means the real id from getpid.
    const std::uint32_t pid = ctx.process_id != 0 ? ctx.process_id : static_cast<std::uint32_t>(::getpid());
    PDX_LOG(Info, kLoggingTarget, "desktop diagnostics initialized", {"component", "desktop"}, {"process_id", pid},
            {"windows_trace", out.windows_trace}, {"build_revision", kBuildRevision}, {"debug_build", kDebugBuild},
            {"playback_trace_version", kPlaybackTraceVersion});
  } catch (...) {
    // Logging problems never stop the program.
  }
  return out;
}

// The outcome is dropped; callers that need the folder or the filter use the overload that takes a
// context.
void setup_logging() { (void)setup_logging(LoggingContext{}); }

}  // namespace pordavix::desktop
