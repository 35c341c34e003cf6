// link: pordavix_core_server
// The exclusive-play sequence on the fake backend, in test time: both modes' happy paths with
// their log flow, every rejection and failure code, the waits' deadlines and poll spacing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/server/exclusive_play.hpp"
#include "xplay_support.hpp"

namespace pordavix::core::testing {
namespace {

using namespace std::chrono_literals;
using Status = PlaybackStatus;
using Flow = std::vector<std::string>;

// Runs the sequence directly against a fake backend and a PollClock, so time passes only when the
// sequence sleeps and no real waiting happens.
class Sequence : public ::testing::Test {
 protected:
  // A nullopt result means success. Otherwise the returned view is the failure code that the tests
  // compare with the k-constants. The target defaults to "t".
  std::optional<std::string_view> run(std::vector<std::string> approved, bool pause_mode, std::string target = "t") {
    return run_playback_request(span, *media, target, approved, pause_mode, clock);
  }
  Flow flow() { return playback_flow(capture.sink()); }

  // Held by shared_ptr so the failure table can swap in a fresh backend for each case.
  std::shared_ptr<FakeMediaBackend> media = std::make_shared<FakeMediaBackend>();
  PollClock clock;
  base::log::ScopedCapture capture;  // before the span, which is kept only when a sink wants it
  // Every event asserted below must sit under this single span, which is why the capture is
  // declared before it.
  base::log::Span span = base::log::span(base::log::Level::Info, "pordavix_core::server", "selected_playback");
};

TEST_F(Sequence, PauseModePausesTheNamedPlayerAndConfirmsThePlay) {
  // a plays and is named; b is named but paused; c is neither named nor playing.
  media->set_sessions({xsession("a", Status::Playing), xsession("t", Status::Paused), xsession("b", Status::Paused),
                       xsession("c", Status::Stopped)});
  obey_commands(*media);
  // Only "a" is both named and playing, so it gets the only pause. "b" is already paused, and "c"
  // gets no command because it is neither named nor playing.
  EXPECT_EQ(run({"a", "b"}, true), std::nullopt);

  EXPECT_EQ(sent_commands(*media), (std::vector<std::string>{"a:pause", "t:play"}));
  // The target is prepared exactly once, with no window identity and with the request's own span
  // passed through.
  const auto prepared = media->calls_of("prepare_session");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].session_id, "t");
  EXPECT_EQ(prepared[0].window_identity, std::nullopt);
  EXPECT_EQ(prepared[0].span, span);
  // The target is prepared before anything else is touched, and each wait is bracketed by
  // snapshots. The closing play_confirmed snapshot shows that pause mode confirms the play.
  EXPECT_EQ(flow(), (Flow{"initial snapshot", "prepare_target begin", "prepare_target ready", "before_pause snapshot",
                          "pause_other begin", "pause_other api_accepted", "pause_confirmed snapshot",
                          "wait_for_pause confirmed", "play_target begin", "play_target api_returned",
                          "after_play snapshot", "play_confirmed snapshot"}));
  // obey_commands changes statuses at once, so every wait is confirmed on its first poll and the
  // clock never sleeps.
  EXPECT_EQ(clock.sleeps, 0);

  // The sid field carries the short form of the session id, not the raw id.
  const std::string sid_a = base::short_session_id("a");
  auto& sink = capture.sink();
  EXPECT_EQ(playback_event(sink, "playback trace", "pause_other", "begin").dump(),
            R"({"component":"playback","phase":"pause_other","event":"begin","sid":")" + sid_a + R"("})");
  EXPECT_EQ(playback_event(sink, "playback trace", "pause_other", "api_accepted").dump(),
            R"({"component":"playback","phase":"pause_other","event":"api_accepted","sid":")" + sid_a +
                R"(","elapsed_ms":0})");
  EXPECT_EQ(playback_event(sink, "playback trace", "prepare_target", "ready").dump(),
            R"({"component":"playback","phase":"prepare_target","event":"ready","play_enabled":true,"elapsed_ms":0})");
  EXPECT_EQ(playback_event(sink, "playback trace", "play_target", "api_returned").dump(),
            R"({"component":"playback","phase":"play_target","event":"api_returned","success":true,"elapsed_ms":0})");
  // A successful run logs only at Info level, and every event is nested only under
  // selected_playback.
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.level, base::log::Level::Info) << e.message;
    EXPECT_EQ(e.span_names, std::vector<std::string>{"selected_playback"}) << e.message;
  }
}

