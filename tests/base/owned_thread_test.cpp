/*
 * Tests OwnedThread and start_and_await_ready together. start_server runs a worker through
 * start_and_await_ready, which waits until the worker sends a ReadyReport or ends. It then wraps
 * the thread in an OwnedThread whose stop action sends 0 on the worker's request channel. The
 * worker counts each nonzero request and sets its ended flag once its loop stops, so the flags
 * show whether destruction, move assignment or stop_and_join stopped and joined it. Start failures
 * are checked for their kind and message, and for the thread having finished by the time the error
 * came back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/channel.hpp"
#include "base/owned_thread.hpp"

using namespace pordavix::base;

namespace {

// A worker that reports ready and then serves until its channel carries a stop (0) or closes.
struct Served {
  // Shared pointers let the copy of Served captured by the worker and the test's own copy update
  // and read the same two atomics.
  std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

OwnedThread start_server(Served seen, Sender<int>& requests) {
  auto [tx, rx] = unbounded_channel<int>();
  auto thread = start_and_await_ready("served", 0, [rx = std::move(rx), seen](OneshotSender<ReadyReport> ready) mutable {
    ready.send({});
    while (auto n = rx.recv()) {
      if (*n == 0) break;
      seen.handled->fetch_add(1);
    }
    seen.ended->store(true);
  });
  EXPECT_TRUE(thread);
  requests = tx;
  // The stop action sends 0 on the same channel the test's requests use, so it is queued behind
  // requests 1 and 2; that is why both are counted before the worker breaks out of its loop.
  return OwnedThread(std::move(*thread), [tx] { (void)tx.send(0); });
}

}  // namespace

TEST(OwnedThread, StopsAfterQueuedRequestsAndJoinsOnDestruction) {
  Served seen;
  Sender<int> requests;
  {
    auto owned = start_server(seen, requests);
    EXPECT_TRUE(owned.running());
    (void)requests.send(1);
    (void)requests.send(2);
  }
  // The stop came after the queued requests, and the thread had ended when the owner went.
  EXPECT_EQ(seen.handled->load(), 2);
  EXPECT_TRUE(seen.ended->load());
}

TEST(OwnedThread, StopAndJoinRunsOnceAndMoveAssignmentStopsTheOldThread) {
  Served first, second;
  Sender<int> first_requests, second_requests;
  auto owned = start_server(first, first_requests);
  // Assigning over a running owner must stop and join the old thread before taking the new one:
  // first has ended while second still runs.
  owned = start_server(second, second_requests);
  EXPECT_TRUE(first.ended->load());
  EXPECT_FALSE(second.ended->load());
  owned.stop_and_join();
  EXPECT_TRUE(second.ended->load());
  EXPECT_FALSE(owned.running());
  owned.stop_and_join();  // nothing left to stop
}

TEST(StartAndAwaitReady, FailuresSayWhyAndLeaveNoThreadRunning) {
  struct Case {
    const char* what;
    std::function<void(OneshotSender<ReadyReport>&)> body;
    ThreadStartError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"reported failure", [](OneshotSender<ReadyReport>& r) { r.send(std::unexpected(std::string("no manager"))); },
       ThreadStartError::Kind::Failed, "no manager"},
      {"ended without a report", [](OneshotSender<ReadyReport>&) {}, ThreadStartError::Kind::EndedBeforeReady, ""},
      {"exception before the report", [](OneshotSender<ReadyReport>&) { throw std::runtime_error("fault"); },
       ThreadStartError::Kind::EndedBeforeReady, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto r = start_and_await_ready("failing", 0, [&c, ended](OneshotSender<ReadyReport> ready) {
      // The destructor sets the flag even when body throws, so ended shows that the thread
      // function had finished, by return or by unwinding, before start_and_await_ready returned.
      struct MarkEnded {
        std::shared_ptr<std::atomic<bool>> flag;
        ~MarkEnded() { flag->store(true); }
      } mark{ended};
      c.body(ready);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(ended->load());  // joined, not left running
  }
}
