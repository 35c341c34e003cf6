// link: pordavix_desktop
// The crash watchdog: its command line, a real child process and the warnings of starting it;
// the watchdog mode's options, crash codes, restart plan, log line and message text; the crash
// report's body. (Real desktops and watchdogs: desk_watchdog_itest.)
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "desktop/src/watchdog/crash_report.hpp"
#include "desktop/src/watchdog/watchdog.hpp"
#include "support/desk_fixture.hpp"
#include "support/wait.hpp"

namespace pordavix::desktop {
namespace {

namespace fs = std::filesystem;

// Checks the exact order that watchdog_arguments produces: the mode flag first, then key and value
// pairs. --api-url is added only when an address is given. An empty language still writes its key
// followed by an empty value, and the largest 32-bit pid is printed in plain decimal.
TEST(DeskWatchdog, ArgumentsInOrder) {
  TelemetryContext ctx{"inst-1", "0.1.8", "windows", "Unknown", "ko-KR"};
  EXPECT_EQ(watchdog_arguments(4242, ctx, std::nullopt),
            (std::vector<std::string>{"--pordavix-watchdog", "--parent-pid", "4242", "--installation-id", "inst-1",
                                      "--app-version", "0.1.8", "--desktop-os", "windows", "--desktop-os-version",
                                      "Unknown", "--language", "ko-KR"}));
  ctx.language = "";
  EXPECT_EQ(watchdog_arguments(4294967295u, ctx, std::string("https://api.example.test")),
            (std::vector<std::string>{"--pordavix-watchdog", "--parent-pid", "4294967295", "--installation-id",
                                      "inst-1", "--app-version", "0.1.8", "--desktop-os", "windows",
                                      "--desktop-os-version", "Unknown", "--language", "", "--api-url",
                                      "https://api.example.test"}));
}

// Reads the file with getline, so each line loses its newline. A missing file gives an empty
// vector because the stream simply fails.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs a shell script in place of the desktop executable, so the real spawn path is used and the
// arguments the child received can be compared with watchdog_arguments.
TEST(DeskWatchdog, StartsTheChildWithItsArguments) {
  pordavix::test::TempDir tmp{"desk-test"};
  const auto out = tmp.path() / "args.txt";
  const auto script = tmp.path() / "fake-pordavix";
  {
    std::ofstream s(script);
    // One argument per line, then a marker line once all are written.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << ".part'\n"
      << "mv '" << out.string() << ".part' '" << out.string() << "'\n";
  }
  // The script must be executable for the spawn to succeed; owner_all also replaces any other
  // permission bits.
  fs::permissions(script, fs::perms::owner_all);
  base::log::ScopedCapture capture;
  const TelemetryContext ctx{"inst", "0.1.8", "windows", "Unknown", "und"};
  spawn_watchdog_with(script.string(), 77, ctx, std::nullopt);

  // The script writes to a .part file and then renames it, so the output appears only once every
  // argument is written. Polling for its existence therefore never reads a half-written list.
  ASSERT_TRUE(pordavix::test::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(20)));
  EXPECT_EQ(read_lines(out), watchdog_arguments(77, ctx, std::nullopt));
  // The capture is installed before the spawn, so the one debug event found here is the success
  // message from spawn_watchdog_with.
  const auto started = capture->with_message("started crash observer");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "pordavix_desktop_lib::watchdog");
  EXPECT_EQ(started[0].level, base::log::Level::Debug);
  EXPECT_EQ(started[0].fields["component"], "watchdog");
}

// Both failure paths log a warning and return instead of throwing: an unresolved executable (the
// error side of the expected) and a path that cannot be started. The exact one-field set shows
// that no error detail is added to the fields.
TEST(DeskWatchdog, FailuresAreWarnings) {
  base::log::ScopedCapture capture;
  const TelemetryContext ctx{"inst", "0.1.8", "windows", "Unknown", "und"};
  spawn_watchdog_with(std::unexpected(std::string("no /proc")), 1, ctx, std::nullopt);
  spawn_watchdog_with(std::string("/nonexistent/pordavix"), 1, ctx, std::nullopt);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "could not resolve the desktop executable");
  EXPECT_EQ(events[1].message, "could not start crash observer");
  for (const auto& e : events) {
    EXPECT_EQ(e.level, base::log::Level::Warn);
    EXPECT_EQ(e.target, "pordavix_desktop_lib::watchdog");
    EXPECT_EQ(e.fields, (nlohmann::ordered_json{{"component", "watchdog"}}));
  }
}