TEST_F(Sequence, StopModeStopsAndDoesNotWaitForThePlay) {
  // The target ignores play: stop mode does not confirm it.
  media->set_sessions({xsession("t", Status::Paused), xsession("a", Status::Playing), xsession("z", Status::Playing)});
  // "t" is deaf: it accepts the play command but stays Paused.
  obey_commands(*media, {"t"});
  // The run succeeds even though "t" never starts, because stop mode sends the play without
  // confirming it.
  EXPECT_EQ(run({"z", "a"}, false), std::nullopt);
  // In list order, not in the order the phone named them.
  EXPECT_EQ(sent_commands(*media), (std::vector<std::string>{"a:stop", "z:stop", "t:play"}));
  // There is one stop_other begin/accepted pair per playing session. The flow ends at after_play
  // with no play_confirmed step.
  EXPECT_EQ(flow(), (Flow{"initial snapshot", "prepare_target begin", "prepare_target ready", "before_stop snapshot",
                          "stop_other begin", "stop_other api_accepted", "stop_other begin", "stop_other api_accepted",
                          "stop_confirmed snapshot", "wait_for_stop confirmed", "play_target begin",
                          "play_target api_returned", "after_play snapshot"}));
}

TEST_F(Sequence, StopModeCountsPausedAndVanishedAsStopped) {
  media->set_sessions({xsession("t", Status::Paused), xsession("a", Status::Playing), xsession("b", Status::Playing)});
  FakeMediaBackend* m = media.get();
  // The stop leaves "a" Paused and makes "b" disappear. Stop mode accepts both outcomes as stopped
  // on the first poll, so the clock records no sleeps.
  media->set_command_script([m](std::string_view id, const MediaCommand&, bool) -> std::expected<PlayerKeys, MediaError> {
    if (id == "a") m->upsert_session(xsession("a", Status::Paused));
    if (id == "b") m->remove_session("b");
    return PlayerKeys{"unknown", "native"};
  });
  EXPECT_EQ(run({"a", "b"}, false), std::nullopt);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(Sequence, NothingElsePlaysAndTheTargetAlreadyPlays) {
  // No wait for others; the play is sent all the same and confirmed on the first poll.
  media->set_sessions({xsession("t", Status::Playing)});
  obey_commands(*media);
  EXPECT_EQ(run({}, true), std::nullopt);
  // The play is still sent to a target that already plays.
  EXPECT_EQ(sent_commands(*media), std::vector<std::string>{"t:play"});
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(flow(), (Flow{"initial snapshot", "prepare_target begin", "prepare_target ready", "before_pause snapshot",
                          "pause_confirmed snapshot", "wait_for_pause confirmed", "play_target begin",
                          "play_target api_returned", "after_play snapshot", "play_confirmed snapshot"}));
}

TEST_F(Sequence, AVanishedTargetIsBroughtBackByPreparing) {
  // The third argument makes the target unavailable. The prepare script brings it back as
  // available and paused, which is enough for the play to go ahead.
  media->set_sessions({xsession("t", Status::Stopped, false)});
  obey_commands(*media);
  FakeMediaBackend* m = media.get();
  media->set_prepare_script([m](std::string_view, const std::optional<std::string>&)
                                -> std::expected<SessionSnapshot, MediaError> {
    m->upsert_session(xsession("t", Status::Paused));
    return xsession("t", Status::Paused);
  });
  EXPECT_EQ(run({}, true), std::nullopt);
  EXPECT_EQ(sent_commands(*media), std::vector<std::string>{"t:play"});
}

// Failures that end the request before or during the sequence: the code, the event that says
// why, and the commands that were sent up to then.
struct FailureCase {
  const char* name;
  std::vector<SessionSnapshot> sessions;
  std::vector<std::string> approved;
  bool pause_mode;
  // Runs after obey_commands, so it can replace the command script or set a clock hook. When it is
  // null, the obeying backend is kept.
  std::function<void(FakeMediaBackend&, PollClock&)> setup;
  std::string_view code;
  // Compared against the last element of playback_flow's output.
  std::string last_event;  // the last entry of the flow
  // The expected sent_commands, which shows that a failure stops any later command.
  std::vector<std::string> commands;
};

TEST_F(Sequence, FailuresEndTheRequestWithTheirCode) {
  // Copies a snapshot with its pause and stop capabilities overridden, to build a named session
  // that cannot make the needed transition.
  auto caps = [](SessionSnapshot s, bool pause, bool stop) {
    s.capabilities.pause = pause;
    s.capabilities.stop = stop;
    return s;
  };
  // The prepared target comes back with play disabled, so the failure appears at prepare_target
  // rather than at the initial check.
  auto no_play = [](FakeMediaBackend& m, PollClock&) {
    m.set_prepare_script([](std::string_view, const std::optional<std::string>&)
                             -> std::expected<SessionSnapshot, MediaError> {
      auto s = xsession("t", Status::Paused);
      s.capabilities.play = false;
      return s;
    });
  };
  // Builds a setup whose script fails every command with the given action name. Any other command
  // marks the session Playing for a play and Paused otherwise, and Paused also counts as stopped
  // in stop mode.
  auto fail_on = [](std::string_view which, MediaError error) {
    return [which, error](FakeMediaBackend& m, PollClock&) {
      FakeMediaBackend* mp = &m;
      m.set_command_script([mp, which, error](std::string_view id, const MediaCommand& c,
                                              bool) -> std::expected<PlayerKeys, MediaError> {
        if (c.action_name() == which) return std::unexpected(error);
        auto s = xsession(std::string(id), c.is<MediaCommand::Play>() ? Status::Playing : Status::Paused);
        mp->upsert_session(s);
        return PlayerKeys{"unknown", "native"};
      });
    };
  };
  const auto playing_a = xsession("a", Status::Playing);
  const auto paused_t = xsession("t", Status::Paused);
  const FailureCase cases[] = {
      {"target not listed", {playing_a}, {"a"}, true, nullptr, kPlayerUnavailable, "rejected initial target_missing", {}},
      {"empty pause list while another plays", {paused_t, playing_a}, {}, true, nullptr, kPlaybackConflict,
       "rejected initial unapproved_playing", {}},
      {"playing session not named", {paused_t, playing_a, xsession("b", Status::Playing)}, {"a"}, false, nullptr,
       kPlaybackConflict, "rejected initial unapproved_playing", {}},
      {"named session cannot pause", {paused_t, caps(playing_a, false, true)}, {"a"}, true, nullptr, kPauseFailed,
       "rejected initial transition_unsupported", {}},
      {"named session cannot stop", {paused_t, caps(playing_a, true, false)}, {"a"}, false, nullptr, kStopFailed,
       "rejected initial transition_unsupported", {}},
      {"player cannot be brought back", {xsession("t", Status::Paused, false)}, {}, true,
       [](FakeMediaBackend& m, PollClock&) { m.fail("prepare_session", MediaError::unavailable()); },
       kPlayerUnavailable, "selected player could not be prepared prepare_target", {}},
      {"prepared target cannot play", {paused_t}, {}, true, no_play, kPlayFailed,
       "rejected prepare_target play_unsupported", {}},
      {"an unnamed session plays once the target is prepared", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock&) {
         // Preparing starts an unnamed session "x", so the recheck before pausing finds a conflict
         // that the initial check could not see.
         FakeMediaBackend* mp = &m;
         m.set_prepare_script([mp](std::string_view, const std::optional<std::string>&)
                                  -> std::expected<SessionSnapshot, MediaError> {
           mp->upsert_session(xsession("x", Status::Playing));
           return xsession("t", Status::Paused);
         });
       },
       kPlaybackConflict, "rejected before_pause unapproved_playing", {}},
      {"pause command fails, the second session is not touched",
       {paused_t, playing_a, xsession("b", Status::Playing)}, {"a", "b"}, true,
       fail_on("pause", MediaError::platform("boom")), kPauseFailed, "transition command failed pause_other",
       {"a:pause"}},
      {"stop command fails", {paused_t, playing_a}, {"a"}, false, fail_on("stop", MediaError::unsupported()),
       kStopFailed, "transition command failed stop_other", {"a:stop"}},
      {"session never pauses", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock&) { m.set_command_script(nullptr); }, kPauseFailed,
       "rejected wait_for_pause timeout", {"a:pause"}},
      {"session never stops", {paused_t, playing_a}, {"a"}, false,
       [](FakeMediaBackend& m, PollClock&) { m.set_command_script(nullptr); }, kStopFailed,
       "rejected wait_for_stop timeout", {"a:stop"}},
      {"paused session vanishes during the wait", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock& c) {
         // With no script, commands are recorded but change nothing, so "a" keeps playing. The
         // hook removes it at the second sleep, and the next poll finds it gone.
         m.set_command_script(nullptr);
         FakeMediaBackend* mp = &m;
         c.on_sleep = [mp](int n) {
           if (n == 2) mp->remove_session("a");
         };
       },
       kPauseFailed, "pause_session_lost snapshot", {"a:pause"}},
      {"paused session becomes unavailable during the wait", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock&) {
         // The pause leaves "a" paused but unavailable. The wait treats that as a lost session,
         // not a confirmed pause.
         FakeMediaBackend* mp = &m;
         m.set_command_script([mp](std::string_view, const MediaCommand&, bool) -> std::expected<PlayerKeys, MediaError> {
           mp->upsert_session(xsession("a", Status::Paused, false));
           return PlayerKeys{"unknown", "native"};
         });
       },
       kPauseFailed, "pause_session_lost snapshot", {"a:pause"}},
      {"an unnamed session starts during the wait", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock& c) {
         // After the first sleep "a" pauses, so the pause wait succeeds, but "x" has started. The
         // check before the play then rejects the request.
         m.set_command_script(nullptr);
         FakeMediaBackend* mp = &m;
         c.on_sleep = [mp](int n) {
           if (n != 1) return;
           mp->upsert_session(xsession("a", Status::Paused));
           mp->upsert_session(xsession("x", Status::Playing));
         };
       },
       kPlaybackConflict, "rejected before_play other_still_playing", {"a:pause"}},
      {"play command fails", {paused_t}, {}, true, fail_on("play", MediaError::unsupported()), kPlayFailed,
       "after_play snapshot", {"t:play"}},
      {"target never plays", {paused_t, playing_a}, {"a"}, true,
       [](FakeMediaBackend& m, PollClock&) { obey_commands(m, {"t"}); },
       kPlayFailed, "play_timeout snapshot", {"a:pause", "t:play"}},
      {"target vanishes while its play is confirmed", {paused_t}, {}, true,
       [](FakeMediaBackend& m, PollClock&) {
         // The play makes the target unavailable. The confirmation then reports kPlayerUnavailable
         // instead of kPlayFailed.
         FakeMediaBackend* mp = &m;
         m.set_command_script([mp](std::string_view, const MediaCommand&, bool) -> std::expected<PlayerKeys, MediaError> {
           mp->upsert_session(xsession("t", Status::Paused, false));
           return PlayerKeys{"unknown", "native"};
         });
       },
       kPlayerUnavailable, "after_play snapshot", {"t:play"}},
  };
  // Every case starts from a new backend, a reset clock with no hook and an empty capture, so no
  // sessions, scripts or recorded calls carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media = std::make_shared<FakeMediaBackend>();
    clock.reset();
    capture->clear();
    media->set_sessions(c.sessions);
    obey_commands(*media);
    if (c.setup) c.setup(*media, clock);
    EXPECT_EQ(run(c.approved, c.pause_mode), std::optional<std::string_view>(c.code));
    const auto f = flow();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), c.last_event);
    EXPECT_EQ(sent_commands(*media), c.commands);
  }
}

