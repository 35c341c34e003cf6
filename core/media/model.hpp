#pragma once
// Shared types of the media layer: session snapshots, transport commands, error kinds, artwork,
// change events, and `MediaBackend`, the abstraction the phone link service uses to get at
// whatever is playing on this PC. Platform-independent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/one_of.hpp"

namespace pordavix::core {

// Short session ids (the `sid` of media and playback log events) and the hex helper behind them.
using base::hex_lower;
using base::short_session_id;

enum class PlaybackStatus : std::uint8_t { Playing, Paused, Stopped };

// "Playing", "Paused", "Stopped": the names log fields carry.
[[nodiscard]] std::string_view debug_name(PlaybackStatus s);

// Values equal the platform's auto-repeat modes (none, track, list) and are handed on unchanged.
enum class RepeatMode : std::uint8_t { Off = 0, One = 1, All = 2 };

// What a session accepts now. `shuffle` and `repeat` are absent when the session does not say.
struct SessionCapabilities {
  bool play = false;
  bool pause = false;
  bool stop = false;
  bool next = false;
  bool previous = false;
  bool seek = false;
  std::optional<bool> shuffle;
  std::optional<bool> repeat;

  bool operator==(const SessionCapabilities&) const = default;
};

// One media session as last read. A plain value: copies are whole and equality covers every
// field (the catalog's change detection relies on it, `position_updated_at` included).
struct SessionSnapshot {
  std::string id;  // the player's application id; compared byte for byte everywhere
  std::string app_name;
  std::optional<std::string> window_title;  // set only by the player catalog
  bool available = true;                    // false for a vanished session the catalog keeps
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  PlaybackStatus status = PlaybackStatus::Stopped;
  std::optional<std::uint64_t> position_ms;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t position_updated_at = 0;  // Unix milliseconds of the reading
  std::optional<bool> shuffle_active;
  std::optional<RepeatMode> repeat_mode;
  SessionCapabilities capabilities;

  bool operator==(const SessionSnapshot&) const = default;
};

// A transport command in the form handed to the media thread. The alternatives are in the order
// of the phone's first ten command actions; `tag()` is the position.
struct MediaCommandKinds {
  struct Play {
    bool operator==(const Play&) const = default;
  };
  struct Pause {
    bool operator==(const Pause&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct Next {
    bool operator==(const Next&) const = default;
  };
  struct Previous {
    bool operator==(const Previous&) const = default;
  };
  // Absolute target position.
  struct Seek {
    std::int64_t position_ms = 0;
    bool operator==(const Seek&) const = default;
  };
  // Relative move; negative moves back.
  struct Skip {
    std::int64_t delta_ms = 0;
    bool operator==(const Skip&) const = default;
  };
  struct SetShuffle {
    bool enabled = false;
    bool operator==(const SetShuffle&) const = default;
  };
  struct SetRepeat {
    RepeatMode mode = RepeatMode::Off;
    bool operator==(const SetRepeat&) const = default;
  };
};
struct MediaCommand : MediaCommandKinds,
                      base::OneOf<MediaCommandKinds::Play, MediaCommandKinds::Pause, MediaCommandKinds::Stop,
                                  MediaCommandKinds::Toggle, MediaCommandKinds::Next, MediaCommandKinds::Previous,
                                  MediaCommandKinds::Seek, MediaCommandKinds::Skip, MediaCommandKinds::SetShuffle,
                                  MediaCommandKinds::SetRepeat> {
  using OneOf::OneOf;

  [[nodiscard]] std::size_t tag() const { return index(); }
  // The `action` of command log events: "play", "pause", "stop", "toggle", "next", "previous",
  // "seek", "skip", and for SetShuffle / SetRepeat "shuffle" / "repeat".
  [[nodiscard]] std::string_view action_name() const;
};

// Why a media call failed.
struct MediaError {
  enum class Kind : std::uint8_t { SessionNotFound, Unsupported, Unavailable, Platform };

  Kind kind = Kind::Platform;
  std::string detail;  // the session id for SessionNotFound, the message for Platform; else empty

  [[nodiscard]] static MediaError session_not_found(std::string session_id) {
    return {Kind::SessionNotFound, std::move(session_id)};
  }
  [[nodiscard]] static MediaError unsupported() { return {Kind::Unsupported, {}}; }
  [[nodiscard]] static MediaError unavailable() { return {Kind::Unavailable, {}}; }
  [[nodiscard]] static MediaError platform(std::string message) { return {Kind::Platform, std::move(message)}; }

