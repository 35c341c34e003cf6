/*
 * Checks that the async pieces work together on a small runtime. run_blocking yields 41 and the
 * channel yields the 1 sent from another thread, while the guard of the default AsyncMutex<int>
 * must read 0 for 41 + 1 - 1 + 0 to give the expected 41.
 */
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

using namespace pordavix::base;

TEST(Smoke, ShortSessionIdOfEmpty) { EXPECT_EQ(short_session_id(""), "e3b0c44298fc"); }

TEST(Smoke, RunBlockingAndChannel) {
  Runtime rt(2, 2);
  auto [tx, rx] = unbounded_channel<int>();
  AsyncMutex<int> m;
  auto task = [](Runtime& rt, Receiver<int>& rx, AsyncMutex<int>& m) -> asio::awaitable<int> {
    auto g = co_await m.lock();
    auto r = co_await run_blocking(rt.blocking_pool(), [] { return 41; }, "t panicked");
    auto v = co_await async_recv(rx);
    co_return *r + *v - 1 + *g;
  };
  std::thread t([tx = tx] { tx.send(1); });
  auto r = block_on(rt.executor(), task(rt, rx, m));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 41);
}
