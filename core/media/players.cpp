/*
 * Keeps a catalog of media sessions over an inner MediaBackend. A worker thread reads the inner
 * sessions, active id and player processes, merges them with catalog_update under the shared
 * mutex, and forwards inner events on its own channel, adding SessionsChanged after a merge that
 * changed something. Each entry is paired with a process window identity, so a session the inner
 * backend stops listing stays, marked unavailable, while that window exists. Readers copy the
 * shared state, while commands and artwork go to the inner backend; prepare_session checks the
 * stored identity, delegates, then re-merges. create takes the inner event receiver before the
 * worker starts, and the worker's stop callback sets a flag and wakes it.
 */
#include "core/media/players.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <random>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "base/text.hpp"
#include "core/media/windows/processes.hpp"
#include "core/media/windows/windows_media.hpp"

namespace pordavix::core {

using base::ascii_iequal;

using base::log::Level;

namespace {

constexpr std::string_view catalog_target = "pordavix_core::media::players";
// 2u << 20 bytes is 2 MiB, the worker's stack size.
constexpr std::size_t catalog_worker_stack = 2u << 20;

// `span` is the caller's span when the catalog works for a caller (a prepare); the worker has none.
void catalog_log(Level level, std::string_view event, base::log::Fields more = {},
                 const base::log::Span& span = nullptr) {
  // Returns before any fields are built when this level is filtered out for the target.
  if (!base::log::enabled(level, catalog_target)) return;
  base::log::Fields fields{{"component", "player_catalog"}, {"event", event}};
  for (auto& f : more) fields.push_back(std::move(f));
  base::log::emit(level, catalog_target, "catalog playback trace", fields, span);
}

// Unicode lower-casing (the default mapping, not locale-specific).
std::string unicode_lower(std::string_view text) {
  // Lowered under the root locale, so the result does not depend on the machine's locale.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Case-insensitive over ASCII; its count only feeds the prepare log.
std::size_t count_source_matches(const std::vector<PlayerProcess>& processes, std::string_view session_id) {
  return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), [&](const PlayerProcess& p) {
    return ascii_iequal(p.app_id, session_id);
  }));
}

// Exact byte comparison; returns the first match or null, and the pointer lives only as long as
// the vector.
const PlayerProcess* find_identity(const std::vector<PlayerProcess>& processes, std::string_view identity) {
  for (const auto& p : processes)
    if (p.window_identity == identity) return &p;
  return nullptr;
}

// The process record of a live session's player, if one can be told.
const PlayerProcess* choose_process(const SessionSnapshot& session, const std::vector<PlayerProcess>& processes) {
  // Processes whose app_id equals the session id, ignoring ASCII case, come first.
  std::vector<const PlayerProcess*> same_id;
  for (const auto& p : processes)
    if (ascii_iequal(p.app_id, session.id)) same_id.push_back(&p);
  if (!same_id.empty()) {
    // A blank title is skipped because find of an empty string succeeds at 0 and would match any
    // titled window.
    if (session.title && !base::utf8_trim(base::utf8_lossy(*session.title)).empty()) {
      const std::string title = unicode_lower(*session.title);
      for (const auto* p : same_id)
        if (p->window_title && unicode_lower(*p->window_title).find(title) != std::string::npos) return p;
    }
    return same_id.front();
  }
  // Without an id match, the display name decides, but only when exactly one process has it; e.g.
  // two processes named like the session's app give null.
  const PlayerProcess* by_name = nullptr;
  std::size_t count = 0;
  for (const auto& p : processes) {
    if (ascii_iequal(p.display_name, session.app_name)) {
      by_name = &p;
      ++count;
    }
  }
  return count == 1 ? by_name : nullptr;
}

}  // namespace

