/*
 * Reads one Windows media session into a SessionSnapshot or an Artwork, and finds a listed session
 * by its id, for the media thread. A failed or null platform result is traced where tracing is
 * done and degrades only its own field, so read_session_snapshot always returns a snapshot marked
 * available. Windows times in 100-ns ticks become milliseconds through the header's constants.
 */
#include "core/media/windows/snapshots.hpp"

#include "base/text.hpp"
#include "core/media/windows/processes.hpp"
#include "core/media/windows/trace.hpp"

namespace pordavix::core {

namespace winrt = platform::winrt;
using base::log::Level;

namespace {

// A present, non-empty text; absent for a failed read or an empty one.
std::optional<std::string> optional_text(const platform::PlatformResult<winrt::hstring>& r) {
  if (!r || r->empty()) return std::nullopt;
  return base::utf16_to_utf8(*r);
}

// Zero or negative ticks give 0; the division truncates, so 12,345 ticks give 1 ms.
std::uint64_t ms_of_ticks(std::int64_t ticks) {
  return ticks <= 0 ? 0 : static_cast<std::uint64_t>(ticks / ticks_per_ms);
}

}  // namespace

std::uint64_t unix_ms_of_filetime(std::int64_t ticks) {
  // Times at or before the epoch give 0; for example unix_epoch_ticks + 25,000 gives 2 ms, with
  // the remainder truncated.
  if (ticks <= unix_epoch_ticks) return 0;
  return static_cast<std::uint64_t>((ticks - unix_epoch_ticks) / ticks_per_ms);
}

std::expected<std::shared_ptr<MediaSession>, MediaError> find_live_session(const MediaSessionManager& manager,
                                                                          std::string_view session_id) {
  auto list = manager.GetSessions();
  if (!list || !*list) {
    // An empty list without an error is reported as a platform error with hresult 0.
    platform::PlatformError error = list ? winrt::hresult_error(0) : list.error();
    media_log(Level::Warn, "native playback trace",
              {{"event", "live_lookup_api_failed"}, {"hresult", hresult_text(error.hresult)}});
    return std::unexpected(MediaError::platform(error.display()));
  }
  // A failed Size read scans nothing and ends in SessionNotFound; null sessions and unreadable ids
  // are skipped.
  const std::uint32_t size = (*list)->Size().value_or(0);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto session = (*list)->GetAt(i);
    if (!session || !*session) continue;
    auto id = (*session)->SourceAppUserModelId();
    if (!id) continue;
    if (base::utf16_to_utf8(*id) == session_id) return std::move(*session);
  }
  return std::unexpected(MediaError::session_not_found(std::string(session_id)));
}

