// link: pordavix_platform_common
#include <gtest/gtest.h>

#include <thread>

#include "platform/common/fault_rules.hpp"

namespace pordavix::platform {
namespace {

using emulation::EmulatedCrash;
using emulation::FaultRules;
using Outcome = emulation::Verdict::Outcome;

// A driver over a bare rule set, as each facility's driver is over its emulation's.
class Driver : public FaultDriver {
 public:
  explicit Driver(std::shared_ptr<FaultRules> r) : FaultDriver(std::move(r)) {}
};

struct Fixture {
  std::shared_ptr<FaultRules> rules = std::make_shared<FaultRules>();
  Driver driver{rules};
  Outcome call(std::string_view kind, std::string_view name, std::string_view target = {},
               std::string_view target2 = {}) {
    return rules->enter(kind, name, target, target2).outcome;
  }
};

TEST(FaultRules, NamesKindsAndTargetsSelectTheCalls) {
  Fixture f;
  f.driver.fail("Stream.Size", {E_FAIL_HR, "x"});
  f.driver.empty("Title", "b.exe");
  EXPECT_EQ(f.call("Stream", "Size"), Outcome::Fail);
  EXPECT_EQ(f.call("SessionList", "Size"), Outcome::Proceed);  // another kind
  EXPECT_EQ(f.call("Stream", "SizeX"), Outcome::Proceed);
  EXPECT_EQ(f.call("MediaProperties", "Title", "a.exe"), Outcome::Proceed);
  EXPECT_EQ(f.call("MediaProperties", "Title", "1234", "b.exe"), Outcome::Empty);  // the second target
  EXPECT_EQ(f.driver.call_count("Size"), 2u);  // counted by the plain name, whatever the rules did
  EXPECT_EQ(f.driver.call_count("Stream.Size"), 0u);
}

TEST(FaultRules, TheFirstDecidingRuleIsUsedUpAlonePastItsSkippedCalls) {
  Fixture f;
  f.rules->add({.call = "recv", .kind = emulation::FaultRule::Kind::Fail, .error = {1, ""}, .remaining = 1, .skip = 1});
  f.driver.fail("recv", {2, ""}, std::nullopt, 2);
  f.driver.crash("recv");
  std::vector<std::int32_t> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(f.rules->enter("Winsock", "recv").error.hresult);
  // The first call is let through the skipping rule, so the second rule decides; it is used up
  // on the third call, the first rule having had its one turn on the second.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{2, 1, 2}));
  EXPECT_THROW((void)f.rules->enter("Winsock", "recv"), EmulatedCrash);
  f.driver.clear_faults();
  EXPECT_EQ(f.call("Winsock", "recv"), Outcome::Proceed);
}

TEST(FaultRules, GatesHoldCallsUntilReleasedByNameOrCleared) {
  Fixture f;
  auto get = f.driver.block("GetMute");
  auto set = f.driver.block("SetMute");
  f.driver.delay("GetMute", std::chrono::milliseconds(1), std::nullopt, 1);
  std::thread a([&] { (void)f.call("AudioEndpointVolume", "GetMute"); });
  std::thread b([&] { (void)f.call("AudioEndpointVolume", "SetMute"); });
  ASSERT_TRUE(get->wait_entered(1));
  ASSERT_TRUE(set->wait_entered(1));
  EXPECT_EQ(f.rules->gate("GetMute"), get);
  f.rules->release("GetMute");
  a.join();
  EXPECT_EQ(f.rules->gate("GetMute"), nullptr);
  EXPECT_EQ(f.rules->gate("SetMute"), set);  // still held
  f.driver.clear_faults();
  b.join();
}

}  // namespace
}  // namespace pordavix::platform
