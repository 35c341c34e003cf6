// link: pordavix_core_server
// What Bluetooth phones may hold of the agent, through the real bridge and the agent's own
// server: phones that stop reading hold none of the agent's blocking threads and are hung up on
// at the write deadline, a phone that floods is no longer read while its bridge is blocked,
// other local programs cannot keep Bluetooth phones out, and each Bluetooth device is one peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "core/bluetooth_agent_support.hpp"
#include "core/support/slot_progress.hpp"
#include "core/support/ws_phone.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::winsock;

// A Bluetooth phone that asks for a pong many times over and never reads the answers: once they
// fill its socket, its bridge's write to it blocks.
ws::RfcommPhone phone_that_stops_reading(ws::RfcommDriver& driver) {
  auto phone = driver.connect(BLUETOOTH_SERVICE_CLASS_ID);
  EXPECT_TRUE(phone.has_value());
  if (!phone) return ws::RfcommPhone(-1);
  std::string pings;
  for (int i = 0; i < 4000; ++i) pings += "{\"type\":\"ping\"}\n";
  EXPECT_TRUE(phone->send_all(pings));
  return std::move(*phone);
}

// Runs with a blocking pool of two threads and a write deadline longer than the test, so that
// the phones that stopped reading stay blocked while the network phone pairs. A phone past its
// hello may send as many frames as it likes; lifting the frame limit before hello lets these
// unpaired phones stand in for such phones.
class BluetoothPhonesThatStopReading : public BluetoothAgentFixture {
 protected:
  std::size_t blocking_threads() const override { return 2; }
  void adjust(AgentServices& services) override { services.timings.write_timeout = 120s; }
};

TEST_F(BluetoothPhonesThatStopReading, HoldNoneOfTheAgentsBlockingThreads) {
  shared().limits.pre_hello_frame_burst = 1'000'000;
  std::vector<ws::RfcommPhone> stalled;
  for (std::size_t i = 0; i <= blocking_threads(); ++i) stalled.push_back(phone_that_stops_reading(*driver_));
  // As many writes to them are blocked as the pool has threads (all of them, in truth).
  ASSERT_TRUE(driver_->wait_waiting("send", static_cast<int>(blocking_threads()), WAIT));

  // A network phone pairs (the approval saves the configuration on the pool) and says hello
  // with its token (checked on the pool).
  test::Phone pairing(port());
  pairing.send_json(json::parse(pair_request_line("net-1", "Pixel")));
  EXPECT_EQ(pairing.read_json()["type"], "pair_pending");
  auto request = next_pair_request();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(decide_pairing_request(shared(), request->request_id, true));
  const json ok = pairing.read_json();
  ASSERT_EQ(ok["type"], "pair_ok");

  test::Phone again(port());
  again.send_json({{"type", "hello"},
                   {"device_id", "net-1"},
                   {"device_name", "Pixel"},
                   {"token", ok["token"]},
                   {"protocol_version", 1},
                   {"platform", "android"}});
  EXPECT_EQ(again.read_json()["type"], "hello_ok");
}

class BluetoothPhoneThatFloods : public BluetoothAgentFixture {
 protected:
  void adjust(AgentServices& services) override { services.timings.write_timeout = 500ms; }
};

TEST_F(BluetoothPhoneThatFloods, IsNoLongerReadWhileItsBridgeIsBlockedAndIsHungUpOnAtTheWriteDeadline) {
  // A phone past its hello may send as many messages as it likes: with the frame limit before
  // hello lifted, only the bridge's own bound stops this one.
  shared().limits.pre_hello_frame_burst = 1'000'000'000;
  // Lines that are no message: each is answered with an error the phone never reads.
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  const std::string line = std::string(1000, 'x') + "\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  constexpr std::size_t kOffered = 64u * 1024 * 1024;
  std::size_t sent = 0;
  bool hung_up = false;
  while (sent < kOffered && !hung_up) {
    if (phone->send_all(chunk))
      sent += chunk.size();
    else
      hung_up = true;
  }
  // Once the answers fill the phone's socket the bridge stops reading it, so its sends block
  // until the write deadline ends the bridge; it never got to send more than the buffers hold.
  EXPECT_TRUE(hung_up) << "the bridge read all " << sent << " bytes";
  EXPECT_LT(sent, 8u * 1024 * 1024);
  EXPECT_TRUE(agent_->handle.bluetooth->wait_for_client_threads(WAIT));
}

// Local programs connect from 127.0.0.1 as the bridges do; their half-sent upgrades fill that
// address's allowance of connections that have not said hello.
using BluetoothPhonesAmongLocalPrograms = BluetoothAgentFixture;

TEST_F(BluetoothPhonesAmongLocalPrograms, HalfSentUpgradesFromLoopbackDoNotKeepBluetoothPhonesOut) {
  const std::size_t allowance = shared().limits.max_unauthenticated_per_peer;
  std::vector<int> held;
  for (std::size_t i = 0; i < allowance; ++i) {
    const int fd = test::connect_loopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "GET / HTTP/1.1\r\nHost: ", 22), 22);
    held.push_back(fd);
  }
  ASSERT_TRUE(test::wait_until([&] {
    auto peers = shared().peers.lock();
    auto it = peers->peers.find("127.0.0.1");
    return it != peers->peers.end() && it->second.unauthenticated == allowance;
  }));

  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  ASSERT_TRUE(phone->send_all("{\"type\":\"identify\"}\n"));
  auto info = read_bluetooth_message(*phone, "desktop_info");
  ASSERT_TRUE(info.has_value()) << "the Bluetooth phone was kept out";
  EXPECT_EQ((*info)["computer_name"], "Kitchen PC");
  for (int fd : held) ::close(fd);
}

