/*
 * Carries out the media thread's requests that act on sessions: transport commands, liveness
 * checks, and bringing back a player whose session vanished. handle_command looks up the live
 * session and runs execute_command, which maps the command variant to one session call. If the
 * requested session is gone and the phone did not pick the player, the command is retried on the
 * current session. For a successful Next or Previous, it records a PendingTransition in the shared
 * cache under its mutex. handle_prepare returns a snapshot of a live session or falls back to
 * recover_player, which raises the player's window and polls until the session reappears. The
 * command and prepare handlers both end by refreshing the session list.
 */
#include "core/media/windows/commands.hpp"

#include <algorithm>
#include <limits>

#include "base/match.hpp"
#include "base/text.hpp"
#include "core/media/windows/processes.hpp"
#include "core/media/windows/recognition.hpp"
#include "core/media/windows/trace.hpp"
#include "platform/media/windows_processes.hpp"

namespace pordavix::core {

using base::ascii_iequal;

namespace win32 = platform::win32;
using base::log::Level;

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Milliseconds as ticks, saturating by the sign of the input.
std::int64_t saturating_ticks(std::int64_t ms) {
  std::int64_t out = 0;
  // Clamps by the sign of the input rather than wrapping. For example, a huge negative Seek
  // position becomes int64 min, not a positive value.
  if (__builtin_mul_overflow(ms, ticks_per_ms, &out)) return ms < 0 ? int64_min : int64_max;
  return out;
}

// The "event" field always comes first, followed by the caller's extra fields in their given
// order; `more` is owned here, so its entries are moved rather than copied.
void playback_trace(Level level, std::string_view event, base::log::Fields more = {}) {
  base::log::Fields fields{{"event", event}};
  for (auto& f : more) fields.push_back(std::move(f));
  media_log(level, "native playback trace", std::move(fields));
}

}  // namespace

// Estimates the current position in milliseconds and adds the delta. A playing session's timeline
// position is only as fresh as LastUpdatedTime, so the wall-clock gap since then is added. For
// example, position 30 000 ms updated 2 000 ms ago, with delta +10 000, gives 42 000 ms, returned
// as 42 000 × ticks_per_ms. A paused session gets no gap. A backward skip past the start, such as
// 3 000 − 10 000, clamps to 0.
std::int64_t skip_target_ticks(const MediaSession& session, std::int64_t delta_ms, const base::Clock& clock) {
  bool playing = false;
  // Both the call and the returned object must be present; otherwise `playing` stays false and no
  // gap is added.
  if (auto info = session.GetPlaybackInfo(); info && *info) {
    auto status = (*info)->PlaybackStatus();
    playing = status && *status == static_cast<std::int32_t>(platform::winrt::PlaybackStatusValue::Playing);
  }
  std::int64_t base_ms = 0;
  std::optional<std::int64_t> last_updated;
  if (auto timeline = session.GetTimelineProperties(); timeline && *timeline) {
    // A negative or zero timeline position counts as 0 ms.
    if (auto p = (*timeline)->Position()) base_ms = *p <= 0 ? 0 : *p / ticks_per_ms;
    if (auto u = (*timeline)->LastUpdatedTime()) last_updated = *u;
  }
  const std::uint64_t now_ms = clock.unix_ms();
  // A clock reading of 0 is treated as unknown, so no extrapolation happens.
  if (playing && last_updated && now_ms > 0) {
    const std::uint64_t updated_ms = unix_ms_of_filetime(*last_updated);
    // An update stamp later than now, as from clock skew, adds nothing rather than a negative gap.
    if (now_ms >= updated_ms) {
      // The unsigned gap is capped before the cast, so a huge gap cannot turn negative.
      const auto gap = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms - updated_ms, int64_max));
      if (__builtin_add_overflow(base_ms, gap, &base_ms)) base_ms = int64_max;
    }
  }
  std::int64_t target = 0;
  // Overflow with a positive delta saturates at the maximum; with a negative delta it falls to the
  // start.
  if (__builtin_add_overflow(base_ms, delta_ms, &target)) target = delta_ms > 0 ? int64_max : 0;
  if (target < 0) target = 0;
  std::int64_t ticks = 0;
  // `target` is non-negative here, so only the upper bound can overflow.
  if (__builtin_mul_overflow(target, ticks_per_ms, &ticks)) ticks = int64_max;
  return ticks;
}

