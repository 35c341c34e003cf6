#pragma once
// The fixture of the settings page's command tests: a real agent on port 0 over fake media and
// volume backends (the real message handling, so real phones can pair), the in-memory shell
// with its main loop on a thread of its own, the page's calls through the shell's page bridge,
// a recording mDNS announcer and the Bluetooth listener over the RFCOMM emulation.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/memory_shell.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/commands/command_services.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"
#include "platform/system/environment.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::desktop::cmds_test {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

using pordavix::test::TempDir;

// The mDNS announcer as the tests see it: every announcement and withdrawal, and a switch that
// makes the next announcements fail.
struct Announcer {
  struct Announced {
    std::string name;
    std::uint16_t port = 0;
    std::string device_id;
  };
  mutable std::mutex mutex;
  std::vector<Announced> announced;
  std::vector<std::string> withdrawn;  // full names
  std::optional<std::string> failure;
  bool throws = false;  // the next announcements fail by unwinding

  std::expected<core::DiscoveryRegistration, std::string> advertise(std::string name, std::uint16_t port,
                                                                    std::string device_id) {
    std::lock_guard lock(mutex);
    if (throws) throw std::runtime_error("responder crashed");
    if (failure) return std::unexpected(*failure);
    announced.push_back({name, port, device_id});
    return core::DiscoveryRegistration(nullptr, name + "._pordavix._tcp.local.");
  }
  void withdraw(const core::DiscoveryRegistration& r) {
    std::lock_guard lock(mutex);
    withdrawn.push_back(r.full_name);
  }
  std::vector<Announced> announcements() const {
    std::lock_guard lock(mutex);
    return announced;
  }
  std::vector<std::string> withdrawals() const {
    std::lock_guard lock(mutex);
    return withdrawn;
  }
};

inline AppContext test_app_context() {
  auto c = app_context(AssetStore(embedded_assets()));
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// The configuration the agent starts with: the defaults with a fixed identity.
inline core::Config base_config() {
  core::Config c = core::Config::defaults();
  c.device_id = "9d1c56a2-52ab-4c55-9d0b-5c3a0f6f1e01";
  c.computer_name = "Study PC";
  c.port = 0;
  return c;
}

// The agent's services over fake media and volume, announcing through the commands' services.
inline core::AgentServices fake_agent_services(const CommandServices& services) {
  core::AgentServices s = core::default_agent_services();
  s.start_media = []() -> std::expected<std::shared_ptr<core::MediaBackend>, std::string> {
    return std::make_shared<core::FakeMediaBackend>();
  };
  s.start_volume = []() -> std::expected<std::shared_ptr<core::VolumeBackend>, std::string> {
    return std::make_shared<core::FakeVolumeBackend>();
  };
  s.advertise = services.advertise;
  s.stop_advertising = services.stop_advertising;
  return s;
}

// The page's answer to one call: the JSON text of the value, or the error text.
struct Answer {
  bool ok = false;
  std::string payload;
};

class CommandsFixture : public ::testing::Test {
 protected:
  CommandsFixture() : shell(test_app_context(), runtime) {}

  void SetUp() override {
    rfcomm = platform::winsock::RfcommDriver::install_fresh();
    config_path = dir.path() / "Pordavix" / "config.json";
    env.vars["LANG"] = "fr_FR.UTF-8";
    state = std::make_shared<AppState>(auth_state(), login_configured);
    shell.manage(state);
    services = std::make_shared<CommandServices>(default_command_services());
    services->advertise = [a = announcer](std::string n, std::uint16_t p, std::string d) {
      return a->advertise(std::move(n), p, std::move(d));
    };
    services->stop_advertising = [a = announcer](const core::DiscoveryRegistration& r) { a->withdraw(r); };
    services->env = &env;
    shell.manage(std::shared_ptr<CommandServices>(services));
    shell.set_command_handler(ui_invoke_handler);
    loop = std::thread([this] { shell.run(nullptr); });
  }

  void TearDown() override {
    shell.exit(0);
    if (loop.joinable()) loop.join();
    stop_agent();
    runtime.shutdown();
  }

  // The account state the commands start with: no API, so no account.
  virtual AuthState auth_state() { return AuthState{std::nullopt, nullptr}; }

  core::AgentServices agent_services() {
    core::AgentServices s = fake_agent_services(*services);
    s.clock = clock;
    s.timings.tick = 20ms;
    return s;
  }

  // Writes the configuration file and starts the agent over it; the handle goes into AppState.
  void start_agent(const core::Config& config = base_config()) {
    ASSERT_TRUE(config.save(config_path));
    auto started = core::start_agent_blocking(config_path, agent_services(), runtime);
    ASSERT_TRUE(started) << started.error();
    events.emplace(std::move(started->events));
    auto agent = state->agent.blocking_lock();
    agent->emplace(std::move(started->handle));
  }

  // Stops the agent as the exit does, and lets it go.
  void stop_agent() {
    std::optional<core::AgentHandle> handle;
    {
      auto agent = state->agent.blocking_lock();
      if (!agent->has_value()) return;
      core::agent_exit_steps(**agent);
      handle.emplace(std::move(**agent));
      agent->reset();
    }
    if (handle && handle->bluetooth) handle->bluetooth->wait_for_client_threads(10s);
  }

  // Reads what the agent keeps, under the agent slot.
  template <class F>
  auto with_agent(F f) {
    auto agent = state->agent.blocking_lock();
    return f(**agent);
  }
  core::Config config_in_memory() {
    return with_agent([](core::AgentHandle& h) { return *h.shared->config.lock(); });
  }
  std::uint16_t port() {
    return with_agent([](core::AgentHandle& h) { return h.port(); });
  }

  // Calls a command as the settings page does, and waits for its answer.
  Answer call(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    auto rx = shell.page_call("settings", cmd, std::move(args));
    auto r = rx.recv_for(20s);
    if (!r) {
      ADD_FAILURE() << "no answer to " << cmd;
      return {};
    }
    return Answer{r->ok, r->payload};
  }
  // A call that must succeed: its value.
  ojson value_of(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.payload;
    return a.ok ? ojson::parse(a.payload) : ojson();
  }
  // A call that must fail: its error text.
  std::string error_of(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.payload;
    return a.ok ? std::string() : a.payload;
  }

  // Makes every later save of the configuration fail: its folder becomes a file.
  void break_config_folder() {
    std::filesystem::remove_all(config_path.parent_path());
    std::ofstream(config_path.parent_path()) << "not a folder";
  }
  void repair_config_folder() {
    std::filesystem::remove(config_path.parent_path());
    std::filesystem::create_directories(config_path.parent_path());
  }

  bool login_configured = false;
  base::Runtime runtime{2, 4, "cmds-test-rt"};
  TempDir dir{"cmds-test"};
  std::filesystem::path config_path;
  platform::FixedEnvironment env;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Announcer> announcer = std::make_shared<Announcer>();
  platform::winsock::RfcommDriver rfcomm = platform::winsock::RfcommDriver::current();
  MemoryShell shell;
  std::shared_ptr<AppState> state;
  std::shared_ptr<CommandServices> services;
  std::optional<base::Receiver<core::AgentEvent>> events;
  std::thread loop;
};

}  // namespace pordavix::desktop::cmds_test
