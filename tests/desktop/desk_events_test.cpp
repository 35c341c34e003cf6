// link: pordavix_desktop
// The agent-event forwarder: each event's JSON for the page, and its follow-up.
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "desktop/src/events.hpp"
#include "desktop/src/language.hpp"
#include "support/desk_fixture.hpp"
#include "support/wait.hpp"

namespace pordavix::desktop {
namespace {

using core::AgentEvent;
using core::ClientPlatform;

// Fields come out in a fixed order with type first; quotes in names are escaped, non-ASCII text
// stays as UTF-8, a peer that is not an address ("Bluetooth") passes through as text, and a
// missing platform is null.
TEST(DeskEvents, PayloadOfEachEvent) {
  struct Case {
    AgentEvent event;
    std::string json;
  };
  const Case cases[] = {
      {AgentEvent::PairRequested{"r-1", "Pixel \"8\"", "192.168.1.20"},
       R"({"type":"pair_requested","request_id":"r-1","device_name":"Pixel \"8\"","peer_ip":"192.168.1.20"})"},
      {AgentEvent::PairRequested{"r-2", "iPhone", "Bluetooth"},
       R"({"type":"pair_requested","request_id":"r-2","device_name":"iPhone","peer_ip":"Bluetooth"})"},
      {AgentEvent::PairCompleted{"Pixel", ClientPlatform::Android},
       R"({"type":"pair_completed","device_name":"Pixel","platform":"android"})"},
      {AgentEvent::PairAutoApproved{"iPhone", ClientPlatform::Ios},
       R"({"type":"pair_auto_approved","device_name":"iPhone","platform":"ios"})"},
      {AgentEvent::ClientConnected{"Tab", std::nullopt},
       R"({"type":"client_connected","device_name":"Tab","platform":null})"},
      {AgentEvent::ClientDisconnected{"Ünïcode 📱"},
       R"({"type":"client_disconnected","device_name":"Ünïcode 📱"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_event_payload(c.event), c.json);
}

// Each language has its own sentence with the name put in; an unknown code such as "xx" falls back
// to English.
TEST(DeskEvents, ReconnectionBodies) {
  EXPECT_EQ(reconnected_notification_body("en", "Pixel"), "Pixel reconnected. Remove it in Settings to stop allowing it.");
  EXPECT_EQ(reconnected_notification_body("de", "Pixel"),
            "Pixel hat sich wieder verbunden. Entfernen Sie das Gerät in den Einstellungen, um das zu unterbinden.");
  EXPECT_EQ(reconnected_notification_body("ar", "Pixel"), "أُعيد اتصال Pixel. لإلغاء السماح له، احذفه من الإعدادات.");
  EXPECT_EQ(reconnected_notification_body("ja", "Pixel"), "Pixelが再接続しました。許可を取り消すには設定から削除してください。");
  EXPECT_EQ(reconnected_notification_body("fr", "Pixel"),
            "Pixel s’est reconnecté. Supprimez-le dans les paramètres pour ne plus l’autoriser.");
  EXPECT_EQ(reconnected_notification_body("xx", "Pixel"), reconnected_notification_body("en", "Pixel"));
  // The name is put in as it is: braces in it are not placeholders.
  EXPECT_EQ(reconnected_notification_body("en", "{}<b>"), "{}<b> reconnected. Remove it in Settings to stop allowing it.");
  // Every code has its own body with the name in it exactly once.
  std::set<std::string> bodies;
  // Each code must give a body with the name and no leftover "{}"; collecting them in a set makes
  // two codes sharing one text drop the count below 18.
  for (auto code : kUiLanguageCodes) {
    auto body = reconnected_notification_body(code, "NAME");
    EXPECT_NE(body.find("NAME"), std::string::npos) << code;
    EXPECT_EQ(body.find("{}"), std::string::npos) << code;
    bodies.insert(body);
  }
  EXPECT_EQ(bodies.size(), 18u);
}

// The shell fixture records each call the forwarder makes, in order, and can be told to fail an
// operation.
struct ForwarderFixture : ::testing::Test {
  test_support::ShellFixture f;
  std::shared_ptr<core::AgentShared> shared;

  // Runs the forwarder over these events until the channel is drained and closed.
  void forward(std::vector<AgentEvent> events) {
    // All events are queued before the forwarder runs; dropping the sender in its own block closes
    // the channel, so the forwarder reaches its end and block_on can return.
    auto [tx, rx] = base::unbounded_channel<AgentEvent>();
    for (auto& e : events) tx.send(std::move(e));
    { auto drop = std::move(tx); }
    ASSERT_TRUE(base::block_on(f.runtime.executor(), forward_agent_events(&f.shell, std::move(rx))));
  }
  // Stores a bare agent whose shared config carries the given language and keeps the shared
  // pointer, so a test can change the language between forwards.
  void run_agent_with_language(std::optional<std::string> language) {
    auto handle = test_support::bare_agent_handle();
    handle.shared->config.lock()->ui_language = std::move(language);
    shared = handle.shared;
    f.state->agent.blocking_lock()->emplace(std::move(handle));
  }
};

// A pair request is emitted to the page first, then the settings window is restored, shown and
// focused, in that order.
TEST_F(ForwarderFixture, PairRequestEmitsThenBringsTheWindowUp) {
  ASSERT_FALSE(f.shell.window_visible("settings"));
  forward({AgentEvent::PairRequested{"r-1", "Pixel", "10.0.0.2"}});
  const auto calls = f.shell.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (ShellCall{"emit", {"agent://event", agent_event_payload(AgentEvent::PairRequested{"r-1", "Pixel", "10.0.0.2"})}}));
  EXPECT_EQ(calls[1].op, "restore_window_state");
  EXPECT_EQ(calls[2].op, "show_window");
  EXPECT_EQ(calls[3].op, "focus_window");
  EXPECT_TRUE(f.shell.window_visible("settings"));
}

// An auto-approval emits, then shows a notification titled "Pordavix" in the agent's language; the
// name goes in as it is, markup characters included, and the window stays hidden.
TEST_F(ForwarderFixture, AutoApprovalNotifiesInTheUiLanguage) {
  run_agent_with_language("de");
  forward({AgentEvent::PairAutoApproved{"Pixel <8> & co", ClientPlatform::Android}});
  const auto calls = f.shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "emit");
  EXPECT_EQ(calls[1], (ShellCall{"show_notification",
                                 {"Pordavix", reconnected_notification_body("de", "Pixel <8> & co")}}));
  EXPECT_FALSE(f.shell.window_visible("settings"));
}

// The language is read from the agent's config for each notification, so the change to "ko"
// between the two forwards shows in the second; an unset language goes through
// normalize_ui_language.
TEST_F(ForwarderFixture, LanguageChangesApplyToTheNextNotification) {
  run_agent_with_language(std::nullopt);
  forward({AgentEvent::PairAutoApproved{"A", std::nullopt}});
  shared->config.lock()->ui_language = "ko";
  forward({AgentEvent::PairAutoApproved{"B", std::nullopt}});
  const auto notes = f.shell.calls_of("show_notification");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].args[1], reconnected_notification_body(normalize_ui_language(std::nullopt), "A"));
  EXPECT_EQ(notes[1].args[1], reconnected_notification_body("ko", "B"));
}

