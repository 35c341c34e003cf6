#pragma once
// The peers of many tests (the Python helpers, a phone over RFCOMM) speak in JSON lines: this
// takes the next line that a test is waiting for, skipping the others, within a time limit.
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/wait.hpp"

namespace pordavix::test {

// The next line that is JSON and that `accept` takes, or nothing once `limit` has passed or the
// peer has gone. `read_line(left)` is the peer's next line within `left`, or nothing.
template <class ReadLine, class Accept>
std::optional<nlohmann::json> next_json_line(ReadLine&& read_line, Accept&& accept, std::chrono::milliseconds limit) {
  const Deadline deadline(limit);
  while (!deadline.passed()) {
    auto line = read_line(deadline.left());
    if (!line) return std::nullopt;
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_discarded() && accept(value)) return value;
  }
  return std::nullopt;
}

}  // namespace pordavix::test
