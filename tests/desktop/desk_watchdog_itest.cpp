// link: pordavix_desktop pordavix_test_api_server
// needs: PORDAVIX_TEST_SWITCHES
// The watchdog with real processes: a fake desktop (tests/desktop/support) reports its exit code
// and starts the real watchdog through the real spawn code, then exits, crashes or is killed;
// the watchdog's log, its (injected) message box, its restarts and its crash reports (to a
// local API server) are checked. This process adopts the orphans (a child subreaper), so it sees every generation
// end. The message box's answer is a test switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/src/watchdog/watchdog.hpp"
#include "platform/system/message_box.hpp"
#include "platform/system/test_switches.hpp"
#include "support/api_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace pordavix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kDeadline = std::chrono::seconds(120);

struct Scenario {
  std::string actions;                      // one per desktop generation (the last repeats)
  int answer = platform::IDCANCEL;          // the message box's answer
  std::optional<int> kill_signal{};         // sent to the first desktop once it is watched
  std::optional<std::string> history{};     // the first desktop's restart history
  bool delete_self = false;                 // the desktop's executable vanishes before it acts
  bool api_silent = false;                  // the API server never answers a report
};

struct Outcome {
  std::vector<json> starts;                 // {"pid", "history"} per desktop generation
  std::vector<std::string> lines;           // watchdog.log without the time piece
  std::vector<std::uint64_t> line_times;    // the time pieces
  std::vector<json> boxes;                  // {"caption", "text", "type"} per box asked
  std::vector<int> watchdog_statuses;       // wait statuses of the watchdog processes
  std::vector<pordavix::test::RecordedRequest> reports;  // what the API server received
  std::uint64_t started_at = 0;             // file times around the run
  std::uint64_t ended_at = 0;
  std::uint64_t started_unix = 0;
  std::uint64_t ended_unix = 0;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Outcome play(const Scenario& s) {
  pordavix::test::TempDir tmp{"watchdog-itest"};
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fs::path exe = PORDAVIX_WATCHDOG_FAKE_DESKTOP;
  if (s.delete_self) {
    fs::copy_file(exe, tmp.path() / "fake-desktop");
    exe = tmp.path() / "fake-desktop";
  }
  const auto local = tmp.path() / "local";
  const auto boxes = tmp.path() / "boxes";
  pordavix::test::ApiServer api;
  api.route("POST", "/telemetry/events",
            s.api_silent ? pordavix::test::ApiReply::never() : pordavix::test::ApiReply::empty(204));

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (name == kHeapRestartsVariable || name == platform::kMessageBoxTestSwitch || name == "LOCALAPPDATA" ||
        name.starts_with("PDX_FAKE_"))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("LOCALAPPDATA=" + local.string());
  env.push_back(fmt::format("{}={}:{}", platform::kMessageBoxTestSwitch, s.answer, boxes.string()));
  env.push_back("PDX_FAKE_DIR=" + tmp.path().string());
  env.push_back("PDX_FAKE_ACTIONS=" + s.actions);
  if (s.delete_self) env.emplace_back("PDX_FAKE_DELETE_SELF=1");
  env.push_back("PDX_FAKE_API_URL=" + api.base_url());
  if (s.history) env.push_back(std::string(kHeapRestartsVariable) + "=" + *s.history);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome out;
  out.started_at = file_time_of(std::chrono::system_clock::now());
  out.started_unix = unix_now();
  // Every generation shares the first desktop's process group, so that a test that runs out of
  // time can end them all.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};
  pid_t first = 0;
  EXPECT_EQ(::posix_spawn(&first, exe_text.c_str(), nullptr, &attr, argv, envp.data()), 0);
  posix_spawnattr_destroy(&attr);

  bool killed = !s.kill_signal;
  std::map<pid_t, int> statuses;
  // Kills the first desktop once it is ready (when asked to) and reaps every process that ended;
  // true once none is left.
  const auto all_ended = [&] {
    if (!killed && !lines_of(tmp.path() / "ready").empty()) {
      ::kill(first, *s.kill_signal);
      killed = true;
    }
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return pid < 0;
      statuses[pid] = status;
    }
  };
  if (!pordavix::test::wait_until(all_ended, kDeadline, std::chrono::milliseconds(10))) {
    ADD_FAILURE() << "the desktops and watchdogs did not end";
    ::kill(-first, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
  out.ended_at = file_time_of(std::chrono::system_clock::now());
  out.ended_unix = unix_now();

  for (const auto& l : lines_of(tmp.path() / "starts")) out.starts.push_back(json::parse(l));
  for (const auto& l : lines_of(boxes)) out.boxes.push_back(json::parse(l));
  for (const auto& l : lines_of(local / "Pordavix" / "logs" / "watchdog.log")) {
    // "SystemTime { intervals: N } ..." : the time, then the rest.
    constexpr std::string_view head = "SystemTime { intervals: ";
    const auto close = l.find(" } ");
    if (!l.starts_with(head) || close == std::string::npos) {
      ADD_FAILURE() << "malformed line: " << l;
      continue;
    }
    out.line_times.push_back(std::stoull(l.substr(head.size(), close - head.size())));
    out.lines.push_back(l.substr(close + 3));
  }
  out.reports = api.requests();
  for (const auto& [pid, status] : statuses) {
    bool desktop = false;
    for (const auto& st : out.starts) desktop = desktop || st["pid"] == pid;
    if (!desktop) out.watchdog_statuses.push_back(status);
  }
  return out;
}

std::string line(std::string_view event, std::string_view code, std::string_view status, std::uint32_t pid = 0) {
  return fmt::format("event={} crash_code={} exit_code={} restarted_pid={}", event, code, status, pid);
}

// Every watchdog ended by itself with code 0, and every line was written during the run.
void expect_orderly(const Outcome& o) {
  EXPECT_EQ(o.watchdog_statuses.size(), o.starts.size());
  for (const int status : o.watchdog_statuses) {
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (const auto t : o.line_times) {
    EXPECT_GE(t, o.started_at);
    EXPECT_LE(t, o.ended_at);
  }
}

TEST(DeskWatchdogProcesses, EveryCrashReachesTheWatchdogWithItsWindowsCode) {
  const struct {
    std::string action;
    std::string status;
  } cases[] = {
      {"segv", "0xC0000005"},           {"fpe", "0xC0000094"},
      {"ill", "0xC000001D"},            {"abort", "0x00000003"},
      {"exit:1", "0x00000001"},         {"exit:3735928559", "0xDEADBEEF"},
      {"return:7", "0x00000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto o = play({.actions = c.action});
    expect_orderly(o);
    EXPECT_EQ(o.lines, (std::vector<std::string>{line("desktop_crashed", "PX-WIN-ABNORMAL-EXIT", c.status)}));
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.starts.size(), 1u) << "Cancel restarts nothing";
    ASSERT_EQ(o.reports.size(), 1u);
    EXPECT_EQ(json::parse(o.reports[0].body)["crash_exit_code"], c.status);
  }
}

TEST(DeskWatchdogProcesses, CleanExitsAndVanishedDesktopsLeaveNoTrace) {
  const Scenario cases[] = {
      {.actions = "exit:0"},
      {.actions = "return:0"},
      {.actions = "wait", .kill_signal = SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    const auto o = play(c);
    expect_orderly(o);
    EXPECT_TRUE(o.lines.empty());
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_TRUE(o.reports.empty());
    EXPECT_EQ(o.starts.size(), 1u);
  }
}

TEST(DeskWatchdogProcesses, TheReportGoesOutTheBoxAsksInKoreanAndRetryRestartsWithoutTheHistory) {
  // The first desktop carries a history; the one the user restarts must not. The API server
  // never answers: the watchdog still ends, once the report's time is up.
  const auto o = play({.actions = "segv,exit:0", .answer = platform::IDRETRY, .history = "1,2,3", .api_silent = true});
  expect_orderly(o);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].method, "POST");
  EXPECT_EQ(o.reports[0].target, "/telemetry/events");
  EXPECT_EQ(o.reports[0].header("Content-Type"), "application/json");
  EXPECT_EQ(o.reports[0].body,
            R"({"app_version":"0.1.8","crash_code":"PX-WIN-ABNORMAL-EXIT","crash_exit_code":"0xC0000005",)"
            R"("desktop_os":"windows","desktop_os_version":"10.0.22631","event":"desktop_crashed",)"
            R"("installation_id":"inst-0","language":"ko-KR"})");
  ASSERT_EQ(o.starts.size(), 2u);
  EXPECT_EQ(o.starts[0]["history"], "1,2,3");
  EXPECT_TRUE(o.starts[1]["history"].is_null());
  const std::uint32_t second = o.starts[1]["pid"];
  EXPECT_EQ(o.lines, (std::vector<std::string>{line("desktop_crashed", "PX-WIN-ABNORMAL-EXIT", "0xC0000005"),
                                               line("desktop_manually_restarted", "PX-WIN-ABNORMAL-EXIT",
                                                    "0xC0000005", second)}));
  ASSERT_EQ(o.boxes.size(), 1u);
  EXPECT_EQ(o.boxes[0]["caption"], "Pordavix");
  EXPECT_EQ(o.boxes[0]["type"], 0x1035);
  EXPECT_EQ(o.boxes[0]["text"],
            "예기치 않은 오류가 발생했습니다.\n\nWindows 미디어 제어가 중단되어 Pordavix을 안전하게 다시 시작해야 "
            "합니다.\n다시 시작하면 연결된 휴대폰 리모컨이 잠시 다시 연결됩니다.\n\n오류 코드: "
            "PX-WIN-ABNORMAL-EXIT\n\n다시 시작하시겠습니까?");
}

TEST(DeskWatchdogProcesses, HeapCorruptionRestartsThreeTimesThenAsks) {
  // Four heap crashes: three automatic restarts, each new desktop seeing the history so far;
  // the fourth brings the box, whose Retry starts a desktop without any history.
  const auto o = play({.actions = "heap,heap,heap,heap,exit:0", .answer = platform::IDRETRY});
  expect_orderly(o);
  ASSERT_EQ(o.starts.size(), 5u);
  EXPECT_TRUE(o.starts[0]["history"].is_null());
  EXPECT_TRUE(o.starts[4]["history"].is_null());
  std::vector<std::uint64_t> previous;
  for (std::size_t g = 1; g <= 3; ++g) {
    SCOPED_TRACE(g);
    const std::string history = o.starts[g]["history"];
    std::vector<std::uint64_t> times;
    for (std::size_t start = 0; start <= history.size();) {
      const auto comma = history.find(',', start);
      times.push_back(std::stoull(history.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    ASSERT_EQ(times.size(), g);
    EXPECT_TRUE(std::equal(previous.begin(), previous.end(), times.begin())) << history;
    EXPECT_GE(times.back(), o.started_unix);
    EXPECT_LE(times.back(), o.ended_unix);
    previous = times;
  }

  const std::string heap = "PX-WIN-HEAP-001";
  const std::string status = "0xC0000374";
  std::vector<std::string> expected;
  for (std::size_t g = 1; g <= 3; ++g) {
    expected.push_back(line("desktop_crashed", heap, status));
    expected.push_back(line("heap_auto_restarted", heap, status, o.starts[g]["pid"]));
  }
  expected.push_back(line("desktop_crashed", heap, status));
  expected.push_back(line("heap_auto_restart_limited", heap, status));
  expected.push_back(line("desktop_manually_restarted", heap, status, o.starts[4]["pid"]));
  EXPECT_EQ(o.lines, expected);
  ASSERT_EQ(o.boxes.size(), 1u);
  EXPECT_NE(o.boxes[0]["text"].get<std::string>().find("오류 코드: PX-WIN-HEAP-001\n"), std::string::npos);
  // One report per crash, from each generation's watchdog.
  ASSERT_EQ(o.reports.size(), 4u);
  std::set<std::string> installations;
  for (const auto& r : o.reports) {
    const auto body = json::parse(r.body);
    EXPECT_EQ(body["crash_code"], heap);
    EXPECT_EQ(body["crash_exit_code"], status);
    installations.insert(body["installation_id"]);
  }
  EXPECT_EQ(installations, (std::set<std::string>{"inst-0", "inst-1", "inst-2", "inst-3"}));
  // The automatic restart waits two seconds after the crash.
  ASSERT_EQ(o.line_times.size(), expected.size());
  EXPECT_GE(o.line_times[1] - o.line_times[0], 20'000'000u);
}

TEST(DeskWatchdogProcesses, AFailedAutomaticRestartAsksAndAFailedRetryWritesNothing) {
  const auto o = play({.actions = "heap", .answer = platform::IDRETRY, .delete_self = true});
  expect_orderly(o);
  EXPECT_EQ(o.starts.size(), 1u);
  EXPECT_EQ(o.lines, (std::vector<std::string>{line("desktop_crashed", "PX-WIN-HEAP-001", "0xC0000374"),
                                               line("heap_auto_restart_failed", "PX-WIN-HEAP-001", "0xC0000374")}));
  EXPECT_EQ(o.boxes.size(), 1u);
}

}  // namespace
}  // namespace pordavix::desktop
