/*
 * Runs the watchdog side. run_watchdog reads its paired arguments, opens the parent by id, blocks
 * until it exits and treats a nonzero exit code as a crash. handle_crash then logs the crash and,
 * when an API address was given, starts a report thread. It either restarts the desktop by itself
 * after heap corruption, within a limit kept as a list of restart times in an environment
 * variable, or asks the user in a message box. It joins the report thread last. Each event is
 * appended as one line to watchdog.log in the log folder under local app data. The file also holds
 * the desktop-side code that builds the arguments and starts the watchdog.
 */
#include "desktop/src/watchdog/watchdog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/shell/shell_paths.hpp"
#include "desktop/src/api_url.hpp"
#include "desktop/src/logging.hpp"
#include "desktop/src/watchdog/crash_report.hpp"
#include "platform/system/environment.hpp"
#include "platform/system/message_box.hpp"
#include "platform/system/process_control.hpp"
#include "platform/system/process_creation.hpp"

namespace pordavix::desktop {
namespace {

constexpr const char* kTarget = "pordavix_desktop_lib::watchdog";
constexpr std::string_view kHeapCrashCode = "PX-WIN-HEAP-001";
constexpr std::string_view kAbnormalExitCode = "PX-WIN-ABNORMAL-EXIT";
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// An optional "+", then decimal digits only, within the type.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars rejects a leading '+', hence it is stripped here; a lone "+" then leaves an
  // empty string and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T fails here, for example "4294967296" for std::uint32_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a wrapped value.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Heap corruption: restarts the desktop by itself unless it was restarted three times lately.
// True when a new desktop was started.
bool restart_after_heap_corruption(std::string_view crash_code, std::uint32_t status, std::string_view history) {
  // The plan is made before the pause, so a limited plan returns at once without waiting.
  const auto plan = plan_heap_restart(history, unix_seconds_now());
  if (plan.limited) {
    append_watchdog_log("heap_auto_restart_limited", crash_code, kHeapCorruptionStatus, std::nullopt);
    return false;
  }
  std::this_thread::sleep_for(kHeapRestartPause);
  // The new desktop receives the history with now appended, so its own watchdog counts this
  // restart.
  if (auto pid = restart_desktop(plan.history)) {
    append_watchdog_log("heap_auto_restarted", crash_code, status, *pid);
    return true;
  }
  append_watchdog_log("heap_auto_restart_failed", crash_code, status, std::nullopt);
  return false;
}

// The message box; Retry starts a desktop without a restart history.
void offer_restart(std::string_view crash_code, std::uint32_t status) {
  // Blocks this thread until the user answers, while the report thread keeps running.
  const int answer = platform::message_box(crash_message_text(crash_code), "Pordavix",
                                           platform::MB_RETRYCANCEL | platform::MB_ICONWARNING |
                                               platform::MB_SYSTEMMODAL);
  if (answer != platform::IDRETRY) return;
  // A manual restart that fails is not logged.
  if (auto pid = restart_desktop(std::nullopt)) append_watchdog_log("desktop_manually_restarted", crash_code, status, *pid);
}

void handle_crash(const WatchdogOptions& options, std::uint32_t status) {
  const std::string_view crash_code = crash_code_for(status);
  append_watchdog_log("desktop_crashed", crash_code, status, std::nullopt);

  // The report runs beside the rest; a thread that cannot be created means no report.
  std::optional<base::NamedThread> reporter;
  if (options.api_url) {
    CrashReport report{*options.api_url,      options.installation_id, options.app_version,
                       options.desktop_os,    options.desktop_os_version, options.language,
                       std::string(crash_code), status};
    // The report is captured by value, so the thread owns its copies.
    reporter = base::spawn_named("pordavix-crash-report", 0, [report] { send_crash_event(report); });
  }

  // A missing variable means an empty history; invalid UTF-8 is also treated as empty.
  auto history = platform::process_environment().var(kHeapRestartsVariable).value_or(std::string());
  if (!base::utf8_valid(history)) history.clear();
  // Only heap corruption tries an automatic restart; any other crash, and a heap restart that was
  // limited or failed, falls through to the message box.
  const bool restarted = status == kHeapCorruptionStatus && restart_after_heap_corruption(crash_code, status, history);
  if (!restarted) offer_restart(crash_code, status);

  // Joined last, so the watchdog stays alive until the post ends, bounded by the report policy's
  // total timeout.
  if (reporter) reporter->join();
}

}  // namespace

// Matches the flag at any position, the program name's included.
bool watchdog_mode_requested(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kWatchdogFlag) return true;
  return false;
}