// The arguments of a watchdog as the desktop starts it, after the program path.
std::vector<std::string> command_line(std::vector<std::string> extra = {}) {
  // Puts the program path first, then the arguments the desktop passes, then any extras. Extras
  // therefore come after, and can override, what watchdog_arguments produced.
  std::vector<std::string> args = {"/opt/pordavix/pordavix"};
  const TelemetryContext ctx{"inst-1", "0.1.8", "windows", "10.0.22631", "ko-KR"};
  for (auto& a : watchdog_arguments(4242, ctx, std::nullopt)) args.push_back(std::move(a));
  for (auto& a : extra) args.push_back(std::move(a));
  return args;
}

TEST(DeskWatchdogMode, SelectedByTheFlagAnywhere) {
  // Only an exact match of a whole argument counts, at any position including the first. Forms
  // with a suffix, in upper case or with a leading space are not the flag.
  EXPECT_TRUE(watchdog_mode_requested({"pordavix", "--x", "--pordavix-watchdog"}));
  EXPECT_TRUE(watchdog_mode_requested({"--pordavix-watchdog"}));  // even as the program path
  EXPECT_FALSE(watchdog_mode_requested({"pordavix"}));
  EXPECT_FALSE(watchdog_mode_requested({"pordavix", "--pordavix-watchdog=1", "--PORDAVIX-WATCHDOG", " --pordavix-watchdog"}));
}

TEST(DeskWatchdogMode, ReadsTheOptions) {
  const WatchdogOptions base{4242, "inst-1", "0.1.8", "windows", "10.0.22631", "ko-KR", std::nullopt};
  // Builds an expected result by copying base and applying one change, so each case states only
  // how it differs.
  auto with = [&base](auto change) {
    WatchdogOptions o = base;
    change(o);
    return std::optional<WatchdogOptions>(o);
  };
  // Two bytes that are not valid UTF-8. As a key they end the scan; as a value they reject the
  // whole command line.
  const std::string not_utf8 = "\xff\xfe";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<WatchdogOptions> expected;
  } cases[] = {
      {"as the desktop starts it", command_line(), base},
      {"with an address, used as it is", command_line({"--api-url", " http://x/ "}),
       with([](auto& o) { o.api_url = " http://x/ "; })},
      {"a later key replaces an earlier one", command_line({"--language", "en-US", "--parent-pid", "7"}),
       with([](auto& o) { o.language = "en-US", o.parent_pid = 7; })},
      {"values may look like keys", command_line({"--language", "--api-url"}),
       with([](auto& o) { o.language = "--api-url"; })},
      {"values may be the flag", command_line({"--language", "--pordavix-watchdog"}),
       with([](auto& o) { o.language = "--pordavix-watchdog"; })},
      {"the flag again takes no value", command_line({"--pordavix-watchdog", "--desktop-os", "w"}),
       with([](auto& o) { o.desktop_os = "w"; })},
      {"unknown keys are kept and unused", command_line({"--colour", "blue"}), base},
      {"empty values count", command_line({"--language", "", "--installation-id", ""}),
       with([](auto& o) { o.language = "", o.installation_id = ""; })},
      {"a key that is not UTF-8 stops the reading", command_line({not_utf8, "x", "--language", "en-US"}), base},
      {"... and what was read before must be complete", {"p", "--parent-pid", "1", not_utf8, "--installation-id"},
       std::nullopt},
      {"a value that is not UTF-8", command_line({"--language", not_utf8}), std::nullopt},
      {"a key without a value", command_line({"--api-url"}), std::nullopt},
      {"no arguments", {"p"}, std::nullopt},
      {"a required option missing", {"p", "--parent-pid", "1", "--installation-id", "i", "--app-version", "v",
                                     "--desktop-os", "o", "--desktop-os-version", "ov"},
       std::nullopt},
      {"parent id with a plus", command_line({"--parent-pid", "+0012"}), with([](auto& o) { o.parent_pid = 12; })},
      {"the largest parent id", command_line({"--parent-pid", "4294967295"}),
       with([](auto& o) { o.parent_pid = 4294967295u; })},
      {"parent id 0 (the wait fails later)", command_line({"--parent-pid", "0"}),
       with([](auto& o) { o.parent_pid = 0; })},
  };
  // Reading skips the program path and takes arguments as key and value pairs, with the last value
  // for a key winning. A value may be any text, including a key or the flag, and a repeated flag
  // takes no value. A non-UTF-8 key stops the scan, and the result then depends on whether the
  // options read so far are complete. Language is required; api_url is not.
  for (const auto& c : cases) EXPECT_EQ(read_watchdog_options(c.args), c.expected) << c.name;

  // The parent id accepts only one optional plus sign followed by ASCII decimal digits that fit in
  // 32 bits. 4294967296 overflows, and signs, spaces, empty text, hex, exponents and a full-width
  // digit are all rejected.
  for (const char* bad : {"4294967296", "-1", " 1", "1 ", "", "+", "++1", "0x10", "1e3", "１"})
    EXPECT_EQ(read_watchdog_options(command_line({"--parent-pid", bad})), std::nullopt) << "parent id " << bad;
}

