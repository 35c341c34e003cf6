// link: pordavix_desktop_logging
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/src/logging.hpp"
#include "support/temp_dir.hpp"

using namespace pordavix;
using namespace pordavix::desktop;
using namespace std::chrono;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using base::log::Level;

namespace {

// Each test gets a fresh temporary root with LOCALAPPDATA set to root/local in a fixed
// environment, a frozen clock and pid 4242. This makes paths, timestamps and the logged process id
// predictable.
class LoggingSetup : public testing::Test {
 protected:
  void SetUp() override {
    env_.vars["LOCALAPPDATA"] = (root_ / "local").string();
    now_ = system_clock::now();
    ctx_.env = &env_;
    // The clock reads now_ on every call, so changing now_ after SetUp moves the time that
    // setup_logging sees.
    ctx_.now = [this] { return now_; };
    ctx_.process_id = 4242;
  }
  void TearDown() override {
    // Removes the installed logger so that a sink writing into this test's temporary folder does
    // not outlive it.
    base::log::install(nullptr);
  }

  fs::path folder() const { return root_ / "local" / "Pordavix" / "logs"; }

  // Every line of every day file, in file-name order.
  std::vector<ojson> lines() const {
    // Only names starting with "pordavix.log." are read, so the watchdog log and the undated file
    // are skipped. Sorting by name puts the dated files in date order.
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with("pordavix.log.")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<ojson> out;
    for (auto& f : files) {
      std::ifstream in(f);
      // Every line must be a single JSON object; parse throws on anything else and fails the test.
      for (std::string l; std::getline(in, l);) out.push_back(ojson::parse(l));
    }
    return out;
  }
  // Returns the first line, across all day files in name order, whose fields.message equals the
  // text.
  std::optional<ojson> line_with(std::string_view message) const {
    for (auto& l : lines())
      if (l["fields"]["message"] == message) return l;
    return std::nullopt;
  }

