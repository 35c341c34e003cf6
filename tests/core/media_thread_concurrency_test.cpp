// link: pordavix_core_media
// The media thread and its handle under load: Windows' callbacks fire from the platform's
// thread while the media thread refreshes and other threads read and command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/media_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace testing;

TEST_F(MediaThreadFixture, CallbacksDuringRefreshesAndConcurrentCallers) {
  auto a = driver.add_session(session_spec(u"a.exe", u"One"), true);
  start();

  std::atomic<bool> done{false};
  std::thread player([&] {
    for (int i = 0; i < 200; ++i) {
      driver.set_playback_status(a, i % 2 ? 4 : 5);
      driver.set_media(a, i % 2 ? u"One" : u"Two", u"Artist", u"Album");
      driver.set_thumbnail(a, MediaDriver::ThumbnailState{u"image/png", {static_cast<std::uint8_t>(i)}});
      auto b = driver.add_session(session_spec(u"b.exe"));
      driver.fire_timeline_properties_changed(a);
      driver.remove_session(b);
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      auto list = media->list_sessions();
      (void)media->active_session_id();
      for (const auto& s : list) EXPECT_FALSE(s.id.empty());
    }
  });
  std::thread commander([&] {
    while (!done) {
      (void)media->run_command("a.exe", MediaCommand::Toggle{});
      (void)media->session_artwork("a.exe");
      (void)media->session_is_live("b.exe");
      (void)media->player_processes();
    }
  });
  std::size_t events_seen = 0;
  while (!done) {
    if (events.recv_for(std::chrono::milliseconds(10))) ++events_seen;
  }
  player.join();
  reader.join();
  commander.join();
  settle();
  EXPECT_GT(events_seen, 0u);
  media.reset();
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
  EXPECT_EQ(driver.subscription_count(a), 0u);
}

}  // namespace
}  // namespace pordavix::core
