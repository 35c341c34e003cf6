/*
 * Implements the gates that hold emulated calls, the per-facility rule list each call is checked
 * against, and the driver methods that append rules to it. enter counts the call, walks the rules
 * in insertion order under the lock to collect delays, gates and at most one decisive rule, then
 * sleeps and passes the gates after dropping the lock, and finally turns the decisive rule into a
 * Verdict or an EmulatedCrash. Gates are shared between the rule and the test that got them from
 * block, so release and clear open them after the rule is gone.
 */
#include "platform/common/fault_rules.hpp"

#include <thread>
#include <utility>

namespace pordavix::platform::emulation {

// ---------------------------------------------------------------------------------------------
// CallGate

bool CallGate::wait_entered(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate counts calls that arrived before the wait began, so a test that waits late still
  // sees them.
  return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
}

void CallGate::release() {
  {
    std::lock_guard lock(mutex_);
    // released_ is never reset: once released, the gate lets every later call through without
    // stopping.
    released_ = true;
  }
  cv_.notify_all();
}

std::size_t CallGate::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

void CallGate::pass() {
  std::unique_lock lock(mutex_);
  ++entered_;
  // The gate's single cv_ serves both the waiting calls and wait_entered, so notify_all is needed
  // to reach the test as well.
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

// ---------------------------------------------------------------------------------------------
// FaultRules

namespace {

// Whether a rule's name is the call's, or the call's qualified by its object kind.
bool names(std::string_view rule, std::string_view kind, std::string_view call) {
  // An unqualified rule name matches the call on any object kind. Example: rule "SessionList.Size"
  // with kind "SessionList" (11 characters) and call "Size" (4) has length 11 + 1 + 4 = 16, starts
  // with the kind, has the dot at index 11 and ends with the call.
  if (rule == call) return true;
  return rule.size() == kind.size() + 1 + call.size() && rule.starts_with(kind) && rule[kind.size()] == '.' &&
         rule.ends_with(call);
}

}  // namespace

Verdict FaultRules::enter(std::string_view kind, std::string_view call, std::string_view target,
                          std::string_view target2) {
  std::vector<std::shared_ptr<CallGate>> gates;
  std::chrono::milliseconds delay{0};
  std::optional<FaultRule> decisive;
  {
    std::lock_guard lock(mutex_);
    // Counts are keyed by the unqualified call name and taken before any rule runs, so failed,
    // blocked and crashed calls are counted too.
    if (auto it = call_counts_.find(call); it != call_counts_.end())
      ++it->second;
    else
      call_counts_.emplace(std::string(call), 1);
    for (auto it = rules_.begin(); it != rules_.end();) {
      auto& r = *it;
      // A rule without a target matches every call; target2 is compared only when the facility
      // passed one.
      const bool target_ok = !r.target || *r.target == target || (!target2.empty() && *r.target == target2);
      // Once a decisive rule is found, later fail, empty and crash rules are passed over before
      // matching, so their skip and remaining counts stay untouched, while delays and blocks keep
      // applying.
      const bool counts = r.kind == FaultRule::Kind::Delay || r.kind == FaultRule::Kind::Block || !decisive;
      if (!counts || !target_ok || !names(r.call, kind, call)) {
        ++it;
        continue;
      }
      // Example: skip 2 with remaining 1 lets two matching calls through, applies to the third and
      // is then erased; skipped calls do not count down remaining.
      if (r.skip > 0) {
        --r.skip;
        ++it;
        continue;
      }
      switch (r.kind) {
        case FaultRule::Kind::Delay: delay += r.delay; break;
        case FaultRule::Kind::Block: gates.push_back(r.gate); break;
        case FaultRule::Kind::Fail:
        case FaultRule::Kind::Empty:
        // decisive holds a copy, so erasing the rule below leaves its error available for the
        // verdict.
        case FaultRule::Kind::Crash: decisive = r; break;
      }
      // A rule without remaining never expires; block rules are added without one, so they stay
      // until release or clear.
      if (r.remaining && --*r.remaining <= 0)
        it = rules_.erase(it);
      else
        ++it;
    }
  }
  // Delays and gates are waited out after the lock is dropped, so other threads can still enter,
  // add rules or release a gate meanwhile.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  for (auto& g : gates)
    if (g) g->pass();
  if (!decisive) return {};
  switch (decisive->kind) {
    case FaultRule::Kind::Fail: return {Verdict::Outcome::Fail, std::move(decisive->error)};
    case FaultRule::Kind::Empty: return {Verdict::Outcome::Empty, {}};
    // Thrown only after the delays and gates, so a crash combined with a block happens once the
    // gate opens.
    case FaultRule::Kind::Crash: throw EmulatedCrash{std::string(call)};
    // Delay and Block rules never become decisive; these cases only complete the switch.
    case FaultRule::Kind::Delay:
    case FaultRule::Kind::Block: break;
  }
  return {};
}

void FaultRules::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Compares the stored name exactly, so a gate set under a qualified name is found only by that
// qualified name.
std::shared_ptr<CallGate> FaultRules::gate(std::string_view call) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : rules_)
    if (r.kind == FaultRule::Kind::Block && r.call == call) return r.gate;
  return nullptr;
}

