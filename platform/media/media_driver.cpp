/*
 * Drives the emulated media desktop. Each MediaDriver is a handle on a shared MediaDesktop, and
 * most methods take the desktop's mutex to read or change its sessions, processes, windows and
 * logs. Methods that change sessions collect the subscribed handlers under the lock with
 * fire_locked, then pass them to deliver only after unlocking. A key, pid or hwnd of zero, or one
 * already in use, is replaced from the desktop's counters. The update_* methods change state
 * without events, and the fire_* methods raise events without changing state.
 */
#include "platform/media/media_driver.hpp"

#include <algorithm>

#include "platform/media/media_emulation.hpp"

namespace pordavix::platform {

using emulation::EventKind;
using emulation::MediaDesktop;

// Creates a new, empty desktop and installs it as the current one, so later current() calls return
// handles on it.
MediaDriver MediaDriver::install_fresh() {
  auto d = std::make_shared<MediaDesktop>();
  emulation::InstalledDesktop::install(d);
  return MediaDriver(std::move(d));
}

// The driver's fault rules are the desktop's own; the handle shares the desktop's lifetime.
MediaDriver::MediaDriver(std::shared_ptr<emulation::MediaDesktop> d)
    : FaultDriver(std::shared_ptr<emulation::FaultRules>(d, &d->faults)), desktop_(std::move(d)) {}

// Wraps whichever desktop is installed at the time of the call; each call makes a new handle on
// that shared desktop.
MediaDriver MediaDriver::current() { return MediaDriver(emulation::current_desktop()); }

void MediaDriver::set_clock(std::shared_ptr<base::Clock> clock) {
  std::lock_guard lock(desktop_->mutex);
  desktop_->clock = std::move(clock);
}

std::int64_t MediaDriver::now_filetime() const { return desktop_->now_filetime(); }

// ---------------------------------------------------------------------------------------------
// Sessions

std::uint64_t MediaDriver::add_session(SessionState session, bool make_current) {
  std::vector<winrt::EventHandler> events;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(desktop_->mutex);
    // A key of 0, or one already taken, gets the next counter value. With keys 1 and 2 present and
    // the counter at 3, a session asking for key 2 gets 3.
    if (session.key == 0 || desktop_->find_session_locked(session.key)) session.key = desktop_->next_session_key++;
    key = session.key;
    // Recorded as unannounced only if the session announces media and already has a title, artist,
    // album title or thumbnail.
    if (session.announces_media &&
        (!session.title.empty() || !session.artist.empty() || !session.album_title.empty() || session.thumbnail))
      desktop_->unannounced_media.insert(key);
    desktop_->sessions.push_back(std::move(session));
    // Manager-level events carry key 0. Handlers are only collected here; they run after the lock
    // is released.
    desktop_->fire_locked(EventKind::SessionsChanged, 0, events);
    if (make_current) {
      desktop_->current_session = key;
      desktop_->fire_locked(EventKind::CurrentSessionChanged, 0, events);
    }
  }
  // Runs the collected handlers without holding the desktop's lock.
  desktop_->deliver(std::move(events));
  return key;
}

bool MediaDriver::remove_session(std::uint64_t key) {
  std::vector<winrt::EventHandler> events;
  {
    std::lock_guard lock(desktop_->mutex);
    auto& v = desktop_->sessions;
    auto it = std::find_if(v.begin(), v.end(), [&](const SessionState& s) { return s.key == key; });
    if (it == v.end()) return false;
    v.erase(it);
    desktop_->unannounced_media.erase(key);
    // Subscriptions of a closed session never fire again.
    std::erase_if(desktop_->subscriptions, [&](const auto& e) { return e.second.session_key == key; });
    desktop_->fire_locked(EventKind::SessionsChanged, 0, events);
    // CurrentSessionChanged fires only if the removed session was current; the desktop is then
    // left with no current session.
    if (desktop_->current_session == key) {
      desktop_->current_session.reset();
      desktop_->fire_locked(EventKind::CurrentSessionChanged, 0, events);
    }
  }
  desktop_->deliver(std::move(events));
  return true;
}

