/*
 * Tests the logging facility: parsing of filter directive strings, the single JSON line written
 * for each event with its fixed key order and span chain, fields that are never built for a
 * disabled event, the daily file sink with its UTC day files and its size limits per day and per
 * folder, and the RateLimiter. Events are built with explicit times and clocks are passed in as
 * lambdas, so every expected line is fixed. ScopedCapture turns logging on for its scope and
 * records each event, and the span and cost tests read their output from it. Each DailyFile
 * fixture works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "support/temp_dir.hpp"

using namespace pordavix::base;
using namespace pordavix::base::log;
using namespace std::chrono;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// ordered_json keeps keys in parse order, so this list shows the order in which the line wrote
// them; a plain json would sort them.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The 789 ns is dropped from the output, whose expected timestamp ends at .123456, so the time is
// cut to microseconds.
const system_clock::time_point kEvening =
    sys_days{year{2026} / 12 / 13} + hours(19) + minutes(48) + seconds(6) + microseconds(123456) + nanoseconds(789);

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  struct Check {
    Level level;
    const char* target;
    bool kept;
  };
  struct Case {
    const char* spec;
    std::vector<Check> checks;
  } cases[] = {
      {"pordavix_core=info,warn",
       {{Level::Info, "pordavix_core::server", true},
        {Level::Debug, "pordavix_core::server", false},
        {Level::Warn, "hyper::client", true},
        {Level::Info, "hyper::client", false}}},
      {"pordavix_core=error,pordavix_core::server=debug",
       {{Level::Debug, "pordavix_core::server", true},
        {Level::Info, "pordavix_core::media", false},
        {Level::Error, "pordavix_core::media", true}}},
      {"pordavix_core::server=debug,pordavix_core=error",  // order does not matter
       {{Level::Debug, "pordavix_core::server", true}, {Level::Info, "pordavix_core::media", false}}},
      {"pordavix_core=trace",  // an event no directive covers is dropped
       {{Level::Trace, "pordavix_core::media::windows", true}, {Level::Error, "pordavix_desktop_lib", false}}},
      {"pordavix_core=off,warn", {{Level::Error, "pordavix_core::server", false}, {Level::Warn, "other", true}}},
      {"INFO", {{Level::Info, "anything", true}, {Level::Debug, "anything", false}}},
      {"a=info,a=debug", {{Level::Debug, "a", true}}},  // the later of two equal targets
      {"", {{Level::Error, "anything", false}}},
      {",,", {{Level::Error, "anything", false}}},
      {",pordavix_core=debug,", {{Level::Debug, "pordavix_core", true}}},
      {"pordavix_core", {{Level::Trace, "pordavix_core::x", true}}},  // bare target: everything
  };
  // The cases fix the rules. A target=level directive covers that target and its :: descendants,
  // and the longest matching target wins, whatever the order. A bare level covers every target. An
  // event that no directive covers is dropped, and off drops everything. Level names ignore case.
  // For equal targets the later directive wins, empty pieces are skipped, and a bare target
  // enables every level. For example, a Debug event from pordavix_core::server matches both
  // directives of the second spec, and the longer one, debug, keeps it.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    // An empty or all-comma spec still parses; it gives a filter that drops everything.
    ASSERT_TRUE(f) << c.spec;
    for (const auto& k : c.checks)
      EXPECT_EQ(f->enabled(k.level, k.target), k.kept) << c.spec << " / " << k.target << " " << level_name(k.level);
  }
}

TEST(LogFilter, AnyBadPieceRejectsTheWhole) {
  // One bad piece rejects the whole spec: an unknown level, an empty target or level, a space, a
  // second '=', or a target with escaped bytes.
  for (const char* spec : {"pordavix_core=loud", "pordavix_core=trace,pordavix_desktop_lib=loud", "=info",
                           "a b=info", "pordavix_core=info=debug", "pordavix_core=", "caf\xc3\xa9=info"})
    EXPECT_FALSE(Filter::parse(spec)) << spec;
}

TEST(LogLine, KeysInOrderWithoutSpans) {
  // big is the largest uint64, to check that an unsigned value is written neither narrowed nor
  // negative.
  Fields fields{{"component", "desktop"}, {"count", 3}, {"delta", -2}, {"big", std::uint64_t{18446744073709551615u}},
                {"ok", true}, {"ratio", 0.5}};
  Event e{Level::Info, "pordavix_desktop_lib::logging", "desktop diagnostics initialized", fields, nullptr, kEvening};
  const std::string line = format_json_line(e);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The only newline is the final one, so each event is exactly one line of the file.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto j = ojson::parse(line);
  // Key order is fixed, and message leads the fields, followed by the caller's fields in their
  // given order.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target", "threadName", "threadId"}));
  EXPECT_EQ(j["timestamp"], "2026-12-13T19:48:06.123456Z");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(keys_of(j["fields"]),
            (std::vector<std::string>{"message", "component", "count", "delta", "big", "ok", "ratio"}));
  EXPECT_EQ(j["fields"]["message"], "desktop diagnostics initialized");
  EXPECT_TRUE(j["fields"]["count"].is_number_integer());
  EXPECT_EQ(j["fields"]["delta"], -2);
  EXPECT_EQ(j["fields"]["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(j["fields"]["ok"].is_boolean());
  EXPECT_EQ(j["fields"]["ratio"], 0.5);
  EXPECT_EQ(j["target"], "pordavix_desktop_lib::logging");
  EXPECT_EQ(j["threadName"], "main");
  // These values hold only because the test body runs on the process's main thread.
  EXPECT_EQ(j["threadId"], "ThreadId(1)");
  EXPECT_EQ(line.find(".cpp"), std::string::npos);  // no file names or line numbers
}

TEST(LogLine, LevelsTimestampsAndUnnamedThread) {
  const Fields none;
  std::string line;
  // A new thread that has not been named: threadName is left out rather than written empty, and
  // its id differs from the main thread's.
  std::thread([&] {
    Event e{Level::Warn, "t", "m", none, nullptr, sys_days{year{1970} / 1 / 1} + microseconds(5)};
    line = format_json_line(e);
  }).join();
  auto j = ojson::parse(line);
  EXPECT_FALSE(j.contains("threadName"));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target", "threadId"}));
  EXPECT_NE(j["threadId"], "ThreadId(1)");
  // Five microseconds after the epoch still prints all six fraction digits.
  EXPECT_EQ(j["timestamp"], "1970-01-01T00:00:00.000005Z");
  EXPECT_EQ(j["level"], "WARN");
  for (auto [l, name] : {std::pair{Level::Error, "ERROR"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"},
                         {Level::Trace, "TRACE"}})
    EXPECT_EQ(level_name(l), name);
}

TEST(LogLine, SpansInnermostAndAllOutermostFirst) {
  ScopedCapture capture;  // keeps every span enabled
  auto outer = span(Level::Info, "pordavix_core::media::windows", "media_thread", {{"component", "windows_media"}});
  auto inner = span(Level::Info, "pordavix_core::media::windows", "command", {{"sid", "e3b0c44298fc"}}, outer);
  PDX_LOG_IN(inner, Info, "pordavix_core::media::windows", "playback trace", {"phase", "start"});
  PDX_LOG(Info, "pordavix_core::media::windows", "outside");
  auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);

  auto j = ojson::parse(events[0].json_line);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans",
                                                  "threadName", "threadId"}));
  // span holds only the innermost span, while spans lists the whole chain outermost first. Each
  // span object writes its own fields and then its name.
  EXPECT_EQ(j["span"], ojson::parse(R"({"sid":"e3b0c44298fc","name":"command"})"));
  EXPECT_EQ(j["spans"], ojson::parse(R"([{"component":"windows_media","name":"media_thread"},
                                          {"sid":"e3b0c44298fc","name":"command"}])"));
  EXPECT_EQ(events[0].span_names, (std::vector<std::string>{"media_thread", "command"}));

  auto outside = ojson::parse(events[1].json_line);
  // An event logged with PDX_LOG takes no span, even while spans exist in scope; only PDX_LOG_IN
  // attaches one.
  EXPECT_FALSE(outside.contains("span"));
  EXPECT_FALSE(outside.contains("spans"));
}

TEST(LogFacility, DroppedEventCostsNoFieldWork) {
  int built = 0;
  auto field = [&] {
    ++built;
    return 1;
  };
  PDX_LOG(Info, "pordavix_core::server", "nobody listens", {"n", field()});
  // With nothing listening, the field expression is never evaluated, so a disabled event costs no
  // field work.
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(enabled(Level::Error, "pordavix_core::server"));
  ScopedCapture capture;
  PDX_LOG(Info, "pordavix_core::server", "captured", {"n", field()});
  EXPECT_EQ(built, 1);
  ASSERT_EQ(capture->with_message("captured").size(), 1u);
  EXPECT_EQ(capture->with_message("captured")[0].fields, ojson::parse(R"({"n":1})"));
}

class DailyFile : public testing::Test {
 protected:
  static void write_at(DailyFileSink& sink, system_clock::time_point t, std::string_view message,
                       Level level = Level::Info) {
    const Fields none;
    sink.write(Event{level, "pordavix_core::server", message, none, nullptr, t});
  }
  // A missing file yields an empty list, because the failed stream stops getline at once.
  std::vector<std::string> lines_of(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted, so the comparisons do not depend on the directory's listing order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // temp_dir_ is declared before dir_ so that it is initialised first, since members are
  // initialised in declaration order.
  pordavix::test::TempDir temp_dir_{"pdx-log"};
  fs::path dir_ = temp_dir_.path();
};

TEST_F(DailyFile, FileNamedByUtcDate) {
  // The name is the base name, a dot, and the UTC date as yyyy-mm-dd.
  EXPECT_EQ(DailyFileSink::file_name_for("pordavix.log", kEvening), "pordavix.log.2026-12-13");
  EXPECT_EQ(DailyFileSink::file_name_for("pordavix.log", sys_days{year{2027} / 1 / 2}), "pordavix.log.2027-01-02");
}

TEST_F(DailyFile, DayChangesAtUtcMidnightWhateverTheLocalZone) {
  // Fourteen hours ahead of UTC: local midnight is far from UTC midnight.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  // tzset makes the C library read TZ again; the original is restored the same way after the
  // writes.
  tzset();

  const auto before = sys_days{year{2026} / 12 / 13} + hours(23) + minutes(59) + seconds(59);
  { std::ofstream(dir_ / "pordavix.log.2026-12-13") << "earlier line\n"; }
  // The lambda is the sink's clock, and it returns a time late on the 13th in UTC.
  DailyFileSink sink(dir_.string(), "pordavix.log", *Filter::parse("trace"), [&] { return before; });
  ASSERT_TRUE(sink.is_open());
  write_at(sink, before, "a");
  write_at(sink, before + microseconds(999999), "b");
  // b at 23:59:59.999999 stays on the 13th, while c at exactly UTC midnight opens the file for the
  // 14th.
  write_at(sink, sys_days{year{2026} / 12 / 14}, "c");
  write_at(sink, sys_days{year{2026} / 12 / 14} + hours(23), "d");

  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  EXPECT_EQ(files(), (std::vector<std::string>{"pordavix.log.2026-12-13", "pordavix.log.2026-12-14"}));
  auto day1 = lines_of("pordavix.log.2026-12-13");
  ASSERT_EQ(day1.size(), 3u);
  EXPECT_EQ(day1[0], "earlier line");  // appended to, not replaced
  EXPECT_EQ(ojson::parse(day1[1])["fields"]["message"], "a");
  EXPECT_EQ(ojson::parse(day1[2])["timestamp"], "2026-12-13T23:59:59.999999Z");
  auto day2 = lines_of("pordavix.log.2026-12-14");
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(ojson::parse(day2[0])["fields"]["message"], "c");
}

TEST_F(DailyFile, FolderMissingMeansNoFileAndNoFailure) {
  // The folder is not created, and writes to a sink that is not open are dropped without error.
  DailyFileSink sink((dir_ / "missing").string(), "pordavix.log", *Filter::parse("trace"));
  EXPECT_FALSE(sink.is_open());
  write_at(sink, system_clock::now(), "dropped");
  EXPECT_TRUE(files().empty());
}

TEST_F(DailyFile, LinesOfManyThreadsStayWhole) {
  auto sink = std::make_shared<DailyFileSink>(dir_.string(), "pordavix.log", *Filter::parse("trace"),
                                              [] { return kEvening; });
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      set_current_thread_name("writer-" + std::to_string(t));
      const Fields f{{"text", std::string(300, 'x')}, {"i", t}};
      for (int i = 0; i < kEach; ++i)
        sink->write(Event{Level::Info, "pordavix_core::server", "line", f, nullptr, kEvening});
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of("pordavix.log.2026-12-13");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each line must parse on its own, so whole lines from different threads never mix, and the
  // exact count shows that none were lost.
  for (const auto& l : lines) ASSERT_TRUE(ojson::accept(l)) << l;
}

TEST_F(DailyFile, PastItsLimitADayFileKeepsOnlyWarningsAndErrorsWithinAnAllowanceAndSaysSoOnce) {
  // The fields are used as folder limit, day limit, allowance and the target of notices, as the
  // notice fields checked below show.
  const DailyFileLimits limits{0, 4'096, 1'024, "pordavix_desktop_lib::logging"};
  const std::string today = "pordavix.log.2026-12-13";
  const auto message_of = [](const std::string& line) { return ojson::parse(line)["fields"]["message"]; };
  {
    DailyFileSink sink(dir_.string(), "pordavix.log", *Filter::parse("trace"), [] { return kEvening; }, limits);
    // 200 info lines pass 4096 bytes, so only the first of them are kept.
    for (int i = 0; i < 200; ++i) write_at(sink, kEvening, "line " + std::to_string(i));
    write_at(sink, kEvening, "warning past the limit", Level::Warn);
    write_at(sink, kEvening, "error past the limit", Level::Error);
    write_at(sink, kEvening, "info past the limit");
    // More than the allowance has left: dropped, and so is every later line of the day, even
    // one that would fit.
    write_at(sink, kEvening, std::string(1'024, 'w'), Level::Warn);
    const Fields none;
    const auto last = format_json_line(Event{Level::Error, "pordavix_core::server", "error past the allowance", none,
                                             nullptr, kEvening});
    // The last error would fit in what the allowance has left, so its absence below shows the rule
    // that the rest of the day is dropped, not a lack of room.
    ASSERT_LE(fs::file_size(dir_ / today) + last.size(), 4'096u + 1'024u);
    write_at(sink, kEvening, "error past the allowance", Level::Error);
    write_at(sink, sys_days{year{2026} / 12 / 14}, "next day");
  }
  auto day = lines_of(today);
  ASSERT_GE(day.size(), 4u);
  // The day holds the kept info lines and then three more: the notice, the warning and the error.
  const std::size_t kept = day.size() - 3;
  std::uint64_t kept_bytes = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(message_of(day[i]), "line " + std::to_string(i));
    // The 1 adds back the newline that getline strips.
    kept_bytes += day[i].size() + 1;
  }
  EXPECT_LE(kept_bytes, 4'096u);
  const auto notice = ojson::parse(day[kept]);
  EXPECT_EQ(notice["level"], "WARN");
  EXPECT_EQ(notice["target"], "pordavix_desktop_lib::logging");
  EXPECT_EQ(notice["fields"]["message"],
            "log file size limit reached; further events of this UTC day are dropped, except warnings and errors "
            "within allowance_bytes more");
  EXPECT_EQ(notice["fields"]["limit_bytes"], 4'096);
  EXPECT_EQ(notice["fields"]["allowance_bytes"], 1'024);
  EXPECT_EQ(message_of(day[kept + 1]), "warning past the limit");
  EXPECT_EQ(message_of(day[kept + 2]), "error past the limit");
  // The size less the notice line stays within limit plus allowance, so the notice is not counted
  // against the allowance.
  EXPECT_LE(fs::file_size(dir_ / today) - day[kept].size() - 1, 4'096u + 1'024u);
  // The next day has its own share.
  EXPECT_EQ(lines_of("pordavix.log.2026-12-14").size(), 1u);

  // A run that starts on a day past its limit says so once, and writes no info line.
  {
    DailyFileSink again(dir_.string(), "pordavix.log", *Filter::parse("trace"), [] { return kEvening; }, limits);
    write_at(again, kEvening, "after a restart");
    write_at(again, kEvening, "and another");
  }
  const auto after = lines_of(today);
  // The reopened sink measures the existing file: it adds one notice and drops both info lines.
  ASSERT_EQ(after.size(), day.size() + 1);
  EXPECT_EQ(message_of(after.back()), notice["fields"]["message"]);
}

TEST_F(DailyFile, AFolderOverItsCapLosesItsOldestDaysFirst) {
  // Five earlier days of 1,200 bytes, and files that are not this sink's day files.
  for (int d = 8; d <= 12; ++d)
    std::ofstream(dir_ / fmt::format("pordavix.log.2026-12-{:02}", d)) << std::string(1'199, 'x') << '\n';
  std::ofstream(dir_ / "watchdog.log") << std::string(20'000, 'w');
  std::ofstream(dir_ / "pordavix.log") << std::string(20'000, 'p');
  std::ofstream(dir_ / "pordavix.log.2026-12-01.old") << std::string(20'000, 'o');
  // The earlier days may keep 2,500 bytes beside the day's share of 1,500.
  const DailyFileLimits limits{4'000, 1'500, 0, "pordavix_base::log"};
  DailyFileSink sink(dir_.string(), "pordavix.log", *Filter::parse("trace"), [] { return kEvening; }, limits);
  const std::vector<std::string> others = {"pordavix.log", "pordavix.log.2026-12-01.old", "watchdog.log"};
  auto expect_files = [&](std::vector<std::string> days) {
    days.insert(days.end(), others.begin(), others.end());
    std::sort(days.begin(), days.end());
    EXPECT_EQ(files(), days);
  };
  expect_files({"pordavix.log.2026-12-11", "pordavix.log.2026-12-12", "pordavix.log.2026-12-13"});
  // The count follows the run's first event.
  for (int i = 0; i < 20; ++i) write_at(sink, kEvening, "filling the day");
  auto day = lines_of("pordavix.log.2026-12-13");
  ASSERT_GE(day.size(), 2u);
  // The notice of deletion follows the run's first event rather than coming before it.
  EXPECT_EQ(ojson::parse(day[0])["fields"]["message"], "filling the day");
  const auto deleted = ojson::parse(day[1]);
  EXPECT_EQ(deleted["level"], "WARN");
  EXPECT_EQ(deleted["target"], "pordavix_base::log");
  EXPECT_EQ(deleted["fields"]["message"], "log folder over its size limit; the oldest day files were deleted");
  EXPECT_EQ(deleted["fields"]["deleted"], 3);
  EXPECT_EQ(deleted["fields"]["limit_bytes"], 4'000);

  // At the change of day the day that ended is one of the earlier days: with its 1,500 bytes
  // the two before it no longer fit.
  write_at(sink, sys_days{year{2026} / 12 / 14}, "next day");
  // The 13th, now an earlier day holding up to its 1500-byte share, plus the 12th's 1200 bytes
  // pass 2500, so the 11th and the 12th are deleted.
  expect_files({"pordavix.log.2026-12-13", "pordavix.log.2026-12-14"});
  const auto next = lines_of("pordavix.log.2026-12-14");
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(ojson::parse(next[1])["fields"]["deleted"], 2);
}

TEST(RateLimiter, ABurstPassesTheRestIsCountedAndSummedUpWhenTheWindowEnds) {
  RateLimiter limiter(3, seconds(60));
  const RateLimiter::Clock::time_point t0{hours(1)};
  int written = 0, flushes_asked = 0;
  for (int i = 0; i < 5; ++i) {
    // A budget of 3 per 60 s window that starts at t0: events 0 to 2 are written, and events 3 and
    // 4 are counted.
    const auto a = limiter.admit("too_many_connections", t0 + seconds(i));
    written += a.log ? 1 : 0;
    EXPECT_TRUE(a.summary.empty());
    if (!a.flush_later) continue;
    ++flushes_asked;
    // The first event held, at t0+3s, asks for a flush at the window's end, 57 s later. The later
    // held event asks for none, so flushes_asked stays at 1.
    EXPECT_EQ(a.flush_after, seconds(57)) << "the window's end";
  }
  EXPECT_FALSE(limiter.admit("idle", t0 + seconds(10)).log);
  // A repeat that its caller does not write is counted, and uses none of the budget.
  EXPECT_FALSE(limiter.count_unlogged("too_many_connections", t0 + seconds(11)).log);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(flushes_asked, 1);

  // A flush before the window's end asks to be called again then.
  const auto early = limiter.flush(t0 + seconds(30));
  EXPECT_TRUE(early.summary.empty());
  EXPECT_TRUE(early.flush_later);
  EXPECT_EQ(early.flush_after, seconds(30));
  const auto due = limiter.flush(t0 + seconds(60));
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // Counts are listed in the order in which each key was first held.
  EXPECT_EQ(due.summary.counts, (Counts{{"too_many_connections", 3}, {"idle", 1}}));
  EXPECT_EQ(due.summary.total(), 4u);
  EXPECT_EQ(due.summary.period, seconds(60));
  EXPECT_FALSE(due.flush_later);
  // A new window with a new budget and nothing left to report.
  const auto next = limiter.admit("idle", t0 + seconds(61));
  EXPECT_TRUE(next.log);
  EXPECT_TRUE(next.summary.empty());
  EXPECT_TRUE(limiter.flush(t0 + seconds(200)).summary.empty());
}

TEST(RateLimiter, TheFirstEventAfterTheWindowCarriesTheSummary) {
  RateLimiter limiter(1, seconds(60));
  const RateLimiter::Clock::time_point t0{hours(1)};
  EXPECT_TRUE(limiter.admit("a", t0).log);
  EXPECT_TRUE(limiter.admit("a", t0 + seconds(1)).flush_later);
  const auto later = limiter.admit("b", t0 + minutes(5));
  EXPECT_TRUE(later.log);
  // The period runs from the window's start to this late event: 5 minutes, not 60 seconds.
  EXPECT_EQ(later.summary.counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}}));
  EXPECT_EQ(later.summary.period, minutes(5));
  // The flush that the hold asked for finds nothing left.
  const auto flushed = limiter.flush(t0 + seconds(60));
  EXPECT_TRUE(flushed.summary.empty());
  EXPECT_FALSE(flushed.flush_later);
}

}  // namespace
