// link: pordavix_core_bluetooth
// The bridge between a phone on the emulated RFCOMM socket and a real WebSocket server on
// loopback (python-websockets), through the listener.
#include "core/bluetooth/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "core/bluetooth_support.hpp"
#include "platform/net_testns.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"
#include "support/json_lines.hpp"
#include "support/wait.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::winsock;

// Default limit for every wait on the server's events and on a phone's socket closing.
constexpr auto WAIT = 20s;

// Uses PORDAVIX_SOURCE_DIR when set; otherwise it climbs three levels from this file's path, so
// tests/core/bluetooth_bridge_test.cpp yields tests/core, then tests, then the source root.
std::string source_dir() {
  if (const char* d = std::getenv("PORDAVIX_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// The WebSocket server process and what it reports.
class WsServer {
 public:
  // Starts the Python server and waits for its "listening" event; if that never comes, port_ stays
  // 0, which SetUp treats as failure.
  WsServer() : proc_({"/usr/bin/python3", "-u", source_dir() + "/tests/core/bluetooth_ws_server.py"}) {
    if (auto e = next([](const json& j) { return j["event"] == "listening"; })) port_ = (*e)["port"].get<std::uint16_t>();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Each command is one JSON line on the child's standard input.
  void command(const json& cmd) { proc_.write_line(cmd.dump()); }

  // The next event that matches; events before it are skipped.
  std::optional<json> next(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = WAIT) {
    // The helper passes the time still left, so a run of skipped events cannot stretch the wait
    // past the timeout.
    const auto read_line = [&](std::chrono::milliseconds left) { return proc_.read_line(left); };
    return pordavix::test::next_json_line(read_line, pred, timeout);
  }
  // The next event, whatever it is.
  std::optional<json> next_event(std::chrono::milliseconds timeout = WAIT) {
    return next([](const json&) { return true; }, timeout);
  }
  // Takes the very next event without skipping, so anything other than a text event makes the
  // caller's comparison fail instead of being passed over.
  std::optional<std::string> next_text() {
    auto e = next_event();
    if (!e || (*e)["event"] != "text") return std::nullopt;
    return (*e)["data"].get<std::string>();
  }
  // Consumes exactly one "closed" event per call, so a test ending two bridges must call it twice.
  bool closed() {
    return next([](const json& e) { return e["event"] == "closed"; }).has_value();
  }

 private:
  testing::ChildProcess proc_;
  std::uint16_t port_ = 0;
};

// Each test gets a fresh emulated driver, its own server process and a listener bridging to that
// server's port.
class BluetoothBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver is set up before the listener starts, since the listener is started on top of it
    // at the end of SetUp.
    driver_.emplace(ws::RfcommDriver::install_fresh());
    ASSERT_NE(server_.port(), 0) << "the WebSocket server did not start";
    start_listener(server_.port());
  }

  void TearDown() override {
    // Nothing of the listener may outlive the runtime: stop it and wait for every thread.
    if (listener_) {
      stop_bluetooth_listener(*listener_);
      if (listener_->accept_thread) listener_->accept_thread->join();
      EXPECT_TRUE(listener_->wait_for_client_threads(10s));
      listener_.reset();
    }
    // With the listener gone, no Winsock startup share may remain open on the emulated driver.
    EXPECT_EQ(driver_->startup_count(), 0);
  }

  // Base settings every test starts from: the shared executor and the secret the server checks;
  // tests change single fields before restarting the listener.
  BluetoothRuntime bridge_runtime() {
    BluetoothRuntime r;
    r.executor = runtime_.executor();
    r.bridge_secret = kSecret;
    return r;
  }

  void start_listener(std::uint16_t port) { start_listener(port, bridge_runtime()); }
  void start_listener(std::uint16_t port, BluetoothRuntime runtime) {
    auto l = start_bluetooth_listener("Kitchen PC", port, std::move(runtime));
    // An ASSERT here returns only from this helper, leaving listener_ empty.
    ASSERT_TRUE(l.has_value()) << l.error();
    listener_.emplace(std::move(*l));
  }

  // Stops the listener and starts another with these settings.
  void restart_listener(std::uint16_t port, BluetoothRuntime runtime) {
    // The accept thread is joined before the old listener is dropped, so only the new listener's
    // thread is accepting afterwards.
    stop_bluetooth_listener(*listener_);
    listener_->accept_thread->join();
    listener_.reset();
    start_listener(port, std::move(runtime));
  }

  // A phone connects; the server sees the bridge's connection.
  ws::RfcommPhone connect_phone() {
    // Waiting for the server's "connected" event means the bridge has already finished its
    // handshake when the phone is returned.
    auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
    EXPECT_TRUE(phone.has_value());
    auto connected = server_.next([](const json& e) { return e["event"] == "connected"; });
    EXPECT_TRUE(connected.has_value());
    if (connected) {
      EXPECT_EQ((*connected)["path"], "/bluetooth");
      // Nothing is added to the request but the bridge's proof for the server.
      EXPECT_FALSE((*connected)["headers"].contains("user-agent"));
      EXPECT_EQ((*connected)["headers"]["pordavix-bridge-secret"], kSecret);
    }
    return std::move(*phone);
  }

  // Client threads add and remove entries, so the registry is read under its mutex.
  std::size_t registered_clients() {
    std::lock_guard lock(listener_->clients->mutex);
    return listener_->clients->clients.size();
  }

  static constexpr const char* kSecret = "0123456789abcdef";
  // Members are destroyed in reverse order: the listener, then the server, then the driver, and
  // the runtime last, after every bridge is gone.
  base::Runtime runtime_{2, 4};
  std::optional<ws::RfcommDriver> driver_;
  WsServer server_;
  std::optional<BluetoothListener> listener_;
};

TEST_F(BluetoothBridgeTest, EachLineFromThePhoneIsOneTextFrame) {
  auto phone = connect_phone();
  ASSERT_TRUE(phone.send_all("abc\r\n"));  // a carriage return is an ordinary character
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("abc\r"));
  ASSERT_TRUE(phone.send_all("one\ntwo\n"));  // two lines in one piece: two frames, in order
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("one"));
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("two"));
  ASSERT_TRUE(phone.send_all("par"));  // a line in pieces: one frame when its line feed comes
  ASSERT_TRUE(phone.send_all("tial \xC3\xA9\n"));
  // Both pieces join into one frame, and the two bytes of the accented letter stay together as
  // valid UTF-8.
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("partial \xC3\xA9"));
  ASSERT_TRUE(phone.send_all("\n"));  // an empty line: an empty frame
  EXPECT_EQ(server_.next_text(), std::optional<std::string>(""));
  const std::string longest(65535, 'x');  // with its line feed, all the reader may hold
  ASSERT_TRUE(phone.send_all(longest + "\n"));
  EXPECT_EQ(server_.next_text(), std::optional<std::string>(longest));
}

