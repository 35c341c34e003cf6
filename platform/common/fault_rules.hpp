#pragma once
// The fault rules every emulated facility runs its calls through, and the driver vocabulary
// that sets them: a named call can fail with an error, yield an empty result, wait, stall at a
// gate or crash its thread, for the next `times` calls or for good, narrowed to a target.
//
// A rule names a call by the platform's member name ("GetMute", "accept"), or qualified by the
// object kind ("SessionList.Size"). Each call passes every rule in the order they were set:
// delays add up, gates are passed one after the other, and the first matching fail, empty or
// crash rule decides (only that one counts down; later ones are not used up by the call).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::emulation {

// Holds the calls it applies to until released.
class CallGate {
 public:
  // Waits until at least n calls have arrived at the gate; false on timeout.
  bool wait_entered(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void release();
  [[nodiscard]] std::size_t entered() const;
  // Called by the emulation: counts the call and waits for the release.
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;
  bool released_ = false;
};

struct FaultRule {
  enum class Kind : std::uint8_t { Fail, Empty, Delay, Block, Crash };
  std::string call{};                   // "Title", or qualified "MediaProperties.Title"
  std::optional<std::string> target{};  // what the facility names as a call's target (an app id, a pid, ...)
  Kind kind = Kind::Fail;
  PlatformError error{};
  std::chrono::milliseconds delay{0};
  std::shared_ptr<CallGate> gate{};
  std::optional<int> remaining{};  // applies this many more times; always when absent
  int skip = 0;                  // lets this many matching calls through before it applies
};

// What a call does after the fault rules ran.
struct Verdict {
  enum class Outcome : std::uint8_t { Proceed, Fail, Empty } outcome = Outcome::Proceed;
  PlatformError error;
  [[nodiscard]] bool proceed() const { return outcome == Outcome::Proceed; }
  [[nodiscard]] bool failed() const { return outcome == Outcome::Fail; }
  [[nodiscard]] bool empty() const { return outcome == Outcome::Empty; }
};

// Thrown by a call under a crash rule; it unwinds the calling thread like a fault would.
struct EmulatedCrash {
  std::string call;
};

// One facility's rules and per-call counts. Its lock is taken after no other and held only for
// the bookkeeping: delays and gates are waited out without it.
class FaultRules {
 public:
  // Counts the call, applies its delays and gates, and decides whether it fails, yields an
  // empty result, crashes (throws EmulatedCrash) or proceeds. A rule with a target applies
  // when it names `target` or `target2`.
  [[nodiscard]] Verdict enter(std::string_view kind, std::string_view call, std::string_view target = {},
                              std::string_view target2 = {});

  void add(FaultRule rule);
  // The gate of the first block rule naming the call, if any.
  [[nodiscard]] std::shared_ptr<CallGate> gate(std::string_view call) const;
  // Removes the block rules naming the call and releases their gates.
  void release(std::string_view call);
  // Removes every rule and releases every gate.
  void clear();
  [[nodiscard]] std::size_t call_count(std::string_view call) const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::map<std::string, std::size_t, std::less<>> call_counts_;
};

}  // namespace pordavix::platform::emulation

namespace pordavix::platform {

// The fault vocabulary every driver speaks (the media, audio and RFCOMM drivers derive from it).
// Each rule applies to the next `times` calls (every later call when not given); `target`
// narrows it to what the facility names as a call's target.
class FaultDriver {
 public:
  // The call fails with the error.
  void fail(std::string call, PlatformError error, std::optional<std::string> target = std::nullopt,
            std::optional<int> times = std::nullopt);
  // The call succeeds with the empty result: no object, 0, false, an empty text. A call that
  // yields none of these proceeds.
  void empty(std::string call, std::optional<std::string> target = std::nullopt,
             std::optional<int> times = std::nullopt);
  // The call waits that long first.
  void delay(std::string call, std::chrono::milliseconds delay, std::optional<std::string> target = std::nullopt,
             std::optional<int> times = std::nullopt);
  // Calls wait at the gate until it is released.
  std::shared_ptr<emulation::CallGate> block(std::string call, std::optional<std::string> target = std::nullopt);
  // The call throws, ending its thread the way a fault in the platform would.
  void crash(std::string call, std::optional<std::string> target = std::nullopt,
             std::optional<int> times = std::nullopt);
  // Removes every rule and releases every gate.
  void clear_faults();
  // How often the named call was made (unqualified name).
  [[nodiscard]] std::size_t call_count(std::string_view call) const;

 protected:
  explicit FaultDriver(std::shared_ptr<emulation::FaultRules> rules) : rules_(std::move(rules)) {}
  [[nodiscard]] emulation::FaultRules& rules() const { return *rules_; }

 private:
  std::shared_ptr<emulation::FaultRules> rules_;
};

}  // namespace pordavix::platform
