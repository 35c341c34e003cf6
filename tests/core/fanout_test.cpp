// link: pordavix_core_server
// The state fan-out and snapshots: one state push per window, media revisions that keep stale
// artwork away, artwork messages, the Bluetooth artwork limit, and the end of the task.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "handler_support.hpp"
#include "support/wait.hpp"

namespace pordavix::core::testing {
namespace {

using namespace std::chrono_literals;

// The next push, waiting for it (bounded).
std::optional<ServerMessage> next_push(base::BroadcastReceiver<ServerMessage>& rx) {
  // Stays empty if the wait gives up, or if the channel ends or lags before a message arrives.
  std::optional<ServerMessage> push;
  // Done at a push, or at anything but an empty channel (closed, lagged).
  (void)pordavix::test::wait_until([&] {
    auto r = rx.try_recv();
    if (r) push = std::move(*r);
    // Only BroadcastEmpty means "try again"; any other error stops the wait with push left empty.
    return r.has_value() || !std::holds_alternative<base::BroadcastEmpty>(r.error());
  });
  return push;
}

std::string json_of(const std::optional<ServerMessage>& m) { return m ? serialize_server_message(*m) : "<none>"; }

class Fanout : public ServiceFixture {
 protected:
  // The fan-out runs as a coroutine on the runtime's executor. The future lets the test and
  // TearDown wait for the task to end.
  void start_fanout() {
    auto media_rx = media->take_media_events();
    auto volume_rx = volume->take_volume_events();
    ASSERT_TRUE(media_rx && volume_rx);
    task = boost::asio::co_spawn(rt.executor(),
                                 fanout_task(shared, std::move(*media_rx), std::move(*volume_rx), kFanoutWindow),
                                 boost::asio::use_future);
  }
  void TearDown() override {
    // Closing the media channel ends the task, so the bounded wait below checks it actually
    // finishes. valid() is false when start_fanout never ran.
    media->close_events();
    if (task.valid()) {
      EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
    }
    ServiceFixture::TearDown();
  }

  std::future<void> task;
};

TEST_F(Fanout, QuickChangesGiveOneStatePushAfterTheWindow) {
  media->set_sessions({session("a"), session("gone", false)});
  media->set_active_session_id("a");
  volume->set_state({0.75f, true});
  auto pushes = shared->pushes.subscribe();
  // Queued before the task starts, so they all fall into its first window.
  media->emit(MediaEvent::SessionsChanged{});
  for (int i = 0; i < 10; ++i) volume->emit({0.75f, true});
  media->emit(MediaEvent::SessionsChanged{});
  const auto start = std::chrono::steady_clock::now();
  start_fanout();
  auto first = next_push(pushes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first && first->is<ServerMessage::State>()) << json_of(first);
  // The state is only sent when the window closes, so at least one window has passed since the
  // start.
  EXPECT_GE(elapsed, kFanoutWindow);
  // Every session, available or not, and the volume as it is at the flush.
  const auto& state = *first->get_if<ServerMessage::State>();
  EXPECT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.active_session_id, "a");
  EXPECT_EQ(state.volume, (VolumeState{0.75f, true}));