  // Creates a file or a folder inside an existing log folder and sets both its access and
  // modification times to now_ minus age. File-age checks can then be tested to the nanosecond.
  void touch(const std::string& name, system_clock::duration age, bool folder_entry = false) {
    auto p = folder() / name;
    if (folder_entry) fs::create_directory(p);
    else std::ofstream(p) << "old\n";
    const auto t = now_ - age;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    // Splits nanoseconds since the epoch into the seconds and nanoseconds parts that timespec
    // needs.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  pordavix::test::TempDir temp_dir_{"pdx-logging"};
  fs::path root_ = temp_dir_.path();
  platform::FixedEnvironment env_;
  system_clock::time_point now_;
  LoggingContext ctx_;
};

std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(LoggingSetup, StartUpEventIsTheFirstLineOfTheDayFile) {
  auto outcome = setup_logging(ctx_);
  ASSERT_EQ(outcome.folder, folder());
  auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  const auto& l = all[0];
  EXPECT_EQ(l["level"], "INFO");
  EXPECT_EQ(l["target"], "pordavix_desktop_lib::logging");
  // The start-up event's fields appear in this fixed order, with the message first.
  EXPECT_EQ(keys_of(l["fields"]), (std::vector<std::string>{"message", "component", "process_id", "windows_trace",
                                                            "build_revision", "debug_build",
                                                            "playback_trace_version"}));
  EXPECT_EQ(l["fields"]["message"], "desktop diagnostics initialized");
  EXPECT_EQ(l["fields"]["component"], "desktop");
  EXPECT_EQ(l["fields"]["process_id"], 4242);
  EXPECT_EQ(l["fields"]["windows_trace"], false);
  // The build revision must be exactly seven lower-case hex characters.
  EXPECT_TRUE(std::regex_match(l["fields"]["build_revision"].get<std::string>(), std::regex("^[0-9a-f]{7}$")));
#ifdef NDEBUG
  EXPECT_EQ(l["fields"]["debug_build"], false);
#else
  EXPECT_EQ(l["fields"]["debug_build"], true);
#endif
  EXPECT_EQ(l["fields"]["playback_trace_version"], 1);
  EXPECT_EQ(l["threadName"], "main");
  // The file is named after the UTC date of what it holds.
  const std::string day = l["timestamp"].get<std::string>().substr(0, 10);
  EXPECT_TRUE(fs::exists(folder() / ("pordavix.log." + day)));
}

// Files older than 604800 seconds by even one nanosecond are deleted, and files exactly seven days
// old are kept. The undated log, the watchdog log, other files and a folder with the dated prefix
// all survive.
TEST_F(LoggingSetup, FilesOlderThanSevenDaysAreDeletedAtStart) {
  fs::create_directories(folder());
  const auto week = seconds(604'800);
  touch("pordavix.log.2026-01-01", hours(24 * 8));
  touch("pordavix.log.2026-01-02", week + nanoseconds(1));
  touch("pordavix.log.2026-01-03", week);  // exactly seven days: kept
  touch("pordavix.log.2026-01-04", hours(1));
  touch("pordavix.log", hours(24 * 30));  // no date
  touch("watchdog.log", hours(24 * 30));
  touch("notes.txt", hours(24 * 30));
  touch("pordavix.log.folder", hours(24 * 30), true);  // deleted only as a file
  (void)setup_logging(ctx_);

  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(folder())) left.insert(e.path().filename().string());
  EXPECT_FALSE(left.contains("pordavix.log.2026-01-01"));
  EXPECT_FALSE(left.contains("pordavix.log.2026-01-02"));
  for (auto kept : {"pordavix.log.2026-01-03", "pordavix.log.2026-01-04", "pordavix.log", "watchdog.log", "notes.txt",
                    "pordavix.log.folder"})
    EXPECT_TRUE(left.contains(kept)) << kept;
}

TEST_F(LoggingSetup, TheFolderIsKeptUnderItsCapOldestDaysFirst) {
  const LoggingContext defaults;
  // The defaults come from the named constants, and a day's share plus the warning allowance stays
  // below the folder cap.
  EXPECT_EQ(defaults.limits.folder_bytes, kLogFolderMaxBytes);
  EXPECT_EQ(defaults.limits.day_bytes, kLogDayMaxBytes);
  EXPECT_EQ(defaults.limits.warning_allowance_bytes, kLogDayWarningAllowanceBytes);
  EXPECT_LT(kLogDayMaxBytes + kLogDayWarningAllowanceBytes, kLogFolderMaxBytes);

  // Three recent days of 3,000 bytes; beside a day's share of 3,000 (2,000 and 1,000 more for
  // warnings and errors) the earlier days may keep 5,000.
  fs::create_directories(folder());
  std::vector<std::string> days;
  for (int back = 3; back >= 1; --back) {
    days.push_back(base::log::DailyFileSink::file_name_for(kLogFilePrefix, now_ - hours(24 * back)));
    std::ofstream(folder() / days.back()) << std::string(2'999, 'x') << '\n';
  }
  // The old days total 9,000 bytes. Deleting the oldest leaves 6,000, still above the 5,000 the
  // earlier days may keep; deleting the next leaves 3,000. So exactly two go, and the warning
  // reports deleted=2.
  ctx_.limits = {8'000, 2'000, 1'000, kLoggingTarget};
  (void)setup_logging(ctx_);
  EXPECT_FALSE(fs::exists(folder() / days[0]));
  EXPECT_FALSE(fs::exists(folder() / days[1]));
  EXPECT_TRUE(fs::exists(folder() / days[2]));

  const std::string today = base::log::DailyFileSink::file_name_for(kLogFilePrefix, now_);
  std::ifstream in(folder() / today);
  std::vector<ojson> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(ojson::parse(l));
  // The deletion warning is written after the start-up event, into today's file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["fields"]["message"], "desktop diagnostics initialized");
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["target"], "pordavix_desktop_lib::logging");
  EXPECT_EQ(lines[1]["fields"]["message"], "log folder over its size limit; the oldest day files were deleted");
  EXPECT_EQ(lines[1]["fields"]["deleted"], 2);
}

// With no variable that could give a folder, setup reports no folder, no logger accepts even
// errors, and nothing is written under the root.
TEST_F(LoggingSetup, NoFolderResolvableMeansNoLogging) {
  env_.vars.clear();  // no LOCALAPPDATA, no XDG_STATE_HOME, no HOME, no account home
  auto outcome = setup_logging(ctx_);
  EXPECT_EQ(outcome.folder, std::nullopt);
  EXPECT_FALSE(base::log::enabled(Level::Error, "pordavix_desktop_lib::logging"));
  EXPECT_TRUE(fs::is_empty(root_));
}

// A regular file where the local folder should be makes folder creation fail, and this is handled
// like having no folder.
TEST_F(LoggingSetup, FolderThatCannotBeMadeMeansNoLogging) {
  std::ofstream(root_ / "local") << "a file where the folder should be";
  auto outcome = setup_logging(ctx_);
  EXPECT_EQ(outcome.folder, std::nullopt);
  EXPECT_FALSE(base::log::enabled(Level::Error, "pordavix_desktop_lib::logging"));
}

// Without LOCALAPPDATA the folder falls back to HOME/.local/state/Pordavix/logs.
TEST_F(LoggingSetup, LocalAppDataUnsetFollowsTheStateFolder) {
  env_.vars.erase("LOCALAPPDATA");
  env_.vars["HOME"] = root_.string();
  auto outcome = setup_logging(ctx_);
  EXPECT_EQ(outcome.folder, root_ / ".local" / "state" / "Pordavix" / "logs");
}

// The trace switch adds debug only for the media and volume Windows targets. Other targets stay at
// info, so the server debug line is dropped.
TEST_F(LoggingSetup, TraceSwitchTurnsOnMediaAndVolumeDebugEvents) {
  env_.vars["PORDAVIX_WINDOWS_TRACE"] = "1";
  ASSERT_TRUE(setup_logging(ctx_).windows_trace);
  PDX_LOG(Debug, "pordavix_core::media::windows", "media debug");
  PDX_LOG(Debug, "pordavix_core::volume::windows", "volume debug");
  PDX_LOG(Debug, "pordavix_core::server", "server debug");
  EXPECT_EQ(line_with("desktop diagnostics initialized").value()["fields"]["windows_trace"], true);
  EXPECT_TRUE(line_with("media debug"));
  EXPECT_TRUE(line_with("volume debug"));
  EXPECT_FALSE(line_with("server debug"));
}

// Only the exact text "1" turns tracing on, so "true" leaves the windows targets at info.
TEST_F(LoggingSetup, TraceSwitchTheWordTrueStaysOff) {
  env_.vars["PORDAVIX_WINDOWS_TRACE"] = "true";
  EXPECT_FALSE(setup_logging(ctx_).windows_trace);
  PDX_LOG(Debug, "pordavix_core::media::windows", "media debug");
  EXPECT_EQ(line_with("desktop diagnostics initialized").value()["fields"]["windows_trace"], false);
  EXPECT_FALSE(line_with("media debug"));
}

// A valid filter replaces the defaults entirely. The logging target is no longer listed, so even
// the start-up event is dropped, and the catch-all warn is gone too.
TEST_F(LoggingSetup, FilterVariableReplacesTheDefaults) {
  env_.vars["PORDAVIX_LOG"] = "pordavix_core=trace";
  (void)setup_logging(ctx_);
  PDX_LOG(Trace, "pordavix_core::server", "server trace");
  PDX_LOG(Error, "other_crate", "other error");
  EXPECT_FALSE(line_with("desktop diagnostics initialized"));
  EXPECT_TRUE(line_with("server trace"));
  EXPECT_FALSE(line_with("other error"));
}

// An empty filter enables no target, yet the folder is still resolved and reported.
TEST_F(LoggingSetup, EmptyFilterVariableLogsNothing) {
  env_.vars["PORDAVIX_LOG"] = "";
  ASSERT_TRUE(setup_logging(ctx_).folder);
  PDX_LOG(Error, "pordavix_core::server", "server error");
  EXPECT_TRUE(lines().empty());
}

TEST(LoggingPieces, TraceSwitchIsExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true}, {std::nullopt, false}, {"", false}, {"true", false}, {"01", false},
               {" 1", false}, {"1 ", false}, {"1\n", false}, {"\xff", false}};
  // Every other value is off, including absent, empty, padded, leading-zero and non-UTF-8 values.
  for (const auto& c : cases) EXPECT_EQ(windows_trace_from(c.value), c.on) << testing::PrintToString(c.value);
}

TEST(LoggingPieces, DefaultDirectives) {
  EXPECT_EQ(default_directives(false), "pordavix_desktop_lib=info,pordavix_core=info,warn");
  // In the trace variant, the two Windows debug directives go before the catch-all warn, which
  // stays last.
  EXPECT_EQ(default_directives(false).size(), 49u);
  EXPECT_EQ(default_directives(true),
            "pordavix_desktop_lib=info,pordavix_core=info,pordavix_core::media::windows=debug,"
            "pordavix_core::volume::windows=debug,warn");
  EXPECT_EQ(default_directives(true).size(), 122u);
}

TEST(LoggingPieces, FilterChoice) {
  struct Check {
    Level level;
    const char* target;
    bool kept;
  };
  struct Case {
    std::optional<std::string> value;
    bool trace;
    std::vector<Check> checks;
  } cases[] = {
      // not set: the defaults
      {std::nullopt, false,
       {{Level::Info, "pordavix_desktop_lib::logging", true}, {Level::Info, "pordavix_core::server", true},
        {Level::Debug, "pordavix_core::server", false}, {Level::Debug, "pordavix_core::media::windows", false},
        {Level::Warn, "other", true}, {Level::Info, "other", false}}},
      {std::nullopt, true,
       {{Level::Debug, "pordavix_core::media::windows", true}, {Level::Debug, "pordavix_core::volume::windows", true},
        {Level::Debug, "pordavix_core::server", false}}},
      // not valid text: the defaults
      {std::string("pordavix_core=trace\xff"), false,
       {{Level::Info, "pordavix_desktop_lib::logging", true}, {Level::Trace, "pordavix_core::server", false}}},
      // exactly the given directives
      {"pordavix_core=trace", false,
       {{Level::Trace, "pordavix_core::server", true}, {Level::Error, "pordavix_desktop_lib::logging", false}}},
      // plus the three extras with the trace switch
      {"pordavix_core=trace", true,
       {{Level::Info, "pordavix_desktop_lib::logging", true}, {Level::Debug, "pordavix_desktop_lib::shell", false}}},
      // one bad piece: the whole value is ignored
      {"pordavix_core=trace,pordavix_desktop_lib=loud", false,
       {{Level::Info, "pordavix_desktop_lib::logging", true}, {Level::Debug, "pordavix_core::server", false},
        {Level::Warn, "other", true}}},
      // empty: nothing, or only the extras
      {"", false, {{Level::Error, "pordavix_core::server", false}, {Level::Error, "other", false}}},
      {"", true,
       {{Level::Debug, "pordavix_core::media::windows", true}, {Level::Info, "pordavix_desktop_lib::logging", true},
        {Level::Error, "pordavix_core::server", false}}},
  };
  for (const auto& c : cases) {
    // An absent value, non-UTF-8 text or any unparsable piece falls back to the defaults, which
    // already include the trace extras when the switch is on. A valid value is used exactly as
    // given. With the switch on, the three extra directives are added to it, as the logging target
    // kept at info shows.
    auto f = choose_log_filter(c.value, c.trace);
    for (const auto& k : c.checks)
      EXPECT_EQ(f.enabled(k.level, k.target), k.kept)
          << testing::PrintToString(c.value) << " trace=" << c.trace << " " << k.target;
  }
}

}  // namespace
