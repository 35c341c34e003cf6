#pragma once
// The paired-device commands: the phones allowed to connect, and removing one of them.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

struct AppState;

// The paired devices in the order they were added, each as the configuration file holds it
// (core::paired_device_json); [] when there are none.
boost::asio::awaitable<CommandResult> list_paired(std::shared_ptr<AppState> state);

// Removes every paired device with this id (exact match) and its Bluetooth approval, saves the
// configuration and ends the phone's open connections. Answers true when a device was removed,
// false when none had the id (the file is then not written). When the file cannot be written
// the removal stays in memory and on the connections, and the answer is the save error's text:
// the phone would otherwise be let in again after a restart.
boost::asio::awaitable<CommandResult> remove_paired(std::shared_ptr<AppState> state, std::string device_id);

}  // namespace pordavix::desktop