void FaultRules::release(std::string_view call) {
  std::vector<FaultRule> released;
  {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end();) {
      // Every block rule with this exact name is removed, not only the first, and its gate is
      // opened after the lock is dropped.
      if (it->kind == FaultRule::Kind::Block && it->call == call) {
        released.push_back(std::move(*it));
        it = rules_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : released)
    if (r.gate) r.gate->release();
}

void FaultRules::clear() {
  std::vector<FaultRule> old;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list in one step; the old rules are released afterwards so calls
    // stalled at their gates resume.
    old.swap(rules_);
  }
  for (auto& r : old)
    if (r.gate) r.gate->release();
}

std::size_t FaultRules::call_count(std::string_view call) const {
  std::lock_guard lock(mutex_);
  auto it = call_counts_.find(call);
  // A call never made counts 0.
  return it == call_counts_.end() ? 0 : it->second;
}

}  // namespace pordavix::platform::emulation

namespace pordavix::platform {

using emulation::FaultRule;

void FaultDriver::fail(std::string call, PlatformError error, std::optional<std::string> target,
                       std::optional<int> times) {
  // Each driver method appends one rule after those already set, so earlier rules take precedence
  // as the decisive one.
  rules_->add({.call = std::move(call), .target = std::move(target), .kind = FaultRule::Kind::Fail,
               .error = std::move(error), .remaining = times});
}

void FaultDriver::empty(std::string call, std::optional<std::string> target, std::optional<int> times) {
  rules_->add({.call = std::move(call), .target = std::move(target), .kind = FaultRule::Kind::Empty,
               .remaining = times});
}

void FaultDriver::delay(std::string call, std::chrono::milliseconds delay, std::optional<std::string> target,
                        std::optional<int> times) {
  rules_->add({.call = std::move(call), .target = std::move(target), .kind = FaultRule::Kind::Delay,
               .delay = delay, .remaining = times});
}

std::shared_ptr<emulation::CallGate> FaultDriver::block(std::string call, std::optional<std::string> target) {
  auto gate = std::make_shared<emulation::CallGate>();
  // The rule has no remaining count, so every matching call stalls at this gate until it, release
  // or clear_faults opens it; after that the released gate lets later calls straight through.
  rules_->add({.call = std::move(call), .target = std::move(target), .kind = FaultRule::Kind::Block, .gate = gate});
  return gate;
}

void FaultDriver::crash(std::string call, std::optional<std::string> target, std::optional<int> times) {
  rules_->add({.call = std::move(call), .target = std::move(target), .kind = FaultRule::Kind::Crash,
               .remaining = times});
}

void FaultDriver::clear_faults() { rules_->clear(); }

std::size_t FaultDriver::call_count(std::string_view call) const { return rules_->call_count(call); }

}  // namespace pordavix::platform
