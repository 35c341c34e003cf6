// link: pordavix_core_bluetooth
// Stops racing with running bridges, and with bridges whose phones stopped reading: every
// socket is closed exactly once, every thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "core/bluetooth/bridge.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "platform/net_testns.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
namespace ws = platform::winsock;

constexpr int PHONES = 4;
// Sends every connection a text far longer than a phone's socket holds.
constexpr const char* kSendEveryoneTooMuch = R"({"cmd": "send_big", "size": 1048576, "char": "a", "all": true})";

std::string source_dir() {
  if (const char* d = std::getenv("PORDAVIX_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class BluetoothConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = server_.read_line(20s);
    ASSERT_TRUE(listening.has_value());
    const auto port_at = listening->find("\"port\": ");
    ASSERT_NE(port_at, std::string::npos);
    port_ = static_cast<std::uint16_t>(std::stoi(listening->substr(port_at + 8)));
  }

  // Starts the listener and connects the phones; returns once the server has seen every bridge.
  void start(std::chrono::milliseconds write_timeout) {
    BluetoothRuntime runtime;
    runtime.executor = runtime_.executor();
    runtime.bridge_ports = ports_;
    runtime.write_timeout = write_timeout;
    auto started = start_bluetooth_listener("Kitchen PC", port_, runtime);
    ASSERT_TRUE(started.has_value()) << started.error();
    listener_.emplace(std::move(*started));
    for (int i = 0; i < PHONES; ++i) {
      auto p = driver_.connect(BLUETOOTH_SERVICE_CLASS_ID, true, 0x0C8BFD000000ull + static_cast<unsigned>(i));
      ASSERT_TRUE(p.has_value());
      phones_.push_back(std::move(*p));
    }
    for (int seen = 0; seen < PHONES;) {
      auto line = server_.read_line(20s);
      ASSERT_TRUE(line.has_value());
      if (line->find("\"connected\"") != std::string::npos) ++seen;
    }
  }

  // Two threads stop the listener at once, while `also` runs beside them.
  void race_stops(const std::function<void()>& also) {
    std::atomic<bool> go{false};
    auto stop = [&] {
      while (!go.load()) std::this_thread::yield();
      stop_bluetooth_listener(*listener_);
    };
    std::thread stopper1(stop);
    std::thread stopper2(stop);
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      also();
    });
    go.store(true);
    stopper1.join();
    stopper2.join();
    other.join();
  }

  void expect_all_ended() {
    for (auto& p : phones_) EXPECT_TRUE(p.wait_closed(20s));
    listener_->accept_thread->join();
    EXPECT_TRUE(listener_->wait_for_client_threads(20s));
    listener_.reset();
    EXPECT_EQ(driver_.close_count(), static_cast<std::size_t>(PHONES + 1));
    EXPECT_EQ(driver_.bad_close_count(), 0u);
    EXPECT_EQ(driver_.open_socket_count(), 0u);
    EXPECT_EQ(driver_.startup_count(), 0);
  }

  ws::RfcommDriver driver_ = ws::RfcommDriver::install_fresh();
  base::Runtime runtime_{2, 4};
  testing::ChildProcess server_{{"/usr/bin/python3", "-u", source_dir() + "/tests/core/bluetooth_ws_server.py"}};
  std::uint16_t port_ = 0;
  std::shared_ptr<BridgePorts> ports_ = std::make_shared<BridgePorts>();
  std::optional<BluetoothListener> listener_;
  std::vector<ws::RfcommPhone> phones_;
};

TEST_F(BluetoothConcurrencyTest, StopsRacingWithBusyBridgesCloseEachSocketOnce) {
  start(10s);
  std::vector<std::thread> talkers;
  std::atomic<bool> go{false};
  for (auto& p : phones_) {
    talkers.emplace_back([&p, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200 && p.send_all("{\"type\":\"ping\"}\n"); ++i) {
      }
    });
  }
  race_stops([&] { go.store(true); });
  for (auto& t : talkers) t.join();
  expect_all_ended();
}

TEST_F(BluetoothConcurrencyTest, StopsRacingWithBridgesBlockedOnPhonesThatStoppedReading) {
  start(10s);
  // Every phone is sent more than its socket holds and reads nothing: each client thread blocks
  // in its send until the stops close the sockets under it.
  server_.write_line(kSendEveryoneTooMuch);
  ASSERT_TRUE(driver_.wait_waiting("send", PHONES, 20s));
  race_stops([] {});
  expect_all_ended();
}

TEST_F(BluetoothConcurrencyTest, WriteDeadlinesEndTheBridgesOfPhonesThatStoppedReading) {
  start(50ms);
  server_.write_line(kSendEveryoneTooMuch);
  // Each deadline closes its socket under the blocked send, from the relay's strand.
  EXPECT_TRUE(listener_->wait_for_client_threads(20s));
  stop_bluetooth_listener(*listener_);
  expect_all_ended();
}

}  // namespace
}  // namespace pordavix::core