// Returns the first match in list order, so when app ids repeat, move_session decides which
// session is found.
std::optional<std::uint64_t> MediaDriver::find_session(std::u16string_view app_id) const {
  std::lock_guard lock(desktop_->mutex);
  for (const auto& s : desktop_->sessions)
    if (s.app_id == app_id) return s.key;
  return std::nullopt;
}

std::optional<MediaDriver::SessionState> MediaDriver::session(std::uint64_t key) const {
  std::lock_guard lock(desktop_->mutex);
  if (auto* s = desktop_->find_session_locked(key)) return *s;
  return std::nullopt;
}

std::vector<MediaDriver::SessionState> MediaDriver::sessions() const {
  std::lock_guard lock(desktop_->mutex);
  return desktop_->sessions;
}

// Changes the session without firing any event. The key is restored afterwards, so the callback
// cannot rekey the session.
bool MediaDriver::update_session(std::uint64_t key, const std::function<void(SessionState&)>& change) {
  std::lock_guard lock(desktop_->mutex);
  auto* s = desktop_->find_session_locked(key);
  if (!s) return false;
  change(*s);
  s->key = key;
  return true;
}

namespace {
// Shared by the set_* methods: change the session under the lock, collect the session's own event
// with its key, and deliver after unlocking. An unknown key returns false and fires nothing.
bool change_and_fire(MediaDesktop& d, std::uint64_t key, EventKind kind,
                     const std::function<void(MediaDriver::SessionState&)>& change) {
  std::vector<winrt::EventHandler> events;
  {
    std::lock_guard lock(d.mutex);
    auto* s = d.find_session_locked(key);
    if (!s) return false;
    change(*s);
    d.fire_locked(kind, key, events);
  }
  d.deliver(std::move(events));
  return true;
}
}  // namespace

bool MediaDriver::set_media(std::uint64_t key, std::u16string title, std::u16string artist, std::u16string album_title) {
  // All three texts are replaced together; empty strings clear them.
  return change_and_fire(*desktop_, key, EventKind::MediaPropertiesChanged, [&](SessionState& s) {
    s.title = std::move(title);
    s.artist = std::move(artist);
    s.album_title = std::move(album_title);
  });
}

bool MediaDriver::set_thumbnail(std::uint64_t key, std::optional<ThumbnailState> thumbnail) {
  // nullopt removes the thumbnail.
  return change_and_fire(*desktop_, key, EventKind::MediaPropertiesChanged,
                         [&](SessionState& s) { s.thumbnail = std::move(thumbnail); });
}

bool MediaDriver::set_playback_status(std::uint64_t key, std::int32_t status) {
  return change_and_fire(*desktop_, key, EventKind::PlaybackInfoChanged,
                         [&](SessionState& s) { s.playback_status = status; });
}

bool MediaDriver::set_timeline(std::uint64_t key, std::int64_t position_ticks, std::int64_t end_ticks,
                               std::optional<std::int64_t> last_updated_ticks) {
  return change_and_fire(*desktop_, key, EventKind::TimelinePropertiesChanged, [&](SessionState& s) {
    // Marks the session as having a timeline, even when every value is zero.
    s.has_timeline = true;
    s.position_ticks = position_ticks;
    s.end_ticks = end_ticks;
    s.last_updated_ticks = last_updated_ticks;
  });
}

// Fires even when the key is unchanged, and accepts a key that has no session; nullopt means no
// current session.
void MediaDriver::set_current_session(std::optional<std::uint64_t> key) {
  std::vector<winrt::EventHandler> events;
  {
    std::lock_guard lock(desktop_->mutex);
    desktop_->current_session = key;
    desktop_->fire_locked(EventKind::CurrentSessionChanged, 0, events);
  }
  desktop_->deliver(std::move(events));
}

std::optional<std::uint64_t> MediaDriver::current_session() const {
  std::lock_guard lock(desktop_->mutex);
  return desktop_->current_session;
}

// Reorders the list without firing any event. The position is clamped after the removal: with
// three sessions, moving one to position 10 puts it last, at index 2.
bool MediaDriver::move_session(std::uint64_t key, std::size_t position) {
  std::lock_guard lock(desktop_->mutex);
  auto& v = desktop_->sessions;
  auto it = std::find_if(v.begin(), v.end(), [&](const SessionState& s) { return s.key == key; });
  if (it == v.end()) return false;
  SessionState s = std::move(*it);
  v.erase(it);
  position = std::min(position, v.size());
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(position), std::move(s));
  return true;
}

