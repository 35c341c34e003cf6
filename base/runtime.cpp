#include "base/runtime.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"

namespace pordavix::base {

namespace {

// A worker runs the io_context until it is stopped. An exception that escapes a handler (an
// allocation that fails inside a library's operation, say) is logged and the worker goes on:
// one failed task must not leave the runtime without its threads.
void run_worker(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      PDX_LOG(Error, "pordavix_base::runtime", fmt::format("a runtime task ended by an exception: {}", what));
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::string name)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)),
      guard_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = spawn_named(fmt::format("{}-{}", name, i), 0, [this] { run_worker(io_); });
    if (t) workers_.push_back(std::move(*t));
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  blocking_.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace pordavix::base