// The session call yields a platform error, false (the player declined) or true. These become
// Platform with the error's display text, Unsupported, or success. The result is traced before it
// is checked, so declines and failures are also logged with their elapsed time.
std::expected<void, MediaError> execute_command(const MediaSession& session, const MediaCommand& command,
                                                const base::Clock& clock) {
  auto trace = trace_media_operation("execute_command");
  const std::string_view action = command.action_name();
  media_log(Level::Info, "executing media command", {{"action", action}, {"process_id", current_process_id()}});
  const auto start = clock.now();

  // Holds references to the caller's session and clock, which outlive the single match call below.
  struct Call {
    const MediaSession& s;
    const base::Clock& clock;
    platform::PlatformResult<bool> operator()(const MediaCommand::Play&) const { return s.TryPlayAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Pause&) const { return s.TryPauseAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Stop&) const { return s.TryStopAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Toggle&) const { return s.TryTogglePlayPauseAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Next&) const { return s.TrySkipNextAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Previous&) const { return s.TrySkipPreviousAsync(); }
    platform::PlatformResult<bool> operator()(const MediaCommand::Seek& c) const {
      // Seek is absolute; its milliseconds are converted with saturation.
      return s.TryChangePlaybackPositionAsync(saturating_ticks(c.position_ms));
    }
    platform::PlatformResult<bool> operator()(const MediaCommand::Skip& c) const {
      // Skip is relative; the target is computed from the session's state at the moment of the
      // call.
      return s.TryChangePlaybackPositionAsync(skip_target_ticks(s, c.delta_ms, clock));
    }
    platform::PlatformResult<bool> operator()(const MediaCommand::SetShuffle& c) const {
      return s.TryChangeShuffleActiveAsync(c.enabled);
    }
    platform::PlatformResult<bool> operator()(const MediaCommand::SetRepeat& c) const {
      // The repeat mode is passed as its underlying integer value.
      return s.TryChangeAutoRepeatModeAsync(static_cast<std::int32_t>(c.mode));
    }
  };
  const platform::PlatformResult<bool> result = base::match(command, Call{session, clock});

  playback_trace(Level::Info, "command_api_result",
                 {{"action", action},
                  {"accepted", result.value_or(false)},
                  {"api_error", !result.has_value()},
                  {"hresult", result ? std::string("none") : hresult_text(result.error().hresult)},
                  {"elapsed_ms", elapsed_ms_since(clock, start)}});
  if (!result) {
    trace_api_failure("execute_command", result.error().hresult);
    return std::unexpected(MediaError::platform(result.error().display()));
  }
  if (!*result) return std::unexpected(MediaError::unsupported());
  return {};
}

namespace {

// Whether the command moves the session to another track, whose arrival is then awaited.
bool changes_track(const MediaCommand& command) {
  return base::match(
      command, [](const MediaCommand::Play&) { return false; }, [](const MediaCommand::Pause&) { return false; },
      [](const MediaCommand::Stop&) { return false; }, [](const MediaCommand::Toggle&) { return false; },
      [](const MediaCommand::Next&) { return true; }, [](const MediaCommand::Previous&) { return true; },
      [](const MediaCommand::Seek&) { return false; }, [](const MediaCommand::Skip&) { return false; },
      [](const MediaCommand::SetShuffle&) { return false; }, [](const MediaCommand::SetRepeat&) { return false; });
}

}  // namespace