std::optional<WatchdogOptions> read_watchdog_options(const std::vector<std::string>& args) {
  std::map<std::string, std::string, std::less<>> pairs;
  // Index 0 is the program name. The flag is skipped wherever it appears, and a repeated key keeps
  // its last value. For example, "exe --pordavix-watchdog --parent-pid 12" yields the pair
  // parent-pid → "12".
  for (std::size_t i = 1; i < args.size();) {
    const auto& key = args[i];
    // A key that is not UTF-8 ends the scan but keeps the pairs read so far; a missing required
    // key still rejects the whole line below.
    if (!base::utf8_valid(key)) break;
    if (key == kWatchdogFlag) {
      ++i;
      continue;
    }
    // A key without a value, or with a value that is not UTF-8, rejects everything.
    if (i + 1 >= args.size() || !base::utf8_valid(args[i + 1])) return std::nullopt;
    pairs[key] = args[i + 1];
    i += 2;
  }
  auto find = [&pairs](std::string_view key) -> std::optional<std::string> {
    auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  WatchdogOptions o;
  const auto pid_text = find("--parent-pid");
  // Only decimal text parses, so "0x10" or "-1" leaves the id missing.
  const auto pid = pid_text ? parse_decimal<std::uint32_t>(*pid_text) : std::nullopt;
  auto installation_id = find("--installation-id");
  auto app_version = find("--app-version");
  auto desktop_os = find("--desktop-os");
  auto desktop_os_version = find("--desktop-os-version");
  auto language = find("--language");
  // Every key except "--api-url" is required.
  if (!pid || !installation_id || !app_version || !desktop_os || !desktop_os_version || !language) return std::nullopt;
  return WatchdogOptions{*pid,
                         std::move(*installation_id),
                         std::move(*app_version),
                         std::move(*desktop_os),
                         std::move(*desktop_os_version),
                         std::move(*language),
                         find("--api-url")};
}

void run_watchdog(const std::vector<std::string>& args) {
  const auto options = read_watchdog_options(args);
  if (!options) return;
  std::optional<std::uint32_t> status;
  {
    // The handle lives in this block so that it is closed before handle_crash, which can wait on a
    // message box for a long time.
    const auto desktop = platform::open_process(
        platform::SYNCHRONIZE | platform::PROCESS_QUERY_LIMITED_INFORMATION, options->parent_pid);
    // If the parent cannot be opened, nothing is handled at all.
    if (!desktop) return;
    if (platform::wait_for_single_object(*desktop, platform::INFINITE) != platform::WAIT_OBJECT_0) return;
    // If the exit code cannot be read, status stays empty and no crash is handled.
    if (auto code = platform::get_exit_code_process(*desktop)) status = *code;
  }
  // An unreadable status is no crash to handle, nor is a clean exit.
  if (!status || *status == 0) return;
  handle_crash(*options, *status);
}

std::string_view crash_code_for(std::uint32_t exit_status) {
  // Every status other than heap corruption gets the abnormal-exit code.
  return exit_status == kHeapCorruptionStatus ? kHeapCrashCode : kAbnormalExitCode;
}

HeapRestartPlan plan_heap_restart(std::string_view history, std::uint64_t now_unix_seconds) {
  // The window's count is compared with differences of Unix seconds, so it is taken as seconds.
  const auto window = static_cast<std::uint64_t>(kHeapRestartWindow.count());
  std::vector<std::uint64_t> recent;
  // Walks the comma-separated entries and stops once the limit of recent entries is reached. The
  // `<=` bound still visits an empty piece after a trailing comma, which simply fails to parse.
  // Entries that do not parse are skipped.
  for (std::size_t start = 0; start <= history.size() && recent.size() < kHeapRestartLimit;) {
    const auto comma = history.find(',', start);
    const auto piece = history.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const auto entry = parse_decimal<std::uint64_t>(piece)) {
      // An entry later than now has age 0.
      const std::uint64_t age = *entry > now_unix_seconds ? 0 : now_unix_seconds - *entry;
      // With a 3600 s window and now at 4500, the history "1000,x,4000" keeps 1000 (age 3500) and
      // 4000 and skips x.
      if (age < window) recent.push_back(*entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A limited plan carries no history.
  if (recent.size() >= kHeapRestartLimit) return {true, {}};
  recent.push_back(now_unix_seconds);
  std::string joined;
  // Old and unparseable entries are dropped here, so the variable holds only recent times plus
  // now, joined without a trailing comma.
  for (const auto t : recent) joined += (joined.empty() ? "" : ",") + std::to_string(t);
  return {false, std::move(joined)};
}

std::string watchdog_log_line(std::uint64_t file_time, std::string_view event, std::string_view crash_code,
                              std::uint32_t exit_status, std::optional<std::uint32_t> restarted_pid) {
  // "{{" and "}}" print literal braces; a missing pid is written as 0.
  return fmt::format("SystemTime {{ intervals: {} }} event={} crash_code={} exit_code=0x{:08X} restarted_pid={}\n",
                     file_time, event, crash_code, exit_status, restarted_pid.value_or(0));
}

std::uint64_t file_time_of(std::chrono::system_clock::time_point t) {
  using Intervals = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // The time is counted in 100 ns ticks since 1970 and then shifted by the 1601 offset, so
  // 1970-01-01 00:00:01 gives the offset plus 10,000,000.
  const auto since_unix = std::chrono::duration_cast<Intervals>(t.time_since_epoch()).count();
  // The tick count is signed, so a time before 1970 lowers the result below the offset.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpochAsFileTime) + since_unix);
}

void append_watchdog_log(std::string_view event, std::string_view crash_code, std::uint32_t exit_status,
                         std::optional<std::uint32_t> restarted_pid) {
  const auto local = platform::local_app_data();
  // Without a local app data folder the event goes unlogged.
  if (!local) return;
  const auto folder = log_folder(*local);
  std::error_code ec;
  // The error is ignored; if the folder is still missing, open below fails and the line is
  // dropped.
  std::filesystem::create_directories(folder, ec);
  const auto line =
      watchdog_log_line(file_time_of(std::chrono::system_clock::now()), event, crash_code, exit_status, restarted_pid);
  // Mode 0600 applies only when the file is created here; O_APPEND puts every write at the current
  // end.
  const int fd = ::open((folder / "watchdog.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so that the line lands whole at the end of the file.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::expected<std::uint32_t, std::string> restart_desktop(const std::optional<std::string>& history) {
  // The new process gets no arguments, so it starts as a desktop, not as a watchdog.
  const auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());
  auto started = platform::create_process(*executable, {}, platform::CREATE_NO_WINDOW,
                                          {platform::EnvironmentChange{kHeapRestartsVariable, history}});
  // The creation error is handed back as display text.
  if (!started) return std::unexpected(started.error().display());
  return started->process_id;
}

std::string crash_message_text(std::string_view crash_code) {
  // Only the crash code is filled in; the rest of the text is fixed.
  return fmt::format(
      "예기치 않은 오류가 발생했습니다.\n\nWindows 미디어 제어가 중단되어 Pordavix을 안전하게 다시 시작해야 합니다.\n"
      "다시 시작하면 연결된 휴대폰 리모컨이 잠시 다시 연결됩니다.\n\n오류 코드: {}\n\n다시 시작하시겠습니까?",
      crash_code);
}

std::vector<std::string> watchdog_arguments(std::uint32_t parent_pid, const TelemetryContext& context,
                                            const std::optional<std::string>& api_base_url) {
  std::vector<std::string> args = {
      std::string(kWatchdogFlag),
      "--parent-pid",         std::to_string(parent_pid),
      "--installation-id",    context.installation_id,
      "--app-version",        context.app_version,
      "--desktop-os",         context.desktop_os,
      "--desktop-os-version", context.desktop_os_version,
      "--language",           context.language,
  };
  // "--api-url" is appended last, and only when an address exists.
  if (api_base_url) {
    args.emplace_back("--api-url");
    args.push_back(*api_base_url);
  }
  return args;
}

void spawn_watchdog_with(const std::expected<std::string, std::string>& executable, std::uint32_t parent_pid,
                         const TelemetryContext& context, const std::optional<std::string>& api_base_url) {
  // The path lookup's error is not logged; starting simply stops here.
  if (!executable) {
    PDX_LOG(Warn, kTarget, "could not resolve the desktop executable", {"component", "watchdog"});
    return;
  }
  auto started = platform::create_process(*executable, watchdog_arguments(parent_pid, context, api_base_url),
                                          platform::CREATE_NO_WINDOW);
  if (!started) {
    PDX_LOG(Warn, kTarget, "could not start crash observer", {"component", "watchdog"});
    return;
  }
  PDX_LOG(Debug, kTarget, "started crash observer", {"component", "watchdog"});
}

void spawn_watchdog(const TelemetryContext& context) {
  const auto api = resolve_api_base_url();
  // Uses this process's own id as the parent to watch.
  spawn_watchdog_with(current_executable(), static_cast<std::uint32_t>(::getpid()), context, api);
}

}  // namespace pordavix::desktop
