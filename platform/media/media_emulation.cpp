/*
 * Implements the shared desktop's bookkeeping. Each ObjectRef adds itself to live_objects for as
 * long as it exists. enter records a touch while recording is on, then asks the fault rules for
 * the verdict. fire gathers the matching handlers under the state mutex and queues them for the
 * delivery thread once the mutex is released. The find helpers search the state vectors in order
 * and expect the caller to hold that mutex.
 */
#include "platform/media/media_emulation.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace pordavix::platform::emulation {

std::string utf8(std::u16string_view s) { return base::utf16_to_utf8(s); }

// ---------------------------------------------------------------------------------------------
// ObjectRef

ObjectRef::ObjectRef(std::shared_ptr<MediaDesktop> d, std::string k, std::uint64_t key, std::string t,
                     std::shared_ptr<const SessionState> v)
    : desktop(std::move(d)), kind(std::move(k)), session_key(key), target(std::move(t)), values(std::move(v)) {
  desktop->live_objects.fetch_add(1);
}

ObjectRef::~ObjectRef() { desktop->live_objects.fetch_sub(1); }

// ---------------------------------------------------------------------------------------------
// MediaDesktop

Verdict MediaDesktop::enter(std::string_view kind, std::string_view call, std::string_view target,
                            std::string_view target2) {
  // A relaxed check first, so that calls made while nobody records skip building the Touch and
  // taking the lock.
  if (record_touches_.load(std::memory_order_relaxed)) {
    Touch touch{std::string(kind), std::string(call), base::current_thread_name(), base::current_thread_number(),
                com_initialised_here()};
    std::lock_guard lock(touch_mutex_);
    // Checked again under the lock because record_touches(false) may have run since the first
    // check. It stores the flag and clears the list under this same lock, so a touch built just
    // before recording stopped is dropped rather than left behind after the clear.
    if (record_touches_.load(std::memory_order_relaxed)) touches_.push_back(std::move(touch));
  }
  // The touch is kept even when the rule then fails or empties the call.
  return faults.enter(kind, call, target, target2);
}

std::shared_ptr<const ObjectRef> MediaDesktop::make_ref(std::string kind, std::uint64_t session_key,
                                                        std::string target,
                                                        std::shared_ptr<const SessionState> values) {
  // shared_from_this needs the desktop to be owned by a shared_ptr, and each ref keeps its desktop
  // alive.
  return std::make_shared<const ObjectRef>(shared_from_this(), std::move(kind), session_key, std::move(target),
                                           std::move(values));
}

void MediaDesktop::fire_locked(EventKind kind, std::uint64_t session_key, std::vector<winrt::EventHandler>& out) {
  for (const auto& [token, sub] : subscriptions)
    if (sub.kind == kind && sub.session_key == session_key) out.push_back(sub.handler);
}

// Handlers are copied under the mutex and queued only after it is released.
void MediaDesktop::fire(EventKind kind, std::uint64_t session_key) {
  std::vector<winrt::EventHandler> handlers;
  {
    std::lock_guard lock(mutex);
    fire_locked(kind, session_key, handlers);
  }
  deliver(std::move(handlers));
}

void MediaDesktop::deliver(std::vector<winrt::EventHandler> handlers) { events_.post_all(std::move(handlers)); }

void MediaDesktop::wait_idle() { events_.wait_idle(); }

std::int64_t MediaDesktop::now_filetime() const {
  std::shared_ptr<base::Clock> c;
  {
    std::lock_guard lock(mutex);
    // Copying the shared_ptr under the lock keeps the clock alive while unix_ms runs, even if
    // set_clock replaces it meanwhile.
    c = clock;
  }
  return filetime_of_unix_ms(c->unix_ms());
}

// The caller holds mutex. The pointer stays valid only until the vector is next changed.
SessionState* MediaDesktop::find_session_locked(std::uint64_t key) {
  for (auto& s : sessions)
    if (s.key == key) return &s;
  return nullptr;
}

ProcessState* MediaDesktop::find_process_locked(std::uint32_t pid) {
  for (auto& p : processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

WindowState* MediaDesktop::find_window_locked(win32::HWND hwnd) {
  for (auto& w : windows)
    if (w.hwnd == hwnd) return &w;
  return nullptr;
}

std::vector<Touch> MediaDesktop::touches() const {
  std::lock_guard lock(touch_mutex_);
  return touches_;
}

void MediaDesktop::clear_touches() {
  std::lock_guard lock(touch_mutex_);
  touches_.clear();
}

// Turning recording off also discards what was recorded.
void MediaDesktop::record_touches(bool on) {
  std::lock_guard lock(touch_mutex_);
  record_touches_.store(on);
  if (!on) touches_.clear();
}

}  // namespace pordavix::platform::emulation
