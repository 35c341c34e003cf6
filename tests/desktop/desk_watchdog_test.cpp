// link: pordavix_desktop
// Starting the crash watchdog: its command line, a real child process, and the warnings.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "desktop/src/watchdog.hpp"
#include "support/desk_fixture.hpp"

namespace pordavix::desktop {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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
  fs::permissions(script, fs::perms::owner_all);
  base::log::ScopedCapture capture;
  const TelemetryContext ctx{"inst", "0.1.8", "windows", "Unknown", "und"};
  spawn_watchdog_with(script.string(), 77, ctx, std::nullopt);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(read_lines(out), watchdog_arguments(77, ctx, std::nullopt));
  const auto started = capture->with_message("started crash observer");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "pordavix_desktop_lib::watchdog");
  EXPECT_EQ(started[0].level, base::log::Level::Debug);
  EXPECT_EQ(started[0].fields["component"], "watchdog");
}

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

}  // namespace
}  // namespace pordavix::desktop
