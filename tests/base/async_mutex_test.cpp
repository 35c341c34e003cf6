/*
 * Tests AsyncMutex when shared by coroutines on a Runtime and by plain threads. The checks cover
 * service in arrival order across both kinds of waiter, exclusion while a lock is held across a
 * suspension, and try_lock with guard moves. Tasks report completion on an unbounded channel, so
 * the test thread blocks until each has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/runtime.hpp"
#include "support/wait.hpp"

using namespace pordavix::base;

namespace {

// Unlocks before reporting, so the lock is already free when the test hears of this id.
asio::awaitable<void> lock_and_record(AsyncMutex<std::vector<int>>* m, int id, Sender<int> done) {
  auto g = co_await m->lock();
  g->push_back(id);
  g.unlock();
  done.send(id);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAsyncAndBlockingMixed) {
  Runtime rt(2, 1);
  AsyncMutex<std::vector<int>> m;
  auto [done_tx, done_rx] = unbounded_channel<int>();
  constexpr int kWaiters = 16;

  // Holding the lock first forces every waiter below to queue.
  auto held = m.blocking_lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    // Even ids wait as coroutines and odd ids as blocking threads, so the two kinds alternate in
    // the queue.
    if (i % 2 == 0) {
      spawn_detached(rt.executor(), lock_and_record(&m, i, done_tx));
    } else {
      threads.emplace_back([&m, i, done = done_tx] {
        auto g = m.blocking_lock();
        g->push_back(i);
        g.unlock();
        done.send(i);
      });
    }
    // Each waiter queues before the next comes, so that their order is known.
    EXPECT_TRUE(pordavix::test::wait_until([&] { return m.waiter_count() >= static_cast<std::size_t>(i) + 1; }));
  }

  // Someone trying all along must never slip in ahead of a queued waiter.
  std::atomic<bool> stop{false};
  // Any -1 it pushes may only land after all queued waiters have had their turn.
  std::thread intruder([&] {
    while (!stop) {
      if (auto g = m.try_lock()) (*g)->push_back(-1);
      std::this_thread::yield();
    }
  });

  // While the lock is held, try_lock must refuse.
  EXPECT_FALSE(m.try_lock().has_value());
  held.unlock();
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(done_rx.recv().has_value());
  stop = true;
  intruder.join();
  for (auto& t : threads) t.join();

  auto g = m.blocking_lock();
  // At least kWaiters entries, because the intruder may add more afterwards.
  ASSERT_GE(g->size(), static_cast<std::size_t>(kWaiters));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ((*g)[static_cast<std::size_t>(i)], i);
  // Example: ids 0 through 15 in order, followed only by -1 entries.
  for (std::size_t i = kWaiters; i < g->size(); ++i) EXPECT_EQ((*g)[i], -1);
}

asio::awaitable<void> add_many(AsyncMutex<long>* m, int times, Sender<int> done) {
  for (int i = 0; i < times; ++i) {
    auto g = co_await m->lock();
    long v = *g;
    // Another holder slipping in during this suspension would make v stale and lose an increment.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across a suspension
    *g = v + 1;
  }
  done.send(0);
}

TEST(AsyncMutex, MutualExclusionUnderContention) {
  Runtime rt(3, 1);
  AsyncMutex<long> m;
  auto [done_tx, done_rx] = unbounded_channel<int>();
  constexpr int kTasks = 4, kThreads = 2, kTimes = 300;
  for (int t = 0; t < kTasks; ++t) spawn_detached(rt.executor(), add_many(&m, kTimes, done_tx));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&m] {
      for (int i = 0; i < kTimes; ++i) {
        auto g = m.blocking_lock();
        ++*g;
      }
    });
  for (int t = 0; t < kTasks; ++t) ASSERT_TRUE(done_rx.recv().has_value());
  for (auto& th : threads) th.join();
  // (4 + 2) * 300 = 1800 increments, none of them lost.
  EXPECT_EQ(*m.blocking_lock(), long{(kTasks + kThreads) * kTimes});
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  AsyncMutex<int> m(3);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 3);
  EXPECT_FALSE(m.try_lock());
  // Moving the guard hands over ownership: the source no longer owns it, and the mutex stays
  // locked.
  auto moved = std::move(*g);
  EXPECT_FALSE(g->owns());
  EXPECT_TRUE(m.is_locked());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
