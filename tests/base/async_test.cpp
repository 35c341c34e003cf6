/*
 * Tests how base's channels meet asio coroutines. The checks cover async_recv on unbounded,
 * oneshot and broadcast receivers, async_changed on a watch, Notifier wake-ups, run_blocking,
 * block_on turning escaped exceptions into text, and how a Runtime ends tasks left waiting or
 * survives handlers that throw. Each test drives coroutines from the test thread with block_on or
 * spawn_detached, with OS threads as senders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "support/wait.hpp"

using namespace pordavix::base;

namespace {

using Item = std::pair<int, int>;  // sender number, sequence

// Tracks the next expected sequence number per sender and returns -1 on the first one out of
// order. It ends when async_recv gives no value, that is, once every sender is gone.
asio::awaitable<int> consume_in_order(Receiver<Item>* rx, int senders) {
  std::vector<int> next(static_cast<std::size_t>(senders), 0);
  int total = 0;
  for (;;) {
    auto v = co_await async_recv(*rx);
    if (!v) break;
    // Example: after sender 2's item 0, next[2] is 1, so receiving its item 2 returns -1.
    if (v->second != next[static_cast<std::size_t>(v->first)]++) co_return -1;
    ++total;
  }
  co_return total;
}

TEST(AsyncRecv, CoroutineReceivesWhileOsThreadsSend) {
  Runtime rt(2, 2);
  auto [tx, rx] = unbounded_channel<Item>();
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({t, i});
    });
  // Drops the test's own sender, so the channel closes once the four threads' copies end;
  // otherwise the consumer would never stop.
  tx = Sender<Item>();
  auto total = block_on(rt.executor(), consume_in_order(&rx, kThreads));
  for (auto& th : threads) th.join();
  ASSERT_TRUE(total);
  // 4 * 3000 = 12000 items.
  EXPECT_EQ(*total, kThreads * kEach);
}

// A select loop: one notifier on a channel and a broadcast, polling both, nothing cancelled.
asio::awaitable<std::pair<int, int>> select_loop(Receiver<int>* rx, BroadcastReceiver<int>* brx) {
  // One notifier serves both receivers, so a send to either one wakes the loop.
  auto n = Notifier::make();
  rx->set_waker(n);
  brx->set_waker(n);
  int from_channel = 0, from_broadcast = 0;
  bool channel_open = true, broadcast_open = true;
  while (channel_open || broadcast_open) {
    bool any = false;
    if (channel_open) {
      auto r = rx->try_recv();
      if (r) from_channel += *r, any = true;
      else if (r.error() == RecvError::Closed) channel_open = false, any = true;
    }
    if (broadcast_open) {
      auto r = brx->try_recv();
      if (r) from_broadcast += *r, any = true;
      else if (std::holds_alternative<BroadcastClosed>(r.error())) broadcast_open = false, any = true;
    }
    // Parks only after a full pass finds nothing. A notify landing between try_recv and wait is
    // kept, so nothing is missed.
    if (!any) co_await n->wait();
  }
  co_return std::pair{from_channel, from_broadcast};
}

TEST(AsyncRecv, SelectLoopOverTwoSourcesLosesNothing) {
  Runtime rt(2, 2);
  auto [tx, rx] = unbounded_channel<int>();
  // The capacity exceeds the 1000 sends, so the receiver never lags and the sum comes out exact.
  auto btx = broadcast_channel<int>(4096);
  auto brx = btx.subscribe();
  std::thread a([tx = std::move(tx)] {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  std::thread b([btx = std::move(btx)] {
    for (int i = 1; i <= 1000; ++i) btx.send(2);
  });
  auto r = block_on(rt.executor(), select_loop(&rx, &brx));
  a.join();
  b.join();
  ASSERT_TRUE(r);
  // 1 + 2 + ... + 1000 = 500500, and 1000 sends of 2 make 2000.
  EXPECT_EQ(r->first, 500500);
  EXPECT_EQ(r->second, 2000);
}

// Acknowledges every count it sees; waits on the notifier in between.
asio::awaitable<void> follow_count(std::shared_ptr<Notifier> n, const std::atomic<int>* count, int target,
                                   Sender<int> ack) {
  int seen = 0;
  while (seen < target) {
    // The producer waits for each acknowledgement, so every count from 1 to target is seen once.
    if (int now = count->load(); now > seen) {
      seen = now;
      ack.send(seen);
      continue;
    }
    co_await n->wait();
  }
}

TEST(Notifier, NoWakeUpIsLost) {
  // Lock-step rounds: each notify may land before the task parks or while it is parked; a lost
  // one leaves the producer waiting for its acknowledgement for ever.
  Runtime rt(2, 1);
  auto n = Notifier::make();
  std::atomic<int> count{0};
  auto [ack_tx, ack_rx] = unbounded_channel<int>();
  constexpr int kRounds = 5000;
  spawn_detached(rt.executor(), follow_count(n, &count, kRounds, std::move(ack_tx)));
  for (int i = 1; i <= kRounds; ++i) {
    count.store(i);
    n->notify();
    // A lost wake-up would block here for ever.
    ASSERT_EQ(ack_rx.recv(), i);
  }
}

asio::awaitable<void> wait_once(std::shared_ptr<Notifier> n) { co_await n->wait(); }

TEST(Notifier, NotifyBeforeWaitIsKept) {
  Runtime rt(1, 1);
  auto n = Notifier::make();
  n->notify();
  // The pending notify lets wait return at once; if it were dropped, block_on would never return.
  EXPECT_TRUE(block_on(rt.executor(), wait_once(n)));
}

asio::awaitable<std::expected<int, std::string>> blocking_value(asio::thread_pool* pool) {
  co_return co_await run_blocking(
      *pool,
      [] {
        auto name = current_thread_name();
        // Returns -1 on a runtime worker thread, named with the pordavix-rt prefix, so 42 shows
        // the function ran in the blocking pool.
        return name && name->starts_with("pordavix-rt") ? -1 : 42;
      },
      "media task panicked");
}

int throw_runtime_error() { throw std::runtime_error("boom"); }

asio::awaitable<std::expected<int, std::string>> blocking_throw(asio::thread_pool* pool) {
  co_return co_await run_blocking(*pool, &throw_runtime_error, "media task panicked");
}

// Throws a non-std exception, which must be mapped to the text as well.
void throw_int() { throw 7; }

asio::awaitable<std::expected<void, std::string>> blocking_void_throw(asio::thread_pool* pool) {
  co_return co_await run_blocking(*pool, &throw_int, "volume task panicked");
}

TEST(RunBlocking, ResultAndPanicText) {
  Runtime rt(1, 2);
  // The outer expected is block_on's result for the task; the inner one holds run_blocking's value
  // or text.
  auto ok = block_on(rt.executor(), blocking_value(&rt.blocking_pool()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value(), 42);  // ran off the runtime's workers

  auto failed = block_on(rt.executor(), blocking_throw(&rt.blocking_pool()));
  ASSERT_TRUE(failed);
  // The error is the given text, not the exception's own message.
  EXPECT_EQ(failed->error(), "media task panicked");

  auto failed_void = block_on(rt.executor(), blocking_void_throw(&rt.blocking_pool()));
  ASSERT_TRUE(failed_void);
  EXPECT_EQ(failed_void->error(), "volume task panicked");
}

asio::awaitable<int> task_that_throws() {
  // Suspends first, so the throw happens after the task has resumed on the executor.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("x");
}

TEST(BlockOn, EscapedExceptionBecomesTheText) {
  Runtime rt(1, 1);
  auto r = block_on(rt.executor(), task_that_throws(), "agent task panicked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent task panicked");
}

asio::awaitable<std::expected<int, RecvError>> await_oneshot(OneshotReceiver<int>* rx) {
  co_return co_await async_recv(*rx);
}

TEST(AsyncRecv, OneshotValueAndDroppedSender) {
  Runtime rt(1, 1);
  {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(9); });
    auto r = block_on(rt.executor(), await_oneshot(&rx));
    t.join();
    EXPECT_EQ(r->value(), 9);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Moving the sender into a local that dies at the end of the lambda drops it unsent, which the
    // receiver sees as Closed.
    std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    auto r = block_on(rt.executor(), await_oneshot(&rx));
    t.join();
    EXPECT_EQ(r->error(), RecvError::Closed);
  }
}

asio::awaitable<std::vector<std::string>> drain_broadcast(BroadcastReceiver<int>* rx) {
  std::vector<std::string> seen;
  auto n = Notifier::make();
  for (;;) {
    auto r = co_await async_recv(*rx, n);
    if (r) {
      seen.push_back(std::to_string(*r));
    } else if (auto* l = std::get_if<BroadcastLagged>(&r.error())) {
      seen.push_back("lagged " + std::to_string(l->missed));
    } else {
      break;
    }
  }
  co_return seen;
}

TEST(AsyncRecv, BroadcastLagThenOldestKeptThenClose) {
  Runtime rt(1, 1);
  // Capacity 2 with five sends keeps only 3 and 4, so the receiver first learns it missed three
  // values (0, 1 and 2).
  auto tx = broadcast_channel<int>(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  // The sender is already gone, yet the kept values still arrive before the close.
  auto seen = block_on(rt.executor(), drain_broadcast(&rx));
  EXPECT_EQ(*seen, (std::vector<std::string>{"lagged 3", "3", "4"}));
}

asio::awaitable<std::pair<bool, bool>> watch_twice(WatchReceiver<int>* rx) {
  auto n = Notifier::make();
  bool first = co_await async_changed(*rx, n);
  // Marks the current value seen, so the second wait can only end with the sender's departure.
  rx->get_and_mark();
  bool second = co_await async_changed(*rx, n);
  co_return std::pair{first, second};
}

TEST(AsyncChanged, ChangeThenSenderGone) {
  Runtime rt(1, 1);
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  std::thread t([&] {
    tx->send(1);
    tx.reset();
  });
  auto r = block_on(rt.executor(), watch_twice(&rx));
  t.join();
  // The change may be seen together with the close; either way the first await sees it.
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

// ---------------------------------------------------------------------------------------------
// Tasks still waiting when their runtime goes away end with it.

struct MarkOnDestroy {
  // Set from the destructor, which runs when the coroutine frame is destroyed.
  std::atomic<bool>* flag;
  ~MarkOnDestroy() { flag->store(true); }
};

asio::awaitable<void> wait_forever_on(Receiver<int>* rx, std::atomic<bool>* destroyed) {
  MarkOnDestroy mark{destroyed};
  auto v = co_await async_recv(*rx);
  (void)v;
}

asio::awaitable<void> nothing() { co_return; }

TEST(Runtime, WaitingTaskEndsWithTheRuntimeAndLateSendIsHarmless) {
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> destroyed{false};
  {
    Runtime rt(1, 1);
    spawn_detached(rt.executor(), wait_forever_on(&rx, &destroyed));
    // With one worker, this runs only after the first task has parked.
    ASSERT_TRUE(block_on(rt.executor(), nothing()));
    EXPECT_FALSE(destroyed);
  }
  // Destroying the runtime destroyed the parked coroutine frame, and with it mark.
  EXPECT_TRUE(destroyed);
  // send still succeeds because rx is alive.
  EXPECT_TRUE(tx.send(1));  // wakes nobody; must not touch the runtime that is gone
}

TEST(Runtime, AnExceptionThatEscapesAHandlerEndsNoWorker) {
  // An allocation that fails inside a library's own handler escapes io_context::run(); each
  // worker logs it and goes on, so later tasks still run.
  log::ScopedCapture logs;
  Runtime rt(2, 1);
  // Four handlers each throw bad_alloc from inside the executor.
  for (int i = 0; i < 4; ++i) asio::post(rt.executor(), [] { throw std::bad_alloc(); });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(block_on(rt.executor(), nothing()));
  const auto logged = [&] { return logs->with_message("a runtime task ended by an exception: std::bad_alloc").size(); };
  EXPECT_TRUE(pordavix::test::wait_until([&] { return logged() >= 4; }));
  // Exactly four: one log line per throw.
  EXPECT_EQ(logged(), 4u);
}

asio::awaitable<void> lock_forever(AsyncMutex<int>* m) {
  auto g = co_await m->lock();
  // Reaching this line would mean the gone runtime's waiter was given the lock.
  ADD_FAILURE() << "the lock was granted to a task of a runtime that is gone";
}

TEST(AsyncMutex, WaiterOfAGoneRuntimeIsSkipped) {
  AsyncMutex<int> m;
  auto held = m.blocking_lock();
  {
    Runtime rt(1, 1);
    spawn_detached(rt.executor(), lock_forever(&m));
    ASSERT_TRUE(block_on(rt.executor(), nothing()));
    ASSERT_EQ(m.waiter_count(), 1u);
  }
  std::thread t([&] {
    auto g = m.blocking_lock();
    *g = 5;
  });
  // The count reaches 2 because the gone task's entry stays queued until it is skipped on unlock.
  EXPECT_TRUE(pordavix::test::wait_until([&] { return m.waiter_count() >= 2; }));
  held.unlock();
  t.join();
  EXPECT_FALSE(m.is_locked());
  // The thread received the lock after the dead waiter was passed over.
  EXPECT_EQ(*m.blocking_lock(), 5);
}

}  // namespace