bool catalog_update(CatalogState& state, std::vector<SessionSnapshot> live, const std::vector<PlayerProcess>& processes,
                    std::optional<std::string> active_session_id, const base::log::Span& span) {
  // Old snapshots and active id are copied before mutating, for the change logs and the return
  // comparison.
  std::vector<SessionSnapshot> before;
  before.reserve(state.entries.size());
  for (const auto& e : state.entries) before.push_back(e.snapshot);
  const std::optional<std::string> active_before = state.active_session_id;

  // Keep live sessions, and vanished ones whose exact process window still exists.
  auto is_live = [&](std::string_view id) {
    return std::any_of(live.begin(), live.end(), [&](const SessionSnapshot& s) { return s.id == id; });
  };
  // A vanished entry stays only if the process list is non-empty, it has a stored identity, and
  // that identity is still present. A kept entry is marked unavailable and takes the window's
  // current title; an empty process list drops every vanished entry.
  std::erase_if(state.entries, [&](CatalogEntry& entry) {
    if (is_live(entry.snapshot.id)) return false;
    if (processes.empty() || !entry.window_identity) return true;
    const PlayerProcess* p = find_identity(processes, *entry.window_identity);
    if (!p) return true;
    entry.snapshot.available = false;
    entry.snapshot.window_title = p->window_title;
    return false;
  });

  // Each live session replaces its entry in place or is appended. Its identity and window title
  // come only from this pass's match, so a session whose process is not matched loses its stored
  // identity.
  for (auto& session : live) {
    const PlayerProcess* picked = processes.empty() ? nullptr : choose_process(session, processes);
    CatalogEntry entry{std::move(session), std::nullopt};
    entry.snapshot.window_title = picked ? picked->window_title : std::nullopt;
    if (picked) entry.window_identity = picked->window_identity;
    auto it = std::find_if(state.entries.begin(), state.entries.end(),
                           [&](const CatalogEntry& e) { return e.snapshot.id == entry.snapshot.id; });
    if (it != state.entries.end())
      *it = std::move(entry);
    else
      state.entries.push_back(std::move(entry));
  }

  // Taken as given, even when it names no entry.
  state.active_session_id = std::move(active_session_id);

  // Logs new entries and those whose availability, status, or play or stop capability changed.
  // Other field changes are not logged but still make the function return true.
  for (const auto& entry : state.entries) {
    const auto& s = entry.snapshot;
    auto old = std::find_if(before.begin(), before.end(), [&](const SessionSnapshot& b) { return b.id == s.id; });
    if (old != before.end() && old->available == s.available && old->status == s.status &&
        old->capabilities.play == s.capabilities.play && old->capabilities.stop == s.capabilities.stop)
      continue;
    catalog_log(Level::Info, "session_changed",
                {{"sid", short_session_id(s.id)},
                 {"available", s.available},
                 {"status", debug_name(s.status)},
                 {"play_enabled", s.capabilities.play},
                 {"stop_enabled", s.capabilities.stop},
                 {"has_window_identity", entry.window_identity.has_value()}},
                span);
  }
  // Every old id that is absent after the merge is logged as removed.
  for (const auto& old : before) {
    bool kept = std::any_of(state.entries.begin(), state.entries.end(),
                            [&](const CatalogEntry& e) { return e.snapshot.id == old.id; });
    if (!kept) catalog_log(Level::Info, "session_removed", {{"sid", short_session_id(old.id)}}, span);
  }

  // The comparison is positional, so a same-size list whose i-th snapshot differs in any field,
  // even position_updated_at, returns true.
  if (state.active_session_id != active_before) return true;
  if (state.entries.size() != before.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (!(state.entries[i].snapshot == before[i])) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// The worker

// Wakes the worker: an event arrived, the inner channel closed, or the catalog is stopping.
struct CatalogSignal final : base::Waker {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;

  // The flag is set under the mutex before notifying, so a wake arriving just before wait_for is
  // not lost.
  void wake() override {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
  // Returns after d or once woken, then clears the flag; a wake from earlier in the loop is
  // consumed here too.
  void wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return woken; });
    woken = false;
  }
};

// State shared by the catalog's operations and its worker. Lock order: `mutex` before the
// inner backend's own cache lock.
struct CatalogShared {
  mutable std::mutex mutex;
  CatalogState state;
  std::atomic<bool> stop_requested{false};
  // Also installed as the inner receiver's waker, so inner events end a wait.
  std::shared_ptr<CatalogSignal> signal = std::make_shared<CatalogSignal>();
};