TEST_F(Sequence, FailureEventsCarryTheKindAndAreWarnings) {
  media->set_sessions({xsession("t", Status::Paused)});
  // A session_not_found error from prepare becomes kPlayerUnavailable. The warning's kind field
  // names the MediaError kind.
  media->fail("prepare_session", MediaError::session_not_found("t"));
  EXPECT_EQ(run({}, true), kPlayerUnavailable);
  auto warned = capture->with_message("selected player could not be prepared");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].fields.dump(),
            R"({"component":"playback","phase":"prepare_target","kind":"session_not_found","elapsed_ms":0})");

  capture->clear();
  media->clear_failure("prepare_session");
  // The prepare failure is cleared, so the run reaches the play. Nothing else plays, so stop mode
  // goes straight to the failing play command.
  media->fail("run_command_with", MediaError::platform("gone"));
  EXPECT_EQ(run({}, false), kPlayFailed);
  warned = capture->with_message("play command failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].fields.dump(),
            R"({"component":"playback","phase":"play_target","kind":"platform","elapsed_ms":0})");
  // api_returned is still logged for a failed play, with success set to false.
  EXPECT_EQ(playback_event(capture.sink(), "playback trace", "play_target", "api_returned")["success"], false);

  capture->clear();
  media->set_sessions({xsession("t", Status::Paused), xsession("a", Status::Playing)});
  // The pause list is empty while "a" plays, so the request is rejected at the initial check. That
  // rejection carries a reason but no elapsed_ms.
  EXPECT_EQ(run({}, true), kPlaybackConflict);
  auto rejected = capture->with_message("playback rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, base::log::Level::Warn);
  EXPECT_EQ(rejected[0].fields.dump(),
            R"({"component":"playback","phase":"initial","reason":"unapproved_playing"})");
}

