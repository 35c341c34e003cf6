#pragma once
// A first-in, first-out asynchronous mutex around a value. Tasks await lock(); threads outside
// the runtime use blocking_lock(); try_lock() never waits. The lock passes straight to the
// longest waiter on unlock, so nobody overtakes a queued waiter.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/match.hpp"
#include "base/parked.hpp"

namespace pordavix::base {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    [[nodiscard]] bool owns() const { return m_ != nullptr; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await acquire(boost::asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // For threads that are not runtime workers (the main thread, named threads).
  Guard blocking_lock() {
    auto w = std::make_shared<BlockingWaiter>();
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        return Guard(this);
      }
      waiters_.emplace_back(w);
    }
    std::unique_lock lock(w->mutex);
    w->cv.wait(lock, [&] { return w->granted; });
    return Guard(this);
  }

  [[nodiscard]] bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

  // How many tasks and threads wait for the lock.
  [[nodiscard]] std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct BlockingWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  using Waiter = std::variant<std::shared_ptr<detail::ParkedHandler>, std::shared_ptr<BlockingWaiter>>;

  struct Initiation {
    AsyncMutex* self;
    template <class Handler>
    void operator()(Handler handler) const {
      std::unique_lock lock(self->mutex_);
      if (!self->locked_) {
        self->locked_ = true;
        lock.unlock();
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        boost::asio::post(ex, std::move(handler));
        return;
      }
      self->waiters_.emplace_back(detail::park(std::move(handler)));
    }
  };

  template <class Token>
  auto acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(Initiation{this}, token);
  }

  // Hands the lock to the longest waiter; ownership passes without unlocking, so nobody can
  // overtake. A task that ended with its runtime while waiting is skipped.
  void release() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      Waiter next = std::move(waiters_.front());
      waiters_.pop_front();
      lock.unlock();
      const bool handed_over = match(
          next, [](std::shared_ptr<detail::ParkedHandler>& parked) { return parked->resume(); },
          [](std::shared_ptr<BlockingWaiter>& b) {
            {
              std::lock_guard wl(b->mutex);
              b->granted = true;
            }
            b->cv.notify_one();
            return true;
          });
      if (handed_over) return;
    }
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
  T value_{};
};

}  // namespace pordavix::base
