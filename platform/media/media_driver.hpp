#pragma once
// The driver of the media emulation: through it tests (and the control socket) play the part
// of Windows and of the user's players. It adds, changes and removes sessions, processes and
// windows, fires any event, makes any named call fail, yield an empty result, wait, stall or
// crash its thread, and reports which threads touched which objects.
//
// Event handlers are called in order on the emulation's own thread ("winrt-events"), never on
// the caller's; wait_idle() returns once everything queued so far was delivered.
//
// Call names are the platform's member names ("GetSessions", "TryGetMediaPropertiesAsync",
// "Title", "GetPlaybackInfo", "OpenReadAsync", "EnumWindows", "GetApplicationUserModelId", ...),
// optionally qualified by the object kind ("SessionList.Size", "Stream.Size"). Kinds:
// "Factory", "Manager", "SessionList", "Session", "MediaProperties", "PlaybackInfo", "Controls",
// "Timeline", "IsShuffleActive", "AutoRepeatMode", "StreamReference", "Stream", "Buffer",
// "DataReader", "Process", "Window", "PropertyStore", "Com". The full list is in
// docs/platform-control.md.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/common/fault_rules.hpp"
#include "platform/common/platform_error.hpp"

namespace pordavix::platform::emulation {

class MediaDesktop;

struct ThumbnailState {
  std::u16string content_type = u"image/png";
  std::vector<std::uint8_t> bytes{};
  // What the stream's Size reports; the byte count when absent.
  std::optional<std::uint64_t> reported_size{};
  bool operator==(const ThumbnailState&) const = default;
};

struct ControlsState {
  bool play = true, pause = true, stop = true, next = true, previous = true, position = true;
  bool shuffle = true, repeat = true;
};

// One entry of a session's play list: what Next and Previous switch to.
struct TrackState {
  std::u16string title{}, artist{}, album_title{};
  std::optional<ThumbnailState> thumbnail{};
  std::int64_t end_ticks = 0;
};

// One media session as Windows holds it. Texts are raw UTF-16; values are Windows' raw values.
struct SessionState {
  std::uint64_t key = 0;  // assigned by the emulation
  std::u16string app_id{};
  std::u16string title{}, artist{}, album_title{};
  std::optional<ThumbnailState> thumbnail{};
  std::int32_t playback_status = 4;  // Closed 0, Opened 1, Changing 2, Stopped 3, Playing 4, Paused 5
  ControlsState controls{};
  std::optional<bool> shuffle_active{};
  std::optional<std::int32_t> auto_repeat_mode{};  // none 0, track 1, list 2
  bool has_timeline = true;
  std::int64_t start_ticks = 0, end_ticks = 0, position_ticks = 0;
  std::optional<std::int64_t> last_updated_ticks{};  // 1601-based; "now" when absent
  // Whether transport requests are accepted (they also need the matching control enabled).
  bool accepts_commands = true;
  std::vector<TrackState> playlist{};
  std::size_t track = 0;
  // Whether its player announces the media it appears with, as a real player's first metadata
  // update reaches whoever follows its session: a session added with a title, artist, album or
  // thumbnail then raises MediaPropertiesChanged once, when the first handler subscribes to it.
  // Off for tests that raise each event themselves; the control socket's players have it on.
  bool announces_media = false;
};

struct ProcessState {
  std::uint32_t pid = 0;                    // assigned when 0
  std::u16string exe_file = u"player.exe";  // as the snapshot lists it
  std::optional<std::u16string> app_id{};     // the process's application user model id
  std::uint64_t creation_time = 0;          // FILETIME value; assigned when 0
  bool running = true;
  std::uint64_t exit_time = 0;
  bool openable = true;  // false: OpenProcess is denied
  bool listed = true;    // listed in new snapshots
};

struct WindowState {
  std::uint64_t hwnd = 0;  // assigned when 0
  std::uint32_t pid = 0;
  std::u16string title{};
  std::u16string class_name = u"Chrome_WidgetWin_1";
  bool visible = true;
  bool has_property_store = true;
  std::optional<std::u16string> app_id{};  // PKEY_AppUserModel_ID in the property store
  bool iconic = false;
  std::uint64_t parent = 0;  // 0: a top-level window
  bool accepts_foreground = true;
};

// One call on an emulated object: which object kind, which call, on which thread.
struct Touch {
  std::string kind;
  std::string call;
  std::optional<std::string> thread_name;
  std::uint64_t thread_number = 0;
  bool com_initialised = false;
};

struct TransportCall {
  std::u16string app_id;
  std::string call;  // "TryPlayAsync", ..., "TryChangePlaybackPositionAsync"
  std::int64_t argument = 0;  // ticks, bool or mode; 0 for the calls without one
  bool accepted = false;
  // The machine's monotonic time when the session received the call (not the emulation's
  // clock), so that a client process can measure how long a command took to arrive.
  std::chrono::steady_clock::time_point received_at{};
  // 1 for the first transport call the desktop received, counting every call since, also those
  // the bounded log has dropped: the difference of two numbers is how many calls came between.
  std::uint64_t seq = 0;
};

struct WindowCall {
  std::string call;  // "ShowWindowAsync", "SetForegroundWindow"
  std::uint64_t hwnd = 0;
  int argument = 0;
  bool result = false;
};

}  // namespace pordavix::platform::emulation

