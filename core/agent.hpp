#pragma once
// The start of the phone link service: configuration, media and volume threads, the phone
// port, mDNS, Bluetooth and the server's tasks; and the steps that end it at exit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "core/discovery.hpp"
#include "core/media/model.hpp"
#include "core/server/accept.hpp"
#include "core/server/agent_shared.hpp"
#include "core/volume/volume.hpp"

namespace pordavix::base {
class Runtime;
}

namespace pordavix::core {

// What the start builds on. `default_agent_services()` gives the system's own; tests replace
// any of them.
struct AgentServices {
  // Starts the media thread and the player catalog over it; the error is the text the start
  // fails with ("platform error: ...").
  std::function<std::expected<std::shared_ptr<MediaBackend>, std::string>()> start_media;
  // Starts the volume thread; the error as for media.
  std::function<std::expected<std::shared_ptr<VolumeBackend>, std::string>()> start_volume;
  // Announces the service over mDNS (blocking); the error is a text for the log.
  std::function<std::expected<DiscoveryRegistration, std::string>(std::string computer_name, std::uint16_t port,
                                                                  std::string device_id)>
      advertise;
  std::function<void(const DiscoveryRegistration&)> stop_advertising;
  // Starts the Bluetooth listener (only when Bluetooth is enabled); the error is kept in the handle.
  std::function<std::expected<BluetoothListener, std::string>(std::string computer_name, std::uint16_t port,
                                                              BluetoothRuntime runtime)>
      start_bluetooth;
  std::function<void(BluetoothListener&)> stop_bluetooth;
  // Starts the state fan-out task with the two event receivers.
  std::function<void(std::shared_ptr<AgentShared>, base::Receiver<MediaEvent>, base::Receiver<VolumeState>)>
      spawn_fanout;
  ServerHooks hooks;
  std::shared_ptr<base::Clock> clock;
  AgentTimings timings;
};

[[nodiscard]] AgentServices default_agent_services();

// The running service as the desktop keeps it.
struct AgentHandle {
  std::optional<DiscoveryRegistration> advertisement;  // absent when advertising failed
  std::optional<std::string> bluetooth_error;         // the listener's error when it failed to start
  ServerHandle server;
  std::shared_ptr<AgentShared> shared;
  std::optional<BluetoothListener> bluetooth;  // present while Bluetooth listening runs
  // How the exit steps withdraw the advertisement and stop the listener.
  std::function<void(const DiscoveryRegistration&)> stop_advertising;
  std::function<void(BluetoothListener&)> stop_bluetooth;

  // The phone port in use.
  [[nodiscard]] std::uint16_t port() const { return server.local_addr.port(); }
};

struct AgentStarted {
  AgentHandle handle;
  base::Receiver<AgentEvent> events;
};

// Starts the service on `runtime` (which must outlive it). The error is the text the desktop's
// start-up fails with.
boost::asio::awaitable<std::expected<AgentStarted, std::string>> start_agent(std::filesystem::path config_path,
                                                                            AgentServices services,
                                                                            base::Runtime* runtime);

// For threads outside the runtime: runs start_agent to completion.
[[nodiscard]] std::expected<AgentStarted, std::string> start_agent_blocking(std::filesystem::path config_path,
                                                                          AgentServices services,
                                                                          base::Runtime& runtime);

// Binds the phone port (0: the system chooses) and starts the accept loop that serves each
// connection with `shared`.
[[nodiscard]] std::expected<ServerHandle, std::error_code> bind_listener(std::shared_ptr<AgentShared> shared,
                                                                         std::uint16_t port);

// What the Bluetooth bridges reach this service with: the runtime, the secret, the registry of
// their ports, the write deadline and the cap on bridges.
[[nodiscard]] BluetoothRuntime bluetooth_runtime(const AgentShared& shared);

// The exit steps: stop accepting (the port is freed; open connections stay), stop the
// Bluetooth listener, withdraw the advertisement.
void agent_exit_steps(AgentHandle& handle);

}  // namespace pordavix::core
