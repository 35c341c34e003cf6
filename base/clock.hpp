#pragma once
// Time as the system sees it: a monotonic clock for deadlines and waits, and Unix milliseconds
// for stamps. Injected wherever the system waits, expires or stamps, so tests can move it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace pordavix::base {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual std::uint64_t unix_ms() const = 0;
  // Waits for `d` on this clock's time. The system clock blocks the calling thread, so only
  // threads that may block (the blocking pool, named threads) call it.
  virtual void sleep_for(std::chrono::milliseconds d);
  // How long a thread that waits for `deadline` on this clock, and for some event meanwhile,
  // blocks in real time before it reads the clock again: the time left on a clock that follows
  // real time (zero once the deadline has passed).
  [[nodiscard]] virtual std::chrono::nanoseconds wait_slice(Instant deadline) const;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override { return MonoClock::now(); }
  [[nodiscard]] std::uint64_t unix_ms() const override;
};

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_ms = 1'700'000'000'000ULL)
      : mono_ns_(0), unix_ms_(unix_ms) {}
  [[nodiscard]] Instant now() const override {
    return Instant(std::chrono::nanoseconds(mono_ns_.load()));
  }
  [[nodiscard]] std::uint64_t unix_ms() const override { return unix_ms_.load(); }
  void advance(std::chrono::milliseconds d) {
    mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    unix_ms_ += static_cast<std::uint64_t>(d.count());
  }
  void set_unix_ms(std::uint64_t ms) { unix_ms_ = ms; }
  // A sleep on a manual clock returns at once, with the clock moved on by `d`, so polling loops
  // run their waits and timeouts in no real time.
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }
  // A wait for an event and a deadline does not move the clock (the test does): the waiter
  // looks at the clock again every millisecond, so a move past its deadline ends it at once.
  [[nodiscard]] std::chrono::nanoseconds wait_slice(Instant deadline) const override {
    return std::min<std::chrono::nanoseconds>(Clock::wait_slice(deadline), std::chrono::milliseconds(1));
  }

 private:
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::uint64_t> unix_ms_;
};

// The process's system clock, shared.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// Whole milliseconds since 1970-01-01 00:00 UTC of a system-clock reading, truncated; 0 before 1970.
[[nodiscard]] std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);
// The current time in Unix milliseconds; 0 when the clock reads earlier than 1970.
[[nodiscard]] std::uint64_t unix_time_ms();

}  // namespace pordavix::base
