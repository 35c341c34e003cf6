/*
 * Converts system-clock readings to Unix milliseconds and supplies the shared SystemClock; the
 * base Clock's sleep and wait-slice suit any clock that follows real time.
 */
#include "base/clock.hpp"

#include <thread>

namespace pordavix::base {

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Times before the epoch give 0 rather than wrapping in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_time_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

void Clock::sleep_for(std::chrono::milliseconds d) {
  // Zero or negative waits return at once.
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

std::chrono::nanoseconds Clock::wait_slice(Instant deadline) const {
  const auto left = deadline - now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds(0);
}

std::uint64_t SystemClock::unix_ms() const { return unix_time_ms(); }

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace pordavix::base
