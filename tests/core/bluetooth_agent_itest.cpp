// link: pordavix_core_server
// A phone on the emulated RFCOMM socket speaks the whole protocol through the real bridge and
// the agent's own WebSocket server: it pairs with the desktop's approval, receives the state
// and its pushes as lines, and says hello with its token on a new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/bluetooth_agent_support.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::winsock;

using BluetoothAgentTest = BluetoothAgentFixture;

std::optional<json> read_message(ws::RfcommPhone& phone, const std::string& type) {
  return read_bluetooth_message(phone, type);
}

TEST_F(BluetoothAgentTest, APhonePairsReceivesStateAndSaysHelloOverBluetooth) {
  auto services = driver_->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "Pordavix Kitchen PC");

  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  ASSERT_TRUE(phone->send_all(
      R"({"type":"pair_request","device_id":"phone-1","device_name":"Pixel","method":"desktop_approval","platform":"android"})"
      "\n"));
  auto pending = read_message(*phone, "pair_pending");
  ASSERT_TRUE(pending.has_value());

  // The desktop sees the request as coming from Bluetooth, and allows it.
  auto requested = next_event();
  ASSERT_TRUE(requested && requested->get_if<AgentEvent::PairRequested>());
  const auto& r = *requested->get_if<AgentEvent::PairRequested>();
  EXPECT_EQ(r.device_name, "Pixel");
  EXPECT_EQ(r.peer_ip, "Bluetooth");
  ASSERT_TRUE(decide_pairing_request(*agent_->handle.shared, r.request_id, true));

  auto ok = read_message(*phone, "pair_ok");
  ASSERT_TRUE(ok.has_value());
  const std::string token = (*ok)["token"];
  EXPECT_EQ(token.size(), 64u);
  auto state = read_message(*phone, "state");
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->dump().find("First song"), std::string::npos);

  // A change on the PC reaches the phone as one more line.
  media_->set_sessions({bluetooth_test_session("Second song")});
  media_->emit(MediaEvent{MediaEvent::SessionsChanged{}});
  auto pushed = read_message(*phone, "state");
  ASSERT_TRUE(pushed.has_value());
  EXPECT_NE(pushed->dump().find("Second song"), std::string::npos);

  // On a new connection the paired phone says hello with its token.
  phone->close();
  auto again = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(again.has_value());
  const json hello = {{"type", "hello"},    {"device_id", "phone-1"},  {"device_name", "Pixel"},
                      {"token", token},     {"protocol_version", 1},   {"platform", "android"}};
  ASSERT_TRUE(again->send_all(hello.dump() + "\n"));
  auto hello_ok = read_message(*again, "hello_ok");
  ASSERT_TRUE(hello_ok.has_value());
  EXPECT_EQ((*hello_ok)["computer_name"], "Kitchen PC");
  auto state_again = read_message(*again, "state");
  ASSERT_TRUE(state_again.has_value());
  EXPECT_NE(state_again->dump().find("Second song"), std::string::npos);

  // The exit steps stop the listener: the phone's connection closes.
  agent_exit_steps(agent_->handle);
  EXPECT_TRUE(again->wait_closed(WAIT));
}

}  // namespace
}  // namespace pordavix::core