namespace {

// Whether the catalog looks at the session list again for this event; the others pass on.
bool lists_sessions_again(const MediaEvent& event) {
  return base::match(
      event, [](const MediaEvent::SessionsChanged&) { return true; },
      [](const MediaEvent::MediaReset&) { return false; }, [](const MediaEvent::ArtworkChanged&) { return false; });
}

// Owned by the worker thread; processes is the last process list, refreshed on ticks and when an
// unknown session appears.
struct CatalogWorker {
  std::shared_ptr<MediaBackend> inner;
  std::shared_ptr<CatalogShared> shared;
  base::Sender<MediaEvent> events;
  base::Receiver<MediaEvent> inner_events;
  std::vector<PlayerProcess> processes;
  CatalogOptions options;
};

// Locks once per lookup, so callers must not hold the shared mutex.
bool catalog_knows(const CatalogShared& shared, std::string_view id) {
  std::lock_guard lock(shared.mutex);
  return std::any_of(shared.state.entries.begin(), shared.state.entries.end(),
                     [&](const CatalogEntry& e) { return e.snapshot.id == id; });
}

void catalog_worker(CatalogWorker w) {
  enum class Wake { Event, Tick, Closed };
  // A random bit decides between a pending event and a due tick, so neither is always preferred.
  std::minstd_rand random(std::random_device{}());
  const base::Clock& clock = *w.options.clock;
  auto next_tick = clock.now();  // the first tick is due at once
  bool inner_open = true;
  // At most one inner event is held; the next is received only after this one is handled.
  std::optional<MediaEvent> pending;

  for (;;) {
    bool closed_now = false;
    // try_recv does not block; a close is seen once because inner_open is then cleared.
    if (!pending && inner_open) {
      auto got = w.inner_events.try_recv();
      if (got) {
        pending = std::move(*got);
      } else if (got.error() == base::RecvError::Closed) {
        inner_open = false;
        closed_now = true;
      }
    }
    const auto now = clock.now();
    const bool tick_ready = now >= next_tick;
    // Nothing to do: check for stop, sleep for the clock's wait slice towards next_tick or until
    // woken, then look again.
    if (!pending && !closed_now && !tick_ready) {
      if (w.shared->stop_requested) return;
      w.shared->signal->wait_for(clock.wait_slice(next_tick));
      continue;
    }

    // A close takes priority. With both an event and a due tick, one is picked and the other
    // waits: the event stays pending, and the tick stays due because next_tick was not advanced. A
    // close still re-lists sessions once, without a process walk.
    Wake wake = Wake::Tick;
    if (closed_now)
      wake = Wake::Closed;
    else if (pending && tick_ready)
      wake = (random() & 1) ? Wake::Event : Wake::Tick;
    else if (pending)
      wake = Wake::Event;

    if (wake == Wake::Tick) {
      // Missed ticks are skipped, not caught up.
      while (next_tick <= now) next_tick += w.options.refresh_interval;
      w.processes = w.inner->player_processes();
    }
    // Checked again after the process walk, which may be slow.
    if (w.shared->stop_requested) return;

    bool from_event = false;
    if (wake == Wake::Event) {
      MediaEvent event = std::move(*pending);
      pending.reset();
      // Reset and artwork events pass straight through. A SessionsChanged is not forwarded itself
      // but is answered by the worker's own after re-listing.
      if (!lists_sessions_again(event)) {
        (void)w.events.send(std::move(event));
        continue;
      }
      from_event = true;
    }

    // A session id the catalog lacks triggers a fresh process walk, so the new session can be
    // matched to its window.
    auto sessions = w.inner->list_sessions();
    for (const auto& s : sessions) {
      if (!catalog_knows(*w.shared, s.id)) {
        w.processes = w.inner->player_processes();
        break;
      }
    }
    bool changed = false;
    {
      // The active id is read under the shared mutex, keeping the lock order stated on
      // CatalogShared.
      std::lock_guard lock(w.shared->mutex);
      auto active = w.inner->active_session_id();
      changed = catalog_update(w.shared->state, std::move(sessions), w.processes, std::move(active));
    }
    // Sent after unlocking, and always in answer to an inner SessionsChanged, even when nothing
    // changed.
    if (changed || from_event) (void)w.events.send(MediaEvent::SessionsChanged{});
  }
}

}  // namespace

std::expected<std::shared_ptr<PlayerCatalog>, MediaError> PlayerCatalog::create(std::shared_ptr<MediaBackend> inner,
                                                                                CatalogOptions options) {
  // The first merge runs before the worker exists, so list_sessions has entries right away.
  auto processes = list_player_processes();
  auto shared = std::make_shared<CatalogShared>();
  (void)catalog_update(shared->state, inner->list_sessions(), processes, inner->active_session_id());

  auto [tx, rx] = base::unbounded_channel<MediaEvent>();
  auto inner_events = inner->take_media_events();
  // The worker needs the inner events; fails when another holder already took them.
  if (!inner_events) return std::unexpected(MediaError::platform("media event receiver belongs to the catalog"));
  inner_events->set_waker(shared->signal);

  auto thread = base::spawn_named(
      "pordavix-catalog", catalog_worker_stack,
      [worker = CatalogWorker{inner, shared, std::move(tx), std::move(*inner_events), std::move(processes),
                              options}]() mutable { catalog_worker(std::move(worker)); });
  if (!thread) return std::unexpected(MediaError::platform(base::os_error_text(errno)));

  std::shared_ptr<PlayerCatalog> catalog(new PlayerCatalog());
  catalog->inner_ = std::move(inner);
  catalog->shared_ = shared;
  catalog->events_ = std::move(rx);
  // The stop callback sets the flag before waking, so the woken worker sees it at its next check.
  catalog->worker_ = base::OwnedThread(std::move(*thread), [shared] {
    shared->stop_requested = true;
    shared->signal->wake();
  });
  return catalog;
}

