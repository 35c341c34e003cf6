#pragma once
// Asynchronous waiting on the channels of base/: a Notifier that a task awaits and that any
// thread can wake, awaitable receives built on it, run_blocking for calls that must not run on
// a runtime worker, and block_on for the threads outside the runtime.
//
// Select loops: attach one Notifier to several sources, poll each, and await the notifier when
// nothing was ready. Nothing is ever cancelled, so no completed receive is lost.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/match.hpp"
#include "base/parked.hpp"
#include "base/watch.hpp"

namespace pordavix::base {

namespace asio = boost::asio;

// A coalescing wake-up: notify() from any thread; wait() completes once per batch of notifies,
// and a notify that comes while nobody waits is kept for the next wait. One task waits at a time.
class Notifier final : public Waker, public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> make() { return std::make_shared<Notifier>(); }

  void notify() {
    std::shared_ptr<detail::ParkedHandler> w;
    {
      std::lock_guard lock(mutex_);
      if (waiter_) {
        w = std::move(waiter_);
      } else {
        pending_ = true;
      }
    }
    if (w) w->resume();
  }
  void wake() override { notify(); }

  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return asio::async_initiate<Token, void()>(Initiation{this}, token);
  }

 private:
  struct Initiation {
    Notifier* self;
    template <class Handler>
    void operator()(Handler handler) const {
      std::unique_lock lock(self->mutex_);
      if (self->pending_) {
        self->pending_ = false;
        lock.unlock();
        asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
        asio::post(ex, std::move(handler));
        return;
      }
      self->waiter_ = detail::park(std::move(handler));
    }
  };

  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<detail::ParkedHandler> waiter_;
};

// Awaits the next value of an unbounded channel; nothing once it is closed and drained.
template <class T>
asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx, std::shared_ptr<Notifier> n) {
  rx.set_waker(n);
  for (;;) {
    auto r = rx.try_recv();
    if (r) co_return std::move(*r);
    if (r.error() == RecvError::Closed) co_return std::nullopt;
    co_await n->wait();
  }
}

template <class T>
asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx) {
  co_return co_await async_recv(rx, Notifier::make());
}

// Awaits a oneshot value; Closed when its sender was dropped.
template <class T>
asio::awaitable<std::expected<T, RecvError>> async_recv(OneshotReceiver<T>& rx) {
  auto n = Notifier::make();
  rx.set_waker(n);
  for (;;) {
    auto r = rx.try_recv();
    if (r || r.error() != RecvError::Empty) co_return r;
    co_await n->wait();
  }
}

// Awaits the next broadcast value, a lag, or the close.
template <class T>
asio::awaitable<std::expected<T, BroadcastError>> async_recv(BroadcastReceiver<T>& rx,
                                                             std::shared_ptr<Notifier> n) {
  rx.set_waker(n);
  for (;;) {
    auto r = rx.try_recv();
    if (r) co_return r;
    const bool empty = match(
        r.error(), [](const BroadcastEmpty&) { return true; }, [](const BroadcastLagged&) { return false; },
        [](const BroadcastClosed&) { return false; });
    if (!empty) co_return r;
    co_await n->wait();
  }
}

// Awaits a change of a watched value; false when the sender is gone without a change.
template <class T>
asio::awaitable<bool> async_changed(WatchReceiver<T>& rx, std::shared_ptr<Notifier> n) {
  rx.set_waker(n);
  for (;;) {
    if (rx.has_changed()) co_return true;
    if (rx.sender_gone()) co_return false;
    co_await n->wait();
  }
}

// Sleeps on the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace detail {
// The initiation of run_blocking, as a named type: g++ 12 mishandles capturing lambdas here.
template <class F, class R>
struct BlockingInitiation {
  asio::thread_pool* pool;
  std::shared_ptr<F> fn;
  std::shared_ptr<const std::string> panic_text;

  template <class Handler>
  void operator()(Handler handler) const {
    auto h = std::make_shared<Handler>(std::move(handler));
    asio::post(*pool, Job<Handler>{h, fn, panic_text});
  }

  template <class Handler>
  struct Job {
    std::shared_ptr<Handler> h;
    std::shared_ptr<F> fn;
    std::shared_ptr<const std::string> panic_text;
    void operator()() const {
      using Result = std::expected<R, std::string>;
      auto result = std::make_shared<Result>(std::unexpected(*panic_text));
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          *result = Result();
        } else {
          *result = Result((*fn)());
        }
      } catch (...) {
        *result = std::unexpected(*panic_text);
      }
      auto ex = asio::get_associated_executor(*h, asio::system_executor());
      asio::post(ex, Resume{h, result});
    }
  };

  template <class Handler>
  struct Resume {
    std::shared_ptr<Handler> h;
    std::shared_ptr<std::expected<R, std::string>> result;
    void operator()() const { std::move (*h)(std::move(*result)); }
  };
};
}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting task with its result. An exception that
// escapes f becomes the error text `panic_text` (such as "media task panicked").
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<std::expected<R, std::string>> run_blocking(asio::thread_pool& pool, F f, std::string panic_text) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::expected<R, std::string>)>(
      detail::BlockingInitiation<F, R>{&pool, std::make_shared<F>(std::move(f)),
                                       std::make_shared<const std::string>(std::move(panic_text))},
      asio::use_awaitable);
}

// Runs a task on the runtime and blocks the calling thread, which must not be a runtime worker,
// until it ends. An exception that escapes the task becomes the error text `panic_text`.
template <class T>
std::expected<T, std::string> block_on(asio::any_io_executor ex, asio::awaitable<T> task,
                                       std::string panic_text = "task panicked") {
  auto fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  try {
    if constexpr (std::is_void_v<T>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (...) {
    return std::unexpected(panic_text);
  }
}

// Starts a task that nobody awaits; an exception that escapes it is swallowed (tasks report
// their own failures before they end).
template <class T>
void spawn_detached(asio::any_io_executor ex, asio::awaitable<T> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr, auto&&...) {});
}

}  // namespace pordavix::base
