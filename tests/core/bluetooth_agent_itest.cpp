// link: pordavix_core_server
// A phone on the emulated RFCOMM socket speaks the whole protocol through the real bridge and
// the agent's own WebSocket server: it pairs with the desktop's approval, receives the state
// and its pushes as lines, and says hello with its token on a new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/server/fanout.hpp"
#include "core/server/handler.hpp"
#include "core/server/pairing.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ws = platform::winsock;

constexpr auto WAIT = 20s;

SessionSnapshot session(std::string title) {
  SessionSnapshot s;
  s.id = "Spotify.exe";
  s.app_name = "Spotify";
  s.title = std::move(title);
  s.artist = "Artist";
  s.status = PlaybackStatus::Playing;
  return s;
}

// The next line that parses as an object of this type (others are skipped).
std::optional<json> read_message(ws::RfcommPhone& phone, const std::string& type) {
  return pordavix::test::next_json_line([&](std::chrono::milliseconds left) { return phone.read_line(left); },
                                        [&](const json& j) { return j.is_object() && j.value("type", "") == type; }, WAIT);
}

class BluetoothAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.emplace(ws::RfcommDriver::install_fresh());
    path_ = dir_ / "Pordavix" / "config.json";
    Config c = Config::defaults();
    c.computer_name = "Kitchen PC";
    c.bluetooth_enabled = true;
    ASSERT_TRUE(c.save(path_));

    media_ = std::make_shared<FakeMediaBackend>();
    media_->set_sessions({session("First song")});
    media_->set_active_session_id("Spotify.exe");
    AgentServices services = default_agent_services();
    services.start_media = [this]() -> std::expected<std::shared_ptr<MediaBackend>, std::string> { return media_; };
    services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
      auto v = std::make_shared<FakeVolumeBackend>();
      v->set_state({0.25f, false});
      return v;
    };
    services.advertise = [](std::string, std::uint16_t, std::string) -> std::expected<DiscoveryRegistration, std::string> {
      return std::unexpected(std::string("not in this test"));
    };
    services.hooks = message_handling_hooks();
    services.spawn_fanout = spawn_fanout;
    auto started = start_agent_blocking(path_, services, runtime_);
    ASSERT_TRUE(started.has_value()) << started.error();
    agent_.emplace(std::move(*started));
    ASSERT_TRUE(agent_->handle.bluetooth) << agent_->handle.bluetooth_error.value_or("");
  }

  void TearDown() override {
    if (agent_) {
      agent_exit_steps(agent_->handle);
      if (auto& l = agent_->handle.bluetooth) {
        if (l->accept_thread) l->accept_thread->join();
        EXPECT_TRUE(l->wait_for_client_threads(WAIT));
      }
      agent_.reset();
    }
  }

  std::optional<AgentEvent> next_event() {
    auto e = agent_->events.recv_for(WAIT);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  base::Runtime runtime_{2, 4};
  std::optional<ws::RfcommDriver> driver_;
  pordavix::test::TempDir temp_dir_{"pdx-bt-agent"};
  fs::path dir_ = temp_dir_.path(), path_;
  std::shared_ptr<FakeMediaBackend> media_;
  std::optional<AgentStarted> agent_;
};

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
  media_->set_sessions({session("Second song")});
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
