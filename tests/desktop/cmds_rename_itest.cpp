// link: pordavix_desktop
// set_computer_name against an independent mDNS browser (python-zeroconf): the agent announces
// itself from one network namespace, the browser listens in another joined by a veth pair,
// and a rename through the page's command replaces the service by one under the new name.
#include <gtest/gtest.h>

#include <set>

#include "core/discovery.hpp"
#include "platform/net_testns.hpp"
#include "support/cmds_fixture.hpp"
#include "support/mdns_browser.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;
using pordavix::testing::ChildProcess;
using pordavix::testing::NetnsGuard;
using pordavix::testing::NetnsPair;


class CmdsRename : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    std::string why;
    pair_ = NetnsPair::create("r", why);
    if (!pair_) GTEST_SKIP() << why;
    // The system's own announcer, started in namespace a (its threads stay there).
    services->advertise = [ns = pair_->ns_a](std::string name, std::uint16_t port,
                                            std::string device_id) -> std::expected<core::DiscoveryRegistration, std::string> {
      NetnsGuard in_a(ns);
      if (!in_a.ok()) return std::unexpected(std::string("cannot enter namespace"));
      return core::advertise_service(name, port, device_id);
    };
    services->stop_advertising = [](const core::DiscoveryRegistration& r) { core::stop_advertising(r); };
  }
  void TearDown() override {
    CommandsFixture::TearDown();
    pair_.reset();
  }
  std::optional<NetnsPair> pair_;
};

TEST_F(CmdsRename, ARenameReplacesTheAnnouncedService) {
  pordavix::test::MdnsBrowser browser(pair_->ns_b, 30s);
  ASSERT_TRUE(browser.ready());
  start_agent();
  ASSERT_TRUE(browser.wait_added("Study PC._pordavix._tcp.local."));

  EXPECT_EQ(call("set_computer_name", {{"name", "Kitchen PC"}}).payload, "null");
  auto found = browser.wait_added("Kitchen PC._pordavix._tcp.local.");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["port"], port());
  EXPECT_EQ((*found)["txt"]["name"], "Kitchen PC");
  EXPECT_EQ((*found)["txt"]["id"], base_config().device_id);
  EXPECT_TRUE(browser.wait_present({"Kitchen PC._pordavix._tcp.local."}));
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
