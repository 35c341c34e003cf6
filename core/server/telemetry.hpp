#pragma once
// Phone telemetry: the events the core reports about phones (a phone connected, a phone's
// command succeeded) to the desktop's telemetry sender. A phone is named only by an anonymous
// `mobile_id`; its texts are cut to fixed lengths before they leave the core.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config.hpp"
#include "core/server/protocol.hpp"

namespace pordavix::core {

// Mixed into every mobile id before hashing. The same in every installation on purpose, so one
// phone has one mobile id on every PC; it keeps the plain hash of a device id from matching.
inline constexpr std::string_view kMobileIdSalt = "Kq7zWp3x/Hb9cLm2/Yt6vNd4r/J8";

// The two kinds of event, with what each adds.
struct MobileConnectedEvent {
  bool new_pairing = false;  // true only after a pairing the desktop user approved
  bool operator==(const MobileConnectedEvent&) const = default;
};
struct ControlSucceededEvent {
  CommandAction command = CommandAction::Play;
  std::string_view player;               // a player key, "system" for volume, or "unknown"
  std::string_view player_host;          // a host key, "system" for volume, or "unknown"
  std::optional<std::int64_t> delta_ms;  // only for skip
  std::string_view result;               // "accepted" or "confirmed"
  bool operator==(const ControlSucceededEvent&) const = default;
};

struct TelemetryEvent {
  using MobileConnected = MobileConnectedEvent;
  using ControlSucceeded = ControlSucceededEvent;
  using Kind = std::variant<MobileConnected, ControlSucceeded>;

  std::string event_id;  // UUID version 4
  std::uint64_t occurred_at = 0;  // Unix milliseconds
  std::string mobile_id;  // hash_mobile_id of the device id
  ClientPlatform mobile_platform = ClientPlatform::Android;
  std::string mobile_os_version;   // at most 80 characters
  std::string mobile_app_version;  // at most 50 characters
  std::string mobile_model;        // the device name, at most 100 characters
  Kind kind;

  // "mobile_connected" or "control_succeeded".
  [[nodiscard]] std::string_view event_name() const;

  bool operator==(const TelemetryEvent&) const = default;
};

// SHA-256 over the salt, one zero byte and the device id, as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hash_mobile_id(std::string_view device_id, std::string_view salt = kMobileIdSalt);

// What the events say about the phone, as its connection knows it.
struct TelemetryPhone {
  std::optional<std::string> device_id;
  std::optional<ClientPlatform> platform;
  ClientInfo client_info;
  std::optional<std::string> device_name;
};

// The event with a new id, stamped `occurred_at`; nothing when the phone is not identified yet
// (no device id) or never said its platform.
[[nodiscard]] std::optional<TelemetryEvent> build_telemetry_event(const TelemetryPhone& phone, TelemetryEvent::Kind kind,
                                                                  std::uint64_t occurred_at);

struct AgentShared;
struct ConnectionState;

// Builds the event for an authenticated connection and sends it on `telemetry`; nothing when
// the connection lacks a device id or a platform, or when no telemetry sender listens.
void mobile_connected_event(AgentShared& shared, const ConnectionState& connection, bool new_pairing);
void control_succeeded_event(AgentShared& shared, const ConnectionState& connection, CommandAction action,
                             std::string_view player, std::string_view player_host, std::optional<std::int64_t> delta_ms,
                             std::string_view result);

}  // namespace pordavix::core
