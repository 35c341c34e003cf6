/*
 * Tests spawn_named, NamedThread and the per-thread name and number. A spawned thread reports what
 * it sees through a channel, and the test joins it and compares. The library keeps the whole name
 * while the kernel's copy is cut short, and the main thread is named main and numbered 1. An
 * exception ends only its own thread, and a NamedThread joins on destruction but does not deadlock
 * when joined from its own thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/thread.hpp"

using namespace pordavix::base;

TEST(Thread, MainThreadIsNamedMainAndNumberedOne) {
  EXPECT_EQ(current_thread_name(), "main");
  EXPECT_EQ(current_thread_number(), 1u);
}

TEST(Thread, SpawnNamedSetsNameAndStackSize) {
  struct Seen {
    std::optional<std::string> name;
    std::string kernel_name;
    std::size_t stack = 0;
    std::uint64_t number = 0;
  };
  auto [tx, rx] = oneshot<Seen>();
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  auto t = spawn_named("pordavix-media-with-a-long-name", kStack, [tx = std::move(tx)]() mutable {
    Seen s;
    s.name = current_thread_name();
    s.number = current_thread_number();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    s.kernel_name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_destroy(&attr);
    tx.send(std::move(s));
  });
  ASSERT_TRUE(t);
  auto seen = rx.recv();
  t->join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "pordavix-media-with-a-long-name");  // ours keeps the whole name
  EXPECT_EQ(seen->kernel_name, "pordavix-media-");           // the kernel keeps 15 bytes
  EXPECT_GE(seen->stack, kStack);
  EXPECT_NE(seen->number, 1u);
  EXPECT_FALSE(t->joinable());
}

TEST(Thread, UnnamedThreadHasNoNameAndItsOwnNumber) {
  std::optional<std::string> name = "unset";
  std::uint64_t a = 0, b = 0;
  std::thread([&] {
    name = current_thread_name();
    a = current_thread_number();
    b = current_thread_number();
  }).join();
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, current_thread_number());
}

TEST(Thread, ExceptionEndsOnlyThatThread) {
  auto [tx, rx] = unbounded_channel<int>();
  auto t = spawn_named("thrower", 0, [tx = tx] {
    tx.send(1);
    throw std::runtime_error("boom");
  });
  // Dropping the test's own sender leaves the thread's copy as the last one. Once the thread ends,
  // recv returns nullopt instead of blocking.
  tx = Sender<int>();
  ASSERT_TRUE(t);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::nullopt);  // the thread's sender went with it
  t->join();
}

TEST(Thread, DestructorJoinsAndSelfJoinDoesNotDeadlock) {
  std::atomic<bool> ran{false};
  {
    auto t = spawn_named("joined", 0, [&] { ran = true; });
    ASSERT_TRUE(t);
  }
  EXPECT_TRUE(ran);

  auto [tx, rx] = oneshot<bool>();
  std::optional<NamedThread> self;
  auto gate = std::make_shared<std::mutex>();
  // The gate is held until spawn_named's result has been stored in self, so the thread cannot read
  // self before it is assigned.
  gate->lock();
  self = spawn_named("self", 0, [gate, self = &self, tx = std::move(tx)]() mutable {
    { std::lock_guard wait_for_assignment(*gate); }
    bool current = (*self)->is_current();
    (*self)->join();  // detaches instead
    tx.send(current);
  });
  gate->unlock();
  EXPECT_EQ(rx.recv().value(), true);
  EXPECT_FALSE(self->joinable());
}