// Replies exactly once on `req.reply`: with the player keys of the session that actually ran the
// command, or with the error. The reply is sent before the session list is refreshed.
void handle_command(MediaThreadState& st, MediaRequest::Command req) {
  MediaSpanScope span(req.span);
  auto trace = trace_media_operation("command");
  const base::Clock& clock = *st.options.clock;
  const auto start = clock.now();
  const std::string_view action = req.command.action_name();
  playback_trace(Level::Info, "command_begin",
                 {{"sid", short_session_id(req.session_id)}, {"action", action}, {"selected", req.selected_player}});

  // Starts as the requested id and changes only when the command is retargeted. The pending
  // transition, the final trace and the reply all use it.
  std::string target = req.session_id;
  std::expected<void, MediaError> result;
  if (auto found = find_live_session(*st.manager, req.session_id)) {
    // The native state is traced before and after, so a command's effect on the session shows in
    // the trace.
    trace_native_playback(req.session_id, "before_command", read_native_state(**found));
    result = execute_command(**found, req.command, *st.options.clock);
    trace_native_playback(req.session_id, "after_command", read_native_state(**found));
  } else {
    // The lookup error is kept as the result so that the SessionNotFound check below can see its
    // kind.
    result = std::unexpected(found.error());
  }

  // A session that has gone is replaced by the current one, unless the phone picked the player.
  if (!result && result.error().kind == MediaError::Kind::SessionNotFound && !req.selected_player) {
    // Retargets only when a current session exists and differs from the requested id. If that
    // lookup also fails, the original SessionNotFound is what gets replied.
    if (auto current = current_session(*st.manager); current && *current != req.session_id) {
      if (auto other = find_live_session(*st.manager, *current)) {
        result = execute_command(**other, req.command, *st.options.clock);
        playback_trace(Level::Info, "legacy_command_retargeted", {{"sid", short_session_id(*current)}});
        target = *current;
      }
    }
  }

  // Only a successful Next or Previous is awaited. The old title, artist and album are captured
  // from the last committed snapshot so that refresh_sessions can tell when the track has moved
  // on. With the default hold, the deadline is 5 000 ms from now.
  if (result && changes_track(req.command)) {
    std::lock_guard lock(st.shared->mutex);
    auto& shared = *st.shared;
    const auto now = clock.now();
    // Only a command on the session the cache marks active creates a transition.
    if (shared.active_session_id == target) {
      auto it = std::find_if(shared.sessions.begin(), shared.sessions.end(),
                             [&](const SessionSnapshot& s) { return s.id == target; });
      if (it != shared.sessions.end())
        shared.pending_transition = PendingTransition{target, it->title, it->artist, it->album,
                                                      now + st.options.transition_hold};
    }
  }

  playback_trace(Level::Info, "command_returned",
                 {{"sid", short_session_id(target)},
                  {"action", action},
                  {"outcome", result ? std::string_view("api_accepted") : result.error().kind_name()},
                  {"elapsed_ms", elapsed_ms_since(clock, start)}});
  // The send results are ignored, so a requester that has gone does not affect the thread.
  if (result)
    (void)req.reply.send(classify_player(target, display_name_for_app_id(target)));
  else
    (void)req.reply.send(std::unexpected(result.error()));

  refresh_sessions(st);
}

// Any lookup error, not only SessionNotFound, answers false.
void handle_session_is_live(MediaThreadState& st, MediaRequest::SessionIsLive req) {
  (void)req.reply.send(find_live_session(*st.manager, req.session_id).has_value());
}

