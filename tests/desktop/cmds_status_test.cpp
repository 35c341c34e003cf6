// link: pordavix_desktop
// The status command with a real agent on port 0: the object's fields in order, the connection
// addresses from the adapters, the port in use, the account and the updater's status.
#include <gtest/gtest.h>

#include "desktop/src/updater/updater.hpp"
#include "platform/net/adapters.hpp"
#include "support/cmds_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

namespace net = platform::net;

// Parses the text and records a test failure naming it if it is no IP address, then falls back to
// a default address so the test still runs; every address gets prefix length 24 and, unless a
// state is given, the Preferred state.
net::UnicastAddress address(const char* text, net::DadState state = net::DadState::Preferred) {
  auto a = net::IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return net::UnicastAddress{a.value_or(net::IpAddress{}), 24, state};
}

// Both names are the same and the adapter is Up, so whether an address is listed depends only on
// the address and its state.
net::AdapterAddresses adapter(const char* name, std::vector<net::UnicastAddress> addresses) {
  net::AdapterAddresses a;
  a.adapter_name = name;
  a.friendly_name = name;
  a.oper_status = net::IfOperStatus::Up;
  a.unicast_addresses = std::move(addresses);
  return a;
}

// The PC's adapters as the tests describe them.
struct Adapters {
  // The lambda holds its own copy of the list and returns it on each enumeration; the override
  // lives in the member, so the second test limits each one to its own block.
  explicit Adapters(std::vector<net::AdapterAddresses> list)
      : override_([list] { return platform::PlatformResult<std::vector<net::AdapterAddresses>>(list); }) {}
  // Every enumeration fails with the given error, which lets a test check that the status still
  // answers.
  explicit Adapters(platform::PlatformError error)
      : override_([error] { return platform::PlatformResult<std::vector<net::AdapterAddresses>>(std::unexpected(error)); }) {}
  net::ScopedAdaptersOverride override_;
};

class CmdsStatus : public CommandsFixture {};

TEST_F(CmdsStatus, TheObjectHasEveryFieldInOrder) {
  Adapters adapters({adapter("eth0", {address("192.168.1.20"), address("fe80::1"), address("2001:db8::5")}),
                     adapter("lo", {address("127.0.0.1"), address("::1")}),
                     adapter("wlan0", {address("9.9.9.9"), address("10.0.0.5"), address("192.168.1.20"),
                                       address("169.254.3.4"), address("0.0.0.0"),
                                       address("172.16.0.9", net::DadState::Tentative),
                                       address("172.16.0.10", net::DadState::Deprecated)})});
  start_agent();
  const std::uint16_t p = port();
  ASSERT_NE(p, 0);  // the configured port is 0: the answer shows the one in use

  // Fields are added in the order the answer must list them and the dump is compared as one
  // string, so a changed order, a missing field or an extra field each fail.
  ojson expected = ojson::object();
  expected["login_configured"] = false;
  expected["account"] = nullptr;
  expected["computer_name"] = "Study PC";
  expected["device_id"] = base_config().device_id;
  expected["port"] = p;
  // Sorted as texts, each once; no IPv6, loopback, link-local, 0.0.0.0 or unfinished address.
  expected["connection_addresses"] = {"10.0.0.5", "192.168.1.20", "9.9.9.9"};
  expected["autostart"] = true;
  expected["bluetooth_enabled"] = false;
  expected["bluetooth_error"] = nullptr;
  expected["ui_language"] = nullptr;
  expected["version"] = "0.1.8";
  // No updater state is managed here, so the update object holds only the idle state.
  expected["update"] = {{"state", "idle"}};
  expected["accessibility_granted"] = nullptr;
  expected["music_automation_granted"] = nullptr;
  EXPECT_EQ(call("get_status").payload, expected.dump());
}

TEST_F(CmdsStatus, AddressesThatPhonesCannotUseGiveAnEmptyList) {
  start_agent();
  {
    Adapters adapters({adapter("lo", {address("127.0.0.1")}), adapter("eth0", {address("169.254.10.1")})});
    // The adapters are set after the agent started and still show, and a list with every address
    // filtered out is an empty array rather than null.
    EXPECT_EQ(value_of("get_status")["connection_addresses"], ojson::array());
  }
  {
    Adapters failing(platform::PlatformError{platform::E_FAIL_HR, "adapter enumeration failed"});
    // A failed enumeration gives an empty list while the other fields, such as the computer name,
    // are still filled in.
    const ojson status = value_of("get_status");
    EXPECT_EQ(status["connection_addresses"], ojson::array());
    EXPECT_EQ(status["computer_name"], "Study PC");
  }
}

class CmdsSignedInStatus : public CommandsFixture {
 protected:
  CmdsSignedInStatus() { login_configured = true; }
};

TEST_F(CmdsSignedInStatus, ShowsTheAccountTheStoredSettingsAndTheUpdaterState) {
  // The account, the updater state and the changed config are all in place before start_agent; the
  // answer gives the provider in lower case before the display name.
  state->account.set(User{"Ann Example", AuthProvider::Apple});
  auto updates = std::make_shared<updater::UpdateState>();
  updates->status = updater::UpToDate{};
  shell.manage(updates);
  core::Config config = base_config();
  config.ui_language = "ja";
  config.autostart = false;
  start_agent(config);

  const ojson status = value_of("get_status");
  EXPECT_EQ(status["login_configured"], true);
  EXPECT_EQ(status["account"].dump(), R"({"provider":"apple","display_name":"Ann Example"})");
  EXPECT_EQ(status["ui_language"], "ja");
  EXPECT_EQ(status["autostart"], false);
  EXPECT_EQ(status["update"].dump(), R"({"state":"up_to_date"})");
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
