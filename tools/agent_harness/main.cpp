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
#include "base/thread.hpp"
#include "core/agent.hpp"
#include "core/media/players.hpp"
#include "core/server/pairing.hpp"
#include "platform/control/control_socket.hpp"
#include "platform/control/platform_control.hpp"
#include "platform/media/media_driver.hpp"
#ifdef PORDAVIX_HARNESS_TELEMETRY
#include "desktop/src/telemetry/telemetry_sender.hpp"
#endif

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

void handle_line(const std::string& line, core::AgentShared& shared, HarnessClock& clock,
                 platform::control::PlatformControl& platform) {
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
    } else if (name == "platform" || name == "platform_log") {
      // The emulation's own requests, shared with the program's control socket.
      auto r = platform.run(name == "platform" ? in : json{{"action", "log"}});
      if (r)
        reply(op, true, std::nullopt, *r);
      else
        reply(op, false, r.error(), nullptr);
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
  // The emulation's requests come from stdin and, when PORDAVIX_PLATFORM_CONTROL names a path,
  // from the control socket there too.
  auto platform_control = std::make_shared<platform::control::PlatformControl>();
  auto control_socket = platform::control::start_control_socket_from_environment(platform_control);
  if (!control_socket) {
    std::fprintf(stderr, "platform control: %s\n", control_socket.error().c_str());
    return 1;
  }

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
#ifdef PORDAVIX_HARNESS_TELEMETRY
    // The phone telemetry sender, towards the API that PORDAVIX_HARNESS_API_URL names.
    if (const char* api = std::getenv("PORDAVIX_HARNESS_API_URL"); api && *api) {
      std::string installation_id = handle.shared->config.lock()->telemetry_installation_id;
      desktop::spawn_telemetry_sender(runtime.executor(), runtime.blocking_pool(), api,
                                      desktop::build_telemetry_context(std::move(installation_id), "harness"),
                                      handle.shared->telemetry.subscribe());
    }
#endif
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
      if (!blank(line)) handle_line(line, *handle.shared, *clock, *platform_control);
    }

    core::agent_exit_steps(handle);
    // Bluetooth bridges end on their own threads, which use the runtime until they are done.
    if (handle.bluetooth) (void)handle.bluetooth->wait_for_client_threads(std::chrono::seconds(10));
    runtime.shutdown();
    stopping = true;
    forwarder.join();
  }
  std::fflush(stdout);
  return 0;
}