void MediaDriver::set_transport_effects(bool on) {
  std::lock_guard lock(desktop_->mutex);
  desktop_->transport_effects = on;
}

// ---------------------------------------------------------------------------------------------
// Events

void MediaDriver::fire_sessions_changed() { desktop_->fire(EventKind::SessionsChanged, 0); }
// Fires an event without changing state; the other fire_* methods behave the same way.
void MediaDriver::fire_current_session_changed() { desktop_->fire(EventKind::CurrentSessionChanged, 0); }
void MediaDriver::fire_playback_info_changed(std::uint64_t key) { desktop_->fire(EventKind::PlaybackInfoChanged, key); }
void MediaDriver::fire_timeline_properties_changed(std::uint64_t key) {
  desktop_->fire(EventKind::TimelinePropertiesChanged, key);
}
void MediaDriver::fire_media_properties_changed(std::uint64_t key) {
  desktop_->fire(EventKind::MediaPropertiesChanged, key);
}
void MediaDriver::wait_idle() const { desktop_->wait_idle(); }

// Key 0 counts the manager's subscriptions rather than those of any session.
std::size_t MediaDriver::subscription_count(std::uint64_t session_key) const {
  std::lock_guard lock(desktop_->mutex);
  return static_cast<std::size_t>(std::count_if(desktop_->subscriptions.begin(), desktop_->subscriptions.end(),
                                                [&](const auto& e) { return e.second.session_key == session_key; }));
}

std::size_t MediaDriver::manager_subscription_count() const { return subscription_count(0); }

// ---------------------------------------------------------------------------------------------
// Processes and windows

std::uint32_t MediaDriver::add_process(ProcessState process) {
  std::lock_guard lock(desktop_->mutex);
  auto& d = *desktop_;
  // The new pid is found by stepping 4 from next_pid until a pid is free. With 100 and 104 taken
  // and next_pid at 100, the process gets 108 and next_pid becomes 112.
  if (process.pid == 0 || d.find_process_locked(process.pid)) {
    while (d.find_process_locked(d.next_pid)) d.next_pid += 4;
    process.pid = d.next_pid;
    d.next_pid += 4;
  }
  // A zero creation time becomes the current time plus a bump that keeps rising. At time F the
  // first such process gets F+1 and the next gets F+2, so processes created in the same
  // millisecond still differ.
  if (process.creation_time == 0)
    process.creation_time = static_cast<std::uint64_t>(filetime_of_unix_ms(d.clock->unix_ms())) + ++d.next_creation_bump;
  auto pid = process.pid;
  d.processes.push_back(std::move(process));
  return pid;
}

bool MediaDriver::end_process(std::uint32_t pid, bool keep_listed) {
  std::lock_guard lock(desktop_->mutex);
  auto& d = *desktop_;
  auto* p = d.find_process_locked(pid);
  // Returns false for an unknown pid or for a process that has already ended.
  if (!p || !p->running) return false;
  p->running = false;
  p->exit_time = static_cast<std::uint64_t>(filetime_of_unix_ms(d.clock->unix_ms())) + 1;
  p->listed = keep_listed;
  // Its windows close; a later process may reuse the pid.
  std::erase_if(d.windows, [&](const WindowState& w) { return w.pid == pid; });
  // The foreground falls back to 0 if its window was among those closed.
  if (d.foreground && !d.find_window_locked(d.foreground)) d.foreground = 0;
  // With keep_listed, the ended process stays in the list as not running; otherwise it is removed.
  if (!keep_listed) std::erase_if(d.processes, [&](const ProcessState& q) { return q.pid == pid; });
  return true;
}

std::uint64_t MediaDriver::add_window(WindowState window) {
  std::lock_guard lock(desktop_->mutex);
  auto& d = *desktop_;
  // Uses the same scheme as pids, stepping by 2 from next_hwnd.
  if (window.hwnd == 0 || d.find_window_locked(window.hwnd)) {
    while (d.find_window_locked(d.next_hwnd)) d.next_hwnd += 2;
    window.hwnd = d.next_hwnd;
    d.next_hwnd += 2;
  }
  auto h = window.hwnd;
  d.windows.push_back(std::move(window));
  return h;
}

