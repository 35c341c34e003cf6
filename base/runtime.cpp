#include "base/runtime.hpp"

#include <fmt/format.h>

namespace pordavix::base {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::string name)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)),
      guard_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = spawn_named(fmt::format("{}-{}", name, i), 0, [this] { io_.run(); });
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
