#pragma once
// What the settings page's commands build on besides the shell and AppState: the mDNS
// announcer, the Bluetooth listener, the system's language, and the account and update work.
// `default_command_services()` gives the system's own; a test manages a `CommandServices` of
// its own on the shell to replace any of them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bluetooth/rfcomm_listener.hpp"
#include "core/discovery.hpp"
#include "desktop/src/commands/command_result.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::desktop {

class Shell;
struct AppState;

// The body of a command of the account or the updater.
using ServiceCommand = std::function<boost::asio::awaitable<CommandResult>(Shell*, std::shared_ptr<AppState>)>;
using BeginLoginCommand =
    std::function<boost::asio::awaitable<CommandResult>(Shell*, std::shared_ptr<AppState>, std::string provider)>;

struct CommandServices {
  // Announces the service over mDNS (blocking); the error is the announcer's text.
  std::function<std::expected<core::DiscoveryRegistration, std::string>(std::string computer_name, std::uint16_t port,
                                                                        std::string device_id)>
      advertise;
  // Withdraws an announcement, waiting at most 500 ms (blocking).
  std::function<void(const core::DiscoveryRegistration&)> stop_advertising;
  // Starts the Bluetooth listener (blocking); the error is the listener's text.
  std::function<std::expected<core::BluetoothListener, std::string>(std::string computer_name, std::uint16_t port,
                                                                    core::BluetoothRuntime runtime)>
      start_bluetooth;
  // Closes the listening socket and every client socket; waits for nothing.
  std::function<void(core::BluetoothListener&)> stop_bluetooth;

  // Where the system's display language is read when the UI language follows it.
  const platform::Environment* env = &platform::process_environment();

  // Account and updates. Empty: the command answers that it is not available yet.
  BeginLoginCommand begin_login;
  ServiceCommand poll_login;
  ServiceCommand cancel_login;
  ServiceCommand logout;
  ServiceCommand refresh_account;
  ServiceCommand check_for_update;
};

[[nodiscard]] CommandServices default_command_services();

// The services the commands of this shell use: the managed `CommandServices` when there is
// one, else the system's own.
[[nodiscard]] std::shared_ptr<const CommandServices> command_services(Shell& shell);

// The answers of the account and update commands while they have no implementation.
inline constexpr std::string_view kSignInNotAvailableText = "Sign-in is not available yet in this version.";
inline constexpr std::string_view kUpdatesNotAvailableText = "Update checks are not available yet in this version.";

}  // namespace pordavix::desktop