  // "session not found: {id}", "command not supported by this session",
  // "selected player is unavailable", "platform error: {msg}".
  [[nodiscard]] std::string display() const;
  // "session_not_found", "unsupported", "unavailable", "platform": what log fields carry.
  [[nodiscard]] std::string_view kind_name() const;

  bool operator==(const MediaError&) const = default;
};

// A session's thumbnail. No thumbnail is an absent Artwork, never an empty one.
struct Artwork {
  std::string mime;
  std::vector<std::uint8_t> bytes;

  bool operator==(const Artwork&) const = default;
};

// A change notification, as it travels from the media thread to the catalog and on to the
// state fan-out.
struct MediaEventKinds {
  // The session list was read again (the pushed state is out of date).
  struct SessionsChanged {
    bool operator==(const SessionsChanged&) const = default;
  };
  // A session's title, artist or album changed.
  struct MediaReset {
    std::string session_id;
    bool operator==(const MediaReset&) const = default;
  };
  // A session's freshly read thumbnail (absent when it has none).
  struct ArtworkChanged {
    std::string session_id;
    std::optional<Artwork> artwork;
    bool operator==(const ArtworkChanged&) const = default;
  };
};
struct MediaEvent : MediaEventKinds,
                    base::OneOf<MediaEventKinds::SessionsChanged, MediaEventKinds::MediaReset,
                                MediaEventKinds::ArtworkChanged> {
  using OneOf::OneOf;
};

// A running process, or one visible titled window of it, that may be playing a session.
struct PlayerProcess {
  // The window's application id, else the process's, else the executable file name.
  std::string app_id;
  std::string display_name;
  // "pid:created_high:created_low" for a process without a visible titled window;
  // "pid:created_high:created_low:hwnd" for each such window. Unique to one run of a process.
  std::string window_identity;
  std::optional<std::string> window_title;

  bool operator==(const PlayerProcess&) const = default;
};

// The player and host behind a session, as two fixed keys (see classify_player).
struct PlayerKeys {
  std::string_view player;
  std::string_view host;

  bool operator==(const PlayerKeys&) const = default;
};

// Access to the PC's media sessions for the phone link service; used from several threads.
//
// The cheap readers (`list_sessions`, `active_session_id`, `take_media_events`) just copy
// mutex-guarded state, so async tasks may use them. The operations that act (`run_command*`,
// `session_artwork`, `session_is_live`, `prepare_session`) wait for the media thread's reply;
// use them only where blocking is allowed, never on a runtime worker. `player_processes` walks
// processes and windows on the caller's own thread.
//
// `span` is the caller's log span; whatever the media thread logs for the request goes under it.
class MediaBackend {
 public:
  virtual ~MediaBackend() = default;

  [[nodiscard]] virtual std::vector<SessionSnapshot> list_sessions() const = 0;
  // The id of the session that the system reports as current.
  [[nodiscard]] virtual std::optional<std::string> active_session_id() const = 0;
  [[nodiscard]] virtual std::expected<void, MediaError> run_command(std::string_view session_id,
                                                                    MediaCommand command,
                                                                    base::log::Span span = nullptr) = 0;
  // Every failure, and a session without a thumbnail, gives nothing.
  [[nodiscard]] virtual std::optional<Artwork> session_artwork(std::string_view session_id) = 0;
  // Hands out the event receiver once: the first call gets it, later calls get an empty optional.
  [[nodiscard]] virtual std::optional<base::Receiver<MediaEvent>> take_media_events() = 0;
  [[nodiscard]] virtual std::vector<PlayerProcess> player_processes() = 0;
  [[nodiscard]] virtual std::expected<void, MediaError> run_selected_command(std::string_view session_id,
                                                                             MediaCommand command,
                                                                             base::log::Span span = nullptr) = 0;
  // Runs a command; on success the player and host of the session it actually ran on (the
  // requested one, or the current session chosen instead). `selected_player` says the phone
  // picked this player, which changes how an unreachable media thread is reported.
  [[nodiscard]] virtual std::expected<PlayerKeys, MediaError> run_command_with(std::string_view session_id,
                                                                              MediaCommand command,
                                                                              bool selected_player,
                                                                              base::log::Span span = nullptr) = 0;
  // Whether the system lists a session with this id now.
  [[nodiscard]] virtual bool session_is_live(std::string_view session_id) = 0;
  // Ensures the player behind the session is running and has a live session again (bringing
  // its window up if the session had disappeared), then returns an up-to-date snapshot.
  [[nodiscard]] virtual std::expected<SessionSnapshot, MediaError> prepare_session(
      std::string_view session_id, std::optional<std::string> window_identity, base::log::Span span = nullptr) = 0;
};

}  // namespace pordavix::core
