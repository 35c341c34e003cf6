/*
 * Runs a phone's request to play one media session exclusively: the other playing sessions are
 * paused or stopped first, then the target is played. play_session takes the control lock, runs
 * the blocking sequence on the blocking pool through RunPlayback, records telemetry on success and
 * writes one PlaybackResult to the phone. run_sequence reads the session list again and again: it
 * checks that every interrupted session was approved by the phone and supports the mode's command,
 * sends those commands, and polls until they take effect within the settle time. It then checks
 * that nothing else plays and sends Play, which it also confirms in pause mode. Steps are traced
 * under one span, and the first failing step decides the error code.
 */
#include "core/server/exclusive_play.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "core/media/windows/recognition.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"
#include "core/server/telemetry.hpp"

namespace pordavix::core {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

constexpr const char* kTarget = "pordavix_core::server";

// The words that differ between the two modes.
struct ModeWords {
  // Each field is a phase or event name put into the log, except failure, which is the error code
  // returned when the mode's transition fails.
  std::string_view transition;
  std::string_view before_phase;
  std::string_view transition_phase;
  std::string_view wait_phase;
  std::string_view confirmed_name;
  std::string_view timeout_name;
  std::string_view failure;
};

constexpr ModeWords kPauseWords{"pause", "before_pause", "pause_other", "wait_for_pause",
                                "pause_confirmed", "pause_timeout", kPauseFailed};
constexpr ModeWords kStopWords{"stop", "before_stop", "stop_other", "wait_for_stop",
                               "stop_confirmed", "stop_timeout", kStopFailed};

// True selects the pause words; false selects the stop words.
const ModeWords& words_for(bool pause_mode) { return pause_mode ? kPauseWords : kStopWords; }

// A session counts as playing only if it is also available, so an unavailable session with Playing
// status is never interrupted or counted as a conflict.
bool is_playing(const SessionSnapshot& s) { return s.available && s.status == PlaybackStatus::Playing; }

bool is_approved(std::string_view id, const std::vector<std::string>& approved) {
  return std::ranges::find(approved, id) != approved.end();
}

// The playing sessions other than the target, in list order.
std::vector<SessionSnapshot> other_playing(const std::vector<SessionSnapshot>& sessions, std::string_view target_id) {
  std::vector<SessionSnapshot> out;
  for (const auto& s : sessions)
    if (is_playing(s) && s.id != target_id) out.push_back(s);
  return out;
}

// Negative differences, from a clock that reads earlier than `since`, come out as 0 rather than
// wrapping to a huge unsigned value.
std::uint64_t elapsed_ms(const base::Clock& clock, base::Instant since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// "playback trace" / "playback rejected" with the component first.
void trace(const log::Span& span, log::Fields fields) {
  // Returns before the component field is inserted, so a disabled level costs no field building.
  if (!log::enabled(log::Level::Info, kTarget)) return;
  fields.insert(fields.begin(), log::Field{"component", "playback"});
  log::emit(log::Level::Info, kTarget, "playback trace", fields, span);
}

void warn(const log::Span& span, std::string_view message, log::Fields fields) {
  if (!log::enabled(log::Level::Warn, kTarget)) return;
  fields.insert(fields.begin(), log::Field{"component", "playback"});
  log::emit(log::Level::Warn, kTarget, message, fields, span);
}

// Fields come out in this order: phase, then reason, then any extra fields in their given order.
void rejected(const log::Span& span, std::string_view phase, std::string_view reason, log::Fields extra = {}) {
  log::Fields fields{{"phase", phase}, {"reason", reason}};
  for (auto& f : extra) fields.push_back(std::move(f));
  warn(span, "playback rejected", std::move(fields));
}

// Whether the interrupted sessions may be interrupted: all approved, all able to take the
// mode's command. The code to fail with otherwise (after logging why).
std::optional<std::string_view> check_others(const log::Span& span, std::string_view phase,
                                             const std::vector<SessionSnapshot>& others,
                                             const std::vector<std::string>& approved, bool pause_mode) {
  // Approval is checked for all sessions before capability. So with one unapproved session and
  // another that cannot pause, the result is kPlaybackConflict, not the mode's failure code.
  for (const auto& s : others) {
    if (!is_approved(s.id, approved)) {
      rejected(span, phase, "unapproved_playing");
      return kPlaybackConflict;
    }
  }
  for (const auto& s : others) {
    const bool capable = pause_mode ? s.capabilities.pause : s.capabilities.stop;
    if (!capable) {
      rejected(span, phase, "transition_unsupported");
      return words_for(pause_mode).failure;
    }
  }
  return std::nullopt;
}

enum class WaitState { Over, Waiting, Lost };

// One look during the wait for the interrupted sessions.
WaitState wait_state(const std::vector<SessionSnapshot>& sessions, const std::vector<SessionSnapshot>& others,
                     bool pause_mode) {
  // No interrupted sessions means there is nothing to wait for, so the first look ends the wait.
  if (others.empty()) return WaitState::Over;
  if (pause_mode) {
    // In pause mode an empty list means the interrupted sessions are gone, not paused.
    if (sessions.empty()) return WaitState::Lost;
    bool all_paused = true;
    for (const auto& o : others) {
      const bool present = std::ranges::any_of(sessions, [&](const SessionSnapshot& s) {
        return s.id == o.id && s.available;
      });
      // A session that vanished or became unavailable cannot be confirmed as paused, so the whole
      // wait is lost at once.
      if (!present) return WaitState::Lost;
      const bool paused = std::ranges::any_of(sessions, [&](const SessionSnapshot& s) {
        return s.id == o.id && s.available && s.status == PlaybackStatus::Paused;
      });
      all_paused = all_paused && paused;
    }
    return all_paused ? WaitState::Over : WaitState::Waiting;
  }
  // Stop mode: paused, stopped, unavailable and vanished all count as no longer playing.
  for (const auto& s : sessions) {
    if (!is_playing(s)) continue;
    if (std::ranges::any_of(others, [&](const SessionSnapshot& o) { return o.id == s.id; })) return WaitState::Waiting;
  }
  return WaitState::Over;
}

std::optional<std::string_view> run_sequence(const log::Span& span, MediaBackend& media, const std::string& target_id,
                                             const std::vector<std::string>& approved, bool pause_mode,
                                             base::Clock& clock, PlaybackTimings timings) {
  const ModeWords& words = words_for(pause_mode);

  // Initial check.
  const auto s0 = media.list_sessions();
  trace_playback(span, "initial", s0, target_id, approved);
  // The target only has to be listed here; it may be unavailable or paused, and prepare_session
  // decides whether it can be used.
  if (std::ranges::none_of(s0, [&](const SessionSnapshot& s) { return s.id == target_id; })) {
    rejected(span, "initial", "target_missing");
    return kPlayerUnavailable;
  }
  if (auto code = check_others(span, "initial", other_playing(s0, target_id), approved, pause_mode)) return code;

  // Prepare the target; this may bring a vanished player back.
  const auto t1 = clock.now();
  trace(span, {{"phase", "prepare_target"}, {"event", "begin"}});
  auto prepared = media.prepare_session(target_id, std::nullopt, span);
  if (!prepared) {
    warn(span, "selected player could not be prepared",
         {{"phase", "prepare_target"}, {"kind", prepared.error().kind_name()}, {"elapsed_ms", elapsed_ms(clock, t1)}});
    return kPlayerUnavailable;
  }
  // Play capability is taken from the prepared session rather than the listing, as preparing may
  // change it.
  const bool play_enabled = prepared->capabilities.play;
  trace(span, {{"phase", "prepare_target"},
               {"event", "ready"},
               {"play_enabled", play_enabled},
               {"elapsed_ms", elapsed_ms(clock, t1)}});
  if (!play_enabled) {
    rejected(span, "prepare_target", "play_unsupported");
    return kPlayFailed;
  }

  // Before phase: the list again, as preparing may have changed it.
  const auto s1 = media.list_sessions();
  trace_playback(span, words.before_phase, s1, target_id, approved);
  // The sessions to interrupt come from this second listing. A session that starts playing after
  // it gets no command and is caught by the before-play check.
  const auto others = other_playing(s1, target_id);
  if (auto code = check_others(span, words.before_phase, others, approved, pause_mode)) return code;

  // Transition, in list order; the first failure ends the request.
  const MediaCommand transition = pause_mode ? MediaCommand(MediaCommand::Pause{}) : MediaCommand(MediaCommand::Stop{});
  // A failed command returns at once, so sessions later in the list are left untouched while
  // earlier ones are already paused or stopped.
  for (const auto& o : others) {
    const auto tc = clock.now();
    const std::string sid = base::short_session_id(o.id);
    trace(span, {{"phase", words.transition_phase}, {"event", "begin"}, {"sid", sid}});
    auto r = media.run_selected_command(o.id, transition, span);
    if (!r) {
      warn(span, "transition command failed",
           {{"phase", words.transition_phase},
            {"sid", sid},
            {"kind", r.error().kind_name()},
            {"elapsed_ms", elapsed_ms(clock, tc)}});
      return words.failure;
    }
    trace(span, {{"phase", words.transition_phase},
                 {"event", "api_accepted"},
                 {"sid", sid},
                 {"elapsed_ms", elapsed_ms(clock, tc)}});
  }

  // Wait until the interrupted sessions have paused or stopped.
  const auto tw = clock.now();
  // Example: with poll 100 ms and settle 1 s, the list is read about every 100 ms. The request
  // fails at the first read that is still Waiting at or after 1 s.
  const auto settle_deadline = tw + timings.settle;
  for (;;) {
    const auto s = media.list_sessions();
    const WaitState state = wait_state(s, others, pause_mode);
    if (state == WaitState::Lost) {
      trace_playback(span, "pause_session_lost", s, target_id, approved);
      // Only pause mode can reach here, since wait_state returns Lost only in that mode, so the
      // pause failure code is correct for it.
      return kPauseFailed;
    }
    if (state == WaitState::Over) {
      trace_playback(span, words.confirmed_name, s, target_id, approved);
      trace(span, {{"phase", words.wait_phase}, {"event", "confirmed"}, {"elapsed_ms", elapsed_ms(clock, tw)}});
      break;
    }
    if (clock.now() >= settle_deadline) {
      trace_playback(span, words.timeout_name, s, target_id, approved);
      rejected(span, words.wait_phase, "timeout", {{"elapsed_ms", elapsed_ms(clock, tw)}});
      return words.failure;
    }
    clock.sleep_for(timings.poll);
  }

  // Before play: nothing else may have started meanwhile, listed or not.
  const auto s2 = media.list_sessions();
  if (!other_playing(s2, target_id).empty()) {
    // The decision rests on s2; this extra listing is read only to log the state at the moment of
    // the conflict.
    const auto s3 = media.list_sessions();
    trace_playback(span, "before_play_conflict", s3, target_id, approved);
    rejected(span, "before_play", "other_still_playing");
    return kPlaybackConflict;
  }

  // Play, also when the target already plays.
  const auto tp = clock.now();
  trace(span, {{"phase", "play_target"}, {"event", "begin"}});
  auto played = media.run_selected_command(target_id, MediaCommand::Play{}, span);
  // A failed Play is logged and the after-play snapshot still taken, so the log shows the state
  // before the request fails with kPlayFailed.
  if (!played) {
    warn(span, "play command failed",
         {{"phase", "play_target"}, {"kind", played.error().kind_name()}, {"elapsed_ms", elapsed_ms(clock, tp)}});
  }
  trace(span, {{"phase", "play_target"},
               {"event", "api_returned"},
               {"success", played.has_value()},
               {"elapsed_ms", elapsed_ms(clock, tp)}});
  const auto s4 = media.list_sessions();
  trace_playback(span, "after_play", s4, target_id, approved);
  if (!played) return kPlayFailed;
  // Stop mode succeeds as soon as the Play call returns without error; it does not wait for the
  // player to report Playing.
  if (!pause_mode) return std::nullopt;

  // Pause mode: confirm that it plays.
  const auto confirm_deadline = clock.now() + timings.confirm;
  for (;;) {
    const auto s = media.list_sessions();
    const auto it = std::ranges::find_if(s, [&](const SessionSnapshot& x) { return x.id == target_id && x.available; });
    // If the target disappears or becomes unavailable while being confirmed, the request fails at
    // once with kPlayerUnavailable rather than waiting out the confirm time.
    if (it == s.end()) return kPlayerUnavailable;
    if (it->status == PlaybackStatus::Playing) {
      trace_playback(span, "play_confirmed", s, target_id, approved);
      return std::nullopt;
    }
    if (clock.now() >= confirm_deadline) {
      trace_playback(span, "play_timeout", s, target_id, approved);
      return kPlayFailed;
    }
    clock.sleep_for(timings.poll);
  }
}

// The blocking part of play_session, as a named functor for run_blocking.
struct RunPlayback {
  // Holds everything by value or shared ownership, so it needs nothing from the coroutine's frame
  // while it runs on the pool.
  std::shared_ptr<MediaBackend> media;
  log::Span span;
  std::string target_id;
  std::vector<std::string> approved;
  bool pause_mode;
  std::shared_ptr<base::Clock> clock;
  PlaybackTimings timings;
  // Goes through run_playback_request, the same public entry point that callers outside this file
  // use, so both run the identical sequence.
  std::optional<std::string_view> operator()() const {
    return run_playback_request(span, *media, target_id, approved, pause_mode, *clock, timings);
  }
};

// An empty error code tells the phone the playback succeeded.
ServerMessage playback_result(std::string request_id, std::optional<std::string> error_code) {
  return ServerMessage::PlaybackResult{std::move(request_id), std::move(error_code)};
}

}  // namespace

PlaybackPlan plan_playback(const ClientMessage::PlaySession& request) {
  // Pause mode is chosen whenever pause ids are present, even an empty list. Then no other session
  // is approved, and any other playing session makes the request fail with kPlaybackConflict.
  if (request.pause_session_ids) return PlaybackPlan{true, *request.pause_session_ids};
  return PlaybackPlan{false, request.stop_session_ids};
}

// Public entry to run_sequence; it blocks the calling thread for the polls and sleeps, so
// play_session runs it on the blocking pool.
std::optional<std::string_view> run_playback_request(log::Span span, MediaBackend& media, const std::string& target_id,
                                                     const std::vector<std::string>& approved, bool pause_mode,
                                                     base::Clock& clock, PlaybackTimings timings) {
  return run_sequence(span, media, target_id, approved, pause_mode, clock, timings);
}

void trace_playback(const log::Span& span, std::string_view name, const std::vector<SessionSnapshot>& sessions,
                    std::string_view target_id, const std::vector<std::string>& approved) {
  if (!log::enabled(log::Level::Info, kTarget)) return;
  const bool target_found = std::ranges::any_of(sessions, [&](const SessionSnapshot& s) { return s.id == target_id; });
  trace(span, {{"phase", name},
               {"event", "snapshot"},
               {"session_count", sessions.size()},
               {"target_found", target_found}});
  // Only the target, approved sessions and playing sessions get a line each; idle sessions nobody
  // asked about are counted but not listed.
  for (const auto& s : sessions) {
    const bool is_target = s.id == target_id;
    const bool approved_session = is_approved(s.id, approved);
    if (!is_target && !approved_session && !is_playing(s)) continue;
    trace(span, {{"phase", name},
                 {"event", "session"},
                 {"sid", base::short_session_id(s.id)},
                 {"target", is_target},
                 {"available", s.available},
                 {"status", debug_name(s.status)},
                 {"play_enabled", s.capabilities.play},
                 {"pause_enabled", s.capabilities.pause},
                 {"stop_enabled", s.capabilities.stop},
                 {"approved", approved_session}});
  }
}

asio::awaitable<void> play_session(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                   ConnectionWriter& writer, ClientMessage::PlaySession request) {
  PlaybackPlan plan = plan_playback(request);
  const ModeWords& words = words_for(plan.pause_mode);
  // The request and target ids are logged only in their shortened form.
  const log::Span span = log::span(log::Level::Info, kTarget, "selected_playback",
                                   {{"request_tag", base::short_session_id(request.request_id)},
                                    {"target_tag", base::short_session_id(request.session_id)},
                                    {"transition", words.transition}});
  const auto started = shared->clock->now();
  trace(span, {{"event", "request_received"}, {"approved_count", plan.approved.size()}});

  // The lock is held until after the answer is written, so control requests from all connections
  // run one at a time, from first listing through sending the result.
  auto guard = co_await shared->control_lock.lock();
  trace(span, {{"event", "lock_acquired"}, {"elapsed_ms", elapsed_ms(*shared->clock, started)}});

  // Player and host of the target as listed now, for telemetry.
  PlayerKeys keys{"unknown", "unknown"};
  {
    // The target's player and host are read before the sequence runs and may change the list. They
    // stay "unknown" when the target is not listed.
    const auto sessions = shared->media->list_sessions();
    const auto it =
        std::ranges::find_if(sessions, [&](const SessionSnapshot& s) { return s.id == request.session_id; });
    if (it != sessions.end()) keys = classify_player(it->id, it->app_name);
  }

  RunPlayback run{shared->media,    span,          request.session_id,       std::move(plan.approved),
                  plan.pause_mode, shared->clock, PlaybackTimings{shared->timings.playback_poll,
                                                                  shared->timings.playback_settle,
                                                                  shared->timings.playback_confirm}};
  auto outcome = co_await base::run_blocking(*shared->blocking_pool, std::move(run), "playback task panicked");
  // A sequence that died did not get the target playing.
  const std::optional<std::string_view> code = outcome ? *outcome : std::optional<std::string_view>(kPlayFailed);

  if (!code) {
    // Telemetry is recorded only on success. "confirmed" in pause mode because the target was seen
    // Playing, "accepted" in stop mode because only the Play call's return is known.
    control_succeeded_event(*shared, connection, CommandAction::Play, keys.player, keys.host, std::nullopt,
                            plan.pause_mode ? "confirmed" : "accepted");
  }
  trace(span, {{"event", "request_finished"},
               {"outcome", code ? *code : std::string_view("success")},
               {"elapsed_ms", elapsed_ms(*shared->clock, started)}});
  const std::optional<std::string> error_code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  // A failed write is only traced; the request is finished either way and the lock is released
  // next.
  auto sent = co_await send_server_message(writer, playback_result(request.request_id, error_code));
  trace(span, {{"event", "response_sent"}, {"success", sent.has_value()}});
  guard.unlock();
}

}  // namespace pordavix::core
