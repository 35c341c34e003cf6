// link: pordavix_core_discovery
// The advertisement against an independent browser (python-zeroconf), each in a network
// namespace of its own joined by a veth pair; no multicast leaves the namespaces.
#include "core/discovery.hpp"

#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/net_testns.hpp"
#include "support/mdns_browser.hpp"

namespace {

// Started with PDX_SECOND_MDNS_STACK set, this executable is a second mDNS stack instead: an
// Avahi server with its default settings (publishing the host's addresses with reverse entries,
// as a desktop's avahi-daemon does). It writes "ready" once its records are established.
void on_second_stack_state(AvahiServer*, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_RUNNING) {
    [[maybe_unused]] auto n = ::write(1, "ready\n", 6);
  }
}

int run_second_stack() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  avahi_free(config.host_name);
  config.host_name = avahi_strdup("otherstack");
  int error = 0;
  AvahiServer* server = avahi_server_new(avahi_simple_poll_get(poll), &config, on_second_stack_state, nullptr, &error);
  avahi_server_config_free(&config);
  if (server == nullptr) return 1;
  avahi_simple_poll_loop(poll);
  return 0;
}

[[maybe_unused]] const bool second_stack_mode = [] {
  if (std::getenv("PDX_SECOND_MDNS_STACK") != nullptr) ::_exit(run_second_stack());
  return false;
}();

}  // namespace

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pordavix::testing::ChildProcess;
using pordavix::testing::NetnsGuard;
using pordavix::testing::NetnsPair;

constexpr auto EVENT_WAIT = 20s;
const std::string DEVICE_ID = "0f3a9c1e-1111-4222-8333-444455556666";

std::string self_exe() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

using Browser = pordavix::test::MdnsBrowser;

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create("d", why);
    if (!pair_) GTEST_SKIP() << why;
  }

  std::unique_ptr<Browser> start_browser() {
    auto b = std::make_unique<Browser>(pair_->ns_b);
    if (!b->ready()) return nullptr;
    return b;
  }

  // Advertises from namespace a: the responder's threads start there and stay there.
  std::expected<DiscoveryRegistration, std::string> advertise(const std::string& name, std::uint16_t port,
                                                               const std::string& id = DEVICE_ID) {
    NetnsGuard in_a(pair_->ns_a);
    if (!in_a.ok()) return std::unexpected(std::string("cannot enter namespace"));
    return advertise_service(name, port, id);
  }

  std::optional<NetnsPair> pair_;
};

TEST_F(DiscoveryNetnsTest, BrowserFindsTheServiceWithItsRecordsAndSeesItWithdrawn) {
  auto browser = start_browser();
  ASSERT_TRUE(browser);
  auto reg = advertise("Kitchen PC", 47123);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_EQ(reg->full_name, "Kitchen PC._pordavix._tcp.local.");

  auto found = browser->wait_added("Kitchen PC._pordavix._tcp.local.");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["port"], 47123);
  EXPECT_EQ((*found)["server"], "Kitchen-PC-0f3a9c1e.local.");
  EXPECT_EQ((*found)["txt_keys"], json::array({"id", "name", "ver"}));
  EXPECT_EQ((*found)["txt"]["id"], DEVICE_ID);
  EXPECT_EQ((*found)["txt"]["name"], "Kitchen PC");
  EXPECT_EQ((*found)["txt"]["ver"], "1");
  // Only the namespace's own address: loopback is never announced.
  EXPECT_EQ((*found)["addresses"], json::array({"10.77.0.1"}));
  EXPECT_EQ((*found)["ttls"]["ptr"], 4500);
  EXPECT_EQ((*found)["ttls"]["txt"], 4500);
  EXPECT_EQ((*found)["ttls"]["srv"], 120);
  EXPECT_EQ((*found)["ttls"]["a"], 120);

  EXPECT_EQ(browser->addresses("resolve", "Kitchen-PC-0f3a9c1e.local."), std::vector<std::string>{"10.77.0.1"});

  stop_advertising(*reg);
  EXPECT_TRUE(browser->wait_removed("Kitchen PC._pordavix._tcp.local.").has_value());
  // The responder itself keeps running; a second withdrawal finds nothing to withdraw.
  EXPECT_TRUE(reg->responder->running());
  EXPECT_EQ(reg->responder->unregister_service(reg->full_name, 500ms), MdnsResponder::UnregisterOutcome::NotRegistered);
}