namespace pordavix::platform {

class MediaDriver : public FaultDriver {
 public:
  using SessionState = emulation::SessionState;
  using ProcessState = emulation::ProcessState;
  using WindowState = emulation::WindowState;
  using ThumbnailState = emulation::ThumbnailState;

  // Installs a new, empty emulation as the one the process's calls use, and returns its driver.
  // Objects made from an earlier emulation keep working against that one.
  [[nodiscard]] static MediaDriver install_fresh();
  // The driver of the installed emulation (an empty desktop on first use).
  [[nodiscard]] static MediaDriver current();

  // Stamps (LastUpdatedTime, transport changes, process creation times) come from this clock.
  void set_clock(std::shared_ptr<base::Clock> clock);
  // The clock's now as a Windows date-time (100-ns ticks since 1601).
  [[nodiscard]] std::int64_t now_filetime() const;

  // --- sessions -----------------------------------------------------------------------------

  // Appends a session to the manager's list (a session with a key of 0 gets a new key) and
  // fires SessionsChanged (see SessionState::announces_media for what follows). Returns its key.
  std::uint64_t add_session(SessionState session, bool make_current = false);
  // Removes the session (its objects fail with RPC_E_DISCONNECTED from now on), clears the
  // current session when it was current, and fires SessionsChanged (and CurrentSessionChanged).
  bool remove_session(std::uint64_t key);
  // The key of the first session with this application id.
  [[nodiscard]] std::optional<std::uint64_t> find_session(std::u16string_view app_id) const;
  [[nodiscard]] std::optional<SessionState> session(std::uint64_t key) const;
  [[nodiscard]] std::vector<SessionState> sessions() const;
  // Changes a session in place without firing anything.
  bool update_session(std::uint64_t key, const std::function<void(SessionState&)>& change);
  // Changes with the event a player would raise.
  bool set_media(std::uint64_t key, std::u16string title, std::u16string artist, std::u16string album_title);
  bool set_thumbnail(std::uint64_t key, std::optional<ThumbnailState> thumbnail);  // MediaPropertiesChanged
  bool set_playback_status(std::uint64_t key, std::int32_t status);               // PlaybackInfoChanged
  bool set_timeline(std::uint64_t key, std::int64_t position_ticks, std::int64_t end_ticks,
                    std::optional<std::int64_t> last_updated_ticks);              // TimelinePropertiesChanged
  // None: no session is current. Fires CurrentSessionChanged.
  void set_current_session(std::optional<std::uint64_t> key);
  [[nodiscard]] std::optional<std::uint64_t> current_session() const;
  // Moves the session to the given position of the list (without an event).
  bool move_session(std::uint64_t key, std::size_t position);
  // Whether accepted transport requests change the session (and raise its events); on by default.
  void set_transport_effects(bool on);

