// link: pordavix_desktop_telemetry pordavix_test_api_server
// The phone telemetry sender against a real server on loopback, fed through the real broadcast
// channel: when batches go out, what a failure throws away, a receiver that fell behind, a
// closed channel, and the bytes of a batch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "desktop/src/telemetry/telemetry_sender.hpp"
#include "support/api_server.hpp"

namespace pordavix::desktop {
namespace {

using namespace std::chrono_literals;
using core::TelemetryEvent;
using test::ApiReply;
using test::ApiServer;

TelemetryEvent control_event(std::string id, std::optional<std::int64_t> delta = std::nullopt) {
  TelemetryEvent e;
  e.event_id = std::move(id);
  e.occurred_at = 1'700'000'000'123;
  e.mobile_id = std::string(64, 'a');
  e.mobile_platform = core::ClientPlatform::Ios;
  e.mobile_os_version = "17.4";
  e.mobile_app_version = "2.0.1";
  e.mobile_model = "iPhone";
  e.kind = TelemetryEvent::ControlSucceeded{core::CommandAction::Skip, "spotify", "native", delta, "accepted"};
  return e;
}

TelemetryEvent connected_event(std::string id, bool new_pairing) {
  TelemetryEvent e;
  e.event_id = std::move(id);
  e.occurred_at = 42;
  e.mobile_id = "b1";
  e.mobile_platform = core::ClientPlatform::Android;
  e.mobile_os_version = "";
  e.mobile_app_version = "";
  e.mobile_model = "Pixel \"8\"";
  e.kind = TelemetryEvent::MobileConnected{new_pairing};
  return e;
}

TEST(TelemetryBatchBody, KeysInByteOrderAtEveryLevel) {
  const TelemetryContext context{"inst-1", "0.1.8", "windows", "10.0.22631", "ko-KR"};
  const std::vector<TelemetryEvent> batch{connected_event("c1", true), control_event("s1", -15000),
                                          control_event("s2")};
  EXPECT_EQ(telemetry_batch_body(context, batch),
            R"({"app_version":"0.1.8","desktop_os":"windows","desktop_os_version":"10.0.22631","events":[)"
            R"({"event":"mobile_connected","event_id":"c1","mobile_app_version":"","mobile_id":"b1",)"
            R"("mobile_model":"Pixel \"8\"","mobile_os_version":"","mobile_platform":"android","new_pairing":true,)"
            R"("occurred_at":42},)"
            R"({"command":"skip","delta_ms":-15000,"event":"control_succeeded","event_id":"s1",)"
            R"("mobile_app_version":"2.0.1","mobile_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("mobile_model":"iPhone","mobile_os_version":"17.4","mobile_platform":"ios","occurred_at":1700000000123,)"
            R"("player":"spotify","player_host":"native","result":"accepted"},)"
            R"({"command":"skip","event":"control_succeeded","event_id":"s2",)"
            R"("mobile_app_version":"2.0.1","mobile_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("mobile_model":"iPhone","mobile_os_version":"17.4","mobile_platform":"ios","occurred_at":1700000000123,)"
            R"("player":"spotify","player_host":"native","result":"accepted"}],)"
            R"("installation_id":"inst-1","language":"ko-KR"})");
}

TEST(TelemetrySenderSettings, TheRequiredTimings) {
  const TelemetrySenderSettings s;
  EXPECT_EQ(s.period, 2s);
  EXPECT_EQ(s.connect_timeout, 2s);
  EXPECT_EQ(s.total_timeout, 3s);
}

struct SenderFixture : ::testing::Test {
  base::Runtime runtime{2, 4, "sender-test"};
  ApiServer api;
  std::optional<base::BroadcastSender<TelemetryEvent>> channel{base::broadcast_channel<TelemetryEvent>(128)};
  base::BroadcastReceiver<TelemetryEvent> receiver = channel->subscribe();
  const TelemetryContext context{"inst-1", "0.1.8", "windows", "Unknown", "und"};
  std::future<void> done;

  SenderFixture() { api.set_fallback(ApiReply::empty(204)); }
  ~SenderFixture() override {
    api.stop();
    runtime.shutdown();
  }

  void send(std::string id) const { (void)channel->send(control_event(std::move(id))); }
  void start(std::chrono::milliseconds period, std::chrono::milliseconds total_timeout = 3s) {
    TelemetrySenderSettings settings;
    settings.period = period;
    settings.total_timeout = total_timeout;
    start_with(std::move(settings));
  }
  void start_with(TelemetrySenderSettings settings) {
    settings.on_idle = [this](std::size_t batch) {
      std::lock_guard lock(idle_mutex);
      idle_batches.push_back(batch);
      idle_changed.notify_all();
    };
    done = boost::asio::co_spawn(runtime.executor(),
                                 telemetry_sender(api.base_url(), context, std::move(receiver),
                                                  &runtime.blocking_pool(), settings),
                                 boost::asio::use_future);
  }
  // The event ids of each request, in order.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : api.requests()) {
      auto& ids = out.emplace_back();
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& e : body.at("events")) ids.push_back(e.at("event_id"));
    }
    return out;
  }
  static std::vector<std::string> ids(std::string_view prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
  }
  // Waits until the task, since the last call, went idle holding `batch` events.
  bool idle_holding(std::size_t batch) {
    std::unique_lock lock(idle_mutex);
    return idle_changed.wait_for(lock, 10s, [&] {
      for (; idle_seen < idle_batches.size(); ++idle_seen) {
        if (idle_batches[idle_seen] == batch) {
          ++idle_seen;
          return true;
        }
      }
      return false;
    });
  }
  std::mutex idle_mutex;
  std::condition_variable idle_changed;
  std::vector<std::size_t> idle_batches;
  std::size_t idle_seen = 0;

  // Sends new events one at a time until a request beyond the first `seen` arrives: events sent
  // too early are thrown away with a failed batch, later ones are sent.
  void send_until_request(std::size_t seen) {
    for (int i = 0; i < 100 && !api.wait_for_requests(seen + 1, 100ms); ++i) send("late" + std::to_string(i));
    ASSERT_TRUE(api.wait_for_requests(seen + 1, 0ms));
  }
};

