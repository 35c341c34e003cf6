#pragma once
// Waiting in tests for what another thread or process brings about. `wait_until` looks at a
// predicate until it holds or a limit passes and says which it was: the caller asserts on that,
// so a wait that runs out fails its test at the limit instead of hanging the suite or passing
// unseen. `Deadline` is the time left for a wait made of several blocking reads.
#include <chrono>
#include <concepts>
#include <thread>
#include <utility>

namespace pordavix::test {

// Long enough for a loaded machine under the sanitizers; a wait that needs more names its own.
inline constexpr std::chrono::milliseconds kWaitLimit{10'000};

// Whether `pred` came true within `limit`; `pause` runs between two looks (a nested main loop's
// iteration, say).
template <class Pred, class Pause>
  requires std::invocable<Pause&>
[[nodiscard]] bool wait_until(Pred&& pred, std::chrono::milliseconds limit, Pause&& pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause();
  }
  return true;
}

// Whether `pred` came true within `limit`, looking again every `step`.
template <class Pred>
[[nodiscard]] bool wait_until(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit,
                              std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  return wait_until(std::forward<Pred>(pred), limit, [step] { std::this_thread::sleep_for(step); });
}

// A point in time `limit` from its making; `left()` is what remains of it, zero once passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : at_(std::chrono::steady_clock::now() + limit) {}
  [[nodiscard]] std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
  }
  [[nodiscard]] bool passed() const { return left().count() == 0; }

 private:
  std::chrono::steady_clock::time_point at_;
};

}  // namespace pordavix::test
