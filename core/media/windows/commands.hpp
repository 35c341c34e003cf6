#pragma once
// The media thread's requests that act: a transport command on a live session (with the
// fallback to the current session for a session that has gone), whether a session is live, and
// bringing a vanished player back by raising its window. Media thread only.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/media/windows/refresh.hpp"

namespace pordavix::core {

// Runs one command on a live session: Unsupported when the player declines it, Platform when the
// call fails.
[[nodiscard]] std::expected<void, MediaError> execute_command(const MediaSession& session, const MediaCommand& command,
                                                              const base::Clock& clock);

// The position in ticks that a Skip asks for, from the session's playback state and timeline.
[[nodiscard]] std::int64_t skip_target_ticks(const MediaSession& session, std::int64_t delta_ms,
                                             const base::Clock& clock);

void handle_command(MediaThreadState& state, MediaRequest::Command request);
void handle_session_is_live(MediaThreadState& state, MediaRequest::SessionIsLive request);
void handle_prepare(MediaThreadState& state, MediaRequest::Prepare request);

// The window handle in the last part of a window identity: an unsigned decimal with an optional
// leading "+"; nothing when the text is not one.
[[nodiscard]] std::optional<std::uint64_t> window_handle_of_identity(std::string_view identity);

}  // namespace pordavix::core