TEST_F(Sequence, WaitsPollEvery50msUpToTheirDeadlines) {
  // The named session pauses after the second sleep: the third poll sees it.
  media->set_sessions({xsession("t", Status::Paused), xsession("a", Status::Playing)});
  // "a" is deaf, so the pause does nothing until the sleep hook pauses it.
  obey_commands(*media, {"a"});
  FakeMediaBackend* m = media.get();
  clock.on_sleep = [m](int n) {
    // Polls happen at 0, 50 and 100 ms. The hook fires at the second sleep, so the third poll
    // confirms the pause at elapsed_ms 100.
    if (n == 2) m->upsert_session(xsession("a", Status::Paused));
  };
  EXPECT_EQ(run({"a"}, true), std::nullopt);
  EXPECT_EQ(playback_event(capture.sink(), "playback trace", "wait_for_pause", "confirmed")["elapsed_ms"], 100);

  // Session stays playing: the pause wait times out on the first poll to reach its 1.5 s
  // deadline (30 sleeps of 50 ms).
  capture->clear();
  clock.reset();
  media->set_sessions({xsession("t", Status::Paused), xsession("a", Status::Playing)});
  EXPECT_EQ(run({"a"}, true), kPauseFailed);
  // 30 sleeps of 50 ms make 1500 ms. The poll that reaches the deadline reports the timeout, so no
  // 31st sleep follows.
  EXPECT_EQ(clock.sleeps, 30);
  EXPECT_EQ(playback_event(capture.sink(), "playback rejected", "wait_for_pause").dump(),
            R"({"component":"playback","phase":"wait_for_pause","reason":"timeout","elapsed_ms":1500})");
  // The timeout snapshot still counts both sessions.
  EXPECT_EQ(playback_event(capture.sink(), "playback trace", "pause_timeout", "snapshot")["session_count"], 2);

  // Session never starts: the play confirmation times out on the first poll to reach its 3 s
  // deadline (60 sleeps of 50 ms).
  capture->clear();
  clock.reset();
  media->set_sessions({xsession("t", Status::Paused)});
  obey_commands(*media, {"t"});
  EXPECT_EQ(run({}, true), kPlayFailed);
  // Nothing else plays, so the pause wait ends without sleeping. All 60 sleeps of 50 ms, 3000 ms
  // in total, belong to the play confirmation.
  EXPECT_EQ(clock.sleeps, 60);

  // Timings are settings.
  clock.reset();
  // With these timings the same failing play sleeps 10 times. That matches 100 ms of waiting in 10
  // ms steps.
  EXPECT_EQ(run_playback_request(span, *media, "t", {}, true, clock, PlaybackTimings{10ms, 20ms, 100ms}), kPlayFailed);
  EXPECT_EQ(clock.sleeps, 10);
}

