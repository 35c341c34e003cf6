/*
 * Runs a body on a named thread and blocks until it sends a ready report, turning each way this
 * can fail into a ThreadStartError and joining the thread first. OwnedThread pairs that thread
 * with a stop action that runs once before the join.
 */
#include "base/owned_thread.hpp"

#include <cerrno>
#include <utility>

#include "base/io_error.hpp"

namespace pordavix::base {

std::expected<NamedThread, ThreadStartError> start_and_await_ready(
    std::string name, std::size_t stack_bytes, std::move_only_function<void(OneshotSender<ReadyReport>)> body) {
  auto [ready_tx, ready_rx] = oneshot<ReadyReport>();
  auto thread = spawn_named(std::move(name), stack_bytes,
                            [body = std::move(body), ready = std::move(ready_tx)]() mutable { body(std::move(ready)); });
  if (!thread) {
    // Read at once, before any later call can overwrite errno.
    const int err = errno;
    return std::unexpected(ThreadStartError{ThreadStartError::Kind::NotCreated,
                                            os_error_text(err)});
  }
  // An empty result counts as the thread ending without a report.
  auto report = ready_rx.recv();
  if (!report) {
    // Join on each failure, so no thread outlives this call.
    thread->join();
    return std::unexpected(ThreadStartError{ThreadStartError::Kind::EndedBeforeReady, {}});
  }
  if (!*report) {
    thread->join();
    return std::unexpected(ThreadStartError{ThreadStartError::Kind::Failed, std::move(report->error())});
  }
  return std::move(*thread);
}

OwnedThread::OwnedThread(NamedThread thread, std::move_only_function<void()> request_stop)
    : thread_(std::move(thread)), request_stop_(std::move(request_stop)) {}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // The thread this object already holds is stopped before it is overwritten.
    stop_and_join();
    thread_ = std::move(other.thread_);
    request_stop_ = std::move(other.request_stop_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { stop_and_join(); }

void OwnedThread::stop_and_join() {
  if (!thread_.joinable()) return;
  // The exchange clears the action, so a second call never runs it again.
  if (request_stop_) std::exchange(request_stop_, nullptr)();
  thread_.join();
}

}  // namespace pordavix::base
