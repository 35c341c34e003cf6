// link: pordavix_core_media
// Transport commands, the fallback to the current session, and bringing a vanished player back.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/log.hpp"
#include "core/media/windows/commands.hpp"
#include "core/media/windows/processes.hpp"
#include "support/media_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace testing;
using platform::PlatformError;
namespace winrt = platform::winrt;

// Tests the media command layer on the emulated platform. execute_command maps each MediaCommand
// to one session call and turns failures into MediaError. skip_target_ticks computes a seek target
// from position, status and last update on an injected clock. window_handle_of_identity reads the
// handle out of a window identity. The MediaThreadFixture tests then go through the media thread:
// the fallback to the current session, spans carried into traces, and prepare_session raising a
// vanished player's window. The last test records every platform touch and checks that each one
// happens on the media thread.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
// Together with max64, these are the bounds where seek and skip targets must saturate instead of
// overflowing.
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
// A fixed start in Unix milliseconds for the manual clock. The cases place last-update times
// relative to it.
constexpr std::uint64_t now_ms = 1'700'000'000'000ULL;

class MediaCommands : public ::testing::Test {
 protected:
  // Looks a session up through the emulated session manager and dereferences both results. The
  // session with that id must already have been added.
  std::shared_ptr<MediaSession> session(std::string_view id) {
    auto manager = *(*winrt::GetActivationFactory(winrt::SESSION_MANAGER_CLASS))->RequestAsync();
    return *find_live_session(*manager, id);
  }
  MediaDriver driver = MediaDriver::install_fresh();
  base::ManualClock clock{now_ms};
};

TEST_F(MediaCommands, EachCommandCallsItsWindowsOperation) {
  struct Case {
    MediaCommand command;
    const char* call;
    std::int64_t argument;
  };
  // Seek takes milliseconds and the platform takes 100 ns ticks, so the value is multiplied by
  // 10,000: 5,000 ms gives 50,000,000. Negative values pass through. Halves of the int64 bounds
  // overflow when multiplied and saturate at max64 and min64. Shuffle goes as 1 or 0, and the
  // repeat modes Off, One and All go as 0, 1 and 2.
  const Case cases[] = {
      {MediaCommand::Play{}, "TryPlayAsync", 0},
      {MediaCommand::Pause{}, "TryPauseAsync", 0},
      {MediaCommand::Stop{}, "TryStopAsync", 0},
      {MediaCommand::Toggle{}, "TryTogglePlayPauseAsync", 0},
      {MediaCommand::Next{}, "TrySkipNextAsync", 0},
      {MediaCommand::Previous{}, "TrySkipPreviousAsync", 0},
      {MediaCommand::Seek{5'000}, "TryChangePlaybackPositionAsync", 50'000'000},
      {MediaCommand::Seek{-1}, "TryChangePlaybackPositionAsync", -10'000},
      {MediaCommand::Seek{max64 / 2}, "TryChangePlaybackPositionAsync", max64},
      {MediaCommand::Seek{min64 / 2}, "TryChangePlaybackPositionAsync", min64},
      {MediaCommand::SetShuffle{true}, "TryChangeShuffleActiveAsync", 1},
      {MediaCommand::SetShuffle{false}, "TryChangeShuffleActiveAsync", 0},
      {MediaCommand::SetRepeat{RepeatMode::Off}, "TryChangeAutoRepeatModeAsync", 0},
      {MediaCommand::SetRepeat{RepeatMode::One}, "TryChangeAutoRepeatModeAsync", 1},
      {MediaCommand::SetRepeat{RepeatMode::All}, "TryChangeAutoRepeatModeAsync", 2},
  };
  driver.add_session(session_spec(u"a.exe"));
  auto s = session("a.exe");
  for (const auto& c : cases) {
    // Each case checks only the most recent transport call, since the log keeps growing.
    EXPECT_TRUE(execute_command(*s, c.command, clock).has_value()) << c.call;
    auto log = driver.transport_calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().call, c.call);
    EXPECT_EQ(log.back().argument, c.argument) << c.call;
  }
}

TEST_F(MediaCommands, FailuresMapToMediaErrors) {
  auto key = driver.add_session(session_spec(u"a.exe"));
  auto s = session("a.exe");
  base::log::ScopedCapture capture;
  // When the session accepts no commands, the API reports the command as not accepted, without an
  // error, and this maps to unsupported.
  driver.update_session(key, [](auto& st) { st.accepts_commands = false; });
  EXPECT_EQ(execute_command(*s, MediaCommand::Play{}, clock).error(), MediaError::unsupported());

  // A failing HRESULT becomes a platform error whose text is the message followed by the code in
  // hex.
  driver.fail("TryPauseAsync", {platform::E_ACCESSDENIED_HR, "Access is denied."});
  EXPECT_EQ(execute_command(*s, MediaCommand::Pause{}, clock).error(),
            MediaError::platform("Access is denied. (0x80070005)"));

  // Once its session is removed, the held object still answers, but with a disconnected-object
  // error.
  driver.remove_session(key);
  EXPECT_EQ(execute_command(*s, MediaCommand::Stop{}, clock).error(),
            MediaError::platform("The object invoked has disconnected from its clients. (0x80010108)"));

  auto results = capture->with_message("native playback trace");
  // One record per command. Only the not-accepted result has no HRESULT ("none"), and only the two
  // HRESULT failures log "media API failed".
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].fields["event"], "command_api_result");
  EXPECT_EQ(results[0].fields["accepted"], false);
  EXPECT_EQ(results[0].fields["api_error"], false);
  EXPECT_EQ(results[0].fields["hresult"], "none");
  EXPECT_EQ(results[1].fields["api_error"], true);
  EXPECT_EQ(results[1].fields["hresult"], "0x80070005");
  EXPECT_EQ(capture->with_message("media API failed").size(), 2u);
}

