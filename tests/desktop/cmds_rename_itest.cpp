// link: pordavix_desktop
// set_computer_name against an independent mDNS browser (python-zeroconf): the agent announces
// itself from one network namespace, the browser listens in another joined by a veth pair,
// and a rename through the page's command replaces the service by one under the new name.
#include <gtest/gtest.h>

#include <set>

#include "core/discovery.hpp"
#include "platform/net_testns.hpp"
#include "support/cmds_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;
using pordavix::testing::ChildProcess;
using pordavix::testing::NetnsGuard;
using pordavix::testing::NetnsPair;

std::string source_dir() {
  if (const char* d = std::getenv("PORDAVIX_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// The browser in namespace b, and the services it sees.
class Browser {
 public:
  explicit Browser(const std::string& ns)
      : proc_({"ip", "netns", "exec", ns, "/usr/bin/python3", "-u", source_dir() + "/tests/core/discovery_browser.py"}) {}

  std::optional<json> wait_for(const std::function<bool(const json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = proc_.read_line(left);
      if (!line) return std::nullopt;
      json e = json::parse(*line, nullptr, false);
      if (e.is_discarded()) continue;
      if (e["event"] == "added") present.insert(e["name"].get<std::string>());
      if (e["event"] == "removed") present.erase(e["name"].get<std::string>());
      if (pred(e)) return e;
    }
  }
  bool ready() {
    return wait_for([](const json& e) { return e["event"] == "ready"; }).has_value();
  }
  std::optional<json> wait_added(const std::string& name) {
    return wait_for([&](const json& e) { return e["event"] == "added" && e["name"] == name; });
  }
  bool wait_present(const std::set<std::string>& names) {
    if (present == names) return true;
    return wait_for([&](const json&) { return present == names; }).has_value();
  }

  std::set<std::string> present;

 private:
  ChildProcess proc_;
};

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
  Browser browser(pair_->ns_b);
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