// Addresses of many networks, each of a network of its own as a Bluetooth device is, hold every
// place that a newcomer may take without making room, each connection upgraded and silent after
// one message (as a phone's identify), and renew the connections that the server closes. The
// service runs on a test clock, which the test moves between any two steps.
class BluetoothPhonesAmongAFlood : public BluetoothAgentFixture {
 protected:
  void adjust(AgentServices& services) override { services.clock = clock_; }
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(BluetoothPhonesAmongAFlood, SayHelloWhileTheFloodRenews) {
  constexpr std::uint64_t kDevice = 0x0C8BFD000010ull;
  const std::string device_peer = "bluetooth:0C:8B:FD:00:00:10";
  auto pairing = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID, true, kDevice);
  ASSERT_TRUE(pairing.has_value());
  ASSERT_TRUE(pairing->send_all(pair_request_line("bt-phone", "Pixel") + "\n"));
  auto request = next_pair_request();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(decide_pairing_request(shared(), request->request_id, true));
  auto ok = read_bluetooth_message(*pairing, "pair_ok");
  ASSERT_TRUE(ok.has_value());
  pairing->close();
  ASSERT_TRUE(test::wait_until([&] { return shared().peers.lock()->connections == 0; }));
  const std::string hello = json{{"type", "hello"},
                                 {"device_id", "bt-phone"},
                                 {"device_name", "Pixel"},
                                 {"token", (*ok)["token"]},
                                 {"protocol_version", 1},
                                 {"platform", "android"}}
                                .dump();

  // Each connection of the flood from an address of a network of its own, counted with its
  // message before the next one comes, so that the test orders every step.
  std::vector<std::unique_ptr<test::Phone>> flood;
  int next = 0;
  const auto renew = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string source = fmt::format("127.{}.{}.1", 1 + next / 200, next % 200);
      ++next;
      flood.push_back(std::make_unique<test::Phone>(port(), "/", "127.0.0.1",
                                                    std::vector<std::pair<std::string, std::string>>{}, source));
      flood.back()->send_json({{"type", "identify"}});
      ASSERT_TRUE(flood.back()->read());
      ASSERT_TRUE(test::counts_connection(shared(), source, Progress::Spoke));
      clock_->advance(1ms);
    }
  };
  const std::size_t places = shared().limits.max_unauthenticated;
  renew(places - 1);
  clock_->advance(300ms);  // the flood has stalled (a phone's step takes far less)
  // The bridge's connection is upgraded: the phone's hello is on its way. Meanwhile the flood's
  // newcomers close all but one of the connections that stalled before it.
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID, true, kDevice);
  ASSERT_TRUE(phone.has_value());
  ASSERT_TRUE(test::wait_until([&] { return test::counts_connection(shared(), device_peer, Progress::Upgraded); }));
  clock_->advance(1ms);
  renew(places - 2);
  EXPECT_EQ(shared().peers.lock()->unauthenticated, places);
  ASSERT_TRUE(phone->send_all(hello + "\n"));
  EXPECT_TRUE(read_bluetooth_message(*phone, "hello_ok").has_value());
}

using BluetoothDevicesAsPeers = BluetoothAgentFixture;

TEST_F(BluetoothDevicesAsPeers, EachDeviceIsOnePeerForThePairingLimits) {
  constexpr std::uint64_t kFirst = 0x0C8BFD000001ull;
  constexpr std::uint64_t kSecond = 0x0C8BFD000002ull;
  const std::size_t allowed = shared().limits.max_pending_pairs_per_peer;
  const auto connect = [&](std::uint64_t device) {
    auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID, true, device);
    EXPECT_TRUE(phone.has_value());
    return phone ? std::move(*phone) : ws::RfcommPhone(-1);
  };
  // Each request on a connection of its own, from one device.
  std::vector<ws::RfcommPhone> phones;
  for (std::size_t i = 0; i <= allowed; ++i) {
    phones.push_back(connect(kFirst));
    ASSERT_TRUE(phones.back().send_all(pair_request_line("bt-" + std::to_string(i), "Pixel") + "\n"));
    if (i < allowed) {
      EXPECT_TRUE(read_bluetooth_message(phones.back(), "pair_pending").has_value()) << i;
    } else {
      auto rejected = read_bluetooth_message(phones.back(), "pair_rejected");
      ASSERT_TRUE(rejected.has_value());
      EXPECT_EQ((*rejected)["reason"], "duplicate_request");
    }
  }
  // Another device is a peer of its own.
  auto other = connect(kSecond);
  ASSERT_TRUE(other.send_all(pair_request_line("bt-other", "Galaxy") + "\n"));
  EXPECT_TRUE(read_bluetooth_message(other, "pair_pending").has_value());

  // Counted under their devices from the accept on, none under the loopback address.
  auto peers = shared().peers.lock();
  EXPECT_EQ(peers->peers["bluetooth:0C:8B:FD:00:00:01"].connections, allowed + 1);
  EXPECT_EQ(peers->peers["bluetooth:0C:8B:FD:00:00:02"].connections, 1u);
  EXPECT_EQ(peers->peers["127.0.0.1"].connections, 0u);
}

}  // namespace
}  // namespace pordavix::core
