#pragma once
// The paired-device commands: the phones allowed to connect, and removing one of them.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

struct AppState;

// One paired device as the page lists it: device_id, name, token_hash, paired_at, last_seen
// (null before the first hello) and platform ("android", "ios" or null), in this order.
[[nodiscard]] CommandValue paired_device_json(const core::PairedDevice& device);

// The paired devices in the order they were added; [] when there are none.
boost::asio::awaitable<CommandResult> list_paired(std::shared_ptr<AppState> state);

// Removes every paired device with this id (exact match) and its Bluetooth approval, saves the
// configuration and ends the phone's open connections. Answers true when a device was removed,
// false when none had the id (the file is then not written). When the file cannot be written
// the removal stays in memory and on the connections, and the answer is the save error's text:
// the phone would otherwise be let in again after a restart.
boost::asio::awaitable<CommandResult> remove_paired(std::shared_ptr<AppState> state, std::string device_id);

}  // namespace pordavix::desktop