TEST_F(BluetoothBridgeTest, EachTextFrameFromTheServerIsOneLine) {
  auto phone = connect_phone();
  server_.command({{"cmd", "send"}, {"text", R"({"type":"hello_ok"})"}});
  EXPECT_EQ(phone.read_line(WAIT), std::optional<std::string>(R"({"type":"hello_ok"})"));
  server_.command({{"cmd", "binary"}, {"size", 10}});  // ignored
  server_.command({{"cmd", "send"}, {"text", "after\r"}});
  EXPECT_EQ(phone.read_line(WAIT), std::optional<std::string>("after\r"));
  server_.command({{"cmd", "send"}, {"text", ""}});
  EXPECT_EQ(phone.read_line(WAIT), std::optional<std::string>(""));
  // The pong event shows the ping crossed the bridge's WebSocket side and was answered with the
  // same payload.
  server_.command({{"cmd", "ping"}, {"data", "are you there"}});
  auto pong = server_.next([](const json& e) { return e["event"] == "pong"; });
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["data"], "are you there");
}

TEST_F(BluetoothBridgeTest, TextUpToSixteenMebibytesIsWrittenAndLongerIsDropped) {
  auto phone = connect_phone();
  // A text of exactly the limit reaches the phone as one line of that length.
  server_.command({{"cmd", "send_big"}, {"size", MAX_RELAYED_TEXT_BYTES}, {"char", "a"}});
  auto big = phone.read_line(60s);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), MAX_RELAYED_TEXT_BYTES);
  // One byte over the limit is dropped, and the following text still arrives, so dropping does not
  // end the bridge.
  server_.command({{"cmd", "send_big"}, {"size", MAX_RELAYED_TEXT_BYTES + 1}, {"char", "b"}});
  server_.command({{"cmd", "send"}, {"text", "still here"}});
  EXPECT_EQ(phone.read_line(60s), std::optional<std::string>("still here"));
  // The phone-to-server direction also keeps working after the drop.
  ASSERT_TRUE(phone.send_all("and me\n"));
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("and me"));
}

