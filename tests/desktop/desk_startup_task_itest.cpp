// link: pordavix_desktop pordavix_test_api_server
// The start-up task against a local API server: the installation and start events around the
// restore, in that order, with the membership status the restore gives; the installation flag
// saved only after a reported installation; the restored account shown before any refresh; and
// the refreshes, none in the first minute and each a minute after the previous one ended, on the
// fixture's manual clock.
#include <atomic>

#include <gtest/gtest.h>

#include "desktop/src/startup/startup_task.hpp"
#include "support/auth_fixture.hpp"
#include "support/wait.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const Tokens kSaved{"access-1", "refresh-1"};
const std::string kAdaJson = R"({"name":"Ada","provider":"apple"})";

// Waits `d` on the manual clock, looking at it every millisecond of real time; counts the
// waits begun and the looks taken.
struct ClockSleeper {
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::chrono::milliseconds>> asked = std::make_shared<std::vector<std::chrono::milliseconds>>();
};

asio::awaitable<void> sleep_on_clock(ClockSleeper s, std::chrono::milliseconds d) {
  const auto until = s.clock->now() + d;
  s.asked->push_back(d);  // only the task itself writes, one wait at a time
  ++*s.waits;
  while (s.clock->now() < until) {
    ++*s.looks;
    co_await base::sleep_for(1ms);
  }
}

class StartupTaskTest : public AccountFixture {
 protected:
  void start_task(bool install_reported) {
    StartupTaskTiming timing;
    timing.sleep = [s = sleeper](std::chrono::milliseconds d) { return sleep_on_clock(s, d); };
    base::spawn_detached(runtime.executor(), startup_task(&shell, build_telemetry_context("inst-1", "0.1.8"),
                                                          install_reported, std::move(timing)));
  }
  // Until the task waits for refresh number `n` (1: the first wait after the start events).
  void wait_for_wait(int n) { ASSERT_TRUE(pordavix::test::wait_until([&] { return *sleeper.waits >= n; }, 20s)); }
  // Moves the clock on and lets the waiting task see it.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    const int seen = *sleeper.looks;
    ASSERT_TRUE(pordavix::test::wait_until(
        [&] { return *sleeper.looks >= seen + 2 || *sleeper.waits > waits_before_advance; }, 20s));
  }
  std::vector<std::string> events_sent() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests_to("/telemetry/events")) out.push_back(json::parse(r.body).value("event", ""));
    return out;
  }

  ClockSleeper sleeper{clock};
  int waits_before_advance = 0;
};

struct Start {
  const char* name;
  bool api = true;                  // an API base address
  bool install_reported = false;    // as the configuration says at start
  bool saved_session = true;
  ApiReply me = ApiReply::json(200, kAdaJson);
  ApiReply telemetry = ApiReply::empty(204);
  std::vector<std::string> requests{};
  const char* membership = "";      // sent with "desktop_started"
  bool account_shown = false;
  bool reported_after = false;      // the flag in the configuration file afterwards
};

class StartupTaskStart : public StartupTaskTest, public ::testing::WithParamInterface<Start> {};

TEST_P(StartupTaskStart, EventsAroundTheRestore) {
  const Start& s = GetParam();
  core::Config config = base_config();
  config.telemetry_install_reported = s.install_reported;
  start_agent(config);
  if (!s.api) state->auth.blocking_lock()->api_base_url.reset();
  if (s.saved_session) store_tokens(kSaved);
  api.route("GET", "/me", s.me);
  api.route("POST", "/telemetry/events", s.telemetry);

  start_task(s.install_reported);
  wait_for_wait(1);

  EXPECT_EQ(paths_requested(), s.requests);
  for (const auto& r : api.requests_to("/telemetry/events")) {
    const json body = json::parse(r.body);
    EXPECT_FALSE(r.header("Authorization").has_value()) << "no bearer token";
    EXPECT_EQ(body["installation_id"], "inst-1");
    if (body["event"] == "desktop_started") {
      EXPECT_EQ(body["membership_status"], s.membership);
    } else {
      EXPECT_FALSE(body.contains("membership_status"));
    }
  }
  if (s.api) {
    EXPECT_EQ(events_sent().back(), "desktop_started");
  }
  const ojson account = value_of("get_status")["account"];
  if (s.account_shown) {
    EXPECT_EQ(account.dump(), R"({"provider":"apple","display_name":"Ada"})");
  } else {
    EXPECT_TRUE(account.is_null()) << account.dump();
  }
  EXPECT_EQ(core::Config::load(config_path).telemetry_install_reported, s.reported_after);
  EXPECT_EQ(config_in_memory().telemetry_install_reported, s.reported_after);
}

const std::vector<std::string> kInstalledMeStarted = {"POST /telemetry/events", "GET /me", "POST /telemetry/events"};

INSTANTIATE_TEST_SUITE_P(
    Table, StartupTaskStart,
    ::testing::Values(
        Start{.name = "first_start_member", .requests = kInstalledMeStarted, .membership = "member",
              .account_shown = true, .reported_after = true},
        Start{.name = "reported_before_guest", .install_reported = true, .saved_session = false,
              .requests = {"POST /telemetry/events"}, .membership = "guest", .reported_after = true},
        Start{.name = "service_unreachable_unknown", .me = ApiReply::close(), .telemetry = ApiReply::json(500, "{}"),
              .requests = kInstalledMeStarted, .membership = "unknown"},
        Start{.name = "install_event_unanswered", .saved_session = false, .telemetry = ApiReply::close(),
              .requests = {"POST /telemetry/events", "POST /telemetry/events"}, .membership = "guest"},
        Start{.name = "no_api_nothing_sent", .api = false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTaskTest, RefreshesAMinuteAfterThePreviousOneEnded) {
  core::Config config = base_config();
  config.telemetry_install_reported = true;
  start_agent(config);
  store_tokens(kSaved);
  api.route("POST", "/telemetry/events", ApiReply::empty(204));
  api.enqueue("GET", "/me", ApiReply::json(200, kAdaJson));  // the restore
  api.enqueue("GET", "/me", ApiReply::json(500, "{}"));      // the first refresh fails
  api.route("GET", "/me", ApiReply::json(200, R"({"name":"Ada B.","provider":"apple"})"));
  auto me_count = [&] { return api.requests_to("/me").size(); };

  start_task(true);
  wait_for_wait(1);
  ASSERT_EQ(me_count(), 1u);

  waits_before_advance = 1;
  advance(59'999ms);
  EXPECT_EQ(me_count(), 1u) << "no refresh in the first minute";
  advance(1ms);
  wait_for_wait(2);
  EXPECT_EQ(me_count(), 2u);
  EXPECT_EQ(value_of("get_status")["account"]["display_name"], "Ada") << "a failed refresh keeps the account";

  waits_before_advance = 2;
  advance(59'999ms);
  EXPECT_EQ(me_count(), 2u);
  advance(1ms);
  wait_for_wait(3);
  EXPECT_EQ(me_count(), 3u);
  EXPECT_EQ(value_of("get_status")["account"]["display_name"], "Ada B.");
  EXPECT_EQ(events_sent(), std::vector<std::string>{"desktop_started"}) << "the start events are sent once";
  EXPECT_EQ(*sleeper.asked, (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
