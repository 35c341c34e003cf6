/*
 * Runs posted handlers one at a time, in posting order, on a named thread that the first post or
 * post_all starts exactly once. Producers append to the shared Queue under its mutex and raise
 * queued; the thread pops under the lock, calls the handler without it, then raises delivered, so
 * wait_idle can block until delivered reaches the queued count it saw. Both the owner and the
 * thread's lambda hold the Queue through a shared_ptr, so it stays alive when the owner ends on
 * the thread and the thread is detached.
 */
#include "platform/common/event_delivery.hpp"

#include <condition_variable>
#include <deque>
#include <utility>

namespace pordavix::platform::emulation {

struct EventDelivery::Queue {
  std::mutex mutex;
  std::condition_variable work;  // the delivery thread waits here
  std::condition_variable idle;  // wait_idle waits here
  std::deque<std::function<void()>> items;
  std::uint64_t queued = 0;
  std::uint64_t delivered = 0;
  std::size_t idle_waiters = 0;
  bool stop = false;
};

void EventDelivery::run(const std::shared_ptr<Queue>& q) {
  std::unique_lock lock(q->mutex);
  for (;;) {
    // Stop alone does not end the loop: the thread keeps popping until the deque is empty, so
    // everything queued before the destructor still runs.
    q->work.wait(lock, [&] { return q->stop || !q->items.empty(); });
    if (q->items.empty()) return;  // stopping and drained
    auto handler = std::move(q->items.front());
    q->items.pop_front();
    // The lock is dropped around the call, so a handler can post further events without
    // deadlocking and producers are not held up.
    lock.unlock();
    if (handler) handler();
    handler = nullptr;  // drop what the handler holds before it counts as delivered
    lock.lock();
    ++q->delivered;
    if (q->idle_waiters > 0) q->idle.notify_all();
  }
}

EventDelivery::EventDelivery(std::string thread_name)
    : queue_(std::make_shared<Queue>()), thread_name_(std::move(thread_name)) {}

EventDelivery::~EventDelivery() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
  }
  // One notify is enough because only the single delivery thread waits on work.
  queue_->work.notify_one();
  if (!thread_) return;
  // When the owner ends inside a handler this runs on the delivery thread itself, where joining
  // would wait on itself; detached, run() drains and returns while its own shared_ptr keeps the
  // Queue alive.
  if (thread_->is_current())
    thread_->detach();
  else
    thread_->join();
}

void EventDelivery::start() {
  std::call_once(started_, [this] {
    auto q = queue_;
    thread_ = base::spawn_named(thread_name_, 0, [q] { run(q); });
  });
}

void EventDelivery::post(std::function<void()> handler) {
  start();
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(handler));
    ++queue_->queued;
  }
  queue_->work.notify_one();
}

void EventDelivery::post_all(std::vector<std::function<void()>> handlers) {
  if (handlers.empty()) return;
  start();
  {
    std::lock_guard lock(queue_->mutex);
    for (auto& h : handlers) queue_->items.push_back(std::move(h));
    queue_->queued += handlers.size();
  }
  // One notify covers the whole batch, since the thread keeps popping until the deque is empty.
  queue_->work.notify_one();
}

void EventDelivery::wait_idle() {
  std::unique_lock lock(queue_->mutex);
  // Example: with queued 5 and delivered 3, the waiter returns once delivered reaches 5; handlers
  // posted after this point do not lengthen the wait.
  const auto target = queue_->queued;
  ++queue_->idle_waiters;
  queue_->idle.wait(lock, [&] { return queue_->delivered >= target; });
  --queue_->idle_waiters;
}

}  // namespace pordavix::platform::emulation
