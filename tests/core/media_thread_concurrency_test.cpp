// link: pordavix_core_media
// The media thread and its handle under load: Windows' callbacks fire from the platform's
// thread while the media thread refreshes and other threads read and command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/media/players.hpp"
#include "support/media_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace testing;

// Three threads drive the media thread at once while this thread counts events. Afterwards,
// dropping the handle must leave no subscription on the manager or on session a.
TEST_F(MediaThreadFixture, CallbacksDuringRefreshesAndConcurrentCallers) {
  // Session a is made current so that every refresh sees an active session from the start.
  auto a = driver.add_session(session_spec(u"a.exe", u"One"), true);
  start();

  std::atomic<bool> done{false};
  std::thread player([&] {
    for (int i = 0; i < 200; ++i) {
      // Status, title and thumbnail byte all alternate or change each round. Every round is
      // therefore a real change, with a track change, artwork and a refresh to announce.
      driver.set_playback_status(a, i % 2 ? 4 : 5);
      driver.set_media(a, i % 2 ? u"One" : u"Two", u"Artist", u"Album");
      driver.set_thumbnail(a, MediaDriver::ThumbnailState{u"image/png", {static_cast<std::uint8_t>(i)}});
      // b is added and removed within the same round. The session list and its subscriptions churn
      // while refreshes are running.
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
      // Every published entry must carry an id, even when it is read in the middle of a refresh.
      for (const auto& s : list) EXPECT_FALSE(s.id.empty());
    }
  });
  // The commander targets a.exe, which always exists, and b.exe, which exists only part of each
  // round.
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
    // The 10 ms timeout lets the loop notice done shortly after the player finishes.
    if (events.recv_for(std::chrono::milliseconds(10))) ++events_seen;
  }
  player.join();
  reader.join();
  commander.join();
  // Settling lets the media thread finish the refreshes queued by the last changes before the
  // leftover events are drained.
  settle();
  // On a busy machine the player may finish before the first event is read: those count too.
  events_seen += drain().size();
  EXPECT_GT(events_seen, 0u);
  // Resetting the handle stops the media thread. Its shutdown must unsubscribe from the manager
  // and from a.
  media.reset();
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
  EXPECT_EQ(driver.subscription_count(a), 0u);
}

TEST_F(MediaThreadFixture, CatalogWorkerWithChurningPlayers) {
  auto p = driver.add_player({.exe_file = u"Spotify.exe", .window_title = u"Song - Spotify",
                              .session = session_spec(u"Spotify.exe", u"Song", 4)});
  MediaOptions options;
  // The short prepare window and poll, together with the 2 ms refresh interval below, make the
  // catalog worker cycle many times during the 100 rounds.
  options.prepare_window = std::chrono::milliseconds(10);
  options.prepare_poll = std::chrono::milliseconds(2);
  auto started = WindowsMedia::start(options);
  ASSERT_TRUE(started.has_value());
  auto catalog = *PlayerCatalog::create(std::move(*started), {.refresh_interval = std::chrono::milliseconds(2)});
  auto rx = *catalog->take_media_events();

  std::atomic<bool> done{false};
  std::thread player([&] {
    for (int i = 0; i < 100; ++i) {
      // Each round adds a second Spotify session, retitles the player's window, and adds then ends
      // a vlc player. The catalog's processes, windows and sessions all shift under the caller.
      auto key = driver.add_session(session_spec(u"Spotify.exe", i % 2 ? u"One" : u"Two", 4));
      driver.update_window(p.hwnd, [&](auto& w) { w.title = i % 2 ? u"One" : u"Two"; });
      auto other = driver.add_player({.exe_file = u"vlc.exe", .window_title = u"VLC",
                                      .session = session_spec(u"vlc.exe")});
      driver.remove_session(key);
      // The process ends before its session is removed, so the catalog can meet a session whose
      // process is already gone.
      driver.end_process(other.pid);
      driver.remove_session(*other.session);
    }
    done = true;
  });
  std::thread caller([&] {
    // These calls target players that come and go, so they may succeed or fail; only crashes and
    // hangs matter here.
    while (!done) {
      (void)catalog->list_sessions();
      (void)catalog->active_session_id();
      (void)catalog->prepare_session("Spotify.exe", std::nullopt);
      (void)catalog->run_command("vlc.exe", MediaCommand::Pause{});
    }
  });
  while (!done) (void)rx.recv_for(std::chrono::milliseconds(10));
  player.join();
  caller.join();
  // The catalog owns the started media handle, so resetting it must also release the manager
  // subscriptions.
  catalog.reset();
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
}

}  // namespace
}  // namespace pordavix::core