// Parses the text after the last colon, or the whole text when there is none. For example,
// "4321:7:99:131090" gives 131090, "…:+42" gives 42, and "…:" or "…:-1" gives nothing.
std::optional<std::uint64_t> window_handle_of_identity(std::string_view identity) {
  auto colon = identity.rfind(':');
  std::string_view text = colon == std::string_view::npos ? identity : identity.substr(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value past the uint64 range, such as 21 digits, gives nothing rather than a wrapped
    // handle.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

namespace {

// A prepare for a session that is not listed: find the player's window, raise it, and wait for
// the session to come back.
PrepareReply recover_player(MediaThreadState& st, const MediaRequest::Prepare& req, base::Instant start) {
  base::Clock& clock = *st.options.clock;
  const auto processes = list_player_processes();
  const PlayerProcess* match = nullptr;
  // A match needs the session id as the app id (ignoring ASCII case), the exact window identity,
  // and a window title, so only windowed entries qualify. Without a window identity, recovery ends
  // as unavailable.
  if (req.window_identity) {
    for (const auto& p : processes) {
      if (ascii_iequal(p.app_id, req.session_id) && p.window_identity == *req.window_identity && p.window_title) {
        match = &p;
        break;
      }
    }
  }
  if (!match) {
    // These counts serve only the trace, to tell a wrong source from a wrong window.
    auto source_matches = std::count_if(processes.begin(), processes.end(),
                                        [&](const PlayerProcess& p) { return ascii_iequal(p.app_id, req.session_id); });
    bool identity_matches = req.window_identity && std::any_of(processes.begin(), processes.end(), [&](const auto& p) {
                              return p.window_identity == *req.window_identity;
                            });
    playback_trace(Level::Warn, "prepare_window_missing",
                   {{"source_matches", static_cast<std::uint64_t>(source_matches)},
                    {"identity_matches", identity_matches}});
    return std::unexpected(MediaError::unavailable());
  }

  auto hwnd = window_handle_of_identity(match->window_identity);
  if (!hwnd) {
    playback_trace(Level::Warn, "prepare_window_identity_invalid");
    return std::unexpected(MediaError::unavailable());
  }

  // A minimized window is restored first; whether the asynchronous restore was accepted is only
  // logged.
  const bool minimized = win32::IsIconic(*hwnd) != 0;
  playback_trace(Level::Info, "prepare_window_found",
                 {{"minimized", minimized}, {"already_foreground", win32::GetForegroundWindow() == *hwnd}});
  if (minimized) {
    const bool restored = win32::ShowWindowAsync(*hwnd, win32::SW_RESTORE) != 0;
    playback_trace(Level::Info, "prepare_window_restore", {{"accepted", restored}});
  }
  const bool accepted = win32::SetForegroundWindow(*hwnd) != 0;
  playback_trace(Level::Info, "prepare_window_foreground",
                 {{"accepted", accepted}, {"is_foreground", win32::GetForegroundWindow() == *hwnd}});
  // A refused foreground request ends recovery at once, without polling.
  if (!accepted) {
    playback_trace(Level::Warn, "prepare_foreground_rejected", {{"elapsed_ms", elapsed_ms_since(clock, start)}});
    return std::unexpected(MediaError::unavailable());
  }

  // The wait is measured from after raising the window, while elapsed_ms in the traces counts from
  // the request's start.
  const auto deadline = clock.now() + st.options.prepare_window;
  std::uint64_t attempts = 0;
  bool lookup_failed = false;
  // At least one lookup always happens, even if prepare_window is zero.
  for (;;) {
    ++attempts;
    auto found = find_live_session(*st.manager, req.session_id);
    if (found) {
      trace_native_playback(req.session_id, "prepare_recovered_session", read_native_state(**found));
      playback_trace(Level::Info, "prepare_recovered",
                     {{"attempts", attempts}, {"elapsed_ms", elapsed_ms_since(clock, start)}});
      return read_session_snapshot(req.session_id, **found, *st.options.clock);
    }
    // Errors other than not-found do not stop polling; they are only reported if the wait times
    // out.
    if (found.error().kind != MediaError::Kind::SessionNotFound) lookup_failed = true;
    if (clock.now() >= deadline) {
      playback_trace(Level::Warn, "prepare_recovery_timeout",
                     {{"attempts", attempts}, {"lookup_failed", lookup_failed}, {"elapsed_ms", elapsed_ms_since(clock, start)}});
      return std::unexpected(MediaError::unavailable());
    }
    // Sleeps on the injected clock, so tests with a fake clock control the polling.
    clock.sleep_for(st.options.prepare_poll);
  }
}

}  // namespace

// Replies exactly once, after refreshing the session list. A live session returns its snapshot, a
// lookup error other than not-found is returned as is, and only a missing session triggers
// recovery.
void handle_prepare(MediaThreadState& st, MediaRequest::Prepare req) {
  MediaSpanScope span(req.span);
  const auto start = st.options.clock->now();
  playback_trace(Level::Info, "prepare_begin",
                 {{"sid", short_session_id(req.session_id)}, {"has_window_identity", req.window_identity.has_value()}});

  // Every branch below overwrites this initial value.
  PrepareReply result = std::unexpected(MediaError::unavailable());
  auto found = find_live_session(*st.manager, req.session_id);
  if (found) {
    trace_native_playback(req.session_id, "prepare_live_session", read_native_state(**found));
    result = read_session_snapshot(req.session_id, **found, *st.options.clock);
  } else if (found.error().kind != MediaError::Kind::SessionNotFound) {
    playback_trace(Level::Warn, "prepare_lookup_failed", {{"kind", found.error().kind_name()}});
    result = std::unexpected(found.error());
  } else {
    playback_trace(Level::Info, "prepare_live_missing", {{"sid", short_session_id(req.session_id)}});
    result = recover_player(st, req, start);
  }
  found = std::unexpected(MediaError::unavailable());  // release the session object

  playback_trace(Level::Info, "prepare_returned",
                 {{"sid", short_session_id(req.session_id)},
                  {"outcome", result ? std::string_view("ready") : result.error().kind_name()}});
  refresh_sessions(st);
  (void)req.reply.send(std::move(result));
}

}  // namespace pordavix::core