// Only status 0xC0000374 maps to the heap code. Every other status tested, including 1 and the
// all-ones value, gets the generic abnormal-exit code.
TEST(DeskWatchdogMode, CrashCodes) {
  EXPECT_EQ(crash_code_for(0xC0000374), "PX-WIN-HEAP-001");
  for (const std::uint32_t status : {0xC0000005u, 1u, 0xC0000409u, 0xFFFFFFFFu, 0xC0000375u})
    EXPECT_EQ(crash_code_for(status), "PX-WIN-ABNORMAL-EXIT") << status;
}

TEST(DeskWatchdogMode, HeapRestartPlanOverTime) {
  constexpr std::uint64_t now = 1'700'000'000;
  // now is fixed, so each history entry is written as an offset in seconds from it.
  auto t = [](std::int64_t offset) { return std::to_string(static_cast<std::int64_t>(now) + offset); };
  const struct {
    std::string history;
    HeapRestartPlan expected;
  } cases[] = {
      {"", {false, t(0)}},
      {t(-700) + "," + t(-10) + "," + t(-5), {false, t(-10) + "," + t(-5) + "," + t(0)}},
      {t(-5) + "," + t(-700) + "," + t(-4), {false, t(-5) + "," + t(-4) + "," + t(0)}},
      {t(-3) + "," + t(-2) + "," + t(-1), {true, ""}},
      {t(-599) + "," + t(-2) + "," + t(-1), {true, ""}},
      {t(-600) + "," + t(-2) + "," + t(-1), {false, t(-2) + "," + t(-1) + "," + t(0)}},
      // Entries from the future are recent.
      {t(100) + "," + t(-1) + "," + t(5), {true, ""}},
      {"18446744073709551615", {false, "18446744073709551615," + t(0)}},
      // Pieces that are no number are ignored; "+12" is 12, long past.
      {"abc,,+12, 7", {false, t(0)}},
      {t(-5) + ", " + t(-4) + "," + t(-3) + " ,+" + t(-2) + ",18446744073709551616,-1," + t(-1),
       {true, ""}},
      {"," + t(-5) + ",", {false, t(-5) + "," + t(0)}},
      // The search stops at three recent entries; older ones are dropped.
      {t(-1) + "," + t(-2) + "," + t(-3) + "," + t(-4), {true, ""}},
  };
  // The history is split on commas, and only pieces that are plain unsigned 64-bit decimals (a
  // leading plus allowed) are kept. An entry is recent when it is under 600 seconds old or in the
  // future: t(-599) is kept and t(-600) is dropped. With three recent entries present, the plan
  // restarts and clears the history; otherwise it keeps the recent entries in order and appends
  // now. Example: t(-5), "+t(-2)" and t(-1) parse; the padded, overflowing and negative pieces do
  // not, and three recent entries mean a restart.
  for (const auto& c : cases) EXPECT_EQ(plan_heap_restart(c.history, now), c.expected) << c.history;
  // With now at 0, the entry 5 lies in the future and counts as recent. One recent entry is fewer
  // than three, so 0 is appended.
  EXPECT_EQ(plan_heap_restart("5", 0), (HeapRestartPlan{false, "5,0"})) << "a clock before 1970 reads 0";
}

