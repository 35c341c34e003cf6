// link: pordavix_core_media
// The media thread on the emulated desktop: start, refresh, change events, the pending
// transition, shutdown, and the handle's failures.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "core/media/windows/refresh.hpp"
#include "support/media_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace testing;
using platform::PlatformError;

TEST_F(MediaThreadFixture, FirstListAfterStartHasTheFirstRefresh) {
  driver.add_session(session_spec(u"Spotify.exe", u"One"));
  auto vlc = driver.add_session(session_spec(u"vlc.exe", u"Two", 5), /*make_current=*/true);
  start();
  auto list = media->list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "Spotify.exe");
  EXPECT_EQ(list[1].title, "Two");
  EXPECT_EQ(media->active_session_id(), "vlc.exe");
  EXPECT_EQ(drain(), std::vector<MediaEvent>{sessions_changed});
  EXPECT_EQ(driver.subscription_count(vlc), 3u);
  EXPECT_EQ(driver.manager_subscription_count(), 2u);
}

TEST_F(MediaThreadFixture, FailedManagerRequestIsTheReadyText) {
  driver.fail("RequestAsync", {platform::E_ACCESSDENIED_HR, "Access is denied."});
  auto started = WindowsMedia::start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "platform error: failed to get GlobalSystemMediaTransportControlsSessionManager: Access is denied. "
            "(0x80070005)");
  EXPECT_EQ(driver.call_count("GetSessions"), 0u);
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
}

TEST_F(MediaThreadFixture, ThreadThatDiesBeforeReadyFailsTheStart) {
  driver.crash("GetSessions");
  auto started = WindowsMedia::start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), MediaError::platform("media thread exited before starting"));
}

TEST_F(MediaThreadFixture, ChangesAreRefreshedAndAnnounced) {
  auto a = driver.add_session(session_spec(u"a.exe"));
  start();
  drain();
  auto b = driver.add_session(session_spec(u"b.exe"), true);
  driver.set_playback_status(a, 5);
  settle();
  auto list = media->list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, PlaybackStatus::Paused);
  EXPECT_EQ(media->active_session_id(), "b.exe");
  // One committed refresh per notification, changed or not.
  EXPECT_EQ(drain().size(), 3u);

  driver.remove_session(b);
  settle();
  EXPECT_EQ(media->list_sessions().size(), 1u);
  EXPECT_EQ(media->active_session_id(), std::nullopt);
  EXPECT_EQ(driver.subscription_count(b), 0u);
}

TEST_F(MediaThreadFixture, TrackChangeResetsMediaThenSendsArtwork) {
  auto key = driver.add_session(session_spec(u"a.exe", u"One"));
  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {1, 2}});
  start();
  drain();

  driver.set_media(key, u"Two", u"Artist", u"Album");
  settle();
  const Artwork art{"image/png", {1, 2}};
  EXPECT_EQ(drain(), (std::vector<MediaEvent>{MediaEvent::MediaReset{"a.exe"}, sessions_changed,
                                              MediaEvent::ArtworkChanged{"a.exe", art}}));
  EXPECT_EQ(media->list_sessions()[0].title, "Two");

  // Unchanged metadata and thumbnail: only the refresh.
  driver.fire_media_properties_changed(key);
  settle();
  EXPECT_EQ(drain(), std::vector<MediaEvent>{sessions_changed});

  // A thumbnail that disappears.
  driver.set_thumbnail(key, std::nullopt);
  settle();
  EXPECT_EQ(drain(), (std::vector<MediaEvent>{sessions_changed, MediaEvent::ArtworkChanged{"a.exe", std::nullopt}}));

  // An artwork request reads afresh and answers nothing for an unknown session.
  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/jpeg", {7}});
  EXPECT_EQ(media->session_artwork("a.exe"), (Artwork{"image/jpeg", {7}}));
  EXPECT_EQ(media->session_artwork("nope"), std::nullopt);
}

TEST_F(MediaThreadFixture, FailingRefreshChangesNothing) {
  driver.add_session(session_spec(u"a.exe"));
  start();
  drain();
  base::log::ScopedCapture capture;
  driver.fail("GetSessions", {platform::E_FAIL_HR, ""});
  driver.add_session(session_spec(u"b.exe"));
  settle();
  EXPECT_EQ(media->list_sessions().size(), 1u);
  EXPECT_TRUE(drain().empty());
  auto warn = capture->with_message("native playback trace");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn[0].fields["event"], "refresh_api_failed");
  EXPECT_EQ(warn[0].fields["hresult"], "0x80004005");

  // A failing size read empties the list and commits it.
  driver.clear_faults();
  driver.fail("SessionList.Size", {platform::E_FAIL_HR, ""});
  driver.fire_sessions_changed();
  settle();
  EXPECT_TRUE(media->list_sessions().empty());
  EXPECT_EQ(drain(), std::vector<MediaEvent>{sessions_changed});
}

