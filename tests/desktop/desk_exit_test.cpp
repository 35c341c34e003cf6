// link: pordavix_desktop
// The exit handler: the agent's services are shut down in order on the exit event only, and a
// lock held elsewhere skips the phase that needs it instead of hanging the exit.
#include <gtest/gtest.h>

#include "desktop/src/exit.hpp"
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

TEST_F(ExitFixture, NoAgentNoSteps) {
  exit_event();
  EXPECT_TRUE(steps->empty());
  test_support::ShellFixture no_state(/*manage_state=*/false);
  on_run_event(no_state.shell, RunEvent{RunEvent::Kind::Exit, 0, false});
}

}  // namespace
}  // namespace pordavix::desktop
