/*
 * Checks the channel behaviour that callers rely on: each sender's order is kept under
 * concurrency, and the receiver sees Closed only after every Sender copy is gone and the queue is
 * drained. Dropping the receiver makes later sends fail and destroys the values still queued, and
 * an attached Waker fires on each send and on the last sender's drop. The Oneshot tests check
 * delivery, closure and failed sends the same way for the single-value variant. Closure follows
 * object lifetime, so the tests drop a side by assigning a default-constructed Sender or by moving
 * it into a scoped local.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.hpp"

using namespace pordavix::base;
using namespace std::chrono_literals;

TEST(UnboundedChannel, KeepsEachSendersOrderAcrossThreads) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  // Without this reset the main thread's own sender would stay alive, so recv would never report
  // closure and the loop below would block forever.
  tx = Sender<std::pair<int, int>>();  // only the threads' copies remain
  std::vector<int> next(kThreads, 0);
  int total = 0;
  // recv yields no value only once every sender is gone and the queue is empty, which is what ends
  // this loop.
  while (auto v = rx.recv()) {
    // next[t] is the index expected next from thread t: after (2,0) and (2,1), next[2] is 2, so a
    // following (2,5) fails. Only the order within one thread is checked; the threads may
    // interleave freely.
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(UnboundedChannel, ClosedOnlyWhenEverySenderIsGoneAndQueueDrained) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  tx.send(1);
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  tx2.send(2);
  tx2 = Sender<int>();
  EXPECT_EQ(rx.try_recv().value(), 2);  // queued values outlive the senders
  // With both senders dropped and the queue drained, Closed replaces Empty, and recv and recv_for
  // then return at once instead of waiting the hour.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Closed);
}

TEST(UnboundedChannel, BlockedReceiverWakesWhenLastSenderDrops) {
  auto [tx, rx] = unbounded_channel<int>();
  // The thread owns the only sender and drops it; the receiver blocked in recv must be woken by
  // that drop, or the test hangs.
  std::thread t([tx = std::move(tx)]() mutable { tx = Sender<int>(); });
  EXPECT_FALSE(rx.recv().has_value());
  t.join();
}

TEST(UnboundedChannel, RecvWithDeadline) {
  auto [tx, rx] = unbounded_channel<int>();
  // tx is still alive here, so an expired wait reports Timeout and not Closed.
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  std::thread t([tx = tx] { tx.send(7); });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h).value(), 7);
  t.join();
}

TEST(UnboundedChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));

  auto [tx2, rx2] = unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
  // A default-constructed Sender belongs to no channel, and its send returns false.
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(UnboundedChannel, DroppedReceiverReleasesQueuedValues) {
  // A request queued for a thread that went away carries a reply sender; the caller waiting on
  // the reply must learn at once that none will come.
  auto [tx, rx] = unbounded_channel<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  { auto gone = std::move(rx); }
  // reply_tx sat in rx's queue, so destroying rx must destroy it, and that is what closes
  // reply_rx.
  EXPECT_EQ(reply_rx.try_recv().error(), RecvError::Closed);
}

TEST(UnboundedChannel, WakerCalledOnSendAndOnClose) {
  struct Counter : Waker {
    std::atomic<int> n{0};
    void wake() override { ++n; }
  };
  auto w = std::make_shared<Counter>();
  auto [tx, rx] = unbounded_channel<int>();
  rx.set_waker(w);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(w->n, 2);
  tx = Sender<int>();
  // The last sender's drop adds one wake, so closure reaches the consumer the same way data does:
  // two sends plus one close makes 3.
  EXPECT_EQ(w->n, 3);
}

TEST(Oneshot, DeliversOnce) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  EXPECT_EQ(rx.recv().value(), "done");
  t.join();
  // After its one value is taken, a oneshot reports Closed and not Empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Oneshot, DroppedSenderIsClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  t.join();
}

TEST(Oneshot, SendFailsWhenReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}
