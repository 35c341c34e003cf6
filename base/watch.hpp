#pragma once
// A watched value: one sender, any number of receivers that can see whether it changed since
// they last looked. Sending with no receiver left fails and leaves the value unchanged.
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <utility>
#include <vector>

#include "base/channel.hpp"

namespace pordavix::base {

namespace detail {
template <class T>
struct WatchSlot {
  std::uint64_t seen = 0;
  std::shared_ptr<Waker> waker;
};
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::set<WatchSlot<T>*> receivers;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    slot_ = std::make_unique<detail::WatchSlot<T>>();
    std::lock_guard lock(state_->mutex);
    slot_->seen = state_->version;
    state_->receivers.insert(slot_.get());
  }
  // A copy has seen what the original has seen.
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.state_) {
    std::lock_guard lock(state_->mutex);
    slot_->seen = o.slot_->seen;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // True when a value was sent since this receiver last called get_and_mark or mark_seen.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return slot_->seen != state_->version;
  }
  T get_and_mark() {
    std::lock_guard lock(state_->mutex);
    slot_->seen = state_->version;
    return state_->value;
  }
  [[nodiscard]] bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }
  // Blocks until a change or until the sender is gone (then false).
  bool wait_changed() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return slot_->seen != state_->version || !state_->sender_alive; });
    return slot_->seen != state_->version;
  }
  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lock(state_->mutex);
    slot_->waker = std::move(w);
  }

 private:
  void detach() {
    if (!state_ || !slot_) return;
    std::lock_guard lock(state_->mutex);
    state_->receivers.erase(slot_.get());
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<detail::WatchSlot<T>> slot_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes every receiver; false (value unchanged) when none is left.
  bool send(T value) {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers.empty()) return false;
      state_->value = std::move(value);
      ++state_->version;
      for (auto* r : state_->receivers)
        if (r->waker) wakers.push_back(r->waker);
    }
    state_->cv.notify_all();
    for (auto& w : wakers) w->wake();
    return true;
  }
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      for (auto* r : state_->receivers)
        if (r->waker) wakers.push_back(r->waker);
    }
    state_->cv.notify_all();
    for (auto& w : wakers) w->wake();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace pordavix::base
