#pragma once
// A broadcast channel that keeps the last `capacity` values. Every receiver sees every value sent
// after it subscribed; one that fell more than `capacity` values behind is told how many it lost
// ("lagged") and continues with the oldest value still kept. Senders never block. Each value is
// kept once and shared by its receivers: a receiver takes a reference under the lock, not a copy,
// so a hundred receivers reading one large value do not queue behind each other's copies.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <variant>
#include <vector>

#include "base/channel.hpp"

namespace pordavix::base {

struct BroadcastLagged {
  std::uint64_t missed = 0;
};
struct BroadcastEmpty {};
struct BroadcastClosed {};
using BroadcastError = std::variant<BroadcastEmpty, BroadcastLagged, BroadcastClosed>;

namespace detail {
template <class T>
struct BroadcastState;

template <class T>
struct BroadcastReceiverSlot {
  std::uint64_t next = 0;
  std::shared_ptr<Waker> waker;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  const std::size_t capacity;
  std::deque<std::shared_ptr<const T>> values;  // values[i] has sequence number first_seq + i
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::set<BroadcastReceiverSlot<T>*> receivers;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    slot_ = std::make_unique<detail::BroadcastReceiverSlot<T>>();
    std::lock_guard lock(state_->mutex);
    slot_->next = state_->next_seq;
    state_->receivers.insert(slot_.get());
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  // The next value, Empty when there is none yet, Lagged when values were lost, Closed when
  // every sender is gone and nothing is left.
  std::expected<T, BroadcastError> try_recv() { return copy_of(try_recv_shared()); }

  // The same, as the value every receiver shares.
  std::expected<std::shared_ptr<const T>, BroadcastError> try_recv_shared() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Blocks until a value, a lag or the close.
  std::expected<T, BroadcastError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return slot_->next < state_->next_seq || state_->senders == 0; });
    auto taken = take_locked();
    lock.unlock();
    return copy_of(std::move(taken));
  }

  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lock(state_->mutex);
    slot_->waker = std::move(w);
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  static std::expected<T, BroadcastError> copy_of(std::expected<std::shared_ptr<const T>, BroadcastError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
  }

  std::expected<std::shared_ptr<const T>, BroadcastError> take_locked() {
    if (slot_->next < state_->first_seq) {
      const std::uint64_t missed = state_->first_seq - slot_->next;
      slot_->next = state_->first_seq;
      return std::unexpected(BroadcastError{BroadcastLagged{missed}});
    }
    if (slot_->next < state_->next_seq) {
      auto v = state_->values[static_cast<std::size_t>(slot_->next - state_->first_seq)];
      ++slot_->next;
      return v;
    }
    if (state_->senders == 0) return std::unexpected(BroadcastError{BroadcastClosed{}});
    return std::unexpected(BroadcastError{BroadcastEmpty{}});
  }
  void detach() {
    if (!state_ || !slot_) return;
    std::lock_guard lock(state_->mutex);
    state_->receivers.erase(slot_.get());
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<detail::BroadcastReceiverSlot<T>> slot_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.state_) {}
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        for (auto* r : state_->receivers)
          if (r->waker) wakers.push_back(r->waker);
      }
    }
    state_->cv.notify_all();
    for (auto& w : wakers) w->wake();
  }

  // Sends to every current receiver; returns how many there were. With none, the value is
  // dropped and 0 returned.
  std::size_t send(T value) const {
    std::vector<std::shared_ptr<Waker>> wakers;
    std::size_t count;
    // Made before the lock: nobody waits for an allocation.
    auto shared = std::make_shared<const T>(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      count = state_->receivers.size();
      if (count == 0) return 0;
      state_->values.push_back(std::move(shared));
      ++state_->next_seq;
      while (state_->values.size() > state_->capacity) {
        state_->values.pop_front();
        ++state_->first_seq;
      }
      for (auto* r : state_->receivers)
        if (r->waker) wakers.push_back(r->waker);
    }
    state_->cv.notify_all();
    for (auto& w : wakers) w->wake();
    return count;
  }

  // A new receiver that starts after the last value sent.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace pordavix::base
