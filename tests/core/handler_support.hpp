#pragma once
// A phone link service without sockets, for the message handling and fan-out tests: the shared
// state over a fake media backend and a fake volume, a temporary configuration file, and
// connections whose writers record what the phone would receive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "base/runtime.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"
#include "core/server/fanout.hpp"
#include "core/server/handler.hpp"
#include "core/server/telemetry.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::core::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One phone's connection as the handler sees it.
struct TestPhone {
  ConnectionState state;
  RecordingWriter writer;
  base::Receiver<ConnectionSignal> signals;

  // The messages the pairing queue addressed to this connection since the last look.
  std::vector<ServerMessage> queued() {
    std::vector<ServerMessage> out;
    for (;;) {
      auto s = signals.try_recv();
      if (!s) break;
      if (auto* m = s->get_if<ConnectionSignal::Send>()) out.push_back(m->message);
    }
    return out;
  }
};

inline SessionSnapshot session(std::string id, bool available = true,
                               PlaybackStatus status = PlaybackStatus::Playing) {
  SessionSnapshot s;
  s.id = std::move(id);
  s.app_name = s.id + " app";
  s.available = available;
  s.status = status;
  s.title = "Song of " + s.id;
  s.position_updated_at = 1'700'000'000'000ULL;
  s.capabilities.play = s.capabilities.pause = true;
  return s;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<AgentShared>();
    shared->media = media;
    shared->volume = volume;
    shared->clock = clock;
    shared->config_path = dir / "config.json";
    shared->executor = rt.executor();
    shared->blocking_pool = &rt.blocking_pool();
    shared->hooks = message_handling_hooks();
    auto config = Config::defaults();
    config.computer_name = "Studio PC";
    *shared->config.lock() = std::move(config);
    auto [tx, rx] = base::unbounded_channel<AgentEvent>();
    shared->agent_events = tx;
    events = std::move(rx);
  }

  std::unique_ptr<TestPhone> connect(bool bluetooth = false, std::string peer = "192.168.1.20") {
    auto p = std::make_unique<TestPhone>();
    p->state.connection_id = shared->next_connection_id.fetch_add(1);
    p->state.peer_key = bluetooth ? "bluetooth:" + std::to_string(p->state.connection_id) : peer;
    p->state.peer_label = bluetooth ? "Bluetooth" : std::move(peer);
    p->state.is_bluetooth = bluetooth;
    auto [tx, rx] = base::unbounded_channel<ConnectionSignal>();
    shared->connections.lock()->emplace(p->state.connection_id, tx);
    p->signals = std::move(rx);
    return p;
  }

  // Hands one frame to the handler and waits until it has been handled.
  void send(TestPhone& phone, std::string text) {
    auto r = base::block_on(rt.executor(), handle_client_message(shared, phone.state, phone.writer, std::move(text)));
    ASSERT_TRUE(r.has_value());
  }
  // The frames answered to one text.
  std::vector<json> exchange(TestPhone& phone, std::string text) {
    send(phone, std::move(text));
    return phone.writer.take();
  }

  // Stores a paired device with this token and returns the token.
  std::string pair_device(std::string device_id, std::string name, std::optional<ClientPlatform> platform,
                          bool bluetooth_approved = false) {
    const std::string token = "token-of-" + device_id;
    auto config = shared->config.lock();
    config->paired_devices.push_back(
        PairedDevice{device_id, std::move(name), base::sha256_hex(token), 1'600'000'000'000ULL, std::nullopt, platform});
    if (bluetooth_approved) config->bluetooth_approved_devices.push_back(device_id);
    return token;
  }

  static std::string hello_json(std::string_view token, std::string_view name = "Pixel 8",
                                std::string_view extra = "") {
    return fmt::format(R"({{"type":"hello","device_id":"ignored","device_name":{},"token":"{}","protocol_version":1{}}})",
                       json(std::string(name)).dump(), token, extra);
  }

  // Authenticates a phone with a stored device and forgets the hello's replies.
  std::unique_ptr<TestPhone> authenticated_phone(std::string device_id = "dev-1", bool bluetooth = false) {
    const std::string token = pair_device(device_id, "Stored", ClientPlatform::Android, bluetooth);
    auto phone = connect(bluetooth);
    send(*phone, hello_json(token));
    EXPECT_TRUE(phone->state.authenticated);
    phone->writer.take();
    while (events.try_recv()) {
    }
    return phone;
  }

  std::vector<AgentEvent> take_events() {
    std::vector<AgentEvent> out;
    for (auto e = events.try_recv(); e; e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  base::Runtime rt{2, 4};
  std::shared_ptr<FakeMediaBackend> media = std::make_shared<FakeMediaBackend>();
  std::shared_ptr<FakeVolumeBackend> volume = std::make_shared<FakeVolumeBackend>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'700'000'000'000ULL);
  std::shared_ptr<AgentShared> shared;
  base::Receiver<AgentEvent> events;
  pordavix::test::TempDir temp_dir_{"pdx-handler"};
  fs::path dir = temp_dir_.path();
};

}  // namespace pordavix::core::testing
