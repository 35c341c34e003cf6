#include "desktop/src/commands/paired_commands.hpp"

#include <algorithm>

#include "base/io_error.hpp"
#include "core/config.hpp"
#include "core/server/pairing.hpp"
#include "desktop/src/app_state.hpp"

namespace pordavix::desktop {

boost::asio::awaitable<CommandResult> list_paired(std::shared_ptr<AppState> state) {
  std::vector<core::PairedDevice> devices;
  {
    auto agent = co_await state->agent.lock();
    if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
    devices = (*agent)->shared->config.lock()->paired_devices;
  }
  CommandValue list = CommandValue::array();
  for (const auto& d : devices) list.push_back(core::paired_device_json(d));
  co_return list;
}

boost::asio::awaitable<CommandResult> remove_paired(std::shared_ptr<AppState> state, std::string device_id) {
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  core::AgentShared& shared = *(*agent)->shared;

  // An id that is not paired: only its Bluetooth approval goes, in memory; the next save writes it.
  {
    auto config = shared.config.lock();
    const bool paired = std::ranges::any_of(config->paired_devices,
                                            [&](const core::PairedDevice& d) { return d.device_id == device_id; });
    if (!paired) {
      std::erase(config->bluetooth_approved_devices, device_id);
      co_return false;
    }
  }
  // Devices are only ever removed by this command, which holds the agent slot: the device is
  // still paired here.
  auto removed = core::remove_paired_device(shared, device_id);
  if (!removed) co_return command_error(base::io_error_text(removed.error()));
  co_return true;
}

}  // namespace pordavix::desktop
