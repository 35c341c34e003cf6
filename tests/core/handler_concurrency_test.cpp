// link: pordavix_core_server
// Message handling and the fan-out under load from several threads (run under ThreadSanitizer
// too): commands of many phones never overlap in the backends, and the fan-out keeps pushing
// while events arrive from other threads and snapshots are taken.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "handler_support.hpp"
#include "support/wait.hpp"

namespace pordavix::core::testing {
namespace {

using namespace std::chrono_literals;

class HandlerConcurrency : public ServiceFixture {};

TEST_F(HandlerConcurrency, CommandsOfManyPhonesNeverOverlap) {
  media->set_sessions({session("s")});
  media->set_active_session_id("s");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  media->set_command_script([&](std::string_view, const MediaCommand&, bool) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    ++runs;
    --inside;
    return std::expected<PlayerKeys, MediaError>(PlayerKeys{"unknown", "native"});
  });

  constexpr int kPhones = 4;
  constexpr int kCommands = 10;
  std::vector<std::unique_ptr<TestPhone>> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(authenticated_phone("dev-" + std::to_string(i)));
  auto telemetry = shared->telemetry.subscribe();

  // Each phone's frames go one after another, as its connection hands them over; the phones
  // run side by side on the runtime's workers.
  std::vector<std::future<void>> done;
  for (auto& phone : phones) {
    done.push_back(std::async(std::launch::async, [this, p = phone.get()] {
      for (int k = 0; k < kCommands; ++k) {
        const char* frame = k % 3 == 0 ? R"({"type":"command","action":"set_volume","level":20})"
                                       : R"({"type":"command","action":"toggle"})";
        auto r = base::block_on(rt.executor(), handle_client_message(shared, p->state, p->writer, frame));
        EXPECT_TRUE(r.has_value());
      }
    }));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runs.load(), kPhones * (kCommands - 4));
  EXPECT_EQ(volume->set_levels().size(), static_cast<std::size_t>(kPhones * 4));
  for (auto& phone : phones) EXPECT_TRUE(phone->writer.texts().empty());
  int events = 0;
  while (telemetry.try_recv()) ++events;
  EXPECT_EQ(events, kPhones * kCommands);
  EXPECT_FALSE(shared->control_lock.is_locked());
}

TEST_F(HandlerConcurrency, FanoutKeepsPushingUnderEventsFromManyThreads) {
  media->set_sessions({session("a"), session("b")});
  media->set_artwork("a", Artwork{"image/png", {1, 2, 3}});
  auto pushes = shared->pushes.subscribe();
  auto media_rx = media->take_media_events();
  auto volume_rx = volume->take_volume_events();
  ASSERT_TRUE(media_rx && volume_rx);
  auto task = boost::asio::co_spawn(
      rt.executor(), fanout_task(shared, std::move(*media_rx), std::move(*volume_rx), 5ms), boost::asio::use_future);

  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = (i + t) % 2 ? "a" : "b";
        switch (i % 4) {
          case 0: media->emit(MediaEvent::SessionsChanged{}); break;
          case 1: media->emit(MediaEvent::MediaReset{id}); break;
          case 2: media->emit(MediaEvent::ArtworkChanged{id, std::nullopt}); break;
          default: volume->emit({static_cast<float>(i) / 200.0f, false}); break;
        }
      }
    });
  }
  // Snapshots are taken meanwhile on the runtime, as connections do after a hello.
  for (int i = 0; i < 5; ++i) {
    RecordingWriter writer;
    ASSERT_TRUE(base::block_on(rt.executor(), send_snapshot(shared, i % 2 == 0, writer)));
    // The state, and the artwork of each session whose revision did not move meanwhile.
    const auto texts = writer.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(json::parse(texts[0])["type"], "state");
    EXPECT_LE(texts.size(), 3u);
  }
  for (auto& s : senders) s.join();

  // Every reset raised its session's revision once.
  const auto revisions = [&] { return media_revision_of(*shared, "a") + media_revision_of(*shared, "b"); };
  EXPECT_TRUE(pordavix::test::wait_until([&] { return revisions() >= 150; }, 20s));
  EXPECT_EQ(revisions(), 150u);

  // What reached this (slow) subscriber: revisions only rise per session, lost pushes are
  // reported as lag, and the fan-out still answers a new event afterwards.
  media->emit(MediaEvent::MediaReset{"z"});
  std::map<std::string, std::uint64_t> last_reset;
  bool closed = false;
  // Takes every push that has come; done at the new event's reset, or when the channel closed.
  const auto sentinel_seen = [&] {
    for (;;) {
      auto r = pushes.try_recv();
      if (!r) {
        closed = std::holds_alternative<base::BroadcastClosed>(r.error());
        return closed;
      }
      const auto* reset = r->get_if<ServerMessage::MediaReset>();
      if (!reset) continue;
      EXPECT_GT(*reset->media_revision, last_reset[reset->session_id]);
      last_reset[reset->session_id] = *reset->media_revision;
      if (reset->session_id == "z") return true;
    }
  };
  EXPECT_TRUE(pordavix::test::wait_until(sentinel_seen, 20s));
  EXPECT_FALSE(closed);
  EXPECT_EQ(last_reset["z"], 1u);

  media->close_events();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace pordavix::core::testing
