/*
 * Builds phone telemetry events and passes them to the shared telemetry sender.
 * build_telemetry_event turns a TelemetryPhone into an event with a fresh UUID, the salted hash of
 * the device id and length-cut texts. It yields nothing when the device id or platform is missing.
 * The two public event functions read the phone from a ConnectionState through phone_of, stamp the
 * shared clock's Unix milliseconds and hand any built event to send_event.
 */
#include "core/server/telemetry.hpp"

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/match.hpp"
#include "base/text.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"

namespace pordavix::core {

std::string_view TelemetryEvent::event_name() const {
  return base::match(
      kind, [](const MobileConnected&) { return "mobile_connected"; },
      [](const ControlSucceeded&) { return "control_succeeded"; });
}

std::string hash_mobile_id(std::string_view device_id, std::string_view salt) {
  std::string input;
  input.reserve(salt.size() + 1 + device_id.size());
  input.append(salt);
  // The zero byte separates the salt from the device id, matching the hash_mobile_id definition in
  // the header.
  input.push_back('\0');
  input.append(device_id);
  return base::sha256_hex(input);
}

std::optional<TelemetryEvent> build_telemetry_event(const TelemetryPhone& phone, TelemetryEvent::Kind kind,
                                                    std::uint64_t occurred_at) {
  // Both are required because mobile_id and mobile_platform have no fallback value.
  if (!phone.device_id || !phone.platform) return std::nullopt;
  TelemetryEvent event;
  event.event_id = base::uuid_v4();
  event.occurred_at = occurred_at;
  event.mobile_id = hash_mobile_id(*phone.device_id);
  event.mobile_platform = *phone.platform;
  // Texts from phones may be ill-formed; what leaves the core is valid UTF-8 cut at whole characters.
  const auto cut = [](std::string_view text, std::size_t n) {
    // Repairing the text first means the prefix is taken from valid UTF-8, so the cut falls
    // between whole characters.
    return std::string(base::utf8_prefix(base::utf8_lossy(text), n));
  };
  event.mobile_os_version = cut(phone.client_info.os_version, 80);
  event.mobile_app_version = cut(phone.client_info.app_version, 50);
  // A phone that never sent a device name gets an empty model.
  event.mobile_model = phone.device_name ? cut(*phone.device_name, 100) : std::string();
  event.kind = std::move(kind);
  return event;
}

namespace {

TelemetryPhone phone_of(const ConnectionState& c) {
  return TelemetryPhone{c.device_id, c.platform, c.client_info, c.device_name};
}

void send_event(AgentShared& shared, std::optional<TelemetryEvent> event) {
  // Without a subscribed sender the event is dropped; nobody waits for one.
  if (event) (void)shared.telemetry.send(std::move(*event));
}

}  // namespace

void mobile_connected_event(AgentShared& shared, const ConnectionState& connection, bool new_pairing) {
  send_event(shared, build_telemetry_event(phone_of(connection), MobileConnectedEvent{new_pairing}, shared.clock->unix_ms()));
}

void control_succeeded_event(AgentShared& shared, const ConnectionState& connection, CommandAction action,
                             std::string_view player, std::string_view player_host, std::optional<std::int64_t> delta_ms,
                             std::string_view result) {
  send_event(shared, build_telemetry_event(phone_of(connection),
                                           ControlSucceededEvent{action, player, player_host, delta_ms, result},
                                           shared.clock->unix_ms()));
}

}  // namespace pordavix::core
