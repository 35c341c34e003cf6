/*
 * Tests broadcast_channel and WatchSender directly, without a runtime, through try_recv, recv and
 * wait_changed. The broadcast checks cover fan-out to every receiver, one shared stored value, lag
 * reports, subscription at the tail, and closing after the last sender once drained. The watch
 * checks cover change marks, copies of receivers, and the end of waiting when the sender goes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/broadcast.hpp"
#include "base/watch.hpp"

using namespace pordavix::base;

namespace {
// Returns the missed count of a lag error, or 0 for a value or any other error.
template <class T>
std::uint64_t lagged_by(const std::expected<T, BroadcastError>& r) {
  if (r) return 0;
  auto* l = std::get_if<BroadcastLagged>(&r.error());
  return l ? l->missed : 0;
}
template <class T, class E>
bool is(const std::expected<T, BroadcastError>& r) {
  // True only when r holds an error of alternative E.
  return !r && std::holds_alternative<E>(r.error());
}
}  // namespace

TEST(Broadcast, EveryReceiverSeesEveryValue) {
  auto tx = broadcast_channel<int>(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // send returns how many receivers the value reached.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(a.try_recv().value(), 1);
  EXPECT_EQ(a.try_recv().value(), 2);
  EXPECT_TRUE((is<int, BroadcastEmpty>(a.try_recv())));
  EXPECT_EQ(b.try_recv().value(), 1);
}

// A value is kept once: every receiver gets the same one, and a copy taken by one receiver is
// its own.
TEST(Broadcast, ReceiversShareEachValue) {
  auto tx = broadcast_channel<std::string>(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send(std::string(1000, 'x'));
  auto first = a.try_recv_shared();
  auto second = b.try_recv_shared();
  ASSERT_TRUE(first && second);
  // Both receivers hold the same stored object, not equal copies.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(**first, std::string(1000, 'x'));
  auto c = tx.subscribe();
  tx.send("y");
  // try_recv returns a copy, so changing it leaves b's value untouched.
  std::string own = a.try_recv().value();
  own += "z";
  EXPECT_EQ(*b.try_recv_shared().value(), "y");
  // c subscribed before "y" was sent, so it receives it.
  EXPECT_EQ(c.recv().value(), "y");
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostAndContinuesWithOldestKept) {
  // Capacity 4 with ten sends keeps 6 through 9, so slow missed 0 through 5: six values.
  auto tx = broadcast_channel<int>(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  auto r = slow.try_recv();
  EXPECT_EQ(lagged_by(r), 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_TRUE((is<int, BroadcastEmpty>(slow.try_recv())));
  tx.send(10);
  EXPECT_EQ(slow.try_recv().value(), 10);  // back in step, no further lag
}

TEST(Broadcast, NewSubscriberStartsAtTheTail) {
  auto tx = broadcast_channel<int>(4);
  auto early = tx.subscribe();
  tx.send(1);
  tx.send(2);
  auto late = tx.subscribe();
  // A late subscriber sees nothing sent before it joined.
  EXPECT_TRUE((is<int, BroadcastEmpty>(late.try_recv())));
  tx.send(3);
  EXPECT_EQ(late.try_recv().value(), 3);
}

TEST(Broadcast, SendWithoutReceiversDropsTheValue) {
  auto tx = broadcast_channel<int>(4);
  // With no receivers the value is not kept for later subscribers.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_TRUE((is<int, BroadcastEmpty>(rx.try_recv())));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  auto tx = broadcast_channel<int>(4);
  auto rx = tx.subscribe();
  tx.send(1);
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  t.join();
  // The value sent before the close is still delivered before Closed.
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_TRUE((is<int, BroadcastClosed>(rx.recv())));
}

TEST(Broadcast, BlockingReceiverAcrossThreads) {
  // The capacity exceeds the 500 sends, so the blocking receiver never lags.
  auto tx = broadcast_channel<int>(1024);
  auto rx = tx.subscribe();
  std::thread t([tx] {
    for (int i = 0; i < 500; ++i) tx.send(i);
  });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rx.recv().value(), i);
  t.join();
}

TEST(Watch, SendWithoutReceiversFailsAndKeepsTheValue) {
  WatchSender<bool> tx(false);
  // A send with no receivers fails and leaves the value unchanged.
  EXPECT_FALSE(tx.send(true));
  EXPECT_FALSE(tx.get());
  auto rx = tx.subscribe();
  // A new receiver starts out having seen the current value.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.get_and_mark());
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, CopyHasSeenWhatTheOriginalSaw) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  // A copy inherits the original's seen state.
  WatchReceiver<int> copy(rx);
  EXPECT_TRUE(copy.has_changed());
  rx.get_and_mark();
  WatchReceiver<int> copy2(rx);
  EXPECT_FALSE(copy2.has_changed());
}

TEST(Watch, WaitChangedEndsWithTheSender) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  std::thread t([&] { tx->send(5); });
  EXPECT_TRUE(rx.wait_changed());
  t.join();
  EXPECT_EQ(rx.get_and_mark(), 5);
  std::thread t2([&] { tx.reset(); });
  // Returns false when the sender goes without a further change.
  EXPECT_FALSE(rx.wait_changed());
  EXPECT_TRUE(rx.sender_gone());
  t2.join();
}
