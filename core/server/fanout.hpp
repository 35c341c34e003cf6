#pragma once
// How phones learn the media and volume state: a full snapshot right after a hello or an
// approved pairing, then pushes. The fan-out task gathers the media and volume events that
// arrive within a short window of the first one and broadcasts one "state" per window, with
// "media_reset" at once and "artwork" after the state.
//
// A per-session media revision goes up with each media reset, and both "media_reset" and
// "artwork" carry it; that way a stale thumbnail fetched before a reset is dropped instead of
// being sent to phones after it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/media/model.hpp"
#include "core/server/protocol.hpp"
#include "core/volume/volume.hpp"

namespace pordavix::core {

struct AgentShared;
class ConnectionWriter;

// How long the fan-out gathers events after the first one of a window.
inline constexpr std::chrono::milliseconds kFanoutWindow{100};

// The "state" message: active session first, then the session list (all sessions, in order),
// then the volume.
[[nodiscard]] ServerMessage build_state_message(const MediaBackend& media, const VolumeBackend& volume);
[[nodiscard]] ServerMessage build_state_message(const AgentShared& shared);

// Standard base64 (RFC 4648, "+" and "/", padded, no line breaks).
[[nodiscard]] std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// The "artwork" message; without artwork it carries only the session and the revision.
[[nodiscard]] ServerMessage build_artwork_message(std::string session_id, std::uint64_t revision,
                                                  const std::optional<Artwork>& artwork);

// The session's media revision (0 until its first reset).
[[nodiscard]] std::uint64_t media_revision_of(AgentShared& shared, std::string_view session_id);
// Raises the session's revision and pushes "media_reset" with the new value.
void raise_media_revision(AgentShared& shared, std::string_view session_id);

// Runs until either event channel closes. `window` is the gathering time (kFanoutWindow).
boost::asio::awaitable<void> fanout_task(std::shared_ptr<AgentShared> shared, base::Receiver<MediaEvent> media_events,
                                         base::Receiver<VolumeState> volume_events,
                                         std::chrono::steady_clock::duration window);

// Starts the fan-out task on the shared executor, on a strand of its own.
void spawn_fanout(std::shared_ptr<AgentShared> shared, base::Receiver<MediaEvent> media_events,
                  base::Receiver<VolumeState> volume_events);

// Sends one connection the state (without unavailable sessions) and one "artwork" per session.
boost::asio::awaitable<void> send_snapshot(std::shared_ptr<AgentShared> shared, bool is_bluetooth,
                                           ConnectionWriter& writer);

}  // namespace pordavix::core