TEST_F(MediaThreadFixture, DuplicateIdsGiveTwoSnapshotsAndOneEntry) {
  driver.add_session(session_spec(u"a.exe", u"One"));
  driver.add_session(session_spec(u"a.exe", u"Two"));
  base::log::ScopedCapture capture;
  start();
  auto list = media->list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].title, "Two");
  std::size_t registered = 0;
  for (const auto& e : capture->with_message("native playback trace"))
    if (e.fields["event"] == "registered_state_changed") ++registered;
  EXPECT_EQ(registered, 1u);
}

TEST_F(MediaThreadFixture, ASessionThatReplacesAnotherUnderItsIdIsFollowed) {
  auto first = driver.add_session(session_spec(u"chrome.exe", u"Tab one"));
  start();
  drain();
  // The session closes and another opens under the same id before the media thread looks again
  // (a second tab of one player, a player restarted quickly).
  auto gate = driver.block("GetSessions");
  driver.fire_sessions_changed();
  ASSERT_TRUE(gate->wait_entered(1));
  driver.remove_session(first);
  auto second = driver.add_session(session_spec(u"chrome.exe", u"Tab two"));
  driver.clear_faults();
  gate->release();
  settle();
  EXPECT_EQ(media->list_sessions().at(0).title, "Tab two");
  EXPECT_EQ(driver.subscription_count(second), 3u);
  drain();

  // Its changes arrive: it pauses and changes track.
  driver.set_playback_status(second, 5);
  settle();
  EXPECT_EQ(media->list_sessions().at(0).status, PlaybackStatus::Paused);
  drain();
  driver.set_media(second, u"Tab two, next", u"Artist", u"Album");
  settle();
  EXPECT_EQ(drain(), (std::vector<MediaEvent>{MediaEvent::MediaReset{"chrome.exe"}, sessions_changed,
                                              MediaEvent::ArtworkChanged{"chrome.exe", std::nullopt}}));
  EXPECT_EQ(media->list_sessions().at(0).title, "Tab two, next");
}

// The hold runs on a clock that only the test moves.
class PendingTransition : public MediaThreadFixture {
 protected:
  void SetUp() override {
    driver.set_transport_effects(false);  // the player changes nothing by itself
    a = driver.add_session(session_spec(u"a.exe", u"One"), true);
    b = driver.add_session(session_spec(u"b.exe", u"Other", 5));
    options.clock = clock;
  }
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  MediaOptions options;
  std::uint64_t a = 0, b = 0;
};

TEST_F(PendingTransition, HoldsBackListsWithoutTheCommandedSession) {
  start(options);
  ASSERT_TRUE(media->run_command("a.exe", MediaCommand::Next{}).has_value());
  settle();
  drain();

  base::log::ScopedCapture capture;
  driver.set_current_session(std::nullopt);  // the player is between tracks
  settle();
  EXPECT_EQ(media->active_session_id(), "a.exe");
  EXPECT_TRUE(drain().empty());
  bool logged = false;
  for (const auto& e : capture->with_message("native playback trace"))
    logged |= e.fields["event"] == "active_session_changed" && e.fields["active_sid"] == "none";
  EXPECT_TRUE(logged);

  driver.set_current_session(b);  // another session current, but not playing: still held
  settle();
  EXPECT_EQ(media->active_session_id(), "a.exe");

  driver.set_current_session(a);  // the commanded session is current again: published
  settle();
  EXPECT_EQ(drain(), std::vector<MediaEvent>{sessions_changed});
  driver.set_current_session(std::nullopt);  // ... and the hold goes on
  settle();
  EXPECT_EQ(media->active_session_id(), "a.exe");

  driver.set_media(a, u"Two", u"Artist", u"Album");  // new track plays on the commanded session
  driver.set_current_session(a);
  settle();
  driver.set_current_session(std::nullopt);  // the hold is over
  settle();
  EXPECT_EQ(media->active_session_id(), std::nullopt);
}

TEST_F(PendingTransition, PropertiesOfASessionNotYetPublishedNeverReset) {
  start(options);
  ASSERT_TRUE(media->run_command("a.exe", MediaCommand::Next{}).has_value());
  settle();  // the command's own refresh reads the player before the changes below
  driver.set_current_session(std::nullopt);
  auto c = driver.add_session(session_spec(u"c.exe", u"One"));
  settle();  // c is registered, but the lists that hold it are held back
  drain();
  driver.update_session(c, [](auto& s) { s.thumbnail = MediaDriver::ThumbnailState{u"image/png", {1}}; });
  driver.set_media(c, u"Two", u"Artist", u"Album");
  settle();
  EXPECT_EQ(drain(), (std::vector<MediaEvent>{MediaEvent::ArtworkChanged{"c.exe", Artwork{"image/png", {1}}}}));
}