  // --- events -------------------------------------------------------------------------------
  void fire_sessions_changed();
  void fire_current_session_changed();
  void fire_playback_info_changed(std::uint64_t key);
  void fire_timeline_properties_changed(std::uint64_t key);
  void fire_media_properties_changed(std::uint64_t key);
  // Blocks until every handler queued so far has been called.
  void wait_idle() const;
  // Handlers subscribed now (0 for the manager's events).
  [[nodiscard]] std::size_t subscription_count(std::uint64_t session_key) const;
  [[nodiscard]] std::size_t manager_subscription_count() const;

  // --- processes and windows ----------------------------------------------------------------
  std::uint32_t add_process(ProcessState process);
  // Ends the process: it leaves new snapshots (unless keep_listed) and its windows close.
  bool end_process(std::uint32_t pid, bool keep_listed = false);
  std::uint64_t add_window(WindowState window);
  bool remove_window(std::uint64_t hwnd);
  bool update_window(std::uint64_t hwnd, const std::function<void(WindowState&)>& change);
  bool update_process(std::uint32_t pid, const std::function<void(ProcessState&)>& change);
  [[nodiscard]] std::optional<WindowState> window(std::uint64_t hwnd) const;
  [[nodiscard]] std::uint64_t foreground_window() const;
  void set_foreground_window(std::uint64_t hwnd);
  // Called (on the caller's thread) after SetForegroundWindow brought a window forward.
  void on_foreground(std::function<void(std::uint64_t hwnd)> hook);

  // A player: a process with one visible titled window (when a title is given) and a session.
  struct PlayerSpec {
    std::u16string exe_file = u"Spotify.exe";
    std::optional<std::u16string> process_app_id{};
    std::optional<std::u16string> window_title{};
    std::optional<std::u16string> window_app_id{};
    std::optional<SessionState> session{};
  };
  struct Player {
    std::uint32_t pid = 0;
    std::uint64_t hwnd = 0;  // 0 without a window
    std::optional<std::uint64_t> session{};
    std::uint64_t creation_time = 0;
  };
  Player add_player(PlayerSpec spec);

  // --- faults: fail, empty, delay, block, crash, clear_faults and call_count (FaultDriver) ---
  // A rule's target narrows it to one session (app id), process (exe name or pid) or window
  // (hwnd); a Win32 call that fails returns 0 (or, for GetApplicationUserModelId, the Win32 code
  // of the error).

  // --- observing ------------------------------------------------------------------------------
  [[nodiscard]] std::vector<emulation::Touch> touches() const;
  void clear_touches();
  // Touches are recorded only while a test asks for them: the program run on this machine uses
  // the same emulation, and every call it makes would otherwise be kept for good.
  void record_touches(bool on);
  [[nodiscard]] std::vector<emulation::TransportCall> transport_calls() const;
  [[nodiscard]] std::vector<emulation::WindowCall> window_calls() const;
  // Media objects not yet released, and process handles not yet closed.
  [[nodiscard]] std::int64_t live_objects() const;
  [[nodiscard]] std::size_t open_handles() const;

  [[nodiscard]] const std::shared_ptr<emulation::MediaDesktop>& desktop() const { return desktop_; }

 private:
  explicit MediaDriver(std::shared_ptr<emulation::MediaDesktop> d);
  std::shared_ptr<emulation::MediaDesktop> desktop_;
};

// Windows date-time ticks of a Unix-millisecond time, and the tick count of milliseconds.
[[nodiscard]] constexpr std::int64_t filetime_of_unix_ms(std::uint64_t unix_ms) {
  return static_cast<std::int64_t>(unix_ms) * 10'000 + 116'444'736'000'000'000LL;
}
[[nodiscard]] constexpr std::int64_t ticks_of_ms(std::int64_t ms) { return ms * 10'000; }

}  // namespace pordavix::platform
