#pragma once
// Channels between threads and tasks.
//
// - unbounded_channel<T>(): many senders, one receiver. Sending never blocks; it fails once the
//   receiver is gone. The channel is closed for the receiver when every sender is gone and the
//   queue is empty.
// - oneshot<T>(): one value, once. A sender dropped without sending is seen by the receiver.
//
// Receivers can block (optionally until a deadline), poll, or have a Waker called after each
// send and on close, which is how asynchronous tasks wait on them (see base/async.hpp).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pordavix::base {

// Something that can be told "look again": an asynchronous notifier, usually.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

enum class RecvError { Empty, Timeout, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Waker> waker;

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    auto w = waker;
    lock.unlock();
    cv.notify_all();
    if (w) w->wake();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues value; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_locked(lock);
    return true;
  }

  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Values queued and not yet received.
  [[nodiscard]] std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // True when both senders feed the same channel.
  [[nodiscard]] bool same_channel(const Sender& o) const { return state_ == o.state_; }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->wake_locked(lock);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      discard();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { discard(); }

  // Blocks until a value arrives; nothing when the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Blocks until a value arrives or the deadline passes.
  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
  }

  std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // Takes a value if one is queued; Empty or Closed otherwise.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  // Called (from the sending thread) after every send and when the last sender goes.
  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(w);
  }

  // Refuses further sends; queued values can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->waker.reset();
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  // A receiver that goes away closes the channel and drops what is queued at once: queued
  // values may hold reply senders whose receivers must learn that no answer will come.
  void discard() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->waker.reset();
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// oneshot

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_alive = true;
  std::shared_ptr<Waker> waker;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value; false when the receiver is gone (the value is dropped).
  bool send(T value) { return finish(std::move(value)); }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    const bool delivered = value.has_value() && state_->receiver_alive;
    if (delivered) state_->value = std::move(value);
    state_->sender_done = true;
    auto w = state_->waker;
    lock.unlock();
    state_->cv.notify_all();
    if (w) w->wake();
    state_.reset();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Blocks until the value arrives; Closed when the sender was dropped without sending.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->sender_done; });
    return take_locked();
  }
  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->sender_done; }))
      return std::unexpected(RecvError::Timeout);
    return take_locked();
  }
  std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (!state_->sender_done) return std::unexpected(RecvError::Empty);
    return take_locked();
  }
  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(w);
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->waker.reset();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (!state_->value) return std::unexpected(RecvError::Closed);
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace pordavix::base
