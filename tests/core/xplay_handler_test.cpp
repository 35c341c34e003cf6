// link: pordavix_core_server
// play_session through message handling: the playback_result a phone receives, the telemetry
// of a confirmed or accepted start, the handler's events inside the "selected_playback" span,
// and what happens when the sequence dies or the reply cannot be written.
#include <gtest/gtest.h>

#include <stdexcept>

#include "handler_support.hpp"
#include "xplay_support.hpp"

namespace pordavix::core::testing {
namespace {

using Status = PlaybackStatus;

// A session snapshot from xsession with its application name set.
SessionSnapshot player(std::string id, std::string app_name, Status status) {
  auto s = xsession(std::move(id), status);
  s.app_name = std::move(app_name);
  return s;
}

// Spotify starts paused and VLC playing; sessions follow the commands sent to them, so outcomes
// can be read back from list_sessions, and the phone is authenticated before each test.
class ExclusivePlay : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    media->set_sessions({player("Spotify.exe", "Spotify", Status::Paused), player("vlc.exe", "VLC", Status::Playing)});
    obey_commands(*media);
    phone = authenticated_phone();
  }

  // The playback events of one request, by its request tag.
  std::vector<base::log::CapturedEvent> events_of(std::string_view request_id) {
    // The span carries only the short form of the request id, so events are matched against
    // base::short_session_id; events outside any span are skipped.
    std::vector<base::log::CapturedEvent> out;
    for (auto& e : capture->events())
      if (e.span_fields.is_object() && e.span_fields.value("request_tag", "") == base::short_session_id(request_id)) out.push_back(e);
    return out;
  }

  std::unique_ptr<TestPhone> phone;
  // Constructed with the fixture, before SetUp runs, so it also captures the phone's
  // authentication.
  base::log::ScopedCapture capture;
};

TEST_F(ExclusivePlay, PauseModeAnswersSuccessAndReportsAConfirmedPlay) {
  // Subscribed before the exchange so the telemetry of this request is received.
  auto telemetry = shared->telemetry.subscribe();
  const auto frames = exchange(
      *phone, R"({"type":"play_session","request_id":"r1","session_id":"Spotify.exe","pause_session_ids":["vlc.exe"]})");
  ASSERT_EQ(frames.size(), 1u);
  // A success reply carries only the request id and type, with no error_code.
  EXPECT_EQ(frames[0].dump(), R"({"request_id":"r1","type":"playback_result"})");
  EXPECT_EQ(media->list_sessions()[0].status, Status::Playing);
  // Spotify now plays and VLC, listed for pausing, is paused.
  EXPECT_EQ(media->list_sessions()[1].status, Status::Paused);

  auto event = telemetry.try_recv();
  ASSERT_TRUE(event);
  // A pause-mode start is reported as "confirmed".
  EXPECT_EQ(event->kind, TelemetryEvent::Kind(ControlSucceededEvent{CommandAction::Play, "spotify", "native",
                                                                    std::nullopt, "confirmed"}));
  // Exactly one telemetry event per successful request.
  EXPECT_FALSE(telemetry.try_recv());

  const auto flow = playback_flow(capture.sink());
  ASSERT_GE(flow.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(flow.begin(), flow.begin() + 3)),
            (std::vector<std::string>{"request_received", "lock_acquired", "initial snapshot"}));
  EXPECT_EQ((std::vector<std::string>(flow.end() - 3, flow.end())),
            (std::vector<std::string>{"play_confirmed snapshot", "request_finished", "response_sent"}));

  const auto logged = events_of("r1");
  ASSERT_FALSE(logged.empty());
  // approved_count is 1: the single id in the pause list.
  EXPECT_EQ(logged.front().fields.dump(), R"({"component":"playback","event":"request_received","approved_count":1})");
  EXPECT_EQ(logged.back().fields.dump(), R"({"component":"playback","event":"response_sent","success":true})");
  EXPECT_EQ(logged.end()[-2].fields.dump(),
            R"({"component":"playback","event":"request_finished","outcome":"success","elapsed_ms":0})");
  for (const auto& e : logged) {
    EXPECT_EQ(e.span_names, std::vector<std::string>{"selected_playback"});
    // Every event shares the span's fields: short tags of the request and target ids and the
    // "pause" transition.
    EXPECT_EQ(e.span_fields.dump(), R"({"request_tag":")" + base::short_session_id("r1") + R"(","target_tag":")" +
                                        base::short_session_id("Spotify.exe") + R"(","transition":"pause"})");
  }
  // Every event of the sequence is inside the request's span.
  EXPECT_EQ(logged.size(), capture->with_message("playback trace").size());
  // The control lock is released once the request is answered.
  EXPECT_FALSE(shared->control_lock.is_locked());
}

