#pragma once
// The in-process model desktop behind the media session and process/window calls: players'
// sessions, processes and windows, event subscriptions with a delivery thread, fault rules, and
// the record of which thread touched what. Internal to platform/media; tests use the driver
// (platform/media/media_driver.hpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "platform/common/event_delivery.hpp"
#include "platform/common/fault_rules.hpp"
#include "platform/common/installed.hpp"
#include "platform/media/media_driver.hpp"
#include "platform/media/media_sessions.hpp"
#include "platform/media/windows_processes.hpp"

namespace pordavix::platform::emulation {

class MediaDesktop;

// What every emulated object carries: its desktop, its kind (as fault rules and touches name
// it), the session it belongs to, and for value objects the session's state when it was made.
struct ObjectRef {
  ObjectRef(std::shared_ptr<MediaDesktop> d, std::string k, std::uint64_t key, std::string t,
            std::shared_ptr<const SessionState> v);
  ~ObjectRef();
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  std::shared_ptr<MediaDesktop> desktop;
  std::string kind;
  std::uint64_t session_key = 0;
  std::string target;  // the session's application id as UTF-8, for fault rules
  std::shared_ptr<const SessionState> values;
};

enum class EventKind : std::uint8_t {
  SessionsChanged,
  CurrentSessionChanged,
  PlaybackInfoChanged,
  TimelinePropertiesChanged,
  MediaPropertiesChanged
};

struct Subscription {
  EventKind kind;
  std::uint64_t session_key = 0;  // 0 for the manager's events
  winrt::EventHandler handler;
};

struct HandleEntry {
  enum class Kind : std::uint8_t { Snapshot, Process } kind = Kind::Process;
  std::uint32_t pid = 0;                                          // Process
  std::vector<std::pair<std::uint32_t, std::u16string>> entries;  // Snapshot: pid, exe
  std::size_t next = 0;
};

class MediaDesktop : public std::enable_shared_from_this<MediaDesktop> {
 public:
  // Every emulated call passes here first: it records the touch, then runs the fault rules.
  [[nodiscard]] Verdict enter(std::string_view kind, std::string_view call, std::string_view target,
                              std::string_view target2 = {});

  [[nodiscard]] std::shared_ptr<const ObjectRef> make_ref(std::string kind, std::uint64_t session_key,
                                                          std::string target,
                                                          std::shared_ptr<const SessionState> values = nullptr);

  // Queues the handlers subscribed to the event for delivery on the delivery thread.
  void fire(EventKind kind, std::uint64_t session_key);
  void fire_locked(EventKind kind, std::uint64_t session_key, std::vector<winrt::EventHandler>& out);
  void deliver(std::vector<winrt::EventHandler> handlers);
  void wait_idle();

  [[nodiscard]] std::int64_t now_filetime() const;

  // --- state (guarded by `mutex`) ----------------------------------------------------------
  mutable std::mutex mutex;
  std::vector<SessionState> sessions;  // Windows' enumeration order
  std::optional<std::uint64_t> current_session;
  std::map<std::int64_t, Subscription> subscriptions;
  // Sessions whose player announces the media properties it appeared with (a title, artist,
  // album or thumbnail) and has not yet: the first MediaPropertiesChanged subscription raises it.
  std::set<std::uint64_t> unannounced_media;
  std::int64_t next_token = 1;
  std::uint64_t next_session_key = 1;
  std::vector<ProcessState> processes;
  std::vector<WindowState> windows;  // Z order, top first
  win32::HWND foreground = 0;
  std::uint32_t next_pid = 1000;
  win32::HWND next_hwnd = 0x10010;
  std::uint64_t next_creation_bump = 0;
  std::map<win32::HANDLE, HandleEntry> handles;
  win32::HANDLE next_handle = 0x100;
  // The most recent transport and window calls, for tests and the control socket; bounded,
  // because the program run on this machine uses the same emulation for as long as it runs.
  static constexpr std::size_t kCallLogLimit = 10000;
  std::deque<TransportCall> transport_log;
  std::uint64_t transport_calls_total = 0;
  std::deque<WindowCall> window_log;
  std::function<void(win32::HWND)> foreground_hook;
  bool transport_effects = true;
  std::shared_ptr<base::Clock> clock = base::system_clock();

  [[nodiscard]] SessionState* find_session_locked(std::uint64_t key);
  [[nodiscard]] ProcessState* find_process_locked(std::uint32_t pid);
  [[nodiscard]] WindowState* find_window_locked(win32::HWND hwnd);

  // --- faults and touches ------------------------------------------------------------------
  FaultRules faults;
  [[nodiscard]] std::vector<Touch> touches() const;
  void clear_touches();
  void record_touches(bool on);

  std::atomic<std::int64_t> live_objects{0};

 private:
  mutable std::mutex touch_mutex_;  // taken after `mutex` never; independent
  std::vector<Touch> touches_;
  std::atomic<bool> record_touches_{false};

  EventDelivery events_{"winrt-events"};
};

// The desktop that the process's calls go to.
using InstalledDesktop = Installed<MediaDesktop>;
[[nodiscard]] inline std::shared_ptr<MediaDesktop> current_desktop() { return InstalledDesktop::current(); }

// Whether COM is initialised on the calling thread.
[[nodiscard]] bool com_initialised_here();

[[nodiscard]] std::string utf8(std::u16string_view s);

}  // namespace pordavix::platform::emulation