SessionSnapshot read_session_snapshot(std::string_view session_id, const MediaSession& session,
                                      const base::Clock& clock) {
  auto trace = trace_media_operation("read_session_snapshot");
  SessionSnapshot s;

  // Metadata.
  auto props = session.TryGetMediaPropertiesAsync();
  if (!props || !*props) {
    trace_api_failure("get_media_properties", props ? 0 : props.error().hresult);
  } else {
    s.title = optional_text((*props)->Title());
    s.artist = optional_text((*props)->Artist());
    s.album = optional_text((*props)->AlbumTitle());
  }
  // Drops the properties result here, so it is not held through the playback and timeline reads.
  props = {};

  // Playback info and controls.
  {
    auto info_trace = trace_media_operation("playback_info_lifetime");
    auto info = session.GetPlaybackInfo();
    // Without playback info the status is Stopped, and the capabilities, shuffle and repeat keep
    // their defaults.
    if (!info || !*info) {
      trace_api_failure("get_playback_info", info ? 0 : info.error().hresult);
      s.status = PlaybackStatus::Stopped;
    } else {
      const auto& pi = **info;
      auto status = pi.PlaybackStatus();
      // A failed status read maps to Stopped, like any status other than Playing or Paused.
      if (status && *status == static_cast<std::int32_t>(winrt::PlaybackStatusValue::Playing))
        s.status = PlaybackStatus::Playing;
      else if (status && *status == static_cast<std::int32_t>(winrt::PlaybackStatusValue::Paused))
        s.status = PlaybackStatus::Paused;
      else
        s.status = PlaybackStatus::Stopped;

      {
        auto controls_trace = trace_media_operation("playback_controls_lifetime");
        auto controls = pi.Controls();
        if (controls && *controls) {
          const auto& c = **controls;
          auto& caps = s.capabilities;
          // A failed flag read counts as disabled; shuffle and repeat support are set only when
          // their reads succeed.
          caps.play = c.IsPlayEnabled().value_or(false);
          caps.pause = c.IsPauseEnabled().value_or(false);
          caps.stop = c.IsStopEnabled().value_or(false);
          caps.next = c.IsNextEnabled().value_or(false);
          caps.previous = c.IsPreviousEnabled().value_or(false);
          caps.seek = c.IsPlaybackPositionEnabled().value_or(false);
          if (auto v = c.IsShuffleEnabled()) caps.shuffle = *v;
          if (auto v = c.IsRepeatEnabled()) caps.repeat = *v;
        }
      }

      if (auto shuffle = pi.IsShuffleActive(); shuffle && *shuffle) {
        if (auto v = (*shuffle)->Value()) s.shuffle_active = *v;
      }
      if (auto repeat = pi.AutoRepeatMode(); repeat && *repeat) {
        if (auto v = (*repeat)->Value()) {
          // Track maps to One, List to All, and any other value to Off.
          switch (*v) {
            case static_cast<std::int32_t>(winrt::AutoRepeatModeValue::Track): s.repeat_mode = RepeatMode::One; break;
            case static_cast<std::int32_t>(winrt::AutoRepeatModeValue::List): s.repeat_mode = RepeatMode::All; break;
            default: s.repeat_mode = RepeatMode::Off; break;
          }
        }
      }
    }
  }

  // Timeline.
  {
    auto timeline_trace = trace_media_operation("timeline_properties_lifetime");
    auto timeline = session.GetTimelineProperties();
    const bool available = timeline && *timeline;
    if (!available) trace_api_failure("get_timeline_properties", timeline ? 0 : timeline.error().hresult);
    media_log(Level::Debug, "timeline properties acquired",
              {{"available", available}, {"process_id", current_process_id()}});
    if (available) {
      const auto& t = **timeline;
      if (auto p = t.Position()) s.position_ms = ms_of_ticks(*p);
      // Without a readable update time, or without timeline properties, the position is stamped
      // with the clock's current Unix time.
      if (auto u = t.LastUpdatedTime())
        s.position_updated_at = unix_ms_of_filetime(*u);
      else
        s.position_updated_at = clock.unix_ms();
      if (auto e = t.EndTime()) {
        auto d = ms_of_ticks(*e);
        // An end time of zero or less leaves the duration unset rather than 0.
        if (d != 0) s.duration_ms = d;
      }
    } else {
      s.position_updated_at = clock.unix_ms();
    }
  }

  s.id = std::string(session_id);
  // The display name comes from the id alone; no window title is read here.
  s.app_name = display_name_for_app_id(session_id);
  s.window_title = std::nullopt;
  s.available = true;
  return s;
}

std::optional<Artwork> read_artwork(const MediaSession& session) {
  auto trace = trace_media_operation("read_artwork");
  auto props = session.TryGetMediaPropertiesAsync();
  if (!props || !*props) return std::nullopt;
  auto thumbnail = (*props)->Thumbnail();
  if (!thumbnail || !*thumbnail) return std::nullopt;
  auto stream = (*thumbnail)->OpenReadAsync();
  if (!stream || !*stream) return std::nullopt;
  auto mime = (*stream)->ContentType();
  if (!mime) return std::nullopt;
  auto size = (*stream)->Size();
  if (!size) return std::nullopt;
  // A count of 0, or one above max_artwork_bytes (8,388,608 bytes), yields nothing, which bounds
  // the buffer allocated below.
  const auto count = static_cast<std::uint32_t>(*size & 0xFFFFFFFFu);
  if (count == 0 || count > max_artwork_bytes) return std::nullopt;
  auto buffer = winrt::Buffer::Create(count);
  if (!buffer || !*buffer) return std::nullopt;
  auto filled = (*stream)->ReadAsync(*buffer, count, winrt::InputStreamOptions::None);
  if (!filled || !*filled) return std::nullopt;
  auto length = (*filled)->Length();
  if (!length) return std::nullopt;
  auto reader = winrt::DataReader::FromBuffer(*filled);
  if (!reader || !*reader) return std::nullopt;
  // The read may fill less than was requested, so only the smaller of the filled length and the
  // count is copied.
  std::vector<std::uint8_t> bytes(std::min(*length, count));
  // A stream that reports a size and yields nothing has no thumbnail: an artwork is never empty.
  if (bytes.empty()) return std::nullopt;
  if (!(*reader)->ReadBytes(bytes)) return std::nullopt;
  return Artwork{base::utf16_to_utf8(*mime), std::move(bytes)};
}

}  // namespace pordavix::core