TEST_F(BluetoothBridgeTest, AnOverlongOrInvalidLineEndsTheBridge) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> frames_before;
  };
  // Each case must end both sides; "long line" overflows because 60000 + 8191 + 1 = 68192 bytes
  // exceeds the 65,536 the reader may hold.
  const Case cases[] = {
      // 65,536 bytes held is allowed; the next receive overflows even though it is the line feed.
      {"full buffer", {std::string(65536, 'x'), "\n"}, {}},
      {"long line", {std::string(60000, 'y'), std::string(8191, 'y') + "\n"}, {}},
      {"invalid UTF-8", {"good\n\xFF\xFE\nlater\n"}, {"good"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = connect_phone();
    // Send results are ignored because the bridge may already be closing while the pieces go out.
    for (const auto& p : c.pieces) phone.send_all(p);
    // In the UTF-8 case "good" is relayed before the bad line ends the bridge, and "later" never
    // arrives.
    for (const auto& f : c.frames_before) EXPECT_EQ(server_.next_text(), std::optional<std::string>(f));
    EXPECT_TRUE(server_.closed());
    EXPECT_TRUE(phone.wait_closed(WAIT));
  }
  // After all cases every client thread has ended and none is left registered.
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
  EXPECT_EQ(registered_clients(), 0u);
}

TEST_F(BluetoothBridgeTest, EitherSideEndingEndsTheOther) {
  {
    auto phone = connect_phone();
    phone.close();
    // A phone hanging up closes the WebSocket side.
    EXPECT_TRUE(server_.closed());
  }
  {
    auto phone = connect_phone();
    server_.command({{"cmd", "close"}});
    // A server close frame ends the phone's socket and is also reported as closed on the server's
    // side.
    EXPECT_TRUE(phone.wait_closed(WAIT));
    EXPECT_TRUE(server_.closed());
  }
  {
    auto phone = connect_phone();
    // A dropped TCP connection, with no close frame, still ends the phone's socket.
    server_.command({{"cmd", "drop"}});
    EXPECT_TRUE(phone.wait_closed(WAIT));
  }
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
  EXPECT_EQ(registered_clients(), 0u);
  EXPECT_EQ(driver_->startup_count(), 1);  // only the listener's own share is left
}

TEST_F(BluetoothBridgeTest, StoppingTheListenerEndsEveryBridge) {
  auto phone1 = connect_phone();
  auto phone2 = connect_phone();
  ASSERT_TRUE(phone1.send_all("first\n"));
  EXPECT_EQ(server_.next_text(), std::optional<std::string>("first"));
  // A single stop must end both bridges at once, not only the one that has carried data.
  stop_bluetooth_listener(*listener_);
  EXPECT_TRUE(phone1.wait_closed(WAIT));
  EXPECT_TRUE(phone2.wait_closed(WAIT));
  // Two bridges were open, so two "closed" events are expected.
  EXPECT_TRUE(server_.closed());
  EXPECT_TRUE(server_.closed());
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
  EXPECT_EQ(registered_clients(), 0u);
}

TEST_F(BluetoothBridgeTest, WithoutAServerTheBridgeEndsAndTheSocketCloses) {
  // Nothing listens on this port, so the bridge's connect fails and the phone is hung up on.
  restart_listener(testing::closed_port(), bridge_runtime());
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  EXPECT_TRUE(phone->wait_closed(WAIT));
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
}

TEST_F(BluetoothBridgeTest, AServerThatNeverAnswersTheHandshakeIsGivenUpOnAfterFiveSeconds) {
  // This server accepts TCP connections but never answers the WebSocket handshake.
  testing::SilentTcpServer silent;
  restart_listener(silent.port(), bridge_runtime());
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  // Confirms the bridge actually reached the server before timing out.
  ASSERT_TRUE(silent.accept_until(1, WAIT));
  EXPECT_TRUE(phone->wait_closed(WAIT));  // BRIDGE_CONNECT_TIMEOUT later
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
}

TEST_F(BluetoothBridgeTest, APhoneThatStopsReadingIsHungUpOnAtTheWriteDeadline) {
  auto runtime = bridge_runtime();
  // A short write deadline makes the hang-up quick once the phone's socket fills.
  runtime.write_timeout = 300ms;
  restart_listener(server_.port(), runtime);
  auto phone = connect_phone();
  server_.command({{"cmd", "send"}, {"text", "read"}});
  EXPECT_EQ(phone.read_line(WAIT), std::optional<std::string>("read"));
  // Far more than the phone's socket holds, and the phone reads no more.
  server_.command({{"cmd", "send_big"}, {"size", 8 * 1024 * 1024}, {"char", "a"}});
  // Hitting the deadline ends the bridge on both sides and unregisters the client.
  EXPECT_TRUE(server_.closed());
  EXPECT_TRUE(phone.wait_closed(WAIT));
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
  EXPECT_EQ(registered_clients(), 0u);
}

TEST_F(BluetoothBridgeTest, PhonesOverTheCapAreHungUpOnAtOnce) {
  struct Case {
    std::string name;
    std::optional<std::size_t> set;  // none: the listener's own cap
    std::size_t cap;
  };
  // The first case sets the cap to 2; the second leaves the field unset and expects MAX_BRIDGES.
  for (const auto& c : std::vector<Case>{{"a cap of 2", 2, 2}, {"the default cap", std::nullopt, MAX_BRIDGES}}) {
    SCOPED_TRACE(c.name);
    auto runtime = bridge_runtime();
    if (c.set) runtime.max_bridges = *c.set;
    restart_listener(server_.port(), runtime);
    base::log::ScopedCapture logs;
    std::vector<ws::RfcommPhone> bridged;
    for (std::size_t i = 0; i < c.cap; ++i) bridged.push_back(connect_phone());
    // Two phones over the cap are both closed, yet the refusal is logged only once.
    for (int i = 0; i < 2; ++i) {
      auto refused = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
      ASSERT_TRUE(refused.has_value());
      EXPECT_TRUE(refused->wait_closed(WAIT));
    }
    EXPECT_EQ(logs->with_message(fmt::format("Bluetooth phone refused: {} phones are connected already", c.cap)).size(),
              1u);
    // The bridged phones go on, and a place that frees up takes a phone again.
    ASSERT_TRUE(bridged.back().send_all("still here\n"));
    EXPECT_EQ(server_.next_text(), std::optional<std::string>("still here"));
    // Closing one bridged phone frees a place; waiting for the registry to drop to cap - 1 keeps
    // the next phone from arriving before the place is free.
    bridged.front().close();
    EXPECT_TRUE(server_.closed());
    ASSERT_TRUE(pordavix::test::wait_until([&] { return registered_clients() == c.cap - 1; }));
    bridged.push_back(connect_phone());
    ASSERT_TRUE(bridged.back().send_all("again\n"));
    EXPECT_EQ(server_.next_text(), std::optional<std::string>("again"));
    for (auto& phone : bridged) phone.close();
    // The front phone was already closed, so exactly cap bridges remain to report "closed".
    for (std::size_t i = 0; i < c.cap; ++i) EXPECT_TRUE(server_.closed());
    ASSERT_TRUE(pordavix::test::wait_until([&] { return registered_clients() == 0; }));
  }
}

TEST_F(BluetoothBridgeTest, TheBridgeConnectsFromAPortRegisteredAsItsPhonesUntilItEnds) {
  // Shared with the listener so the test can look up which phone owns a bridge's local port.
  auto ports = std::make_shared<BridgePorts>();
  auto runtime = bridge_runtime();
  runtime.bridge_ports = ports;
  restart_listener(server_.port(), runtime);
  // The address 0x0C8BFDA0B1C2 is expected back as "0C:8B:FD:A0:B1:C2": six bytes, high byte
  // first, joined by colons.
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID, true, 0x0C8BFDA0B1C2ull);
  ASSERT_TRUE(phone.has_value());
  auto connected = server_.next([](const json& e) { return e["event"] == "connected"; });
  ASSERT_TRUE(connected.has_value());
  // The server's view of the peer port is the bridge's local port, the key the registry uses.
  const auto port = (*connected)["peer_port"].get<std::uint16_t>();
  EXPECT_EQ(ports->device_at(port), std::optional<std::string>("0C:8B:FD:A0:B1:C2"));
  phone->close();
  EXPECT_TRUE(server_.closed());
  EXPECT_TRUE(listener_->wait_for_client_threads(10s));
  // Once the bridge ends, its port is no longer registered to the phone.
  EXPECT_EQ(ports->device_at(port), std::nullopt);
}

}  // namespace
}  // namespace pordavix::core
