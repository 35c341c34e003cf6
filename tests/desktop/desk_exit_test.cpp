// link: pordavix_desktop pordavix_test_api_server
// The exit handler: the agent's services are shut down in order on the exit event only, and a
// lock held elsewhere skips the phase that needs it instead of hanging the exit.
#include <gtest/gtest.h>

#include "desktop/src/exit.hpp"
#include "support/api_server.hpp"
#include "support/desk_fixture.hpp"

namespace pordavix::desktop {
namespace {

struct ExitFixture : ::testing::Test {
  test_support::ShellFixture f;
  std::shared_ptr<std::vector<std::string>> steps = std::make_shared<std::vector<std::string>>();
  std::optional<base::WatchReceiver<bool>> shutdown_watch;

  // Stores an agent whose stop steps write into `steps`; the shutdown signal is recorded as
  // seen by the first stop step that finds it raised.
  void store_agent(bool bluetooth, bool advertisement, bool watched = true) {
    auto handle = test_support::bare_agent_handle();
    if (watched) shutdown_watch = handle.server.shutdown.subscribe();
    auto note_shutdown = [this] {
      if (shutdown_watch && shutdown_watch->has_changed() && shutdown_watch->get()) {
        steps->push_back("shutdown");
        (void)shutdown_watch->get_and_mark();
      }
    };
    // A listener and an announcement with nothing behind them: only the stop steps see them.
    if (bluetooth) handle.bluetooth.emplace(nullptr, nullptr, nullptr, base::NamedThread{});
    if (advertisement) handle.advertisement.emplace(nullptr, "Pordavix test._pordavix._tcp.local.");
    handle.stop_bluetooth = [this, note_shutdown](core::BluetoothListener&) {
      note_shutdown();
      steps->push_back("bluetooth");
    };
    handle.stop_advertising = [this, note_shutdown](const core::DiscoveryRegistration&) {
      note_shutdown();
      steps->push_back("advertising");
    };
    f.state->agent.blocking_lock()->emplace(std::move(handle));
  }
  void exit_event() { on_run_event(f.shell, RunEvent{RunEvent::Kind::Exit, 0, false}); }
  bool shutdown_raised() const { return shutdown_watch && shutdown_watch->get(); }
};

TEST_F(ExitFixture, ShutdownThenBluetoothThenAdvertisement) {
  store_agent(true, true);
  exit_event();
  EXPECT_EQ(*steps, (std::vector<std::string>{"shutdown", "bluetooth", "advertising"}));
  // The agent stays stored.
  EXPECT_TRUE(f.state->agent.blocking_lock()->has_value());
}

TEST_F(ExitFixture, StepsWithoutTheirServiceAreLeftOut) {
  store_agent(false, false);
  exit_event();
  EXPECT_TRUE(steps->empty());
  EXPECT_TRUE(shutdown_raised());
}

TEST_F(ExitFixture, ShutdownWithoutWatchersGoesOnToTheOtherSteps) {
  store_agent(true, true, /*watched=*/false);
  exit_event();
  EXPECT_EQ(*steps, (std::vector<std::string>{"bluetooth", "advertising"}));
}

TEST_F(ExitFixture, OnlyTheExitEventActs) {
  store_agent(true, true);
  on_run_event(f.shell, RunEvent{RunEvent::Kind::Ready, 0, false});
  EXPECT_TRUE(steps->empty());
  EXPECT_FALSE(shutdown_raised());
}

TEST_F(ExitFixture, AgentHeldElsewhereSkipsEverything) {
  store_agent(true, true);
  auto held = f.state->agent.try_lock();
  ASSERT_TRUE(held);
  exit_event();
  EXPECT_TRUE(steps->empty());
  EXPECT_FALSE(shutdown_raised());
}

TEST_F(ExitFixture, AuthHeldElsewhereStillShutsDown) {
  store_agent(true, true);
  auto held = f.state->auth.try_lock();
  ASSERT_TRUE(held);
  exit_event();
  EXPECT_EQ(*steps, (std::vector<std::string>{"shutdown", "bluetooth", "advertising"}));
}

TEST_F(ExitFixture, TheStopIsReportedBeforeTheShutdownSteps) {
  test::ApiServer api;
  api.set_fallback(test::ApiReply::empty(204));
  {
    auto auth = f.state->auth.blocking_lock();
    auth->api_base_url = api.base_url();
    auth->http = *HttpClient::build();
  }
  store_agent(true, false);
  (*f.state->agent.blocking_lock())->shared->config.lock()->telemetry_installation_id = "install-7";
  std::size_t requests_at_shutdown = 0;
  (*f.state->agent.blocking_lock())->stop_bluetooth = [&](core::BluetoothListener&) {
    requests_at_shutdown = api.request_count();
  };
  exit_event();
  EXPECT_EQ(requests_at_shutdown, 1u);
  const auto sent = api.requests_to("/telemetry/events");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["event"], "desktop_stopped");
  EXPECT_EQ(body["installation_id"], "install-7");
  EXPECT_FALSE(body.contains("membership_status"));
}

TEST_F(ExitFixture, AnUnreachableServiceDelaysTheShutdownOnly) {
  {
    auto auth = f.state->auth.blocking_lock();
    auth->api_base_url = "http://127.0.0.1:9";  // the discard port: nothing listens there
    auth->http = *HttpClient::build();
  }
  store_agent(true, true);
  exit_event();
  EXPECT_EQ(*steps, (std::vector<std::string>{"shutdown", "bluetooth", "advertising"}));
}

TEST_F(ExitFixture, NoAgentNoSteps) {
  exit_event();
  EXPECT_TRUE(steps->empty());
  test_support::ShellFixture no_state(/*manage_state=*/false);
  on_run_event(no_state.shell, RunEvent{RunEvent::Kind::Exit, 0, false});
}

}  // namespace
}  // namespace pordavix::desktop
