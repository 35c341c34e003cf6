#pragma once
// `status`: a single snapshot of what the settings window displays (the paired-device list and
// the pairing dialog excepted), read in one go under the configuration lock.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/commands/command_result.hpp"
#include "desktop/src/updater/updater.hpp"

namespace pordavix::desktop {

class Shell;
struct AppState;

// Addresses a phone on the same LAN can use to reach this PC: the preferred unicast IPv4
// addresses of all adapters, minus loopback, link-local and 0.0.0.0, as dotted-decimal strings,
// deduplicated and sorted as strings. Empty if the adapter list is unavailable.
[[nodiscard]] std::vector<std::string> connection_addresses();

// The status object: login_configured, account, computer_name, device_id, port,
// connection_addresses, autostart, bluetooth_enabled, bluetooth_error, ui_language, version,
// update, accessibility_granted, music_automation_granted, in this order.
boost::asio::awaitable<CommandResult> get_status(Shell* shell, std::shared_ptr<AppState> state);

}  // namespace pordavix::desktop