TEST_F(DiscoveryNetnsTest, RenamingTwiceLeavesOneServiceUnderTheLastName) {
  auto browser = start_browser();
  ASSERT_TRUE(browser);
  auto reg = advertise("Old Name", 40001);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  ASSERT_TRUE(browser->wait_added("Old Name._pordavix._tcp.local."));

  // What the rename command does: withdraw, advertise anew, replace the registration.
  for (const std::string name : {"Middle Name", "New Name"}) {
    stop_advertising(*reg);
    auto next = advertise(name, 40001);
    ASSERT_TRUE(next.has_value()) << next.error();
    *reg = std::move(*next);
  }
  auto found = browser->wait_added("New Name._pordavix._tcp.local.");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["txt"]["name"], "New Name");
  EXPECT_EQ((*found)["txt"]["id"], DEVICE_ID);
  EXPECT_EQ((*found)["server"], "New-Name-0f3a9c1e.local.");
  // The old names are gone (their goodbyes may arrive after the new name's announcement).
  EXPECT_TRUE(browser->wait_present({"New Name._pordavix._tcp.local."}));
}

TEST_F(DiscoveryNetnsTest, StillPublishedBesideAnotherMdnsStackOnTheSameHost) {
  ChildProcess other({"ip", "netns", "exec", pair_->ns_a, self_exe()}, {"PDX_SECOND_MDNS_STACK=1"});
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.read_line(EVENT_WAIT), std::optional<std::string>("ready"));

  auto browser = start_browser();
  ASSERT_TRUE(browser);
  auto reg = advertise("Kitchen PC", 47123);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  auto found = browser->wait_added("Kitchen PC._pordavix._tcp.local.");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["addresses"], json::array({"10.77.0.1"}));
  EXPECT_EQ(browser->addresses("resolve", "Kitchen-PC-0f3a9c1e.local."), std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(browser->addresses("resolve", "otherstack.local."), std::vector<std::string>{"10.77.0.1"});
}

TEST_F(DiscoveryNetnsTest, AnAddedAddressIsAnnounced) {
  auto browser = start_browser();
  ASSERT_TRUE(browser);
  auto reg = advertise("Kitchen PC", 47123);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  ASSERT_TRUE(browser->wait_added("Kitchen PC._pordavix._tcp.local."));

  // Only what the browser hears without asking: the responder announces the new address itself.
  ASSERT_TRUE(browser->watch("Kitchen-PC-0f3a9c1e.local."));
  ASSERT_EQ(pair_->in_a("ip addr add 10.77.0.11/24 dev " + pair_->if_a), 0);
  auto heard = browser->wait_for([](const json& e) { return e["event"] == "a_record" && e["address"] == "10.77.0.11"; });
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ((*heard)["ttl"], 120);
}

TEST_F(DiscoveryNetnsTest, ATakenServiceNameMovesToAnAlternative) {
  auto browser = start_browser();
  ASSERT_TRUE(browser);
  auto first = advertise("Kitchen PC", 47123, "11111111-aaaa");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(browser->wait_added("Kitchen PC._pordavix._tcp.local."));
  auto second = advertise("Kitchen PC", 47124, "22222222-bbbb");
  ASSERT_TRUE(second.has_value()) << second.error();
  auto renamed = browser->wait_added("Kitchen PC #2._pordavix._tcp.local.");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)["port"], 47124);
  EXPECT_EQ((*renamed)["txt"]["id"], "22222222-bbbb");
  // The registration keeps the name it was made with, and withdrawing it works.
  EXPECT_EQ(second->full_name, "Kitchen PC._pordavix._tcp.local.");
  stop_advertising(*second);
  EXPECT_TRUE(browser->wait_removed("Kitchen PC #2._pordavix._tcp.local."));
}

TEST_F(DiscoveryNetnsTest, NamesThatCannotBeDnsLabelsAreErrorTexts) {
  struct Case {
    std::string name;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"", DEVICE_ID, "Invalid service name"},
      {std::string("bad\0name", 8), DEVICE_ID, "Invalid service name"},
      {std::string(55, 'a'), DEVICE_ID, "Invalid host name"},  // label of 55 + 9 bytes
      {std::string(64, 'a'), DEVICE_ID, "Invalid host name"},
      {"Kitchen PC", std::string(300, 'x'), "Invalid record"},  // a TXT string over 255 bytes
  };
  for (const auto& c : cases) {
    auto r = advertise(c.name, 47123, c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The longest name whose host label fits is accepted.
  auto ok = advertise(std::string(54, 'a'), 47123);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

TEST_F(DiscoveryNetnsTest, StoppingAfterTheResponderEndedReturnsAtOnce) {
  auto reg = advertise("Kitchen PC", 47123);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  reg->responder->shutdown();
  EXPECT_FALSE(reg->responder->running());
  EXPECT_EQ(reg->responder->unregister_service(reg->full_name, 500ms), MdnsResponder::UnregisterOutcome::Gone);
  stop_advertising(*reg);  // no error, no wait
}

}  // namespace
}  // namespace pordavix::core