// The line starts with the file-time count in a fixed wrapper, followed by space-separated
// key=value pairs. The exit code is written as 0x and eight upper-case hex digits, zero-padded as
// 0x00ABCDEF shows. An absent restarted pid is written as 0.
TEST(DeskWatchdogMode, LogLineBytes) {
  EXPECT_EQ(watchdog_log_line(133'444'736'000'000'000ULL, "desktop_crashed", "PX-WIN-HEAP-001", 0xC0000374,
                              std::nullopt),
            "SystemTime { intervals: 133444736000000000 } event=desktop_crashed crash_code=PX-WIN-HEAP-001 "
            "exit_code=0xC0000374 restarted_pid=0\n");
  EXPECT_EQ(watchdog_log_line(1, "heap_auto_restarted", "PX-WIN-ABNORMAL-EXIT", 1, 4242),
            "SystemTime { intervals: 1 } event=heap_auto_restarted crash_code=PX-WIN-ABNORMAL-EXIT "
            "exit_code=0x00000001 restarted_pid=4242\n");
  EXPECT_EQ(watchdog_log_line(0, "e", "c", 0xABCDEF, 0), "SystemTime { intervals: 0 } event=e crash_code=c "
                                                         "exit_code=0x00ABCDEF restarted_pid=0\n");
  using std::chrono::system_clock;
  // The epoch maps to 116444736000000000 and the count is in 100-nanosecond units. So 1704067200 s
  // × 10,000,000 plus that base gives 133485408000000000, and 123456 µs add 1234560 more.
  EXPECT_EQ(file_time_of(system_clock::time_point{}), 116'444'736'000'000'000ULL);
  // 2024-01-01 00:00:00.123456 UTC
  EXPECT_EQ(file_time_of(system_clock::time_point{std::chrono::seconds(1'704'067'200)} +
                         std::chrono::microseconds(123'456)),
            133'485'408'001'234'560ULL);
}

// append_watchdog_log reads LOCALAPPDATA and creates the missing deep/local/Pordavix/logs chain.
// Each call appends one newline-terminated line, so two calls give two lines in call order.
TEST(DeskWatchdogMode, LogLinesAreAppendedUnderTheLocalAppData) {
  pordavix::test::TempDir tmp{"desk-test"};
  const auto local = tmp.path() / "deep" / "local";
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  append_watchdog_log("desktop_crashed", "PX-WIN-ABNORMAL-EXIT", 0xC0000005, std::nullopt);
  append_watchdog_log("desktop_manually_restarted", "PX-WIN-ABNORMAL-EXIT", 0xC0000005, 77);
  const auto lines = read_lines(local / "Pordavix" / "logs" / "watchdog.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" } event=desktop_crashed crash_code=PX-WIN-ABNORMAL-EXIT exit_code=0xC0000005 "
                                 "restarted_pid=0"));
  EXPECT_TRUE(lines[1].ends_with("event=desktop_manually_restarted crash_code=PX-WIN-ABNORMAL-EXIT "
                                 "exit_code=0xC0000005 restarted_pid=77"));

  // A log folder that cannot be made loses the line and nothing else.
  std::ofstream(tmp.path() / "file") << "x";
  ::setenv("LOCALAPPDATA", (tmp.path() / "file").c_str(), 1);
  // LOCALAPPDATA now names a regular file, so the folder cannot be made and the call must return
  // without throwing. The variable is then unset so it does not reach later tests.
  append_watchdog_log("desktop_crashed", "PX-WIN-ABNORMAL-EXIT", 1, std::nullopt);
  ::unsetenv("LOCALAPPDATA");
}

// The message text embeds the given crash code between fixed text before and after it.
TEST(DeskWatchdogMode, CrashMessageText) {
  EXPECT_EQ(crash_message_text("PX-WIN-HEAP-001"),
            "예기치 않은 오류가 발생했습니다.\n\nWindows 미디어 제어가 중단되어 Pordavix을 안전하게 다시 시작해야 "
            "합니다.\n다시 시작하면 연결된 휴대폰 리모컨이 잠시 다시 연결됩니다.\n\n오류 코드: PX-WIN-HEAP-001\n\n다시 "
            "시작하시겠습니까?");
}

// The body is compact JSON with keys sorted by byte value, a fixed event name and no address. The
// exit code uses the same 0x plus eight hex digits as the log line, and string values are
// JSON-escaped, as the quote, backslash and newline in the second id show.
TEST(DeskCrashReport, BodyKeysInByteOrder) {
  CrashReport r{"http://127.0.0.1:1", "inst-1", "0.1.8", "windows", "10.0.22631", "ko-KR", "PX-WIN-HEAP-001",
                0xC0000374};
  EXPECT_EQ(crash_report_body(r),
            R"({"app_version":"0.1.8","crash_code":"PX-WIN-HEAP-001","crash_exit_code":"0xC0000374",)"
            R"("desktop_os":"windows","desktop_os_version":"10.0.22631","event":"desktop_crashed",)"
            R"("installation_id":"inst-1","language":"ko-KR"})");
  r.crash_code = "PX-WIN-ABNORMAL-EXIT";
  r.exit_code = 1;
  r.language = "";
  r.installation_id = "a\"b\\c\n";
  EXPECT_EQ(crash_report_body(r),
            R"({"app_version":"0.1.8","crash_code":"PX-WIN-ABNORMAL-EXIT","crash_exit_code":"0x00000001",)"
            R"("desktop_os":"windows","desktop_os_version":"10.0.22631","event":"desktop_crashed",)"
            R"("installation_id":"a\"b\\c\n","language":""})");
}

}  // namespace
}  // namespace pordavix::desktop
