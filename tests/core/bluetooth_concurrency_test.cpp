// link: pordavix_core_bluetooth
// Stops racing with running bridges: every socket is closed exactly once, every thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

std::string source_dir() {
  if (const char* d = std::getenv("PORDAVIX_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

TEST(BluetoothConcurrencyTest, StopsRacingWithBusyBridgesCloseEachSocketOnce) {
  auto driver = ws::RfcommDriver::install_fresh();
  base::Runtime runtime(2, 4);
  testing::ChildProcess server({"/usr/bin/python3", "-u", source_dir() + "/tests/core/bluetooth_ws_server.py"});
  auto listening = server.read_line(20s);
  ASSERT_TRUE(listening.has_value());
  const auto port_at = listening->find("\"port\": ");
  ASSERT_NE(port_at, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(port_at + 8)));

  auto started = start_bluetooth_listener("Kitchen PC", port, {runtime.executor(), &runtime.blocking_pool(), {}});
  ASSERT_TRUE(started.has_value()) << started.error();
  std::optional<BluetoothListener> listener(std::move(*started));

  constexpr int PHONES = 4;
  std::vector<ws::RfcommPhone> phones;
  for (int i = 0; i < PHONES; ++i) {
    auto p = driver.connect(BLUETOOTH_SERVICE_CLASS_ID);
    ASSERT_TRUE(p.has_value());
    phones.push_back(std::move(*p));
  }
  // Every bridge is up once the server has seen all of them.
  for (int seen = 0; seen < PHONES;) {
    auto line = server.read_line(20s);
    ASSERT_TRUE(line.has_value());
    if (line->find("\"connected\"") != std::string::npos) ++seen;
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> talkers;
  for (auto& p : phones) {
    talkers.emplace_back([&p, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200 && p.send_all("{\"type\":\"ping\"}\n"); ++i) {
      }
    });
  }
  std::thread stopper1([&] {
    while (!go.load()) std::this_thread::yield();
    stop_bluetooth_listener(*listener);
  });
  std::thread stopper2([&] {
    while (!go.load()) std::this_thread::yield();
    stop_bluetooth_listener(*listener);
  });
  go.store(true);
  stopper1.join();
  stopper2.join();
  for (auto& t : talkers) t.join();

  for (auto& p : phones) EXPECT_TRUE(p.wait_closed(20s));
  listener->accept_thread->join();
  EXPECT_TRUE(listener->wait_for_client_threads(20s));
  listener.reset();
  EXPECT_EQ(driver.close_count(), static_cast<std::size_t>(PHONES + 1));
  EXPECT_EQ(driver.bad_close_count(), 0u);
  EXPECT_EQ(driver.open_socket_count(), 0u);
  EXPECT_EQ(driver.startup_count(), 0);
}

}  // namespace
}  // namespace pordavix::core