bool MediaDriver::remove_window(std::uint64_t hwnd) {
  std::lock_guard lock(desktop_->mutex);
  auto& d = *desktop_;
  auto before = d.windows.size();
  // Removes the window and every window whose parent it is. Returns true if anything was removed,
  // even if only children were.
  std::erase_if(d.windows, [&](const WindowState& w) { return w.hwnd == hwnd || w.parent == hwnd; });
  if (d.foreground == hwnd) d.foreground = 0;
  return d.windows.size() != before;
}

bool MediaDriver::update_window(std::uint64_t hwnd, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(desktop_->mutex);
  auto* w = desktop_->find_window_locked(hwnd);
  if (!w) return false;
  change(*w);
  // Restores the hwnd so the callback cannot rename the window; update_process does the same for
  // the pid.
  w->hwnd = hwnd;
  return true;
}

bool MediaDriver::update_process(std::uint32_t pid, const std::function<void(ProcessState&)>& change) {
  std::lock_guard lock(desktop_->mutex);
  auto* p = desktop_->find_process_locked(pid);
  if (!p) return false;
  change(*p);
  p->pid = pid;
  return true;
}

std::optional<MediaDriver::WindowState> MediaDriver::window(std::uint64_t hwnd) const {
  std::lock_guard lock(desktop_->mutex);
  if (auto* w = desktop_->find_window_locked(hwnd)) return *w;
  return std::nullopt;
}

std::uint64_t MediaDriver::foreground_window() const {
  std::lock_guard lock(desktop_->mutex);
  return desktop_->foreground;
}

// Sets the foreground without checking that the window exists and without calling the hook stored
// by on_foreground.
void MediaDriver::set_foreground_window(std::uint64_t hwnd) {
  std::lock_guard lock(desktop_->mutex);
  desktop_->foreground = hwnd;
}

void MediaDriver::on_foreground(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(desktop_->mutex);
  desktop_->foreground_hook = std::move(hook);
}

// Adds the process, then a window only if a title is given, then a session only if one is given.
// Each step takes the lock on its own, not as a single change.
MediaDriver::Player MediaDriver::add_player(PlayerSpec spec) {
  Player out;
  ProcessState p;
  p.exe_file = spec.exe_file;
  p.app_id = spec.process_app_id;
  out.pid = add_process(std::move(p));
  {
    std::lock_guard lock(desktop_->mutex);
    // add_process has released the lock, so it is taken again here to read the creation time that
    // add_process chose.
    out.creation_time = desktop_->find_process_locked(out.pid)->creation_time;
  }
  if (spec.window_title) {
    WindowState w;
    w.pid = out.pid;
    w.title = *spec.window_title;
    w.app_id = spec.window_app_id;
    out.hwnd = add_window(std::move(w));
  }
  if (spec.session) out.session = add_session(std::move(*spec.session));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Faults and observing

std::vector<emulation::Touch> MediaDriver::touches() const { return desktop_->touches(); }
void MediaDriver::clear_touches() { desktop_->clear_touches(); }
void MediaDriver::record_touches(bool on) { desktop_->record_touches(on); }

std::vector<emulation::TransportCall> MediaDriver::transport_calls() const {
  std::lock_guard lock(desktop_->mutex);
  // Copies the log under the lock, so the caller gets a snapshot.
  return {desktop_->transport_log.begin(), desktop_->transport_log.end()};
}

std::vector<emulation::WindowCall> MediaDriver::window_calls() const {
  std::lock_guard lock(desktop_->mutex);
  return {desktop_->window_log.begin(), desktop_->window_log.end()};
}

// An atomic read, taken without the mutex.
std::int64_t MediaDriver::live_objects() const { return desktop_->live_objects.load(); }

std::size_t MediaDriver::open_handles() const {
  std::lock_guard lock(desktop_->mutex);
  return desktop_->handles.size();
}

}  // namespace pordavix::platform