TEST_F(PendingTransition, AnotherPlayingSessionEndsTheHold) {
  start(options);
  ASSERT_TRUE(media->run_command("a.exe", MediaCommand::Previous{}).has_value());
  driver.set_playback_status(b, 4);
  driver.set_current_session(b);
  settle();
  EXPECT_EQ(media->active_session_id(), "b.exe");
}

TEST_F(PendingTransition, OnlyTheCurrentSessionStartsAHold) {
  start(options);
  ASSERT_TRUE(media->run_command("b.exe", MediaCommand::Next{}).has_value());
  driver.set_current_session(std::nullopt);
  settle();
  EXPECT_EQ(media->active_session_id(), std::nullopt);
}

TEST_F(PendingTransition, TimesOutWithARefresh) {
  start(options);
  drain();
  base::log::ScopedCapture capture;
  ASSERT_TRUE(media->run_command("a.exe", MediaCommand::Next{}).has_value());
  // The command's own refresh, then, with nothing else queued, the refresh at the deadline.
  EXPECT_TRUE(events.recv_for(std::chrono::seconds(10)).has_value());
  settle();
  EXPECT_TRUE(capture->with_message("processing media refresh").empty());
  clock->advance(options.transition_hold);
  EXPECT_TRUE(events.recv_for(std::chrono::seconds(10)).has_value());
  auto refreshes = capture->with_message("processing media refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].fields["source"], "transition_timeout");
  // The transition is over: the loop waits without a limit again.
  settle();
  EXPECT_EQ(capture->with_message("processing media refresh").size(), 1u);
}

TEST(MediaActor, RequestsQueuedBehindStopAreNeverAnswered) {
  auto driver = MediaDriver::install_fresh();
  auto shared = std::make_shared<MediaHandleShared>();
  auto [tx, rx] = base::unbounded_channel<MediaRequest>();
  auto [etx, erx] = base::unbounded_channel<MediaEvent>();
  auto [ready_tx, ready_rx] = base::oneshot<ReadyReport>();
  std::thread actor([&, rx = std::move(rx), etx = std::move(etx), ready_tx = std::move(ready_tx)]() mutable {
    media_actor(std::move(rx), tx, std::move(etx), shared, std::move(ready_tx), MediaOptions{});
  });
  ASSERT_TRUE(ready_rx.recv().has_value());
  auto gate = driver.block("GetSessions");
  tx.send(MediaRequest::Refresh{"test"});
  ASSERT_TRUE(gate->wait_entered(1));
  tx.send(MediaRequest::Stop{});
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  tx.send(MediaRequest::SessionIsLive{"a", std::move(reply_tx)});
  gate->release();
  actor.join();
  EXPECT_EQ(reply_rx.recv().error(), base::RecvError::Closed);
  EXPECT_FALSE(tx.send(MediaRequest::Refresh{"late"}));
  while (erx.recv()) {
  }  // ends: the event channel is closed
  EXPECT_EQ(driver.live_objects(), 0);
}

TEST_F(MediaThreadFixture, HandleReportsAThreadThatIsGone) {
  driver.add_session(session_spec(u"a.exe"));
  start();
  auto gate = driver.block("GetSessions");
  driver.crash("GetPlaybackInfo");
  // The command's lookup waits at the gate; the thread then dies inside the command.
  std::expected<PlayerKeys, MediaError> plain, selected;
  std::thread first([&] { plain = media->run_command_with("a.exe", MediaCommand::Play{}, false); });
  ASSERT_TRUE(gate->wait_entered(1));
  std::thread second([&] { selected = media->run_command_with("a.exe", MediaCommand::Play{}, true); });
  // For a selected player, a request that was refused and one that was dropped read the same.
  gate->release();
  first.join();
  second.join();
  EXPECT_EQ(plain.error(), MediaError::platform("media thread dropped reply"));
  EXPECT_EQ(selected.error(), MediaError::unavailable());

  EXPECT_EQ(media->run_command("a.exe", MediaCommand::Play{}).error(), MediaError::platform("media thread not running"));
  EXPECT_EQ(media->run_selected_command("a.exe", MediaCommand::Play{}).error(), MediaError::unavailable());
  EXPECT_EQ(media->prepare_session("a.exe", std::nullopt).error(), MediaError::unavailable());
  EXPECT_EQ(media->session_artwork("a.exe"), std::nullopt);
  EXPECT_FALSE(media->session_is_live("a.exe"));
  EXPECT_EQ(media->list_sessions().size(), 1u);  // the last published list stays
}

TEST_F(MediaThreadFixture, EventReceiverIsHandedOutOnceAndClosesWithTheThread) {
  start();
  EXPECT_FALSE(media->take_media_events().has_value());
  media.reset();
  drain();
  EXPECT_EQ(events.recv(), std::nullopt);
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
  EXPECT_EQ(driver.live_objects(), 0);
}

}  // namespace
}  // namespace pordavix::core