TEST_F(MediaCommands, SkipTargets) {
  struct Case {
    const char* name;
    std::int32_t status;
    bool timeline;
    std::int64_t position_ms;
    std::optional<std::int64_t> updated_ms_ago;  // none: LastUpdatedTime unreadable
    std::int64_t delta_ms;
    std::int64_t expected_ms;
  };
  // Status 4 is the playing case and 5 the paused case, as the case names give. Traced: playing
  // from 3,000 ms, updated 4,000 ms ago, plus 1,000 gives 8,000. Paused ignores the age: 3,000 +
  // 2,000 = 5,000. An update in the future, or an unreadable one, adds nothing. Negative positions
  // and targets below zero clamp to 0. Without a timeline the position counts as 0. Nothing clamps
  // at the duration.
  const Case cases[] = {
      {"paused, back beyond the start", 5, true, 3'000, 0, -10'000, 0},
      {"paused, forward", 5, true, 3'000, 4'000, 2'000, 5'000},
      {"playing adds the time since the update", 4, true, 3'000, 4'000, 1'000, 8'000},
      {"playing, update in the future adds nothing", 4, true, 3'000, -4'000, 1'000, 4'000},
      {"playing, update unreadable", 4, true, 3'000, std::nullopt, 1'000, 4'000},
      {"negative position counts as 0", 5, true, -3'000, 0, 1'000, 1'000},
      {"no timeline", 4, false, 3'000, 0, 7'000, 7'000},
      {"beyond duration is passed on", 5, true, 3'000, 0, 1'000'000'000, 1'000'003'000},
  };
  auto key = driver.add_session(session_spec(u"a.exe"));
  auto s = session("a.exe");
  for (const auto& c : cases) {
    driver.update_session(key, [&](auto& st) {
      st.playback_status = c.status;
      st.has_timeline = c.timeline;
      // Milliseconds times 10,000 give the platform's 100 ns ticks.
      st.position_ticks = c.position_ms * 10'000;
      st.last_updated_ticks =
          c.updated_ms_ago ? std::optional(platform::filetime_of_unix_ms(now_ms - *c.updated_ms_ago)) : std::nullopt;
    });
    // For the unreadable case, the LastUpdatedTime read is made to fail, so no elapsed time can be
    // added.
    if (!c.updated_ms_ago) driver.fail("LastUpdatedTime", {platform::E_FAIL_HR, ""}, std::nullopt, 1);
    EXPECT_EQ(skip_target_ticks(*s, c.delta_ms, clock), c.expected_ms * 10'000) << c.name;
  }
  // Huge deltas saturate: the maximum stays at max64, and the minimum clamps at position 0.
  EXPECT_EQ(skip_target_ticks(*s, max64, clock), max64);
  EXPECT_EQ(skip_target_ticks(*s, min64, clock), 0);
  // The position left from the last case is 3,000 ms. With playback info failing, the status is
  // not known to be playing, so 3,000 + 1,000 = 4,000 and the 4 s since the update are ignored.
  driver.fail("GetPlaybackInfo", {platform::E_FAIL_HR, ""});  // not known to play: no time added
  driver.update_session(key, [&](auto& st) {
    st.playback_status = 4;
    st.has_timeline = true;
    st.last_updated_ticks = platform::filetime_of_unix_ms(now_ms - 4'000);
  });
  EXPECT_EQ(skip_target_ticks(*s, 1'000, clock), 4'000 * 10'000);
}

TEST(WindowIdentity, HandleIsTheLastDecimalPart) {
  // Only the part after the last colon is read, as an unsigned decimal with an optional plus sign.
  // A string with no colon is read whole. Values above the uint64 maximum, empty parts, a bare
  // sign, a minus sign, trailing characters or a leading space all give no handle.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"10:1:2:65552", 65552},
      {"10:1:2:+7", 7},
      {"42", 42},
      {"10:1:2:18446744073709551615", 18446744073709551615ULL},
      {"10:1:2:18446744073709551616", std::nullopt},
      {"10:1:2:", std::nullopt},
      {"10:1:2:+", std::nullopt},
      {"10:1:2:-", std::nullopt},
      {"10:1:2:-5", std::nullopt},
      {"10:1:2:5x", std::nullopt},
      {"10:1:2: 5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(window_handle_of_identity(text), expected) << text;
}

// --- through the media thread ----------------------------------------------------------------

TEST_F(MediaThreadFixture, VanishedSessionFallsBackToTheCurrentOne) {
  // The second argument makes this the current session, which the fallback below relies on.
  driver.add_session(session_spec(u"Spotify.exe", u"Song", 5), true);
  start();
  base::log::ScopedCapture capture;
  // An unknown id with selected false is sent to the current session instead. The returned keys
  // name the player that actually received the command.
  auto keys = media->run_command_with("gone.exe", MediaCommand::Play{}, false);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  EXPECT_EQ(*keys, (PlayerKeys{"spotify", "native"}));
  EXPECT_EQ(driver.transport_calls().back().app_id, u"Spotify.exe");
  bool retargeted = false;
  for (const auto& e : capture->with_message("native playback trace"))
    retargeted |= e.fields["event"] == "legacy_command_retargeted" && e.fields["sid"] == short_session_id("Spotify.exe");
  EXPECT_TRUE(retargeted);

  // With selected true the same unknown id is refused, and no second transport call is made.
  EXPECT_EQ(media->run_command_with("gone.exe", MediaCommand::Play{}, true).error(),
            MediaError::session_not_found("gone.exe"));
  EXPECT_EQ(driver.transport_calls().size(), 1u);
}

TEST_F(MediaThreadFixture, NoFallbackWithoutAnotherCurrentSession) {
  auto key = driver.add_session(session_spec(u"a.exe"), true);
  start();
  driver.update_session(key, [](auto& s) { s.app_id = u"a.exe"; });
  // b.exe does not exist, so the command falls back to a, which is current.
  EXPECT_EQ(media->run_command("b.exe", MediaCommand::Pause{}).has_value(), true);  // a is current
  driver.set_current_session(std::nullopt);
  // settle lets the media thread observe that no session is current before the next command.
  settle();
  EXPECT_EQ(media->run_command("b.exe", MediaCommand::Pause{}).error(), MediaError::session_not_found("b.exe"));
  EXPECT_TRUE(media->session_is_live("a.exe"));
  // Session ids are compared with case, so a differently cased id is not live.
  EXPECT_FALSE(media->session_is_live("A.EXE"));
  // A lookup that fails answers false.
  driver.fail("GetSessions", {platform::E_FAIL_HR, ""});
  EXPECT_FALSE(media->session_is_live("a.exe"));
}

TEST_F(MediaThreadFixture, CommandRepliesBeforeItsRefreshAndCarriesTheCallersSpan) {
  driver.add_session(session_spec(u"VLC.exe"));
  start();
  base::log::ScopedCapture capture;
  // The span carries conn 7, which is how the records of this handling are picked out below.
  auto span = base::log::span(base::log::Level::Info, "pordavix_core::server", "phone_command", {{"conn", 7}});
  auto keys = media->run_command_with("VLC.exe", MediaCommand::Pause{}, true, span);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (PlayerKeys{"vlc", "native"}));
  // The command replies before its refresh runs, so settle waits for the refresh before the trace
  // is read.
  settle();
  // Every event of the handling, its refresh included, is recorded inside the caller's span.
  std::vector<std::string> events;
  std::string returned_outcome;
  for (const auto& e : capture->with_message("native playback trace")) {
    if (e.span_fields.value("conn", 0) != 7) continue;
    events.push_back(e.fields["event"]);
    if (e.fields["event"] == "command_returned") returned_outcome = e.fields["outcome"];
  }
  // command_returned comes before registered_state_changed. This shows the reply is sent before
  // the refresh, and that the refresh still logs inside the caller's span.
  EXPECT_EQ(events, (std::vector<std::string>{"command_begin", "before_command", "command_api_result",
                                              "after_command", "command_returned", "registered_state_changed"}));
  EXPECT_EQ(returned_outcome, "api_accepted");
  EXPECT_EQ(media->list_sessions()[0].status, PlaybackStatus::Paused);
}

class MediaPrepare : public MediaThreadFixture {
 protected:
  void SetUp() override {
    MediaOptions options;
    // The manual clock is never advanced by the test, so the prepare's waits depend only on the
    // media thread's own use of it.
    options.clock = clock;  // the prepare's wait runs on it, in no real time
    player = driver.add_player({.exe_file = u"Spotify.exe", .window_title = u"Spotify Premium",
                                .session = session_spec(u"Spotify.exe", u"Song", 5)});
    start(options);
    // The identity is read while the player's window is listed. The session is then removed, and
    // settle lets the media thread see it gone.
    identity = list_player_processes().at(0).window_identity;
    driver.remove_session(*player.session);
    settle();
  }
  std::vector<std::string> trace_events(base::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.with_message("native playback trace")) out.push_back(e.fields["event"]);
    return out;
  }
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  MediaDriver::Player player;
  std::string identity;
};

TEST_F(MediaPrepare, LiveSessionAnswersItsSnapshotWithoutTouchingWindows) {
  // A session for the same app is back before the prepare, so it is answered directly.
  driver.add_session(session_spec(u"Spotify.exe", u"Back", 4));
  settle();
  auto snap = media->prepare_session("Spotify.exe", identity);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->title, "Back");
  EXPECT_TRUE(driver.window_calls().empty());
}

TEST_F(MediaPrepare, RaisesTheMinimisedWindowAndWaitsForTheSession) {
  // A minimised window needs a restore call before it is brought to the foreground.
  driver.update_window(player.hwnd, [](auto& w) { w.iconic = true; });
  // The session returns only when the window is raised, so the prepare must raise it and then
  // poll.
  driver.on_foreground([&](std::uint64_t) { driver.add_session(session_spec(u"Spotify.exe", u"Again", 5)); });
  base::log::ScopedCapture capture;
  auto snap = media->prepare_session("Spotify.exe", identity);
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(snap->title, "Again");
  // The refresh is done when the reply comes.
  ASSERT_EQ(media->list_sessions().size(), 1u);
  auto calls = driver.window_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, "ShowWindowAsync");
  EXPECT_EQ(calls[0].argument, 9);
  EXPECT_EQ(calls[1].call, "SetForegroundWindow");
  EXPECT_EQ(driver.foreground_window(), player.hwnd);
  auto events = trace_events(capture.sink());
  const std::vector<std::string> expected = {"prepare_begin", "prepare_live_missing", "prepare_window_found",
                                             "prepare_window_restore", "prepare_window_foreground",
                                             "prepare_recovered_session", "prepare_recovered", "prepare_returned"};
  ASSERT_GE(events.size(), expected.size());
  // Only the first eight events are compared, because later records, such as the refresh's, may
  // follow.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 8), expected);
  // Index 7 is prepare_returned, which reports the outcome "ready".
  EXPECT_EQ(capture->with_message("native playback trace")[7].fields["outcome"], "ready");
}

TEST_F(MediaPrepare, SessionThatDoesNotComeBackIsUnavailable) {
  base::log::ScopedCapture capture;
  // No session comes back, so the prepare waits out its whole window and fails as unavailable.
  EXPECT_EQ(media->prepare_session("Spotify.exe", identity).error(), MediaError::unavailable());
  auto events = trace_events(capture.sink());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "prepare_recovery_timeout");
  // The 2 s window, looked at every 50 ms, on the media thread's clock.
  auto timeout = capture->with_message("native playback trace").at(events.size() - 2);
  // Polls at 0 ms and then every 50 ms up to 2,000 ms: 2,000 / 50 + 1 = 41 attempts.
  EXPECT_EQ(timeout.fields["attempts"], 41);
  EXPECT_EQ(timeout.fields["elapsed_ms"], 2000);
  // The single window call is the foreground request.
  EXPECT_EQ(driver.window_calls().size(), 1u);  // not minimised: no restore
}

TEST_F(MediaPrepare, WindowSideFailuresAreUnavailable) {
  base::log::ScopedCapture capture;
  // No identity, or one that names no titled window: no window to raise.
  EXPECT_EQ(media->prepare_session("Spotify.exe", std::nullopt).error(), MediaError::unavailable());
  // Cutting off the handle part leaves an identity that names no window handle.
  const std::string three_part = identity.substr(0, identity.rfind(':'));
  driver.remove_window(player.hwnd);
  EXPECT_EQ(media->prepare_session("Spotify.exe", three_part).error(), MediaError::unavailable());
  auto missing = capture->with_message("native playback trace");
  std::vector<std::pair<std::uint64_t, bool>> seen;
  for (const auto& e : missing)
    if (e.fields["event"] == "prepare_window_missing")
      seen.emplace_back(e.fields["source_matches"].get<std::uint64_t>(), e.fields["identity_matches"].get<bool>());
  // Both failed lookups report one source match. The three-part identity counts as an identity
  // match, yet no titled window is found for it.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{1, false}, {1, true}}));

  // A window that refuses the foreground.
  auto hwnd = driver.add_window({.pid = player.pid, .title = u"Spotify", .accepts_foreground = false});
  auto fresh = list_player_processes().at(0).window_identity;
  // The fresh identity ends in the new window's handle, as window_handle_of_identity expects.
  ASSERT_TRUE(fresh.ends_with(std::to_string(hwnd)));
  EXPECT_EQ(media->prepare_session("Spotify.exe", fresh).error(), MediaError::unavailable());
  // Even when the raise is refused, the prepare closes its trace with prepare_returned.
  EXPECT_EQ(trace_events(capture.sink()).back(), "prepare_returned");

  // A lookup failure passes through.
  driver.fail("GetSessions", {platform::E_FAIL_HR, ""}, std::nullopt, 1);
  EXPECT_EQ(media->prepare_session("Spotify.exe", fresh).error().kind, MediaError::Kind::Platform);
}

TEST_F(MediaThreadFixture, SessionObjectsAreTouchedOnlyOnTheMediaThread) {
  auto p = driver.add_player({.exe_file = u"Spotify.exe", .window_title = u"Spotify",
                              .session = session_spec(u"Spotify.exe", u"Song", 5)});
  driver.set_thumbnail(*p.session, MediaDriver::ThumbnailState{u"image/png", {1}});
  // The window is minimised so that the prepare below goes through the restore calls as well.
  driver.update_window(p.hwnd, [](auto& w) { w.iconic = true; });
  MediaOptions options;
  // A short prepare window keeps the failing prepare quick in real time.
  options.prepare_window = std::chrono::milliseconds(20);
  options.prepare_poll = std::chrono::milliseconds(5);
  driver.record_touches(true);
  start(options);
  (void)media->run_command("Spotify.exe", MediaCommand::Next{});
  (void)media->run_command("Spotify.exe", MediaCommand::Skip{1000});
  (void)media->session_artwork("Spotify.exe");
  driver.set_media(*p.session, u"Other", u"", u"");
  auto identity = media->player_processes().at(0).window_identity;
  driver.remove_session(*p.session);
  settle();
  (void)media->prepare_session("Spotify.exe", identity);
  // Dropping the media backend ends the media thread, so every recorded touch is complete before
  // the checks.
  media.reset();

  const std::set<std::string> winrt_kinds = {"Factory", "Manager", "SessionList", "Session", "MediaProperties",
                                             "PlaybackInfo", "Controls", "Timeline", "IsShuffleActive",
                                             "AutoRepeatMode", "StreamReference", "Stream", "Buffer", "DataReader"};
  const std::set<std::string> raise_calls = {"IsIconic", "ShowWindowAsync", "SetForegroundWindow"};
  std::size_t winrt_touches = 0;
  // Every touch of a platform object must come from the thread named "pordavix-media" with COM
  // initialised. The window-raising calls are checked only for their thread.
  for (const auto& t : driver.touches()) {
    if (winrt_kinds.contains(t.kind)) {
      ++winrt_touches;
      EXPECT_EQ(t.thread_name, "pordavix-media") << t.kind << "." << t.call;
      EXPECT_TRUE(t.com_initialised) << t.kind << "." << t.call;
    }
    if (raise_calls.contains(t.call)) {
      EXPECT_EQ(t.thread_name, "pordavix-media") << t.call;
    }
  }
  // More than 50 platform touches shows the calls above really exercised the objects. No live
  // objects shows that every one was released.
  EXPECT_GT(winrt_touches, 50u);
  EXPECT_EQ(driver.live_objects(), 0);
}

}  // namespace
}  // namespace pordavix::core
