#include "core/server/agent_shared.hpp"

#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/match.hpp"
#include "core/server/telemetry.hpp"

namespace pordavix::core {

AgentShared::AgentShared()
    : pushes(base::broadcast_channel<ServerMessage>(kPushCapacity)),
      telemetry(base::broadcast_channel<TelemetryEvent>(kTelemetryCapacity)),
      bridge_secret(base::random_hex_token(32)),
      clock(base::system_clock()) {}

AgentShared::~AgentShared() = default;

std::string config_computer_name(AgentShared& shared) { return shared.config.lock()->computer_name; }

std::string_view AgentEvent::type_name() const {
  static constexpr std::array<std::string_view, 5> names = {
      "pair_requested", "pair_completed", "pair_auto_approved", "client_connected", "client_disconnected"};
  static_assert(names.size() == std::variant_size_v<Variant>, "every event kind has its name");
  return names[value.index()];
}

std::string agent_event_json(const AgentEvent& event) {
  using ojson = nlohmann::ordered_json;
  ojson o = ojson::object();
  o["type"] = std::string(event.type_name());
  const auto device = [&](const std::string& name, const std::optional<ClientPlatform>& platform) {
    o["device_name"] = name;
    serialize_platform_field(o, platform);
  };
  base::match(
      event,
      [&](const AgentEvent::PairRequested& e) {
        o["request_id"] = e.request_id;
        o["device_name"] = e.device_name;
        o["peer_ip"] = e.peer_ip;
      },
      [&](const AgentEvent::PairCompleted& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::PairAutoApproved& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::ClientConnected& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::ClientDisconnected& e) { o["device_name"] = e.device_name; });
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace pordavix::core
