#include "core/server/agent_shared.hpp"

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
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
  static constexpr std::string_view names[] = {"pair_requested", "pair_completed", "pair_auto_approved",
                                               "client_connected", "client_disconnected"};
  return names[value.index()];
}

std::string agent_event_json(const AgentEvent& event) {
  using ojson = nlohmann::ordered_json;
  ojson o = ojson::object();
  o["type"] = std::string(event.type_name());
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AgentEvent::PairRequested>) {
          o["request_id"] = e.request_id;
          o["device_name"] = e.device_name;
          o["peer_ip"] = e.peer_ip;
        } else if constexpr (std::is_same_v<T, AgentEvent::ClientDisconnected>) {
          o["device_name"] = e.device_name;
        } else {
          o["device_name"] = e.device_name;
          serialize_platform_field(o, e.platform);
        }
      },
      event.value);
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace pordavix::core