PlayerCatalog::~PlayerCatalog() = default;

// Includes unavailable entries, in catalog order.
std::vector<SessionSnapshot> PlayerCatalog::list_sessions() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<SessionSnapshot> out;
  out.reserve(shared_->state.entries.size());
  for (const auto& e : shared_->state.entries) out.push_back(e.snapshot);
  return out;
}

std::optional<std::string> PlayerCatalog::active_session_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.active_session_id;
}

// Commands go straight to the inner backend without consulting the catalog, so an unavailable
// entry gets whatever the inner backend reports.
std::expected<void, MediaError> PlayerCatalog::run_command(std::string_view session_id, MediaCommand command,
                                                           base::log::Span span) {
  return inner_->run_command(session_id, std::move(command), std::move(span));
}

std::optional<Artwork> PlayerCatalog::session_artwork(std::string_view session_id) {
  return inner_->session_artwork(session_id);
}

std::optional<base::Receiver<MediaEvent>> PlayerCatalog::take_media_events() {
  std::lock_guard lock(events_mutex_);
  // events_ is reset after the move because a moved-from optional still holds a value; a second
  // call therefore returns empty.
  auto out = std::move(events_);
  events_.reset();
  return out;
}

std::vector<PlayerProcess> PlayerCatalog::player_processes() { return {}; }

std::expected<void, MediaError> PlayerCatalog::run_selected_command(std::string_view session_id, MediaCommand command,
                                                                    base::log::Span span) {
  return inner_->run_selected_command(session_id, std::move(command), std::move(span));
}

std::expected<PlayerKeys, MediaError> PlayerCatalog::run_command_with(std::string_view session_id,
                                                                     MediaCommand command, bool selected_player,
                                                                     base::log::Span span) {
  return inner_->run_command_with(session_id, std::move(command), selected_player, std::move(span));
}

bool PlayerCatalog::session_is_live(std::string_view session_id) { return inner_->session_is_live(session_id); }

std::expected<SessionSnapshot, MediaError> PlayerCatalog::prepare_session(std::string_view session_id,
                                                                         std::optional<std::string> /*window_identity*/,
                                                                         base::log::Span span) {
  catalog_log(Level::Info, "prepare_begin", {{"sid", short_session_id(session_id)}}, span);
  // The entry is copied under the lock so the slow calls below run unlocked.
  std::optional<CatalogEntry> entry;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& e : shared_->state.entries) {
      if (e.snapshot.id == session_id) {
        entry = e;
        break;
      }
    }
  }
  if (!entry) {
    catalog_log(Level::Warn, "prepare_record_missing", {}, span);
    return std::unexpected(MediaError::unavailable());
  }

  // A fresh process walk, not the worker's last list.
  auto processes = inner_->player_processes();
  const bool identity_alive = entry->window_identity && find_identity(processes, *entry->window_identity);
  catalog_log(Level::Info, "prepare_identity_checked",
              {{"available", entry->snapshot.available},
               {"has_window_identity", entry->window_identity.has_value()},
               {"identity_alive", identity_alive},
               {"source_matches", count_source_matches(processes, session_id)}},
              span);
  // A live entry goes on even when its window is gone; an unavailable one needs its window still
  // present.
  if (!entry->snapshot.available && !identity_alive) {
    catalog_log(Level::Warn, "prepare_identity_gone", {}, span);
    return std::unexpected(MediaError::unavailable());
  }

  auto result = inner_->prepare_session(session_id, entry->window_identity, span);
  if (!result) {
    catalog_log(Level::Warn, "prepare_backend_failed", {{"kind", result.error().kind_name()}}, span);
    return result;
  }
  {
    // Re-merges with the fresh process list so list_sessions shows the restored session at once.
    // The result is dropped, so no SessionsChanged is sent from here.
    std::lock_guard lock(shared_->mutex);
    auto sessions = inner_->list_sessions();
    auto active = inner_->active_session_id();
    (void)catalog_update(shared_->state, std::move(sessions), processes, std::move(active), span);
  }
  return result;
}

std::expected<std::shared_ptr<MediaBackend>, std::string> start_media_backend(MediaOptions media_options,
                                                                              CatalogOptions catalog_options) {
  // Both layers run on the media options' clock, replacing any clock set in catalog_options.
  catalog_options.clock = media_options.clock;
  auto media = WindowsMedia::start(std::move(media_options));
  // Failures of either layer become their display text, e.g. "platform error: ...".
  if (!media) return std::unexpected(media.error().display());
  auto catalog = PlayerCatalog::create(std::move(*media), catalog_options);
  if (!catalog) return std::unexpected(catalog.error().display());
  return std::shared_ptr<MediaBackend>(std::move(*catalog));
}

}  // namespace pordavix::core
