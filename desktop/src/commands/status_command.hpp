#pragma once
// The status command: everything the settings window shows apart from the paired devices and
// the pairing dialog, as one object read under one lock of the configuration.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/commands/command_result.hpp"
#include "desktop/src/updater/updater.hpp"

namespace pordavix::desktop {

class Shell;
struct AppState;

// The PC's IPv4 addresses for phones on the local network: every preferred unicast address of
// every adapter, without loopback, link-local and 0.0.0.0 addresses, in dotted decimal form,
// sorted as texts and each listed once. Empty when the adapters cannot be read.
[[nodiscard]] std::vector<std::string> connection_addresses();

// The status object: login_configured, account, computer_name, device_id, port,
// connection_addresses, autostart, bluetooth_enabled, bluetooth_error, ui_language, version,
// update, accessibility_granted, music_automation_granted, in this order.
boost::asio::awaitable<CommandResult> get_status(Shell* shell, std::shared_ptr<AppState> state);

}  // namespace pordavix::desktop
