#pragma once
// Helpers for the exclusive-play tests: sessions, a fake player that obeys transport commands,
// a clock whose sleeps move test time (and can change the world between polls), and the
// playback log events in a compact form.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/media/fake_media_backend.hpp"

namespace pordavix::core::testing {

inline SessionSnapshot xsession(std::string id, PlaybackStatus status, bool available = true) {
  SessionSnapshot s;
  s.id = std::move(id);
  s.app_name = s.id;
  s.available = available;
  s.status = status;
  s.capabilities.play = s.capabilities.pause = s.capabilities.stop = true;
  return s;
}

// Commands change the session's status as a player would (Play → Playing, Pause → Paused,
// Stop → Stopped), except for sessions in `deaf`, which accept commands and ignore them.
inline void obey_commands(FakeMediaBackend& media, std::set<std::string> deaf = {}) {
  FakeMediaBackend* m = &media;
  media.set_command_script([m, deaf](std::string_view id, const MediaCommand& c,
                                      bool) -> std::expected<PlayerKeys, MediaError> {
    for (auto s : m->list_sessions()) {
      if (s.id != id || !s.available) continue;
      if (deaf.contains(s.id)) return PlayerKeys{"unknown", "native"};
      if (c.is<MediaCommand::Play>()) s.status = PlaybackStatus::Playing;
      if (c.is<MediaCommand::Pause>()) s.status = PlaybackStatus::Paused;
      if (c.is<MediaCommand::Stop>()) s.status = PlaybackStatus::Stopped;
      m->upsert_session(s);
      return PlayerKeys{"unknown", "native"};
    }
    return std::unexpected(MediaError::session_not_found(std::string(id)));
  });
}

// Test time: starts at 0 and moves only by sleeps, each of which may run a hook (given the
// number of sleeps so far) to change the sessions between two polls.
class PollClock final : public base::Clock {
 public:
  [[nodiscard]] base::Instant now() const override { return base::Instant(std::chrono::milliseconds(ms_.load())); }
  [[nodiscard]] std::uint64_t unix_ms() const override {
    return 1'700'000'000'000ULL + static_cast<std::uint64_t>(ms_.load());
  }
  void sleep_for(std::chrono::milliseconds d) override {
    ms_ += d.count();
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  // Back to time 0, no sleeps, no hook.
  void reset() {
    ms_ = 0;
    sleeps = 0;
    on_sleep = nullptr;
  }
  std::function<void(int)> on_sleep;
  int sleeps = 0;

 private:
  std::atomic<std::int64_t> ms_{0};
};

// The playback events without the per-session lines: "phase event" for traces,
// "rejected phase reason" for rejections, "message phase" for the failure warnings, and
// "event" alone for the handler's events that carry no phase.
inline std::vector<std::string> playback_flow(const base::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.target != "pordavix_core::server" || !e.fields.is_object() ||
        e.fields.value("component", "") != "playback")
      continue;
    const std::string phase = e.fields.value("phase", "");
    if (e.message == "playback trace") {
      const std::string event = e.fields.value("event", "");
      if (event == "session") continue;
      out.push_back(phase.empty() ? event : phase + " " + event);
    } else if (e.message == "playback rejected") {
      out.push_back("rejected " + phase + " " + e.fields.value("reason", ""));
    } else {
      out.push_back(e.message + " " + phase);
    }
  }
  return out;
}

// The one event of the flow that matches "phase event" (or a rejection's phase), for its fields.
inline nlohmann::ordered_json playback_event(const base::log::CaptureSink& sink, std::string_view message,
                                             std::string_view phase, std::string_view event = "") {
  for (const auto& e : sink.events()) {
    if (e.message != message || !e.fields.is_object() || e.fields.value("phase", "") != phase) continue;
    if (!event.empty() && e.fields.value("event", "") != event) continue;
    return e.fields;
  }
  ADD_FAILURE() << "no event " << message << " " << phase << " " << event;
  return {};
}

// The commands the sequence sent, as "session:kind".
inline std::vector<std::string> sent_commands(const FakeMediaBackend& media) {
  std::vector<std::string> out;
  for (const auto& c : media.calls_of("run_selected_command"))
    out.push_back(c.session_id + ":" + std::string(c.command->action_name()));
  return out;
}

}  // namespace pordavix::core::testing
