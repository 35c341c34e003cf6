#pragma once
// The whole phone link for the Bluetooth tests: the agent over fake media and volume backends
// with Bluetooth on, the emulated radio, and phones on either side (emulated RFCOMM, or a real
// WebSocket client on the phone port).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

inline SessionSnapshot bluetooth_test_session(std::string title) {
  SessionSnapshot s;
  s.id = "Spotify.exe";
  s.app_name = "Spotify";
  s.title = std::move(title);
  s.artist = "Artist";
  s.status = PlaybackStatus::Playing;
  return s;
}

// The next line from an RFCOMM phone that parses as an object of this type (others are skipped).
inline std::optional<nlohmann::json> read_bluetooth_message(platform::winsock::RfcommPhone& phone,
                                                            const std::string& type,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pordavix::test::next_json_line(
      [&](std::chrono::milliseconds left) { return phone.read_line(left); },
      [&](const nlohmann::json& j) { return j.is_object() && j.value("type", "") == type; }, limit);
}

inline std::string pair_request_line(const std::string& device_id, const std::string& name) {
  return nlohmann::json{{"type", "pair_request"},
                        {"device_id", device_id},
                        {"device_name", name},
                        {"method", "desktop_approval"},
                        {"platform", "android"}}
             .dump();
}

// A fixture with the agent started in SetUp and ended in TearDown. Subclasses choose the size of
// the runtime's blocking pool and adjust the services before the start.
class BluetoothAgentFixture : public ::testing::Test {
 protected:
  static constexpr auto WAIT = std::chrono::seconds(20);

  virtual std::size_t blocking_threads() const { return 4; }
  virtual void adjust(AgentServices& /*services*/) {}

  void SetUp() override {
    driver_.emplace(platform::winsock::RfcommDriver::install_fresh());
    runtime_.emplace(2, blocking_threads());
    path_ = temp_dir_.path() / "Pordavix" / "config.json";
    Config c = Config::defaults();
    c.computer_name = "Kitchen PC";
    c.bluetooth_enabled = true;
    ASSERT_TRUE(c.save(path_));

    media_ = std::make_shared<FakeMediaBackend>();
    media_->set_sessions({bluetooth_test_session("First song")});
    media_->set_active_session_id("Spotify.exe");
    AgentServices services = default_agent_services();
    services.start_media = [this]() -> std::expected<std::shared_ptr<MediaBackend>, std::string> { return media_; };
    services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
      auto v = std::make_shared<FakeVolumeBackend>();
      v->set_state({0.25f, false});
      return v;
    };
    services.advertise = nullptr;
    services.hooks = message_handling_hooks();
    services.spawn_fanout = spawn_fanout;
    adjust(services);
    auto started = start_agent_blocking(path_, services, *runtime_);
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
    runtime_.reset();
  }

  std::optional<AgentEvent> next_event() {
    auto e = agent_->events.recv_for(WAIT);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  // The next pairing request the desktop is told about.
  std::optional<AgentEvent::PairRequested> next_pair_request() {
    for (auto e = next_event(); e; e = next_event()) {
      if (auto* r = e->get_if<AgentEvent::PairRequested>()) return *r;
    }
    return std::nullopt;
  }

  AgentShared& shared() { return *agent_->handle.shared; }
  std::uint16_t port() const { return agent_->handle.port(); }

  std::optional<platform::winsock::RfcommDriver> driver_;
  std::optional<base::Runtime> runtime_;
  pordavix::test::TempDir temp_dir_{"pdx-bt-agent"};
  std::filesystem::path path_;
  std::shared_ptr<FakeMediaBackend> media_;
  std::optional<AgentStarted> agent_;
};

}  // namespace pordavix::core