TEST(SequenceTrace, SnapshotListsTheTargetNamedAndPlayingSessions) {
  base::log::ScopedCapture capture;
  auto unavailable_playing = xsession("gone", PlaybackStatus::Playing, false);
  auto named = xsession("named", PlaybackStatus::Stopped);
  named.capabilities.stop = false;
  // No span is passed, so only the capture's sink receives the events.
  trace_playback(nullptr, "initial",
                 {xsession("other", PlaybackStatus::Paused), xsession("t", PlaybackStatus::Paused), named,
                  xsession("loud", PlaybackStatus::Playing), unavailable_playing},
                 "t", {"named"});
  const auto events = capture->with_message("playback trace");
  // session_count counts all five sessions, but per-session lines appear only for the target, the
  // named session and the available playing one. "other" (paused, unnamed) and "gone"
  // (unavailable) are left out.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields.dump(),
            R"({"component":"playback","phase":"initial","event":"snapshot","session_count":5,"target_found":true})");
  // Builds the expected per-session line. available, play_enabled and pause_enabled are fixed to
  // true because the listed sessions come from xsession.
  auto line = [](std::string_view id, bool target, const char* status, bool stop, bool approved) {
    return fmt::format(R"({{"component":"playback","phase":"initial","event":"session","sid":"{}","target":{},)"
                       R"("available":true,"status":"{}","play_enabled":true,"pause_enabled":true,)"
                       R"("stop_enabled":{},"approved":{}}})",
                       base::short_session_id(id), target, status, stop, approved);
  };
  EXPECT_EQ(events[1].fields.dump(), line("t", true, "Paused", true, false));
  EXPECT_EQ(events[2].fields.dump(), line("named", false, "Stopped", false, true));
  EXPECT_EQ(events[3].fields.dump(), line("loud", false, "Playing", true, false));
}

TEST(SequencePlan, PauseListDecidesTheMode) {
  // When pause_session_ids is absent, the plan is stop mode using the ids from the third field.
  ClientMessage::PlaySession r{"r", "t", {"s"}, std::nullopt};
  EXPECT_EQ(plan_playback(r), (PlaybackPlan{false, {"s"}}));
  // A present pause list, even an empty one, selects pause mode and replaces the third field's
  // ids.
  r.pause_session_ids = std::vector<std::string>{};
  EXPECT_EQ(plan_playback(r), (PlaybackPlan{true, {}}));
  r.pause_session_ids = std::vector<std::string>{"p"};
  EXPECT_EQ(plan_playback(r), (PlaybackPlan{true, {"p"}}));
}

}  // namespace
}  // namespace pordavix::core::testing
