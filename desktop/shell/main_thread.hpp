#pragma once
// Running work on the shell's main thread from a task of the runtime, and waiting for it.
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async.hpp"
#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

namespace detail {
template <class F, class R>
struct MainThreadJob {
  std::shared_ptr<F> fn;
  std::shared_ptr<base::OneshotSender<std::conditional_t<std::is_void_v<R>, bool, R>>> tx;
  Shell* shell;
  void operator()() const {
    if constexpr (std::is_void_v<R>) {
      (*fn)(*shell);
      tx->send(true);
    } else {
      tx->send((*fn)(*shell));
    }
  }
};
}  // namespace detail

// Runs fn(shell) on the main thread and resumes the awaiting task with its result. Fails with
// "main thread not running" when the event loop ended before fn ran.
template <class F, class R = std::invoke_result_t<F, Shell&>>
base::asio::awaitable<std::expected<std::conditional_t<std::is_void_v<R>, bool, R>, std::string>> on_main_thread(
    Shell& shell, F fn) {
  using V = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto [tx, rx] = base::oneshot<V>();
  shell.run_on_main_thread(detail::MainThreadJob<F, R>{std::make_shared<F>(std::move(fn)),
                                                       std::make_shared<base::OneshotSender<V>>(std::move(tx)),
                                                       &shell});
  auto r = co_await base::async_recv(rx);
  if (!r) co_return std::unexpected(std::string("main thread not running"));
  co_return std::move(*r);
}

// The same for a thread outside the runtime (never the main thread itself: it would wait for
// itself).
template <class F, class R = std::invoke_result_t<F, Shell&>>
std::expected<std::conditional_t<std::is_void_v<R>, bool, R>, std::string> block_on_main_thread(Shell& shell, F fn) {
  using V = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto [tx, rx] = base::oneshot<V>();
  shell.run_on_main_thread(detail::MainThreadJob<F, R>{std::make_shared<F>(std::move(fn)),
                                                       std::make_shared<base::OneshotSender<V>>(std::move(tx)),
                                                       &shell});
  auto r = rx.recv();
  if (!r) return std::unexpected(std::string("main thread not running"));
  return std::move(*r);
}

}  // namespace pordavix::desktop
