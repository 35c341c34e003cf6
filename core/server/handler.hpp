#pragma once
// The protocol brain of a phone connection: every text frame a phone sends is handled here,
// one at a time per connection. It parses the frame, keeps unauthenticated phones to the few
// messages they may send, checks hello tokens, validates pairing requests, runs media and
// volume commands on the blocking pool (one command across all phones at a time), and answers.
//
// The rules themselves (session choice, argument checks, names, failure kinds) are plain
// functions, so they can be checked without a connection.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/media/model.hpp"
#include "core/server/protocol.hpp"

namespace pordavix::core {

struct AgentShared;
struct ConnectionState;
class ConnectionWriter;
struct ServerHooks;

// ----- Rules -----

// Classifies a command failure text for the log: "session_not_found", "no_active_session",
// "unsupported", "missing_argument", "task_panicked", "platform" or "other".
[[nodiscard]] std::string_view error_code_for(std::string_view text);

// The name a hello leaves on the connection: the sent name trimmed, unless that is empty or
// longer than 100 characters, in which case the stored name.
[[nodiscard]] std::string hello_device_name(std::string_view sent, std::string_view stored);

// What a pair_request may go on with: the name to pair under, or the rejection reason
// ("update_required" for a missing or other method, "invalid_request" for the rest).
[[nodiscard]] std::expected<std::string, std::string> check_pair_request(const ClientMessage::PairRequest& request,
                                                                         bool authenticated);

// The session a command acts on: the message's, else the phone's selected one, else the
// system's current one.
[[nodiscard]] std::optional<std::string> choose_command_session(const std::optional<std::string>& message_session,
                                                                const std::optional<std::string>& selected_session,
                                                                const std::optional<std::string>& active_session);

// The work a checked command does.
struct VolumeWork {
  float level = 0.0f;  // already limited to 0.0..1.0
  bool operator==(const VolumeWork&) const = default;
};
struct MuteWork {
  bool muted = false;
  bool operator==(const MuteWork&) const = default;
};
struct MediaWork {
  std::string session_id;
  MediaCommand command;
  bool operator==(const MediaWork&) const = default;
};
using CommandWork = std::variant<VolumeWork, MuteWork, MediaWork>;

// Checks the arguments an action needs; the failure text when one is missing ("no active
// session" is checked first for media actions; volume actions need no session).
[[nodiscard]] std::expected<CommandWork, std::string> plan_command(const ClientMessage::Command& command,
                                                                   const std::optional<std::string>& session_id);

// Finds the paired device whose token hash matches; over Bluetooth the device must also be
// approved for Bluetooth. A copy, or nothing.
[[nodiscard]] std::optional<PairedDevice> verify_token(const std::optional<std::string>& token, const Config& config,
                                                       bool is_bluetooth);
// The same over the token's hash, which callers compute before they lock the configuration.
[[nodiscard]] std::optional<PairedDevice> verify_token_hash(std::string_view token_hash, const Config& config,
                                                            bool is_bluetooth);

// ----- Handling -----

// Handles one text frame completely, writing its own replies; the connection goes on whatever
// happens.
boost::asio::awaitable<void> handle_client_message(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                                   ConnectionWriter& writer, std::string text);

// The hooks through which the connections reach message handling, snapshots and telemetry.
[[nodiscard]] ServerHooks message_handling_hooks();

}  // namespace pordavix::core