// These events produce one emit each with the same payload, in the order sent, and nothing else.
TEST_F(ForwarderFixture, OtherEventsOnlyReachThePageInOrder) {
  std::vector<AgentEvent> events = {AgentEvent::PairCompleted{"P", ClientPlatform::Ios},
                                    AgentEvent::ClientConnected{"P", ClientPlatform::Ios},
                                    AgentEvent::ClientDisconnected{"P"}};
  forward(events);
  const auto calls = f.shell.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i], (ShellCall{"emit", {"agent://event", agent_event_payload(events[i])}}));
}

// Both emit and the notification fail, yet the notification is still attempted once and the pair
// request after it still brings the window up.
TEST_F(ForwarderFixture, FailuresToEmitOrNotifyDoNotStopTheForwarder) {
  f.shell.fail("emit", "no page");
  f.shell.fail("show_notification", "no notification server");
  forward({AgentEvent::PairAutoApproved{"A", std::nullopt}, AgentEvent::PairRequested{"r", "B", "1.2.3.4"}});
  EXPECT_EQ(f.shell.calls_of("show_notification").size(), 1u);
  EXPECT_TRUE(f.shell.window_visible("settings"));
}

// The sender stays open here, so the spawned forwarder keeps running on its own thread; the test
// polls until the window is shown.
TEST_F(ForwarderFixture, SpawnedForwarderFollowsTheChannel) {
  auto [tx, rx] = base::unbounded_channel<AgentEvent>();
  spawn_agent_event_forwarder(f.shell, std::move(rx));
  tx.send(AgentEvent::PairRequested{"r-9", "Late", "10.0.0.9"});
  // The follow-up (the window shown) comes from the forwarder's thread.
  ASSERT_TRUE(pordavix::test::wait_until([&] { return f.shell.window_visible("settings"); }));
  // By the time the window is up, the event has been emitted exactly once.
  EXPECT_EQ(f.shell.calls_of("emit").size(), 1u);
}

}  // namespace
}  // namespace pordavix::desktop
