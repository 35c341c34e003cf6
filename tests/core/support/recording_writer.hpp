#pragma once
// A connection's writer that records the frames a phone would receive, for the tests of the
// message handling, the pairing queue and the fan-out; waitable from the test thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/connection.hpp"

namespace pordavix::core::testing {

class RecordingWriter final : public ConnectionWriter {
 public:
  boost::asio::awaitable<std::expected<void, std::error_code>> write_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
    }
    cv_.notify_all();
    co_return std::expected<void, std::error_code>{};
  }
  [[nodiscard]] std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // The frames as JSON, and forgets them.
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (auto& t : texts_) out.push_back(nlohmann::json::parse(t));
    texts_.clear();
    return out;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

}  // namespace pordavix::core::testing
