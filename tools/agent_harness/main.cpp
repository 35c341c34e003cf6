// agent_harness: runs the phone link service on the emulated platform for black-box tests.
//
//   agent_harness <config.json>
//
// stdout carries JSON lines: {"event":"listening","port":N} once the service is up, every agent
// event in its own JSON form as it is raised, and one {"event":"reply",...} per control line.
// stdin takes control lines (see docs/agent-harness.md). End of input ends the program cleanly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/agent.hpp"
#include "core/media/players.hpp"
#include "core/server/pairing.hpp"
#include "platform/audio/audio_emulation.hpp"
#include "platform/media/media_driver.hpp"

using namespace pordavix;
using json = nlohmann::ordered_json;

namespace {

// The system's clocks, moved forward by advance_clock.
class HarnessClock final : public base::Clock {
 public:
  [[nodiscard]] base::Instant now() const override {
    return base::MonoClock::now() + std::chrono::milliseconds(offset_ms_.load());
  }
  [[nodiscard]] std::uint64_t unix_ms() const override {
    return base::unix_time_ms() + static_cast<std::uint64_t>(offset_ms_.load());
  }
  void advance(std::int64_t ms) { offset_ms_ += ms; }

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

std::mutex g_out_mutex;

void emit_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void reply(const json& op, bool ok, const std::optional<std::string>& error, const json& value) {
  json out = json::object();
  out["event"] = "reply";
  out["op"] = op;
  out["ok"] = ok;
  out["error"] = error ? json(*error) : json(nullptr);
  out["value"] = value;
  emit_line(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ------------------------------------------------------------------------------------------------
// The emulation driver

const char* const kAudioCalls[] = {"CoInitializeEx",
                                   "CoCreateInstance",
                                   "GetDefaultAudioEndpoint",
                                   "Activate",
                                   "RegisterEndpointNotificationCallback",
                                   "UnregisterEndpointNotificationCallback",
                                   "RegisterControlChangeNotify",
                                   "UnregisterControlChangeNotify",
                                   "GetMasterVolumeLevelScalar",
                                   "SetMasterVolumeLevelScalar",
                                   "GetMute",
                                   "SetMute"};

bool is_audio_call(const std::string& call) {
  for (const char* c : kAudioCalls)
    if (call == c) return true;
  return false;
}

std::int32_t status_code(const std::string& s) {
  if (s == "playing") return 4;
  if (s == "paused") return 5;
  if (s == "stopped") return 3;
  if (s == "changing") return 2;
  if (s == "opened") return 1;
  if (s == "closed") return 0;
  throw std::runtime_error("unknown status: " + s);
}

std::optional<std::int32_t> repeat_code(const json& v) {
  if (v.is_null()) return std::nullopt;
  const auto s = v.get<std::string>();
  if (s == "off") return 0;
  if (s == "one") return 1;
  if (s == "all") return 2;
  throw std::runtime_error("unknown repeat mode: " + s);
}

std::int64_t ticks(const json& ms) { return platform::ticks_of_ms(ms.get<std::int64_t>()); }

// Applies the fields of a session description that are present.
void apply_session_fields(platform::MediaDriver::SessionState& s, const json& in) {
  if (in.contains("app_id")) s.app_id = base::utf8_to_utf16(in["app_id"].get<std::string>());
  if (in.contains("title")) s.title = base::utf8_to_utf16(in["title"].get<std::string>());
  if (in.contains("artist")) s.artist = base::utf8_to_utf16(in["artist"].get<std::string>());
  if (in.contains("album")) s.album_title = base::utf8_to_utf16(in["album"].get<std::string>());
  if (in.contains("status")) s.playback_status = status_code(in["status"].get<std::string>());
  if (in.contains("duration_ms")) s.end_ticks = ticks(in["duration_ms"]);
  if (in.contains("position_ms")) s.position_ticks = ticks(in["position_ms"]);
  if (in.contains("shuffle"))
    s.shuffle_active = in["shuffle"].is_null() ? std::nullopt : std::optional<bool>(in["shuffle"].get<bool>());
  if (in.contains("repeat")) s.auto_repeat_mode = repeat_code(in["repeat"]);
  if (in.contains("capabilities")) {
    const auto& c = in["capabilities"];
    auto flag = [&](const char* key, bool& out) {
      if (c.contains(key)) out = c[key].get<bool>();
    };
    flag("play", s.controls.play);
    flag("pause", s.controls.pause);
    flag("stop", s.controls.stop);
    flag("next", s.controls.next);
    flag("previous", s.controls.previous);
    flag("seek", s.controls.position);
    flag("shuffle", s.controls.shuffle);
    flag("repeat", s.controls.repeat);
  }
}

// A session is named by its application id (the session id phones see).
std::uint64_t session_key(platform::MediaDriver& media, const json& in) {
  auto key = media.find_session(base::utf8_to_utf16(in.at("id").get<std::string>()));
  if (!key) throw std::runtime_error("no such session");
  return *key;
}

platform::PlatformError platform_error_of(const json& in) {
  platform::PlatformError e;
  e.hresult = platform::E_FAIL_HR;
  if (in.contains("hresult")) {
    const auto& h = in["hresult"];
    if (h.is_string())
      e.hresult = static_cast<std::int32_t>(std::stoul(h.get<std::string>(), nullptr, 0));
    else
      e.hresult = static_cast<std::int32_t>(h.get<std::int64_t>());
  }
  e.message = in.value("message", "");
  return e;
}

// Returns the reply's value; throws (caught by the caller) on malformed input.
json platform_op(const json& in) {
  auto media = platform::MediaDriver::current();
  auto audio = platform::AudioDriver::current();
  const std::string action = in.at("action").get<std::string>();
  if (action == "add_session") {
    platform::MediaDriver::SessionState s;
    s.app_id = base::utf8_to_utf16(in.at("id").get<std::string>());
    s.last_updated_ticks = media.now_filetime();
    apply_session_fields(s, in);
    media.add_session(std::move(s), in.value("current", false));
    return nullptr;
  }
  if (action == "change_session") {
    const auto key = session_key(media, in);
    const auto before = *media.session(key);
    auto after = before;
    apply_session_fields(after, in);
    after.last_updated_ticks = media.now_filetime();
    media.update_session(key, [&](platform::MediaDriver::SessionState& s) { s = after; });
    if (after.title != before.title || after.artist != before.artist || after.album_title != before.album_title)
      media.fire_media_properties_changed(key);
    if (after.playback_status != before.playback_status || after.shuffle_active != before.shuffle_active ||
        after.auto_repeat_mode != before.auto_repeat_mode || in.contains("capabilities"))
      media.fire_playback_info_changed(key);
    if (in.contains("position_ms") || in.contains("duration_ms")) media.fire_timeline_properties_changed(key);
    return nullptr;
  }
  if (action == "remove_session") {
    if (!media.remove_session(session_key(media, in))) throw std::runtime_error("no such session");
    return nullptr;
  }
  if (action == "set_current") {
    if (!in.contains("id") || in["id"].is_null())
      media.set_current_session(std::nullopt);
    else
      media.set_current_session(session_key(media, in));
    return nullptr;
  }
  if (action == "set_volume" || action == "set_mute") {
    auto device = audio.default_device();
    if (!device) throw std::runtime_error("no default audio device");
    if (action == "set_volume")
      audio.set_level(*device, in.at("level").get<float>());
    else
      audio.set_mute(*device, in.at("muted").get<bool>());
    return nullptr;
  }
  if (action == "fail_next") {
    const std::string call = in.at("call").get<std::string>();
    if (is_audio_call(call))
      audio.fail_call(call, platform_error_of(in), 1);
    else
      media.fail(call, platform_error_of(in), std::nullopt, 1);
    return nullptr;
  }
  throw std::runtime_error("unknown platform action: " + action);
}

json platform_log() {
  json out = json::array();
  for (const auto& c : platform::MediaDriver::current().transport_calls()) {
    json o = json::object();
    o["app_id"] = base::utf16_to_utf8(c.app_id);
    o["call"] = c.call;
    o["argument"] = c.argument;
    o["accepted"] = c.accepted;
    o["monotonic_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(c.received_at.time_since_epoch()).count();
    o["seq"] = c.seq;
    out.push_back(std::move(o));
  }
  return out;
}

void handle_line(const std::string& line, core::AgentShared& shared, HarnessClock& clock) {
  json in = json::parse(line, nullptr, false);
  if (!in.is_object() || !in.contains("op") || !in["op"].is_string()) {
    reply(nullptr, false, "expected a JSON object with an \"op\"", nullptr);
    return;
  }
  const json op = in["op"];
  const std::string name = op.get<std::string>();
  try {
    if (name == "decide") {
      auto r = core::decide_pairing_request(shared, in.at("request_id").get<std::string>(), in.at("allow").get<bool>());
      if (r)
        reply(op, true, std::nullopt, nullptr);
      else
        reply(op, false, r.error(), nullptr);
    } else if (name == "pending") {
      reply(op, true, std::nullopt, json::parse(core::pending_pairing_view_json(core::pending_pairing_view(shared))));
    } else if (name == "remove_device") {
      auto r = core::remove_paired_device(shared, in.at("device_id").get<std::string>());
      if (r)
        reply(op, true, std::nullopt, nullptr);
      else
        reply(op, false, base::io_error_text(r.error()), nullptr);
    } else if (name == "advance_clock") {
      clock.advance(in.at("ms").get<std::int64_t>());
      reply(op, true, std::nullopt, nullptr);
    } else if (name == "platform") {
      reply(op, true, std::nullopt, platform_op(in));
    } else if (name == "platform_log") {
      reply(op, true, std::nullopt, platform_log());
    } else {
      reply(op, false, "unknown op", nullptr);
    }
  } catch (const std::exception& e) {
    reply(op, false, e.what(), nullptr);
  }
}

// Two runtime workers unless PORDAVIX_HARNESS_WORKERS names another count (the benchmark runs
// the service with as many as the desktop program does).
std::size_t runtime_workers() {
  const char* text = std::getenv("PORDAVIX_HARNESS_WORKERS");
  if (!text) return 2;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || n == 0 || n > 256) return 2;
  return n;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent_harness <config.json>\n");
    return 2;
  }
  auto clock = std::make_shared<HarnessClock>();
  platform::MediaDriver::current().set_clock(clock);

  auto services = core::default_agent_services();
  services.clock = clock;
  // No announcement on the machine's networks: the tests speak over loopback only.
  services.advertise = nullptr;
  services.start_media = [clock] {
    core::MediaOptions options;
    options.clock = clock;
    return core::start_media_backend(options);
  };

  {
    base::Runtime runtime(runtime_workers(), 8, "harness-rt");
    auto started = core::start_agent_blocking(argv[1], services, runtime);
    if (!started) {
      std::fprintf(stderr, "failed to start Pordavix agent: %s\n", started.error().c_str());
      return 1;
    }
    auto handle = std::move(started->handle);
    auto events = std::move(started->events);
    emit_line(json{{"event", "listening"}, {"port", handle.port()}}.dump());

    std::atomic<bool> stopping{false};
    std::thread forwarder([&events, &stopping] {
      base::set_current_thread_name("harness-events");
      for (;;) {
        auto e = events.recv_for(std::chrono::milliseconds(50));
        if (e)
          emit_line(core::agent_event_json(*e));
        else if (e.error() == base::RecvError::Closed || stopping.load())
          return;
      }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
      if (!blank(line)) handle_line(line, *handle.shared, *clock);
    }

    core::agent_exit_steps(handle);
    runtime.shutdown();
    stopping = true;
    forwarder.join();
  }
  std::fflush(stdout);
  return 0;
}
