// link: pordavix_core_server
// The pairing queue under contention: phones asking and taking decisions on their own threads,
// the desktop deciding and the clock moving on others. Every request ends exactly once and
// the queue's places stay equal to its indices.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/server/pairing.hpp"

using namespace pordavix;
using namespace pordavix::core;
using namespace std::chrono_literals;

TEST(PairingConcurrency, EveryRequestEndsOnceWhileEverythingRuns) {
  auto clock = std::make_shared<base::ManualClock>();
  auto shared = std::make_shared<AgentShared>();
  shared->clock = clock;
  // The directory name includes the process id, so parallel runs do not share a config file; it is
  // removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("pdx-pairing-cc-" + std::to_string(::getpid()));
  shared->config_path = dir / "config.json";
  *shared->config.lock() = Config::defaults();
  auto [event_tx, event_rx] = base::unbounded_channel<AgentEvent>();
  shared->agent_events = event_tx;

  constexpr int kPhones = 12;
  std::atomic<int> decided{0}, rejected{0}, finished{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] {
      ConnectionState state;
      state.connection_id = shared->next_connection_id.fetch_add(1);
      state.peer_label = "10.0." + std::to_string(i) + ".1";
      state.peer_key = state.peer_label;  // phones of their own networks, within every limit
      auto [tx, rx] = base::unbounded_channel<ConnectionSignal>();
      // The channel is registered before the request is enqueued, so every notice and decision for
      // this connection reaches this phone.
      shared->connections.lock()->emplace(state.connection_id, tx);
      // A returned text means a refusal; an empty result means the request was queued.
      EXPECT_FALSE(enqueue_pairing_request(*shared, state, "dev-" + std::to_string(i), "Phone", std::nullopt));
      for (bool done = false; !done;) {
        // The 10 s limit keeps the test from hanging if a request is never ended.
        auto signal = rx.recv_for(10s);
        if (!signal) {
          ADD_FAILURE() << "phone " << i << " waited in vain";
          break;
        }
        if (auto* d = signal->get_if<ConnectionSignal::PairingDecision>()) {
          // A decision counts only when this connection succeeds in taking it; otherwise the phone
          // keeps waiting for another signal.
          if (take_decided_request(*shared, state.connection_id, d->request_id)) {
            ++decided;
            done = true;
          }
        } else if (auto* s = signal->get_if<ConnectionSignal::Send>()) {
          // Other sends, such as updated places in the queue, are ignored; a rejection ("expired"
          // or "queue_expired") ends the request.
          if (s->message.get_if<ServerMessage::PairRejected>()) {
            ++rejected;
            done = true;
          }
        }
      }
      // This mirrors a connection closing: the channel is dropped and any request it still holds
      // is removed.
      shared->connections.lock()->erase(state.connection_id);
      remove_pending_for_connection(*shared, state.connection_id);
      ++finished;
    });
  }

  std::thread desktop([&] {
    bool allow = false;
    while (finished.load() < kPhones) {
      if (auto view = pending_pairing_view(*shared)) {
        (void)decide_pairing_request(*shared, view->request_id, allow);
        allow = !allow;
      }
      std::this_thread::yield();
    }
  });
  std::thread time_passes([&] {
    while (finished.load() < kPhones) {
      // Each step moves the clock 7 s, so a head's 120 s window runs out after about 18 steps.
      // Expiry and the position check share one lock, so no other thread reorders the queue in
      // between.
      clock->advance(7s);
      {
        auto queue = shared->pairing_queue.lock();
        expire_pending_pairings(*shared, *queue);
        for (std::size_t k = 0; k < queue->size(); ++k) EXPECT_EQ((*queue)[k].position, k);
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  for (auto& t : phones) t.join();
  desktop.join();
  time_passes.join();
  // Each phone counts once, through the done flag, so this sum shows that no request ended twice
  // or not at all.
  EXPECT_EQ(decided.load() + rejected.load(), kPhones);
  EXPECT_TRUE(shared->pairing_queue.lock()->empty());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
