#pragma once
// The phone protocol's two message families and their JSON form. Every WebSocket text frame
// (and every Bluetooth line) carries one JSON object whose `type` names the message.
//
// - `deserialize_client_message` reads what a phone sent, strictly: errors carry fixed texts
//   and positions that phones rely on.
// - `serialize_server_message` writes what the agent sends: `type` first, then the fields in
//   their fixed order, no white space.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>


#include "base/one_of.hpp"
#include "core/config.hpp"
#include "core/media/model.hpp"
#include "core/server/json_reader.hpp"
#include "core/volume/volume.hpp"

namespace pordavix::core {

// The protocol version this agent speaks, in "desktop_info" and "hello_ok".
inline constexpr std::uint32_t kProtocolVersion = 1;

// The phone's software description. Keys other than these two are ignored on reading.
struct ClientInfo {
  std::string os_version;
  std::string app_version;

  bool operator==(const ClientInfo&) const = default;
};

// The twelve command actions, in wire order.
enum class CommandAction : std::uint8_t {
  Play,
  Pause,
  Stop,
  Toggle,
  Next,
  Previous,
  Seek,
  Skip,
  SetShuffle,
  SetRepeat,
  SetVolume,
  SetMute,
};

// "play", ..., "set_mute": the wire value.
[[nodiscard]] std::string_view command_action_wire(CommandAction a);
// "Play", ..., "SetMute": the enumerator name that log fields show.
[[nodiscard]] std::string_view command_action_name(CommandAction a);

// "off" / "one" / "all"; "playing" / "paused" / "stopped" (a platform's: client_platform_name).
[[nodiscard]] std::string_view repeat_mode_wire(RepeatMode m);
[[nodiscard]] std::string_view playback_status_wire(PlaybackStatus s);

// What a phone sends. The alternatives are in wire order; `index()` is the alternative's number.
struct ClientMessageKinds {
  struct Identify {
    bool operator==(const Identify&) const = default;
  };
  struct Hello {
    std::string device_id;
    std::string device_name;
    std::optional<std::string> token;
    std::uint32_t protocol_version = 0;
    std::optional<ClientPlatform> platform;
    std::optional<ClientInfo> client_info;
    bool operator==(const Hello&) const = default;
  };
  struct PairRequest {
    std::string device_id;
    std::string device_name;
    std::optional<std::string> method;
    std::optional<ClientPlatform> platform;
    std::optional<ClientInfo> client_info;
    bool operator==(const PairRequest&) const = default;
  };
  struct PairConfirm {
    std::string code;
    bool operator==(const PairConfirm&) const = default;
  };
  // Which fields an action needs is the handler's business; all are carried as sent.
  struct Command {
    CommandAction action = CommandAction::Play;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> position_ms;
    std::optional<std::int64_t> delta_ms;
    std::optional<bool> enabled;
    std::optional<RepeatMode> mode;
    std::optional<std::uint8_t> level;
    std::optional<bool> muted;
    bool operator==(const Command&) const = default;
  };
  struct SelectSession {
    std::string session_id;
    bool operator==(const SelectSession&) const = default;
  };
  struct EnablePlayerSelection {
    bool operator==(const EnablePlayerSelection&) const = default;
  };
  struct PlaySession {
    std::string request_id;
    std::string session_id;
    std::vector<std::string> stop_session_ids;                  // empty when not sent
    std::optional<std::vector<std::string>> pause_session_ids;  // absent when not sent or null
    bool operator==(const PlaySession&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
};
struct ClientMessage
    : ClientMessageKinds,
      base::OneOf<ClientMessageKinds::Identify, ClientMessageKinds::Hello, ClientMessageKinds::PairRequest,
                  ClientMessageKinds::PairConfirm, ClientMessageKinds::Command, ClientMessageKinds::SelectSession,
                  ClientMessageKinds::EnablePlayerSelection, ClientMessageKinds::PlaySession, ClientMessageKinds::Ping> {
  using OneOf::OneOf;

  // The `type` value: "identify", "hello", ...
  [[nodiscard]] std::string_view type_name() const;
};

// Parses one frame's text. The error's `text()` is what the phone gets back as "bad_message".
[[nodiscard]] std::expected<ClientMessage, JsonReadError> deserialize_client_message(std::string_view text);

// What the agent sends. The alternatives are in wire order.
struct ServerMessageKinds {
  struct DesktopInfo {
    std::string device_id;
    std::string computer_name;
    std::uint32_t protocol_version = kProtocolVersion;
    std::vector<std::string> pairing_methods = {"desktop_approval"};
    bool operator==(const DesktopInfo&) const = default;
  };
  struct HelloOk {
    std::string computer_name;
    std::optional<std::string> os_computer_name;  // left out when absent
    std::uint32_t protocol_version = kProtocolVersion;
    bool operator==(const HelloOk&) const = default;
  };
  struct AuthRequired {
    bool operator==(const AuthRequired&) const = default;
  };
  struct PairPending {
    std::string request_id;
    std::uint64_t expires_at = 0;  // Unix milliseconds
    std::uint64_t queue_position = 0;
    bool operator==(const PairPending&) const = default;
  };
  struct PairOk {
    std::string token;
    std::optional<std::string> os_computer_name;  // left out when absent
    bool operator==(const PairOk&) const = default;
  };
  struct PairRejected {
    std::string reason;
    bool operator==(const PairRejected&) const = default;
  };
  struct State {
    bool player_selection = true;
    bool pause_before_play = true;
    std::optional<std::string> active_session_id;  // null when absent
    std::vector<SessionSnapshot> sessions;
    VolumeState volume;
    bool operator==(const State&) const = default;
  };
  struct MediaReset {
    std::string session_id;
    std::optional<std::uint64_t> media_revision;  // left out when absent
    bool operator==(const MediaReset&) const = default;
  };
  struct Artwork {
    std::string session_id;
    std::optional<std::uint64_t> media_revision;  // each of these three left out when absent
    std::optional<std::string> mime;
    std::optional<std::string> data_base64;
    bool operator==(const Artwork&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct PlaybackResult {
    std::string request_id;
    std::optional<std::string> error_code;  // left out when absent
    bool operator==(const PlaybackResult&) const = default;
  };
  struct Error {
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
  };
};
struct ServerMessage
    : ServerMessageKinds,
      base::OneOf<ServerMessageKinds::DesktopInfo, ServerMessageKinds::HelloOk, ServerMessageKinds::AuthRequired,
                  ServerMessageKinds::PairPending, ServerMessageKinds::PairOk, ServerMessageKinds::PairRejected,
                  ServerMessageKinds::State, ServerMessageKinds::MediaReset, ServerMessageKinds::Artwork,
                  ServerMessageKinds::Pong, ServerMessageKinds::PlaybackResult, ServerMessageKinds::Error> {
  using OneOf::OneOf;

  // The `type` value: "desktop_info", "hello_ok", ...
  [[nodiscard]] std::string_view type_name() const;
};

// One compact JSON text. Texts that are not valid UTF-8 are written with U+FFFD in place of
// each ill-formed sequence; should writing fail altogether, the text is "{}".
[[nodiscard]] std::string serialize_server_message(const ServerMessage& message);

// The JSON forms of the values inside "state", for the writers that embed them.
void write_session_json(std::string& out, const SessionSnapshot& session);
void write_volume_json(std::string& out, const VolumeState& volume);
// A JSON string literal with the protocol's escapes.
void write_json_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back as the same 32-bit value ("0.3", "1.0", "1e-7");
// "null" when the value is not finite.
[[nodiscard]] std::string format_f32(float value);

}  // namespace pordavix::core
