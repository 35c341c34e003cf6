// link: pordavix_platform_net
#include "platform/net/adapters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/net_testns.hpp"

namespace pordavix::platform::net {
namespace {

using namespace std::chrono_literals;
using pordavix::testing::NetnsGuard;
using pordavix::testing::NetnsPair;

TEST(IpAddressTest, ParsesPrintsAndClassifies) {
  struct Case {
    const char* text;
    AddressFamily family;
    bool loopback;
    bool link_local;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressFamily::Inet, true, false},
      {"127.200.3.4", AddressFamily::Inet, true, false},
      {"169.254.10.20", AddressFamily::Inet, false, true},
      {"192.168.1.20", AddressFamily::Inet, false, false},
      {"::1", AddressFamily::Inet6, true, false},
      {"fe80::1", AddressFamily::Inet6, false, true},
      {"febf::1", AddressFamily::Inet6, false, true},
      {"fec0::1", AddressFamily::Inet6, false, false},
      {"2001:db8::5", AddressFamily::Inet6, false, false},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->family, c.family) << c.text;
    // This round-trip check requires each table entry to be written in the printer's canonical
    // form, such as compressed IPv6.
    EXPECT_EQ(a->to_string(), c.text);
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(a->is_link_local(), c.link_local) << c.text;
  }
  EXPECT_FALSE(IpAddress::parse("").has_value());
  EXPECT_FALSE(IpAddress::parse("300.1.1.1").has_value());
  // A zone suffix is rejected rather than dropped.
  EXPECT_FALSE(IpAddress::parse("fe80::1%eth0").has_value());
  EXPECT_EQ(IpAddress::v4(10, 0, 0, 7).to_string(), "10.0.0.7");
}

// The returned pointer points into `list`, so it is valid only while that vector lives. It is
// nullptr when no adapter has that name.
const AdapterAddresses* find_adapter(const std::vector<AdapterAddresses>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const AdapterAddresses& a) { return a.adapter_name == name; });
  return it == list.end() ? nullptr : &*it;
}

// Addresses are matched by their printed form, so `text` must be canonical.
const UnicastAddress* find_address(const AdapterAddresses& a, const std::string& text) {
  auto it = std::find_if(a.unicast_addresses.begin(), a.unicast_addresses.end(),
                         [&](const UnicastAddress& u) { return u.address.to_string() == text; });
  return it == a.unicast_addresses.end() ? nullptr : &*it;
}

TEST(AdaptersTest, OverrideAnswersInsteadOfTheSystemAndKeepsTheFamilyFilter) {
  AdapterAddresses fake;
  fake.adapter_name = "fake0";
  fake.if_index = 42;
  fake.unicast_addresses.push_back({IpAddress::v4(192, 168, 7, 9), 24, DadState::Preferred});
  fake.unicast_addresses.push_back({*IpAddress::parse("fe80::9"), 64, DadState::Preferred});
  {
    // The lambda captures `fake` by reference, which works because `fake` is declared before the
    // override and outlives it.
    ScopedAdaptersOverride o([&] { return PlatformResult<std::vector<AdapterAddresses>>({fake}); });
    auto all = get_adapters_addresses(AddressFamily::Unspec, 0);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().unicast_addresses.size(), 2u);
    auto v4 = get_adapters_addresses(AddressFamily::Inet, 0);
    ASSERT_TRUE(v4.has_value());
    ASSERT_EQ(v4->front().unicast_addresses.size(), 1u);
    EXPECT_EQ(v4->front().unicast_addresses[0].address.to_string(), "192.168.7.9");
    {
      ScopedAdaptersOverride failing(
          [] { return PlatformResult<std::vector<AdapterAddresses>>(std::unexpected(PlatformError{E_FAIL_HR, "no"})); });
      EXPECT_FALSE(get_adapters_addresses(AddressFamily::Unspec, 0).has_value());
    }
    EXPECT_TRUE(get_adapters_addresses(AddressFamily::Unspec, 0).has_value());
  }
  auto real = get_adapters_addresses(AddressFamily::Unspec, 0);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(find_adapter(*real, "fake0"), nullptr);
}

class AdaptersNetnsTest : public ::testing::Test {
 protected:
  // Every test on this fixture needs a fresh namespace pair tagged "n". When create cannot make
  // one, the test is skipped with the reason it gave.
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create("n", why);
    if (!pair_) GTEST_SKIP() << why;
  }
  std::optional<NetnsPair> pair_;
};

