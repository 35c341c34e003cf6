#pragma once
// Threads that own their work: started with a report of readiness, stopped and joined by their
// owner. The media, volume, catalog and mDNS threads all follow this one sequence.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "base/channel.hpp"
#include "base/thread.hpp"

namespace pordavix::base {

// What a starting thread reports once it is ready to serve, or the reason it cannot.
using ReadyReport = std::expected<void, std::string>;

// Why start_and_await_ready failed.
struct ThreadStartError {
  enum class Kind {
    NotCreated,        // the system refused a thread; message is its reason
    EndedBeforeReady,  // the thread ended without a report (an exception, a fault)
    Failed,            // the thread reported a failure; message is its report
  };
  Kind kind;
  std::string message;
};

// Starts body on a named thread (stack_bytes 0: the system default), hands it the sender of its
// ready report and waits, without a time limit, for that report. On a failure the thread has
// ended (or was never made) by the time this returns.
[[nodiscard]] std::expected<NamedThread, ThreadStartError> start_and_await_ready(
    std::string name, std::size_t stack_bytes, std::move_only_function<void(OneshotSender<ReadyReport>)> body);

// A named thread with the action that asks it to stop (a stop request on its channel, a flag and
// a wake-up). stop_and_join runs that action once and joins; the destructor does the same, so an
// owner that holds one as its last member stops its thread before anything else of it goes.
class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(NamedThread thread, std::move_only_function<void()> request_stop);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread();

  void stop_and_join();
  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  NamedThread thread_;
  std::move_only_function<void()> request_stop_;
};

}  // namespace pordavix::base