TEST_F(ExclusivePlay, StopModeIsAcceptedAndFailuresAnswerTheirCode) {
  auto telemetry = shared->telemetry.subscribe();
  // Both lists: the pause list, empty, decides, so the playing VLC is a conflict.
  auto frames = exchange(*phone, R"({"type":"play_session","request_id":"r2","session_id":"Spotify.exe",)"
                                 R"("stop_session_ids":["vlc.exe"],"pause_session_ids":[]})");
  ASSERT_EQ(frames.size(), 1u);
  // A failure replies with its code alongside the request id.
  EXPECT_EQ(frames[0].dump(), R"({"error_code":"playback_conflict","request_id":"r2","type":"playback_result"})");
  // Failed requests send no telemetry.
  EXPECT_FALSE(telemetry.try_recv());
  EXPECT_EQ(events_of("r2").end()[-2].fields["outcome"], "playback_conflict");
  EXPECT_EQ(events_of("r2").front().span_fields["transition"], "pause");
  // The conflict is found before any command reaches a player.
  EXPECT_TRUE(media->calls_of("run_selected_command").empty());

  // With the pause list null, the stop list decides: the transition is "stop" and the start is
  // reported as "accepted".
  frames = exchange(*phone, R"({"type":"play_session","request_id":"r3","session_id":"Spotify.exe",)"
                            R"("stop_session_ids":["vlc.exe"],"pause_session_ids":null})");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dump(), R"({"request_id":"r3","type":"playback_result"})");
  auto event = telemetry.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<ControlSucceededEvent>(event->kind).result, "accepted");
  EXPECT_EQ(events_of("r3").front().span_fields["transition"], "stop");
  EXPECT_EQ(media->list_sessions()[1].status, Status::Stopped);

  // A player that ignores the pause: the settle wait runs out on the service's clock.
  media->set_sessions({player("Spotify.exe", "Spotify", Status::Paused), player("vlc.exe", "VLC", Status::Playing)});
  // VLC is listed here as a session that ignores its command, so the pause never settles.
  obey_commands(*media, {"vlc.exe"});
  const auto before = clock->now();
  frames = exchange(
      *phone, R"({"type":"play_session","request_id":"r4","session_id":"Spotify.exe","pause_session_ids":["vlc.exe"]})");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["error_code"], "pause_failed");
  // The settle wait ran for at least 1.5 seconds on the service's clock before failing.
  EXPECT_GE(clock->now() - before, std::chrono::milliseconds(1'500));
  EXPECT_FALSE(telemetry.try_recv());
  EXPECT_FALSE(shared->control_lock.is_locked());
}

TEST_F(ExclusivePlay, ADeadSequenceIsPlayFailedAndReleasesTheLock) {
  // Every command throws, so the sequence dies in its first step.
  media->set_command_script([](std::string_view, const MediaCommand&, bool) -> std::expected<PlayerKeys, MediaError> {
    throw std::runtime_error("player crashed");
  });
  const auto frames =
      exchange(*phone, R"({"type":"play_session","request_id":"r5","session_id":"Spotify.exe","stop_session_ids":["vlc.exe"]})");
  ASSERT_EQ(frames.size(), 1u);
  // The exception is answered as play_failed, and the lock is still released.
  EXPECT_EQ(frames[0]["error_code"], "play_failed");
  EXPECT_EQ(events_of("r5").end()[-2].fields["outcome"], "play_failed");
  EXPECT_FALSE(shared->control_lock.is_locked());
}

// A phone that has gone: every write fails.
class GoneWriter final : public ConnectionWriter {
 public:
  boost::asio::awaitable<std::expected<void, std::error_code>> write_text(std::string) override {
    // Fails every write with broken_pipe.
    co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
};

TEST_F(ExclusivePlay, AnUnwrittenReplyIsLogged) {
  GoneWriter gone;
  // Calls the handler directly with the gone writer instead of going through the phone.
  auto r = base::block_on(rt.executor(),
                          handle_client_message(shared, phone->state, gone,
                                                R"({"type":"play_session","request_id":"r6","session_id":"Spotify.exe",)"
                                                R"("stop_session_ids":["vlc.exe"]})"));
  // The handler itself reports success though its reply could not be written.
  ASSERT_TRUE(r);
  // The failed write is logged as the last event, with success false.
  EXPECT_EQ(events_of("r6").back().fields.dump(),
            R"({"component":"playback","event":"response_sent","success":false})");
  EXPECT_FALSE(shared->control_lock.is_locked());
}

}  // namespace
}  // namespace pordavix::core::testing
