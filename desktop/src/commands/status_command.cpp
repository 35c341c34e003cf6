/*
 * Builds the settings window's status object from the running agent, the app state and the shell,
 * and lists the local addresses phones can reach. connection_addresses queries the adapter list on
 * each call and is called from inside get_status while the configuration lock is held. The two
 * permission fields are set to null.
 */
#include "desktop/src/commands/status_command.hpp"

#include <algorithm>

#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"
#include "platform/net/adapters.hpp"

namespace pordavix::desktop {
namespace {

namespace net = platform::net;

bool usable_for_phones(const net::IpAddress& a) {
  if (a.family != net::AddressFamily::Inet) return false;
  if (a.is_loopback() || a.is_link_local()) return false;
  return !(a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
}

// Null when no account is signed in; otherwise only the provider name and display name.
CommandValue account_json(const std::optional<User>& account) {
  if (!account) return nullptr;
  CommandValue o = CommandValue::object();
  o["provider"] = provider_name(account->provider);
  o["display_name"] = account->name;
  return o;
}

CommandValue optional_text(const std::optional<std::string>& text) {
  return text ? CommandValue(*text) : CommandValue(nullptr);
}

}  // namespace

std::vector<std::string> connection_addresses() {
  constexpr std::uint32_t flags = net::GAA_FLAG_INCLUDE_PREFIX | net::GAA_FLAG_SKIP_DNS_SERVER |
                                  net::GAA_FLAG_SKIP_MULTICAST | net::GAA_FLAG_SKIP_ANYCAST;
  // Unspec asks for every family; IPv6 entries are dropped afterwards by usable_for_phones.
  auto adapters = net::get_adapters_addresses(net::AddressFamily::Unspec, flags);
  std::vector<std::string> out;
  if (!adapters) return out;
  for (const auto& adapter : *adapters) {
    for (const auto& unicast : adapter.unicast_addresses) {
      // Only addresses whose duplicate address detection has settled as preferred are listed.
      if (unicast.dad_state != net::DadState::Preferred) continue;
      if (!usable_for_phones(unicast.address)) continue;
      out.push_back(unicast.address.to_string());
    }
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

boost::asio::awaitable<CommandResult> get_status(Shell* shell, std::shared_ptr<AppState> state) {
  auto agent = co_await state->agent.lock();
  if (!agent->has_value()) co_return command_error(kAgentNotStartedText);
  const core::AgentHandle& handle = **agent;

  CommandValue o = CommandValue::object();
  o["login_configured"] = state->login_configured;
  {
    // One consistent picture of the configuration: it stays locked until everything is read.
    auto config = handle.shared->config.lock();
    // The account comes from the app state, not the configuration, but is read inside the same
    // locked block.
    o["account"] = account_json(state->account.get());
    o["computer_name"] = config->computer_name;
    o["device_id"] = config->device_id;
    o["port"] = handle.port();
    o["connection_addresses"] = connection_addresses();
    o["autostart"] = config->autostart;
    o["bluetooth_enabled"] = config->bluetooth_enabled;
    o["bluetooth_error"] = optional_text(handle.bluetooth_error);
    o["ui_language"] = optional_text(config->ui_language);
    o["version"] = shell->context().package.version.to_string();
    // Without update state in the shell the status reads as idle.
    updater::UpdateStatus update = updater::Idle{};
    if (auto updates = shell->try_state<updater::UpdateState>()) update = updater::read_update_state(*updates);
    o["update"] = updater::update_status_json(update);
  }
  o["accessibility_granted"] = nullptr;
  o["music_automation_granted"] = nullptr;
  co_return o;
}

}  // namespace pordavix::desktop
