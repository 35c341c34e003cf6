#pragma once
// Reading one Windows media session into the system's values: looking a session up among the
// sessions Windows lists now, its snapshot, and its thumbnail. Media thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "core/media/model.hpp"
#include "platform/media/media_sessions.hpp"

namespace pordavix::core {

using MediaSessionManager = platform::winrt::GlobalSystemMediaTransportControlsSessionManager;
using MediaSession = platform::winrt::GlobalSystemMediaTransportControlsSession;

// Thumbnails larger than this are not read: a player's reported size is outside input.
inline constexpr std::uint32_t max_artwork_bytes = 8u << 20;

// 100-ns ticks per millisecond, and the Windows date-time (ticks since 1601) of the Unix epoch.
inline constexpr std::int64_t ticks_per_ms = 10'000;
inline constexpr std::int64_t unix_epoch_ticks = 116'444'736'000'000'000LL;

// The first session Windows lists whose id equals `session_id` byte for byte. SessionNotFound
// when none does; Platform when the list cannot be had.
[[nodiscard]] std::expected<std::shared_ptr<MediaSession>, MediaError> find_live_session(
    const MediaSessionManager& manager, std::string_view session_id);

// Never fails: each read that fails degrades its field.
[[nodiscard]] SessionSnapshot read_session_snapshot(std::string_view session_id, const MediaSession& session,
                                                    const base::Clock& clock);

// The session's thumbnail; nothing on any failure, for an empty one, or one over the cap.
[[nodiscard]] std::optional<Artwork> read_artwork(const MediaSession& session);

// Unix milliseconds of a Windows date-time; 0 before 1970.
[[nodiscard]] std::uint64_t unix_ms_of_filetime(std::int64_t ticks);

}  // namespace pordavix::core