  // Nothing else was gathered: a reset now is the very next push.
  media->emit(MediaEvent::MediaReset{"a"});
  // A reset is not held for the window: it raises session a's revision from 0 to 1 and is pushed
  // immediately.
  EXPECT_EQ(json_of(next_push(pushes)), R"({"type":"media_reset","session_id":"a","media_revision":1})");
  // A window opened by a reset alone ends without a state; the next change is a state again.
  media->emit(MediaEvent::ArtworkChanged{"a", std::nullopt});
  // The artwork carries the revision the reset just set. A nullopt image omits mime and
  // data_base64.
  EXPECT_EQ(json_of(next_push(pushes)), R"({"type":"artwork","session_id":"a","media_revision":1})");
  volume->emit({0.5f, false});
  auto next = next_push(pushes);
  EXPECT_TRUE(next && next->is<ServerMessage::State>()) << json_of(next);
}

// S starts at revision 3 and the reset raises it to 4. The png queued before the reset belongs to
// the older revision and is never sent, while the jpeg queued after it is. T has no revision
// entry, so it reports 0.
TEST_F(Fanout, ResetsKeepStaleArtworkAway) {
  media->set_sessions({session("S")});
  shared->media_revisions.lock()->emplace("S", 3);
  auto pushes = shared->pushes.subscribe();
  media->emit(MediaEvent::ArtworkChanged{"S", Artwork{"image/png", {1}}});
  media->emit(MediaEvent::MediaReset{"S"});
  media->emit(MediaEvent::SessionsChanged{});
  media->emit(MediaEvent::ArtworkChanged{"S", Artwork{"image/jpeg", {0xff, 0xd8, 0xff}}});
  media->emit(MediaEvent::ArtworkChanged{"T", std::nullopt});
  start_fanout();

  // The reset goes out at once, then at the window's end the state and the fresh artwork.
  EXPECT_EQ(json_of(next_push(pushes)), R"({"type":"media_reset","session_id":"S","media_revision":4})");
  auto state = next_push(pushes);
  EXPECT_TRUE(state && state->is<ServerMessage::State>()) << json_of(state);
  EXPECT_EQ(json_of(next_push(pushes)),
            R"({"type":"artwork","session_id":"S","media_revision":4,"mime":"image/jpeg","data_base64":"/9j/"})");
  EXPECT_EQ(json_of(next_push(pushes)), R"({"type":"artwork","session_id":"T","media_revision":0})");
  EXPECT_EQ(media_revision_of(*shared, "S"), 4u);
}

TEST_F(Fanout, ClosingEitherChannelEndsTheTask) {
  start_fanout();
  media->emit(MediaEvent::SessionsChanged{});
  volume->close_events();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

TEST_F(Fanout, RevisionsRiseWithoutSubscribers) {
  // The first raise creates the entry and increments it, so two raises give 2. A session never
  // raised reads 0.
  raise_media_revision(*shared, "x");
  raise_media_revision(*shared, "x");
  EXPECT_EQ(media_revision_of(*shared, "x"), 2u);
  EXPECT_EQ(media_revision_of(*shared, "never"), 0u);
}

TEST_F(Fanout, SnapshotShapesStateAndArtwork) {
  // 24,576 bytes give exactly 32,768 base64 characters; 30,000 bytes give 40,000.
  media->set_sessions({session("small"), session("big", false), session("none")});
  media->set_artwork("small", Artwork{"image/png", std::vector<std::uint8_t>(24'576, 7)});
  media->set_artwork("big", Artwork{"image/png", std::vector<std::uint8_t>(30'000, 7)});
  shared->media_revisions.lock()->emplace("big", 2);

  for (const bool bluetooth : {false, true}) {
    RecordingWriter writer;
    // block_on runs the snapshot coroutine on the runtime and waits for its result.
    ASSERT_TRUE(base::block_on(rt.executor(), send_snapshot(shared, bluetooth, writer)));
    auto frames = writer.take();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0]["type"], "state");
    ASSERT_EQ(frames[0]["sessions"].size(), 2u) << "unavailable sessions are left out";
    EXPECT_EQ(frames[0]["sessions"][1]["id"], "none");
    EXPECT_EQ(frames[1]["data_base64"].get<std::string>().size(), 32'768u);
    EXPECT_EQ(frames[2]["session_id"], "big");
    EXPECT_EQ(frames[2]["media_revision"], 2);
    EXPECT_EQ(frames[2].contains("data_base64"), !bluetooth);
    EXPECT_EQ(frames[2].contains("mime"), !bluetooth);
    EXPECT_EQ(frames[3], json::parse(R"({"type":"artwork","session_id":"none","media_revision":0})"));
  }
}

TEST_F(Fanout, SnapshotDropsArtworkOvertakenByAReset) {
  media->set_sessions({session("a"), session("b")});
  media->set_artwork("a", Artwork{"image/png", {1, 2}});
  // The gate holds send_snapshot inside its artwork read for a. The revision raised meanwhile
  // makes that artwork stale, so a's frame is dropped entirely rather than sent with an old
  // revision.
  auto gate = media->block("session_artwork");
  RecordingWriter writer;
  auto done = boost::asio::co_spawn(rt.executor(), send_snapshot(shared, false, writer), boost::asio::use_future);
  ASSERT_TRUE(gate->wait_entered(1));
  raise_media_revision(*shared, "a");
  gate->release();
  done.get();
  auto frames = writer.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "state");
  EXPECT_EQ(frames[1]["session_id"], "b");
}

TEST(FanoutMessages, Base64AndArtwork) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // This is standard base64 with '=' padding; the bytes fb ff exercise the '+' and '/' characters.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())), c.text);
  }
  const std::vector<std::uint8_t> big(3 * (1u << 20) + 2, 0);
  // 3 MiB + 2 bytes must encode to exactly 4 × ceil(n/3) characters.
  EXPECT_EQ(base64_encode(big).size(), 4 * ((big.size() + 2) / 3));
  EXPECT_EQ(serialize_server_message(build_artwork_message("s", 0, std::nullopt)),
            R"({"type":"artwork","session_id":"s","media_revision":0})");
  // An empty image still carries mime and an empty data_base64, unlike nullopt, which omits both.
  EXPECT_EQ(serialize_server_message(build_artwork_message("s", 5, Artwork{"image/gif", {}})),
            R"({"type":"artwork","session_id":"s","media_revision":5,"mime":"image/gif","data_base64":""})");
}

}  // namespace
}  // namespace pordavix::core::testing