// The timer's ticks lie on a fixed grid from the start: a tick handled late does not shift the
// later ones. On a manual clock: each step waits until the task has taken what was sent.
TEST_F(SenderFixture, TicksStayOnTheGridFromTheStart) {
  auto clock = std::make_shared<base::ManualClock>();
  TelemetrySenderSettings settings;
  settings.period = 1000ms;
  settings.clock = clock;
  start_with(settings);
  ASSERT_TRUE(idle_holding(0));  // the first tick, due at once: ticks at 1000, 2000, ...
  send("a");
  ASSERT_TRUE(idle_holding(1));
  clock->advance(1300ms);  // the tick of 1000 comes late, with "a" in the batch
  send("b");
  ASSERT_TRUE(api.wait_for_requests(1));
  ASSERT_TRUE(idle_holding(1));  // "b" waits for the next tick
  clock->advance(800ms);  // 2100: past the grid's 2000, before a drifted 2300
  send("c");
  ASSERT_TRUE(api.wait_for_requests(2, 5s)) << "the tick after a late one stays on the grid";
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

TEST_F(SenderFixture, NoEventsNoRequest) {
  start(20ms);
  std::this_thread::sleep_for(300ms);  // many ticks
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(SenderFixture, OneEventGoesAloneAtTheNextTick) {
  start(100ms);
  send("only");
  ASSERT_TRUE(api.wait_for_requests(1));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"only"}}));
  const auto r = api.requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/telemetry/events");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.body, telemetry_batch_body(context, {control_event("only")}));
}

// An idle sender sets no timer; an event that comes after a while still waits for the next
// point of the grid counted from the start, rather than going out at once.
TEST_F(SenderFixture, AnEventAfterAnIdleSpellWaitsForTheNextTick) {
  start(1s);
  std::this_thread::sleep_for(2300ms);
  const auto sent_at = std::chrono::steady_clock::now();
  send("late");
  ASSERT_TRUE(api.wait_for_requests(1));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"late"}}));
  EXPECT_GE(api.requests().front().received_at - sent_at, 300ms);
}

TEST_F(SenderFixture, TheTwentiethEventSendsAtOnceAndTheNextStartsANewBatch) {
  for (int i = 0; i < 21; ++i) send("e" + std::to_string(i));
  start(1s);
  ASSERT_TRUE(api.wait_for_requests(2));
  const auto got = batches();
  EXPECT_EQ(got[0], ids("e", 0, 20));
  EXPECT_EQ(got[1], ids("e", 20, 21));
  // The full batch did not wait for a tick; the 21st did.
  const auto sent = api.requests();
  EXPECT_GE(sent[1].received_at - sent[0].received_at, 500ms);
}

TEST_F(SenderFixture, AFailedBatchIsDroppedWithEverythingQueuedMeanwhile) {
  // The first batch is answered 500, slowly; while it is on its way three more events come.
  api.route("POST", "/telemetry/events", [this](const test::RecordedRequest&) {
    if (api.request_count() > 1) return ApiReply::empty(204);
    for (int i = 0; i < 3; ++i) send("during" + std::to_string(i));
    auto reply = ApiReply::json(500, R"({"error":"boom"})");
    reply.delay = 200ms;
    return reply;
  });
  send("first");
  start(100ms);
  ASSERT_TRUE(api.wait_for_requests(1));
  send_until_request(1);
  const auto got = batches();
  EXPECT_EQ(got[0], (std::vector<std::string>{"first"}));
  for (const auto& id : got[1]) EXPECT_TRUE(id.starts_with("late")) << id;
}

TEST_F(SenderFixture, ASilentServerHoldsTheLoopForTheTimeLimitOnly) {
  api.enqueue("POST", "/telemetry/events", ApiReply::never());
  send("first");
  start(100ms);
  ASSERT_TRUE(api.wait_for_requests(1));
  send("during");
  send_until_request(1);
  const auto sent = api.requests();
  const auto held = sent[1].received_at - sent[0].received_at;
  EXPECT_GE(held, 2900ms);
  EXPECT_LT(held, 12s);
  const auto got = batches();
  for (const auto& id : got[1]) EXPECT_TRUE(id.starts_with("late")) << id;
}

TEST_F(SenderFixture, AReceiverThatFellBehindGoesOnWithTheOldestKept) {
  // While the first batch is on its way, 200 events come: 72 more than the channel keeps.
  api.route("POST", "/telemetry/events", [this](const test::RecordedRequest&) {
    if (api.request_count() == 1)
      for (int i = 0; i < 200; ++i) send("burst" + std::to_string(i));
    return ApiReply::empty(204);
  });
  send("first");
  start(200ms);
  ASSERT_TRUE(api.wait_for_requests(8));
  std::vector<std::string> after;
  const auto got = batches();
  for (std::size_t i = 1; i < got.size(); ++i) after.insert(after.end(), got[i].begin(), got[i].end());
  EXPECT_EQ(after, ids("burst", 72, 200));
  EXPECT_EQ(got[1].size(), 20u);
}

TEST_F(SenderFixture, AClosedChannelEndsTheTaskWithoutSendingTheBatch) {
  for (int i = 0; i < 3; ++i) send("e" + std::to_string(i));
  channel.reset();  // the last sender goes
  start(10s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace pordavix::desktop
