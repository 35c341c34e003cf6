/*
 * Builds the system's own command services and picks the services a shell's commands use. The
 * defaults wrap the core's mDNS and Bluetooth calls in lambdas and plug in the sign-in and update
 * commands. A `CommandServices` managed on the shell takes precedence; otherwise every caller
 * shares one default instance, built on first use.
 */
#include "desktop/src/commands/command_services.hpp"

#include "desktop/shell/shell.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/sign_in.hpp"
#include "desktop/src/updater/updater.hpp"

namespace pordavix::desktop {

CommandServices default_command_services() {
  CommandServices s;
  s.advertise = [](std::string name, std::uint16_t port, std::string device_id) {
    return core::advertise_service(name, port, device_id);
  };
  s.stop_advertising = [](const core::DiscoveryRegistration& registration) { core::stop_advertising(registration); };
  s.start_bluetooth = [](std::string name, std::uint16_t port, core::BluetoothRuntime runtime) {
    return core::start_bluetooth_listener(std::move(name), port, runtime);
  };
  s.stop_bluetooth = [](core::BluetoothListener& listener) { core::stop_bluetooth_listener(listener); };
  s.check_for_update = updater::check_for_update;
  s.begin_login = begin_login;
  s.poll_login = poll_login;
  s.cancel_login = cancel_login;
  s.logout = logout;
  s.refresh_account = refresh_account;
  return s;
}

std::shared_ptr<const CommandServices> command_services(Shell& shell) {
  if (auto managed = shell.try_state<CommandServices>()) return managed;
  // Built once, on the first call that finds no managed services; every later call of that kind
  // returns this same instance.
  static const auto defaults = std::make_shared<const CommandServices>(default_command_services());
  return defaults;
}

}  // namespace pordavix::desktop