// The pair turns IPv6 duplicate-address detection off. The sysctl turns it back on for if_a with
// 100 transmits, so 2001:db8::1 stays tentative for the whole test, while nodad makes 2001:db8::2
// preferred at once.
TEST_F(AdaptersNetnsTest, ListsEachAdapterWithItsAddressesPrefixesAndStates) {
  // One address waits in duplicate-address detection for a long time, one skips it.
  ASSERT_EQ(pair_->in_a("sysctl -qw net.ipv6.conf." + pair_->if_a + ".accept_dad=1 net.ipv6.conf." + pair_->if_a +
                        ".dad_transmits=100"),
            0);
  ASSERT_EQ(pair_->in_a("ip addr add 2001:db8::1/64 dev " + pair_->if_a), 0);
  ASSERT_EQ(pair_->in_a("ip addr add 2001:db8::2/64 nodad dev " + pair_->if_a), 0);

  // Only this thread moves into namespace a, so the listing sees just that namespace's two
  // adapters. The in_a commands reach the namespace through ip netns exec instead.
  NetnsGuard in_a(pair_->ns_a);
  ASSERT_TRUE(in_a.ok());
  auto all = get_adapters_addresses(AddressFamily::Unspec, GAA_FLAG_INCLUDE_PREFIX);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 2u);  // lo and the veth end

  const auto* lo = find_adapter(*all, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->if_type, IfType::SoftwareLoopback);
  ASSERT_NE(find_address(*lo, "127.0.0.1"), nullptr);

  const auto* veth = find_adapter(*all, pair_->if_a);
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(veth->if_type, IfType::EthernetCsmacd);
  EXPECT_EQ(veth->oper_status, IfOperStatus::Up);
  EXPECT_GT(veth->if_index, 0u);
  EXPECT_LT(lo->if_index, veth->if_index);  // listed in index order
  const auto* v4 = find_address(*veth, "10.77.0.1");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->on_link_prefix_length, 24);
  EXPECT_EQ(v4->dad_state, DadState::Preferred);
  const auto* tentative = find_address(*veth, "2001:db8::1");
  ASSERT_NE(tentative, nullptr);
  EXPECT_EQ(tentative->dad_state, DadState::Tentative);
  EXPECT_EQ(tentative->on_link_prefix_length, 64);
  const auto* preferred = find_address(*veth, "2001:db8::2");
  ASSERT_NE(preferred, nullptr);
  EXPECT_EQ(preferred->dad_state, DadState::Preferred);

  auto only4 = get_adapters_addresses(AddressFamily::Inet, 0);
  ASSERT_TRUE(only4.has_value());
  // Any non-IPv4 address in any adapter fails the test.
  for (const auto& a : *only4) {
    for (const auto& u : a.unicast_addresses) EXPECT_EQ(u.address.family, AddressFamily::Inet) << u.address.to_string();
  }
}

// Collects notifications and lets the test wait for one that matches.
struct ChangeLog {
  // Guards `changes`, the only state written by the notification thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<UnicastAddressChange> changes;

  // The push happens under the lock, and the waiters are woken after it is released.
  void add(const UnicastAddressChange& c) {
    {
      std::lock_guard l(m);
      changes.push_back(c);
    }
    cv.notify_all();
  }
  // Returns false after 10 s without a matching change. Changes without a row, such as the initial
  // one, never match.
  bool wait_for(MibNotificationType type, const std::string& address) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] {
      return std::any_of(changes.begin(), changes.end(), [&](const UnicastAddressChange& c) {
        return c.type == type && c.row && c.row->address.to_string() == address;
      });
    });
  }
};

// The notification is set up while the thread is in namespace a. The thread it starts keeps that
// namespace after the guard's scope ends, so the later ip commands are seen.
TEST_F(AdaptersNetnsTest, NotifiesAddedAndRemovedAddressesOnItsOwnThread) {
  ChangeLog log;
  std::unique_ptr<AddressChangeNotification> n;
  {
    NetnsGuard in_a(pair_->ns_a);
    ASSERT_TRUE(in_a.ok());
    // Passing true asks for an initial notification, which the next block expects to arrive first
    // and without a row.
    auto r = notify_unicast_ip_address_change(
        AddressFamily::Inet, [&](const UnicastAddressChange& c) { log.add(c); }, true);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    n = std::move(*r);
  }
  {
    std::unique_lock l(log.m);
    ASSERT_TRUE(log.cv.wait_for(l, 10s, [&] { return !log.changes.empty(); }));
    EXPECT_EQ(log.changes.front().type, MibNotificationType::InitialNotification);
    EXPECT_FALSE(log.changes.front().row.has_value());
  }
  ASSERT_EQ(pair_->in_a("ip addr add 10.77.0.11/24 dev " + pair_->if_a), 0);
  ASSERT_TRUE(log.wait_for(MibNotificationType::AddInstance, "10.77.0.11"));
  // This IPv6 address is added before the IPv4 delete is awaited, giving it time to be reported if
  // the Inet filter let it through.
  ASSERT_EQ(pair_->in_a("ip -6 addr add 2001:db8::7/64 nodad dev " + pair_->if_a), 0);
  ASSERT_EQ(pair_->in_a("ip addr del 10.77.0.11/24 dev " + pair_->if_a), 0);
  ASSERT_TRUE(log.wait_for(MibNotificationType::DeleteInstance, "10.77.0.11"));
  // Notifications are stopped before the final lock, so no callback appends to `changes` while the
  // loop reads it.
  n.reset();

  std::lock_guard l(log.m);
  for (const auto& c : log.changes) {
    if (!c.row) continue;
    EXPECT_EQ(c.row->address.family, AddressFamily::Inet);  // the IPv6 change was filtered out
    EXPECT_EQ(c.row->on_link_prefix_length, 24);
    EXPECT_GT(c.row->interface_index, 0u);
  }
}

}  // namespace
}  // namespace pordavix::platform::net
