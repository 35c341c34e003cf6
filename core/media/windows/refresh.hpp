#pragma once
// Session bookkeeping of the media thread: rescanning the Windows sessions, tracking each live
// one together with its notification subscriptions, publishing the resulting list, and emitting
// the media-reset and artwork events. Everything here runs on the media thread alone.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/windows/media_thread.hpp"
#include "core/media/windows/snapshots.hpp"
#include "platform/media/media_sessions.hpp"

namespace pordavix::core {

// A session's raw playback state, read for diagnostics.
struct NativeState {
  std::optional<std::int32_t> hresult;  // the last failed read (0 for an unexpected empty result)
  std::int32_t native_status = -1;      // Windows' raw playback status, -1 when unread
  bool info_ok = false;
  bool controls_ok = false;
  bool play_enabled = false;
  bool pause_enabled = false;
  bool stop_enabled = false;

  bool operator==(const NativeState&) const = default;
};

// Per-session state kept by the media thread while the session is listed.
struct SessionEntry {
  std::string session_id;
  std::optional<platform::winrt::EventToken> playback_info_token;
  std::optional<platform::winrt::EventToken> timeline_token;
  std::optional<platform::winrt::EventToken> properties_token;
  std::optional<Artwork> last_artwork;  // the thumbnail last announced
  std::shared_ptr<MediaSession> session;
  std::optional<NativeState> native_state;
};

using SessionMap = std::map<std::string, SessionEntry>;

// Everything the media thread owns while it serves requests.
struct MediaThreadState {
  std::shared_ptr<MediaSessionManager> manager;
  SessionMap sessions;
  base::Sender<MediaRequest> request_sender;  // copied into every callback
  base::Sender<MediaEvent> events;
  std::shared_ptr<MediaHandleShared> shared;
  MediaOptions options;
};

// The delegate of a change notification that asks for a refresh: it traces the callback, logs
// "media callback" and posts Refresh with its reason. Holds its own copy of the request sender.
struct RefreshDelegate {
  RefreshDelegate(base::Sender<MediaRequest> sender, std::string_view operation, std::string_view event,
                  base::log::Level level, std::string_view reason, std::optional<std::string> sid);
  void operator()() const;

  base::Sender<MediaRequest> sender;
  std::string_view operation;  // static texts
  std::string_view event;
  base::log::Level level;
  std::string_view reason;
  std::optional<std::string> sid;  // the short session id, for the playback-info callback
};

struct SessionTokens {
  std::optional<platform::winrt::EventToken> playback_info;
  std::optional<platform::winrt::EventToken> timeline;
  std::optional<platform::winrt::EventToken> properties;
};

// Subscribes the session's playback-info, timeline and media-properties changes; a failed
// subscription is left out.
[[nodiscard]] SessionTokens register_session_handlers(const MediaSession& session, std::string_view session_id,
                                                      const base::Sender<MediaRequest>& request_sender);
void unregister_session_handlers(SessionEntry& entry);

// The id of the session Windows reports as current; none when there is none or it is unreadable.
[[nodiscard]] std::optional<std::string> current_session(const MediaSessionManager& manager);

[[nodiscard]] NativeState read_native_state(const MediaSession& session);
// "native playback trace" with the state's fields.
void trace_native_playback(std::string_view session_id, std::string_view event, const NativeState& state);

// Re-reads the session list and publishes it (unless a pending transition holds it back),
// announcing every committed list with SessionsChanged.
void refresh_sessions(MediaThreadState& state);

// The PropertiesChanged request: MediaReset when the metadata changed, the refresh, then
// ArtworkChanged when the thumbnail changed or a reset was sent.
void handle_properties_changed(MediaThreadState& state, const std::string& source);
// The Artwork request: a fresh read of the entry's thumbnail, or nothing without an entry.
void handle_artwork(MediaThreadState& state, MediaRequest::Artwork request);

}  // namespace pordavix::core
