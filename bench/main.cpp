// phone_link_bench: measures the phone link the way a user feels it. It starts the agent
// harness (the phone link service on the emulated platform) as a separate process, plays up to
// 100 phones against it over loopback with WebSocket clients, drives the emulated player
// through the harness's control channel, reads the agent's cost from /proc, and writes a
// Markdown report.
//
//   phone_link_bench --harness <agent_harness> [--out results.md] [--findings findings.md]
//                    [--desktop <pordavix> --webkit-floor <webkit_floor> [--root <source tree>]]
//
// With --desktop it also measures the desktop program at rest beside a bare WebKitGTK window
// (bench/desktop_rest.hpp).
//
// Times are the machine's monotonic clock on both sides: the harness reports when the emulated
// session received a transport call on the same clock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "bench/agent_process.hpp"
#include "bench/desktop_rest.hpp"
#include "bench/echo_server.hpp"
#include "bench/phones.hpp"

using namespace pordavix::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSession = "Spotify.exe";
constexpr double kWindowMs = 100.0;  // the fan-out's gathering window
constexpr auto kWait = 60s;  // a limit for failures only: a sanitizer build on a busy machine starts slowly

// How much of each measurement a run takes. The smoke run (--smoke, part of the test suite) goes
// through every phase with a few phones and a few hundred commands, so a change that breaks the
// benchmark fails there; its figures mean nothing.
struct Plan {
  bool smoke = false;
  int startup_runs = 10;
  std::chrono::milliseconds settle{1500};            // after the player appears
  std::chrono::milliseconds idle_span{5000};         // idle, no phone
  std::chrono::milliseconds idle_phones_span{3000};  // idle, every phone connected
  std::chrono::milliseconds push_span{3000};         // each push throughput run
  std::size_t phones = 100;
  std::vector<std::size_t> steps{1, 10, 100};  // phones served in the push latency runs
  int command_warmup = 50;
  int commands = 1000;
  int push_warmup = 3;
  int push_iterations = 40;
  std::size_t command_phones = 10;
  int commands_per_phone = 1000;
  int echo_per_connection = 1000;
};

Plan smoke_plan() {
  Plan p;
  p.smoke = true;
  p.startup_runs = 1;
  p.settle = p.idle_span = p.idle_phones_span = p.push_span = 300ms;
  p.phones = 3;
  p.steps = {1, 3};
  p.command_warmup = 5;
  p.commands = 100;
  p.push_warmup = 1;
  p.push_iterations = 3;
  p.command_phones = 2;
  p.commands_per_phone = 100;
  p.echo_per_connection = 50;
  return p;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "phone_link_bench: %s\n", message.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
  std::size_t n = 0;
  double p50 = NAN, p99 = NAN, max = NAN;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

std::string type_of(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return {};
  return j["type"].get<std::string>();
}

auto is_type(std::string type) {
  return [type = std::move(type)](std::string_view text) { return type_of(text) == type; };
}

// ------------------------------------------------------------------------------------------------
// The agent and its phones

struct Machine {
  unsigned cores = 0;
  std::string cpu;
  std::string load_before, load_after;
};

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}

json control_ok(AgentProcess& agent, const json& op) {
  auto reply = agent.control(op);
  if (!reply) die("no reply to " + op.dump() + "\n" + agent.stderr_text());
  if (!reply->value("ok", false)) die("control line failed: " + op.dump() + " -> " + reply->dump());
  return (*reply)["value"];
}

struct Paired {
  std::string device_id;
  std::string name;
  std::string token;
};

std::vector<double> g_approval_ms;  // the desktop's decision to pair_ok at the phone

Paired pair_phone(PhonePool& pool, AgentProcess& agent, std::uint16_t port, int index) {
  Paired p;
  p.device_id = fmt::format("bench-phone-{:03}", index);
  p.name = fmt::format("Bench Phone {}", index);
  auto phone = Phone::connect(pool, port);
  if (!phone) die("pairing connection: " + phone.error());
  (*phone)->send(json{{"type", "pair_request"},
                      {"device_id", p.device_id},
                      {"device_name", p.name},
                      {"method", "desktop_approval"},
                      {"platform", "android"},
                      {"client_info", {{"os_version", "14"}, {"app_version", "1.0.0"}}}}
                     .dump());
  auto pending = (*phone)->inbox().wait_for(is_type("pair_pending"), kWait);
  if (!pending) die("no pair_pending for " + p.device_id);
  const auto request_id = json::parse(pending->text)["request_id"].get<std::string>();
  const auto decided = Clock::now();
  (void)control_ok(agent, json{{"op", "decide"}, {"request_id", request_id}, {"allow", true}});
  auto ok = (*phone)->inbox().wait_for(is_type("pair_ok"), kWait);
  if (!ok) die("no pair_ok for " + p.device_id);
  g_approval_ms.push_back(ms_between(decided, ok->at));
  p.token = json::parse(ok->text)["token"].get<std::string>();
  (*phone)->close();
  return p;
}

// The hello of a paired phone.
std::string hello_text(const Paired& paired) {
  return json{{"type", "hello"},
              {"device_id", paired.device_id},
              {"device_name", paired.name},
              {"token", paired.token},
              {"protocol_version", 1},
              {"platform", "android"}}
      .dump();
}

// A paired phone that said hello and received its snapshot (the state and one artwork message
// per session).
std::vector<double> g_hello_ms;  // hello written to hello_ok received

std::unique_ptr<Phone> hello_phone(PhonePool& pool, std::uint16_t port, const Paired& paired) {
  auto phone = Phone::connect(pool, port);
  if (!phone) die("connection: " + phone.error());
  auto sent = std::make_shared<std::atomic<Clock::rep>>(0);
  (*phone)->send(hello_text(paired), [sent](Clock::time_point t) { sent->store(t.time_since_epoch().count()); });
  auto ok = (*phone)->inbox().wait_for(is_type("hello_ok"), kWait);
  if (!ok) die("no hello_ok for " + paired.device_id);
  g_hello_ms.push_back(ms_between(Clock::time_point(Clock::duration(sent->load())), ok->at));
  if (!(*phone)->inbox().wait_for(is_type("artwork"), kWait)) die("no snapshot for " + paired.device_id);
  return std::move(*phone);
}

// Waits until the agent lists the bench's player, seen through a phone that says hello (its
// snapshot's state, or the push when the player appears), so that every later hello's snapshot
// carries the player.
void wait_for_player(PhonePool& pool, std::uint16_t port, const Paired& paired) {
  auto phone = Phone::connect(pool, port);
  if (!phone) die("connection: " + phone.error());
  (*phone)->send(hello_text(paired));
  const auto lists_player = [](std::string_view text) {
    if (!text.starts_with(R"({"type":"state")")) return false;
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return false;
    for (const auto& s : j["sessions"])
      if (s.value("id", "") == kSession) return true;
    return false;
  };
  if (!(*phone)->inbox().wait_for(lists_player, kWait)) die("the agent never listed the player");
  (*phone)->close();
}

// Frames at which a "state" shows the session with this title.
auto state_with_title(std::string title) {
  return [title = std::move(title)](std::string_view text) {
    if (!text.starts_with(R"({"type":"state")")) return false;
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return false;
    for (const auto& s : j["sessions"])
      if (s.value("id", "") == kSession && s["title"].is_string() && s["title"] == title) return true;
    return false;
  };
}

std::uint16_t free_port() {
  const pordavix::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  return ntohs(a.sin_port);
}

bool tcp_connects(std::uint16_t port) {
  const pordavix::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// ------------------------------------------------------------------------------------------------
// Results

struct Row {
  std::string what;
  std::string target;
  std::string measured;
  std::optional<bool> met;  // none: no target
  std::string floor;        // the bare echo's figure, when it has one
  std::string ratio;        // measured / floor
};

struct Report {
  Machine machine;
  std::vector<Row> rows;
  std::vector<std::string> floor_rows;  // the echo runs side by side
  std::vector<std::string> details;
  std::vector<std::string> missed;
  std::optional<DesktopSection> desktop;
  std::string desktop_missing;  // why the desktop section has no figures, when asked for
};

std::string fmt_ms(double v) { return std::isnan(v) ? "n/a" : fmt::format("{:.2f} ms", v); }
std::string fmt_ratio(double v) { return std::isnan(v) ? "n/a" : fmt::format("{:.2f}×", v); }

Row& add_row(Report& r, std::string what, std::string target, std::string measured, std::optional<bool> met) {
  if (met && !*met) r.missed.push_back(what);
  r.rows.push_back(Row{std::move(what), std::move(target), std::move(measured), met, {}, {}});
  return r.rows.back();
}

// ------------------------------------------------------------------------------------------------
// Phases

struct StartupResult {
  Stats accepting;  // process start to a TCP connect that succeeds
  Stats serving;    // process start to the first desktop_info reply
};

// One start on a fixed port that was free when chosen; the times from just before the process
// was created to the port accepting and to the first reply. Another program on the machine may
// take the port before the agent binds it: the agent then ends with the system's "Address
// already in use" (the program's own start fails loudly on a taken port), or, when that program
// let the port go again, the agent listens but the first connections reached the other program.
// Such a start is no measurement: it comes back as an error and the caller starts again on
// another port. Any other failure ends the benchmark.
std::expected<std::pair<double, double>, std::string> start_once(const std::string& harness, const fs::path& folder,
                                                                 PhonePool& pool, unsigned workers) {
  const std::uint16_t port = free_port();
  auto agent = AgentProcess::spawn(harness, folder, json{{"port", port}}, workers);
  if (!agent) die(agent.error());
  // After a failure: whether the port may be to blame (waits for the agent to listen or end).
  auto port_to_blame = [&] {
    auto listening = (*agent)->wait_listening(kWait);
    return listening ? *listening == port : listening.error().find("Address already in use") != std::string::npos;
  };
  const auto deadline = Clock::now() + kWait;
  while (!tcp_connects(port)) {
    if ((*agent)->ended()) {
      if (port_to_blame()) return std::unexpected(fmt::format("port {} was taken", port));
      die("the agent ended before accepting on its port\n" + (*agent)->stderr_text());
    }
    if (Clock::now() > deadline) die("the agent never accepted on its port\n" + (*agent)->stderr_text());
    std::this_thread::sleep_for(100us);
  }
  const double accepting = ms_between((*agent)->spawned_at(), Clock::now());
  auto phone = Phone::connect(pool, port);
  if (!phone) {
    const std::string error = "start-up connection: " + phone.error();
    if (port_to_blame()) return std::unexpected(fmt::format("port {}: {}", port, error));
    die(error + "\n" + (*agent)->stderr_text());
  }
  (*phone)->send(R"({"type":"identify"})");
  auto info = (*phone)->inbox().wait_for(is_type("desktop_info"), kWait);
  (*phone)->close();
  if (!info) {
    if (port_to_blame()) return std::unexpected(fmt::format("port {}: no desktop_info", port));
    die("no desktop_info\n" + (*agent)->stderr_text());
  }
  const double serving = ms_between((*agent)->spawned_at(), info->at);
  const auto listening = (*agent)->wait_listening(kWait);
  if (!listening) die("no listening line: " + listening.error());
  if (*listening != port) die(fmt::format("the agent listens on {}, not on its configured port {}", *listening, port));
  if ((*agent)->stop() != 0) die("the agent did not end cleanly\n" + (*agent)->stderr_text());
  return std::pair{accepting, serving};
}

StartupResult measure_startup(const std::string& harness, const fs::path& folder, PhonePool& pool, int runs,
                              unsigned workers) {
  // Another program takes the port in between rarely, even on a busy machine; several starts in
  // a row that fail on their ports mean that something else is wrong.
  constexpr int kStartsPerRun = 5;
  std::vector<double> accepting, serving;
  for (int i = 0; i < runs; ++i) {
    auto times = start_once(harness, folder / fmt::format("start-{}", i), pool, workers);
    for (int start = 1; !times && start < kStartsPerRun; ++start) {
      std::fprintf(stderr, "  %s; again on another port\n", times.error().c_str());
      times = start_once(harness, folder / fmt::format("start-{}", i), pool, workers);
    }
    if (!times) die(fmt::format("{} starts in a row failed on their ports; the last: {}", kStartsPerRun, times.error()));
    accepting.push_back(times->first);
    serving.push_back(times->second);
  }
  return StartupResult{stats_of(accepting), stats_of(serving)};
}

struct IdleResult {
  double wakeups_per_s = 0;          // the agent's threads
  double harness_wakeups_per_s = 0;  // the harness's own: its main thread and its event printer
  double cpu_ms_per_s = 0;           // the agent's threads
  std::vector<std::pair<std::string, double>> by_thread;  // name, wake-ups per second
  std::size_t threads = 0;
};

// The harness's own threads are its main thread (which reads the control lines) and
// "harness-events" (which prints agent events); the desktop program has neither.
IdleResult measure_idle_wakeups(pid_t pid, std::chrono::milliseconds span) {
  const auto before = thread_switches(pid);
  std::this_thread::sleep_for(span);
  const auto after = thread_switches(pid);
  const double seconds = std::chrono::duration<double>(span).count();
  IdleResult r;
  r.threads = after.size();
  std::map<std::string, std::uint64_t> by_name;
  std::uint64_t agent = 0, harness = 0, cpu_ns = 0;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const std::uint64_t delta = t.switches - (it == before.end() ? 0 : it->second.switches);
    if (tid == pid || t.name == "harness-events") {
      harness += delta;
      continue;
    }
    cpu_ns += t.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns);
    // The runtime's blocking pool has no names of its own: its threads carry the executable's.
    const auto main_thread = after.find(pid);
    const bool unnamed = main_thread != after.end() && t.name == main_thread->second.name;
    by_name[unnamed ? std::string("blocking pool") : t.name] += delta;
    agent += delta;
  }
  r.wakeups_per_s = static_cast<double>(agent) / seconds;
  r.harness_wakeups_per_s = static_cast<double>(harness) / seconds;
  r.cpu_ms_per_s = static_cast<double>(cpu_ns) / 1e6 / seconds;
  for (const auto& [name, n] : by_name)
    if (n > 0) r.by_thread.emplace_back(name, static_cast<double>(n) / seconds);
  std::sort(r.by_thread.begin(), r.by_thread.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return r;
}

// The threads that woke, busiest first.
std::string threads_of(const IdleResult& r) {
  std::string out;
  for (const auto& [name, rate] : r.by_thread) out += fmt::format("{}{} {:.1f}/s", out.empty() ? "" : ", ", name, rate);
  return out.empty() ? "none woke" : out;
}

// The number of the latest transport call the emulated sessions received (0: none yet). The log
// keeps only the latest calls, but its numbers count every one, so the difference of two readings
// is how many calls reached the sessions between them.
std::uint64_t last_call_seq(const json& log) { return log.empty() ? 0 : log.back()["seq"].get<std::uint64_t>(); }

void expect_calls(std::uint64_t before, std::uint64_t after, std::size_t expected) {
  if (after - before != expected)
    die(fmt::format("{} of {} commands reached the session", after - before, expected));
}

// Serial commands from one phone: each one's write to the emulated session's receipt.
Stats measure_command_latency(AgentProcess& agent, Phone& phone, int count) {
  const auto seq_before = last_call_seq(control_ok(agent, json{{"op", "platform_log"}}));
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::int64_t position_ms = 1000 + i;
    phone.send(json{{"type", "command"}, {"action", "seek"}, {"session_id", kSession}, {"position_ms", position_ms}}
                   .dump(),
               [&sent, i](Clock::time_point t) { sent[static_cast<std::size_t>(i)] = t; });
    phone.send(R"({"type":"ping"})");
    if (!phone.inbox().wait_for(is_type("pong"), kWait)) die("no pong after a command");
  }
  const auto log = control_ok(agent, json{{"op", "platform_log"}});
  expect_calls(seq_before, last_call_seq(log), static_cast<std::size_t>(count));
  std::vector<double> latencies;
  for (const auto& c : log) {
    if (c["seq"].get<std::uint64_t>() <= seq_before || c["call"] != "TryChangePlaybackPositionAsync") continue;
    const std::int64_t i = c["argument"].get<std::int64_t>() / 10'000 - 1000;
    if (i < 0 || i >= count) continue;
    const Clock::time_point received{std::chrono::nanoseconds(c["monotonic_ns"].get<std::int64_t>())};
    latencies.push_back(ms_between(sent[static_cast<std::size_t>(i)], received));
  }
  return stats_of(latencies);
}

struct ThroughputResult {
  std::size_t commands = 0;
  double seconds = 0;
  double per_second = 0;
};

// Every phone sends its commands back to back, then a ping: its pong comes once the agent has
// handled all of them, one at a time under the control lock.
ThroughputResult measure_command_throughput(AgentProcess& agent, std::vector<std::unique_ptr<Phone>>& phones,
                                            int per_phone) {
  const auto seq_before = last_call_seq(control_ok(agent, json{{"op", "platform_log"}}));
  for (auto& p : phones) p->inbox().clear();
  const auto start = Clock::now();
  for (std::size_t k = 0; k < phones.size(); ++k) {
    for (int i = 0; i < per_phone; ++i) {
      const std::int64_t position_ms = 100'000 + static_cast<std::int64_t>(k) * per_phone + i;
      phones[k]->send(
          json{{"type", "command"}, {"action", "seek"}, {"session_id", kSession}, {"position_ms", position_ms}}.dump());
    }
    phones[k]->send(R"({"type":"ping"})");
  }
  Clock::time_point last = start;
  for (auto& p : phones) {
    auto pong = p->inbox().wait_for(is_type("pong"), 60s);
    if (!pong) die("no pong after the command burst");
    last = std::max(last, pong->at);
  }
  ThroughputResult r;
  r.commands = phones.size() * static_cast<std::size_t>(per_phone);
  expect_calls(seq_before, last_call_seq(control_ok(agent, json{{"op", "platform_log"}})), r.commands);
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.per_second = static_cast<double>(r.commands) / r.seconds;
  return r;
}

struct PushLatencyResult {
  Stats state_above_window;    // state frame after the change, less the 100 ms window
  Stats artwork_above_window;  // the artwork frame sent right after that state
  Stats reset;                 // media_reset frame after the change (sent at once, no window)
  double switches_per_change = 0;  // the agent's context switches (every thread) per track change
  double cpu_ms_per_change = 0;
};

std::uint64_t total_switches(pid_t pid) {
  std::uint64_t n = 0;
  for (const auto& [tid, t] : thread_switches(pid)) n += t.switches;
  return n;
}

int g_track = 0;

PushLatencyResult measure_push_latency(AgentProcess& agent, std::vector<std::unique_ptr<Phone>>& phones,
                                       std::size_t count, int iterations) {
  std::vector<double> states, artworks, resets;
  const auto switches_before = total_switches(agent.pid());
  const auto cpu_before = cpu_time_ns(agent.pid()).value_or(0);
  for (int i = 0; i < iterations; ++i) {
    for (std::size_t k = 0; k < count; ++k) phones[k]->inbox().clear();
    const std::string title = fmt::format("Track {}", ++g_track);
    const auto t0 = Clock::now();
    (void)control_ok(agent, json{{"op", "platform"}, {"action", "change_session"}, {"id", kSession}, {"title", title}});
    for (std::size_t k = 0; k < count; ++k) {
      auto reset = phones[k]->inbox().wait_for(is_type("media_reset"), kWait);
      if (!reset) die("no media_reset push");
      resets.push_back(ms_between(t0, reset->at));
      auto state = phones[k]->inbox().wait_for(state_with_title(title), kWait);
      if (!state) die("no state push with " + title);
      states.push_back(ms_between(t0, state->at) - kWindowMs);
      auto artwork = phones[k]->inbox().wait_for(is_type("artwork"), kWait);
      if (!artwork) die("no artwork push after " + title);
      artworks.push_back(ms_between(t0, artwork->at) - kWindowMs);
    }
    // A pause between changes, so that each one opens a window of its own.
    std::this_thread::sleep_for(20ms);
  }
  PushLatencyResult r{stats_of(states), stats_of(artworks), stats_of(resets)};
  r.switches_per_change = static_cast<double>(total_switches(agent.pid()) - switches_before) / iterations;
  r.cpu_ms_per_change = static_cast<double>(cpu_time_ns(agent.pid()).value_or(0) - cpu_before) / 1e6 / iterations;
  return r;
}

struct PushThroughputResult {
  int changes = 0;
  double seconds = 0;
  std::uint64_t frames = 0, states = 0, resets = 0;
  double frames_per_second = 0;
  double cpu_ms_per_1000 = 0;
  double resets_delivered = 0;  // share of the media_reset frames that reached the phones
};

// Track changes at a steady rate for a while; every phone counts what it receives.
PushThroughputResult measure_push_throughput(AgentProcess& agent, std::vector<std::unique_ptr<Phone>>& phones,
                                             int changes_per_second, std::chrono::milliseconds span) {
  for (auto& p : phones) p->inbox().set_keep(false);
  auto totals = [&] {
    std::array<std::uint64_t, 3> t{};
    for (auto& p : phones) {
      t[0] += p->inbox().frames();
      t[1] += p->inbox().state_frames();
      t[2] += p->inbox().reset_frames();
    }
    return t;
  };
  const auto before = totals();
  const auto cpu_before = cpu_time_ns(agent.pid()).value_or(0);
  const auto start = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / changes_per_second);
  int changes = 0;
  for (auto next = start; next < start + span; next += period) {
    std::this_thread::sleep_until(next);
    agent.send_control(
        json{{"op", "platform"}, {"action", "change_session"}, {"id", kSession}, {"title", fmt::format("Track {}", ++g_track)}});
    ++changes;
  }
  for (int i = 0; i < changes; ++i) {
    auto reply = agent.next_reply(kWait);
    if (!reply || !reply->value("ok", false)) die("a track change failed");
  }
  // Until the pushes stop arriving.
  auto last_total = totals()[0];
  for (;;) {
    std::this_thread::sleep_for(300ms);
    const auto t = totals()[0];
    if (t == last_total) break;
    last_total = t;
  }
  Clock::time_point last = start;
  for (auto& p : phones) last = std::max(last, p->inbox().last_at());
  const auto cpu_after = cpu_time_ns(agent.pid()).value_or(0);
  const auto after = totals();
  PushThroughputResult r;
  r.changes = changes;
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.frames = after[0] - before[0];
  r.states = after[1] - before[1];
  r.resets = after[2] - before[2];
  r.frames_per_second = static_cast<double>(r.frames) / r.seconds;
  r.cpu_ms_per_1000 = static_cast<double>(cpu_after - cpu_before) / 1e6 / (static_cast<double>(r.frames) / 1000.0);
  r.resets_delivered = static_cast<double>(r.resets) / (static_cast<double>(changes) * static_cast<double>(phones.size()));
  for (auto& p : phones) p->inbox().set_keep(true);
  return r;
}

// ------------------------------------------------------------------------------------------------
// The floor: the same phones against a bare WebSocket echo server

// Frames the size of what the agent sends and receives: a command, and a state push with one
// session.
const std::string kCommandText =
    json{{"type", "command"}, {"action", "seek"}, {"session_id", kSession}, {"position_ms", 123456}}.dump();
const std::string kPushText = json{{"type", "state"}, {"padding", std::string(560, 'x')}}.dump();

struct EchoRun {
  unsigned threads = 0;
  Stats round_trip;                          // one connection, one frame at a time
  std::map<std::size_t, Stats> burst;        // n connections each send one frame at the same moment
  std::map<std::size_t, double> per_second;  // n connections each send frames back to back
  double cpu_ms_per_1000 = NAN;              // the server's CPU time per 1,000 echoed frames (largest n)
  double idle_wakeups_per_s = NAN, idle_cpu_ms_per_s = NAN;  // the largest n connected, silent
};

std::vector<std::unique_ptr<Phone>> connect_echo_phones(PhonePool& pool, std::uint16_t port, std::size_t n) {
  std::vector<std::unique_ptr<Phone>> phones;
  for (std::size_t i = 0; i < n; ++i) {
    auto phone = Phone::connect(pool, port);
    if (!phone) die("echo connection: " + phone.error());
    phones.push_back(std::move(*phone));
  }
  return phones;
}

auto any_frame() {
  return [](std::string_view) { return true; };
}

Stats echo_round_trips(Phone& phone, int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    auto sent = std::make_shared<std::atomic<Clock::rep>>(0);
    phone.send(kCommandText, [sent](Clock::time_point t) { sent->store(t.time_since_epoch().count()); });
    auto echoed = phone.inbox().wait_for(any_frame(), kWait);
    if (!echoed) die("no echo");
    v.push_back(ms_between(Clock::time_point(Clock::duration(sent->load())), echoed->at));
  }
  return stats_of(v);
}

// As the push latency is taken: from just before the first frame is handed to the client threads
// to each echo's arrival.
Stats echo_bursts(std::vector<std::unique_ptr<Phone>>& phones, std::size_t n, int iterations) {
  std::vector<double> v;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < n; ++k) phones[k]->send(kPushText);
    for (std::size_t k = 0; k < n; ++k) {
      auto echoed = phones[k]->inbox().wait_for(any_frame(), kWait);
      if (!echoed) die("no echo in a burst");
      v.push_back(ms_between(t0, echoed->at));
    }
    std::this_thread::sleep_for(20ms);
  }
  return stats_of(v);
}

// Every connection sends its frames back to back; from the first send to the last echo.
double echo_per_second(std::vector<std::unique_ptr<Phone>>& phones, std::size_t n, const std::string& text,
                       int per_connection) {
  for (std::size_t k = 0; k < n; ++k) phones[k]->inbox().set_keep(false);
  std::uint64_t before = 0;
  for (std::size_t k = 0; k < n; ++k) before += phones[k]->inbox().frames();
  const std::uint64_t expected = before + n * static_cast<std::uint64_t>(per_connection);
  const auto start = Clock::now();
  for (int i = 0; i < per_connection; ++i)
    for (std::size_t k = 0; k < n; ++k) phones[k]->send(text);
  for (;;) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) total += phones[k]->inbox().frames();
    if (total >= expected) break;
    if (Clock::now() - start > 60s) die("the echo server stopped answering");
    std::this_thread::sleep_for(1ms);
  }
  Clock::time_point last = start;
  for (std::size_t k = 0; k < n; ++k) last = std::max(last, phones[k]->inbox().last_at());
  for (std::size_t k = 0; k < n; ++k) phones[k]->inbox().set_keep(true);
  return static_cast<double>(n) * per_connection / std::chrono::duration<double>(last - start).count();
}

EchoRun measure_echo(const Plan& plan, PhonePool& pool, const fs::path& folder, unsigned threads) {
  auto spawned = AgentProcess::spawn_echo(folder, threads);
  if (!spawned) die(spawned.error());
  auto& echo = **spawned;
  auto port = echo.wait_listening(kWait);
  if (!port) die("echo server: " + port.error());
  EchoRun r;
  r.threads = threads;
  auto phones = connect_echo_phones(pool, *port, plan.phones);
  (void)echo_round_trips(*phones[0], plan.command_warmup);
  r.round_trip = echo_round_trips(*phones[0], plan.commands);
  for (std::size_t n : plan.steps) {
    (void)echo_bursts(phones, n, plan.push_warmup);
    r.burst[n] = echo_bursts(phones, n, plan.push_iterations);
  }
  r.per_second[plan.command_phones] =
      echo_per_second(phones, plan.command_phones, kCommandText, plan.echo_per_connection);
  const auto cpu_before = cpu_time_ns(echo.pid()).value_or(0);
  r.per_second[plan.phones] = echo_per_second(phones, plan.phones, kPushText, plan.echo_per_connection);
  const double frames = static_cast<double>(plan.phones) * plan.echo_per_connection;
  r.cpu_ms_per_1000 = static_cast<double>(cpu_time_ns(echo.pid()).value_or(0) - cpu_before) / 1e6 / (frames / 1000.0);
  const auto idle = measure_idle_wakeups(echo.pid(), plan.idle_phones_span);
  r.idle_wakeups_per_s = idle.wakeups_per_s;
  r.idle_cpu_ms_per_s = idle.cpu_ms_per_s;
  for (auto& p : phones) p->close();
  if (echo.stop() != 0) die("the echo server did not end cleanly\n" + echo.stderr_text());
  return r;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// ------------------------------------------------------------------------------------------------
// The report

std::string mark(const std::optional<bool>& met) {
  if (!met) return "";
  return *met ? "met" : "**missed**";
}

void write_report(const Report& r, bool smoke, const fs::path& out, const fs::path& findings) {
  std::ostringstream md;
  md << "# Phone link benchmark\n\n";
  if (smoke) md << "A smoke run (`--smoke`): every phase with a few phones; its figures mean nothing.\n\n";
  md << "Written by `make bench` (bench/phone_link_bench). The agent is the agent harness "
        "(tools/agent_harness, RelWithDebInfo): the phone link service on the emulated platform, "
        "in a process of its own; the phones are WebSocket clients (Boost.Beast) in the benchmark's "
        "process, over loopback.\n\n";
  md << fmt::format("Machine: {} cores ({}); load average before: {}, after: {}.\n\n", r.machine.cores, r.machine.cpu,
                    r.machine.load_before, r.machine.load_after);
  md << "| measure | target | measured | bare echo | ratio | |\n|---|---|---|---|---|---|\n";
  for (const auto& row : r.rows)
    md << fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.what, row.target, row.measured, row.floor, row.ratio,
                      mark(row.met));
  if (!r.floor_rows.empty()) {
    md << "\n## The floor: a bare WebSocket echo server\n\n";
    for (const auto& line : r.floor_rows) md << line << "\n";
  }
  md << "\n## How each figure is taken\n\n";
  for (const auto& d : r.details) md << "- " << d << "\n";
  if (r.desktop || !r.desktop_missing.empty()) {
    md << "\n## The desktop program at rest\n\n";
    if (!r.desktop) {
      md << "Not measured: " << r.desktop_missing << "\n";
    } else {
      md << "The whole desktop program (the window's process, its web and network processes and its "
            "watchdog) with nothing changing, beside the floor: a bare WebKitGTK window showing a still "
            "page on the same display.\n\n";
      md << "| measure | target | measured | floor (bare WebKitGTK window) | ratio | |\n|---|---|---|---|---|---|\n";
      for (const auto& row : r.desktop->rows)
        md << fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.what, row.target, row.measured, row.floor,
                          row.ratio, mark(row.met));
      md << "\n";
      for (const auto& d : r.desktop->details) md << "- " << d << "\n";
    }
  }
  if (!r.missed.empty()) {
    md << "\n## Targets missed in this run\n\n";
    for (const auto& m : r.missed) md << "- " << m << "\n";
    md << "\nLatency tails follow the machine's load (the load average above); the analysis below "
          "says where the time goes.\n";
  }
  std::ifstream in(findings);
  if (in) {
    md << "\n";
    md << in.rdbuf();
  }
  std::ofstream file(out, std::ios::trunc);
  file << md.str();
  if (!file) die("cannot write " + out.string());
  std::fputs(md.str().c_str(), stdout);
}

}  // namespace

// The figures of a pair of echo runs (before and after the agent's) side by side, and their mean,
// which is the floor a figure of the agent is divided by.
struct FloorOf {
  const EchoRun& before;
  const EchoRun& after;
  template <class F>
  double mean(F figure) const {
    return (figure(before) + figure(after)) / 2.0;
  }
};

void add_latency_row(Report& report, std::string what, std::string target, const Stats& measured, const Stats& floor,
                     std::optional<bool> met) {
  auto& row = add_row(report, std::move(what), std::move(target),
                      fmt::format("{} / {}", fmt_ms(measured.p50), fmt_ms(measured.p99)), met);
  row.floor = fmt::format("{} / {}", fmt_ms(floor.p50), fmt_ms(floor.p99));
  row.ratio = fmt::format("{} / {}", fmt_ratio(measured.p50 / floor.p50), fmt_ratio(measured.p99 / floor.p99));
}

// The desktop section's own process (see desktop_rest.hpp): its options as desktop_rest_arguments
// writes them.
int desktop_rest_main(int argc, char** argv) {
  DesktopRestOptions o;
  fs::path folder, out_json;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--smoke") {
      o.smoke = true;
      continue;
    }
    if (i + 1 >= argc) die(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    if (flag == "--program")
      o.program = value;
    else if (flag == "--floor")
      o.floor = value;
    else if (flag == "--root")
      o.root = value;
    else if (flag == "--version")
      o.version = value;
    else if (flag == "--settle-ms")
      o.settle = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--span-ms")
      o.span = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--folder")
      folder = value;
    else if (flag == "--out-json")
      out_json = value;
    else
      die(fmt::format("unknown option {}", flag));
  }
  return run_desktop_rest(o, folder, out_json);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--echo-server")
    return run_echo_server(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
  if (argc >= 2 && std::string_view(argv[1]) == "--desktop-rest") return desktop_rest_main(argc, argv);
  std::string harness;
  DesktopRestOptions desktop;
  desktop.root = fs::current_path();
  desktop.version = PORDAVIX_BENCH_VERSION;
  fs::path out = "bench/results.md";
  fs::path findings = "bench/findings.md";
  Plan plan;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--smoke") {
      plan = smoke_plan();
      continue;
    }
    if (i + 1 >= argc) die(fmt::format("{} needs a value", flag));
    if (flag == "--harness")
      harness = argv[++i];
    else if (flag == "--out")
      out = argv[++i];
    else if (flag == "--findings")
      findings = argv[++i];
    else if (flag == "--desktop")
      desktop.program = argv[++i];
    else if (flag == "--webkit-floor")
      desktop.floor = argv[++i];
    else if (flag == "--root")
      desktop.root = argv[++i];
    else
      die(fmt::format("unknown option {}", flag));
  }
  if (desktop.program.empty() != desktop.floor.empty()) die("--desktop and --webkit-floor go together");
  desktop.smoke = plan.smoke;
  if (plan.smoke) {
    desktop.settle = 1500ms;
    desktop.span = 1000ms;
  }
  if (harness.empty())
    die("usage: phone_link_bench --harness <agent_harness> [--smoke] [--out results.md] [--findings findings.md]");

  const fs::path temp = [] {
    const char* t = std::getenv("TMPDIR");
    return fs::path(t && *t ? t : "/tmp");
  }();
  std::string pattern = (temp / "pdx-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("cannot make a temporary folder");
  const fs::path folder = pattern;

  Report report;
  report.machine.cores = std::thread::hardware_concurrency();
  report.machine.cpu = cpu_model();
  report.machine.load_before = read_first_line("/proc/loadavg");

  PhonePool pool(3);
  const auto bench_start = Clock::now();
  // The desktop program runs one runtime worker per core, at least two; so does the agent here.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());

  // The floor, run before and after the agent's phases (the machine's load moves), with one
  // server thread; and once with as many threads as the agent has workers.
  std::fprintf(stderr, "bare echo server...\n");
  const EchoRun echo_before = measure_echo(plan, pool, folder / "echo", 1);
  const EchoRun echo_threads = measure_echo(plan, pool, folder / "echo", workers);

  // Start-up.
  std::fprintf(stderr, "start-up...\n");
  const auto startup = measure_startup(harness, folder, pool, plan.startup_runs, workers);

  // One agent for everything else.
  auto spawned = AgentProcess::spawn(harness, folder / "agent", json::object(), workers);
  if (!spawned) die(spawned.error());
  auto& agent = **spawned;
  auto port = agent.wait_listening(kWait);
  if (!port) die(port.error());
  const json add_player{{"op", "platform"},     {"action", "add_session"},      {"id", kSession},
                        {"title", "Track 0"},  {"artist", "Bench Artist"},     {"album", "Bench Album"},
                        {"status", "playing"}, {"position_ms", 0},             {"duration_ms", 3'600'000},
                        {"current", true}};
  (void)control_ok(agent, add_player);
  std::this_thread::sleep_for(plan.settle);

  std::fprintf(stderr, "idle...\n");
  const auto idle_rss = resident_kib(agent.pid()).value_or(0);
  const auto idle = measure_idle_wakeups(agent.pid(), plan.idle_span);

  std::fprintf(stderr, "pairing %zu phones...\n", plan.phones);
  std::vector<Paired> paired;
  const auto pair_start = Clock::now();
  for (std::size_t i = 0; i < plan.phones; ++i) paired.push_back(pair_phone(pool, agent, *port, static_cast<int>(i)));
  const double pair_ms = ms_between(pair_start, Clock::now()) / static_cast<double>(plan.phones);

  // Resident memory along the run, to tell what it grows with.
  std::vector<std::pair<std::string, std::uint64_t>> rss_steps{{"idle", idle_rss}};
  auto note_rss = [&](std::string step) { rss_steps.emplace_back(std::move(step), resident_kib(agent.pid()).value_or(0)); };
  note_rss(fmt::format("{} phones paired, none connected", plan.phones));

  wait_for_player(pool, *port, paired[0]);
  std::vector<std::unique_ptr<Phone>> phones;
  auto connect_up_to = [&](std::size_t n) {
    while (phones.size() < n) phones.push_back(hello_phone(pool, *port, paired[phones.size()]));
  };

  std::fprintf(stderr, "command latency...\n");
  connect_up_to(1);
  (void)measure_command_latency(agent, *phones[0], plan.command_warmup);
  const auto command_latency = measure_command_latency(agent, *phones[0], plan.commands);
  note_rss(fmt::format("1 phone, after {} commands", plan.command_warmup + plan.commands));

  std::fprintf(stderr, "push latency...\n");
  // Only the phones of each step are connected: every connected phone is served.
  std::map<std::size_t, PushLatencyResult> push_latency;
  for (std::size_t n : plan.steps) {
    connect_up_to(n);
    note_rss(fmt::format("{} phone{} connected", n, n == 1 ? "" : "s"));
    (void)measure_push_latency(agent, phones, n, plan.push_warmup);
    push_latency[n] = measure_push_latency(agent, phones, n, plan.push_iterations);
  }
  std::this_thread::sleep_for(plan.settle / 3);
  const auto rss_all = resident_kib(agent.pid()).value_or(0);
  note_rss(fmt::format("{} phones, after {} track changes", plan.phones, g_track));

  std::fprintf(stderr, "push throughput...\n");
  // At a rate that gives about the target's frame rate, then at ten times that.
  const auto push_rate = measure_push_throughput(agent, phones, 100, plan.push_span);
  const auto push_capacity = measure_push_throughput(agent, phones, 1000, plan.push_span);
  const auto peak = peak_resident_kib(agent.pid()).value_or(0);
  note_rss(fmt::format("{} phones, after the push runs", plan.phones));

  std::fprintf(stderr, "idle with %zu phones...\n", plan.phones);
  const auto idle_all = measure_idle_wakeups(agent.pid(), plan.idle_phones_span);
  const double idle_all_cpu_ms_per_s = idle_all.cpu_ms_per_s;

  // Last, because the emulated session keeps a record of every command it receives.
  std::fprintf(stderr, "command throughput...\n");
  while (phones.size() > plan.command_phones) {
    phones.back()->close();
    phones.pop_back();
  }
  const auto command_rate = measure_command_throughput(agent, phones, plan.commands_per_phone);
  note_rss(fmt::format("{} phones, after {} more commands", plan.command_phones, command_rate.commands));

  for (auto& p : phones) p->close();
  phones.clear();
  const int exit_code = agent.stop();
  if (exit_code != 0) die(fmt::format("the agent ended with {}\n{}", exit_code, agent.stderr_text()));

  // The same service with the harness's default of two runtime workers, for comparison: the same
  // configuration, so the phones are paired already.
  std::fprintf(stderr, "push latency with two runtime workers...\n");
  PushLatencyResult two_workers;
  {
    auto second = AgentProcess::spawn(harness, folder / "agent", std::nullopt, 2);
    if (!second) die(second.error());
    auto second_port = (*second)->wait_listening(kWait);
    if (!second_port) die(second_port.error());
    (void)control_ok(**second, add_player);
    wait_for_player(pool, *second_port, paired[0]);
    while (phones.size() < plan.phones) phones.push_back(hello_phone(pool, *second_port, paired[phones.size()]));
    (void)measure_push_latency(**second, phones, plan.phones, plan.push_warmup);
    two_workers = measure_push_latency(**second, phones, plan.phones, plan.push_iterations);
    for (auto& p : phones) p->close();
    phones.clear();
    if ((*second)->stop() != 0) die("the agent with two workers did not end cleanly");
  }

  std::fprintf(stderr, "bare echo server again...\n");
  const EchoRun echo_after = measure_echo(plan, pool, folder / "echo", 1);

  if (!desktop.program.empty()) {
    auto figures = measure_desktop_rest(desktop, folder / "desktop");
    if (figures) {
      report.desktop = desktop_section(*figures, plan.smoke);
      for (const auto& row : report.desktop->rows)
        if (row.met && !*row.met) report.missed.push_back(row.what);
    } else
      report.desktop_missing = figures.error();
    // A section that was asked for and could be run must not fail quietly; a machine that cannot
    // make a private network namespace only gets a note.
    if (!figures && !figures.error().starts_with("no private network namespace")) die(figures.error());
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - bench_start).count();
  report.machine.load_after = read_first_line("/proc/loadavg");

  // The table. Latencies are divided by the echo's at as many connections; rates by the echo's
  // rate at as many connections (below 1: fewer than the bare server).
  const FloorOf floor{echo_before, echo_after};
  auto floor_stats = [&](auto pick) {
    Stats s;
    s.p50 = floor.mean([&](const EchoRun& e) { return pick(e).p50; });
    s.p99 = floor.mean([&](const EchoRun& e) { return pick(e).p99; });
    return s;
  };
  const Stats round_trip_floor = floor_stats([](const EchoRun& e) { return e.round_trip; });
  auto burst_floor = [&](std::size_t n) { return floor_stats([n](const EchoRun& e) { return e.burst.at(n); }); };
  auto phones_text = [](std::size_t n) { return fmt::format("{} phone{}", n, n == 1 ? "" : "s"); };
  const std::size_t all = plan.phones;

  const bool full = !plan.smoke;
  auto target_if_full = [full](bool met) { return full ? std::optional<bool>(met) : std::nullopt; };
  add_latency_row(report, "Command latency p50 / p99 (1 phone; echo: round trip)", "p99 < 2 ms", command_latency,
                  round_trip_floor, target_if_full(command_latency.p99 < 2.0));
  for (const auto& [n, r] : push_latency) {
    std::optional<bool> met;
    std::string target;
    const Stats f = burst_floor(n);
    if (n == all && full) {
      target = "p99 < 10 ms and <= 2× the echo's";
      met = r.state_above_window.p99 < 10.0 && r.state_above_window.p99 <= 2.0 * f.p99;
    }
    add_latency_row(report, fmt::format("Push latency above the 100 ms window, p50 / p99 ({})", phones_text(n)), target,
                    r.state_above_window, f, met);
  }
  add_latency_row(report, fmt::format("Push latency above the 100 ms window, p50 / p99 ({}, 2 runtime workers)",
                                      phones_text(all)),
                  "", two_workers.state_above_window, burst_floor(all), std::nullopt);
  for (const auto& [n, r] : push_latency)
    add_latency_row(report, fmt::format("Artwork push after that state, above the window, p50 / p99 ({})", phones_text(n)),
                    "", r.artwork_above_window, burst_floor(n), std::nullopt);
  for (const auto& [n, r] : push_latency)
    add_latency_row(report, fmt::format("Immediate push (media_reset) latency p50 / p99 ({})", phones_text(n)), "",
                    r.reset, burst_floor(n), std::nullopt);

  auto rate_row = [&](std::string what, std::string target, double measured, std::size_t connections,
                      std::optional<bool> met) {
    const double f = floor.mean([connections](const EchoRun& e) { return e.per_second.at(connections); });
    auto& row = add_row(report, std::move(what), std::move(target), fmt::format("{:.0f}", measured), met);
    row.floor = fmt::format("{:.0f}", f);
    row.ratio = fmt_ratio(measured / f);
  };
  rate_row(fmt::format("Commands per second, {} phones, through control_lock", plan.command_phones),
           ">= 2,000", command_rate.per_second, plan.command_phones, target_if_full(command_rate.per_second >= 2000));
  add_row(report, fmt::format("Pushed frames per second, {}, 100 track changes per second", phones_text(all)), "",
          fmt::format("{:.0f}", push_rate.frames_per_second), std::nullopt);
  rate_row(fmt::format("Pushed frames per second, {}, 1,000 track changes per second", phones_text(all)),
           ">= 10,000", push_capacity.frames_per_second, all, target_if_full(push_capacity.frames_per_second >= 10000));
  {
    auto& row = add_row(report, "CPU time per 1,000 pushed frames (at 100 / 1,000 changes per second)", "",
                        fmt::format("{} / {}", fmt_ms(push_rate.cpu_ms_per_1000), fmt_ms(push_capacity.cpu_ms_per_1000)),
                        std::nullopt);
    const double f = floor.mean([](const EchoRun& e) { return e.cpu_ms_per_1000; });
    row.floor = fmt_ms(f);
    row.ratio = fmt::format("{} / {}", fmt_ratio(push_rate.cpu_ms_per_1000 / f), fmt_ratio(push_capacity.cpu_ms_per_1000 / f));
  }
  add_row(report, "Resident memory, idle", "< 25 MiB", fmt::format("{:.1f} MiB", mib(idle_rss)), target_if_full(mib(idle_rss) < 25.0));
  add_row(report, fmt::format("Resident memory, {}", phones_text(all)), "< 40 MiB", fmt::format("{:.1f} MiB", mib(rss_all)),
          target_if_full(mib(rss_all) < 40.0));
  add_row(report, "Peak resident memory (after the push run)", "", fmt::format("{:.1f} MiB", mib(peak)), std::nullopt);
  // The player catalog refreshes once a second; one wake-up each for the catalog and the media
  // thread it asks is what that needs.
  add_row(report, "Wake-ups per second, idle, no phone", "<= 2 (the once-a-second catalog refresh)",
          fmt::format("{:.1f}", idle.wakeups_per_s), target_if_full(idle.wakeups_per_s <= 2.0));
  {
    auto& row = add_row(report, fmt::format("Wake-ups and CPU time per second, {} connected, nothing changing", phones_text(all)),
                        "< 500/s, < 10 ms/s",
                        fmt::format("{:.0f}/s, {:.1f} ms/s", idle_all.wakeups_per_s, idle_all_cpu_ms_per_s),
                        target_if_full(idle_all.wakeups_per_s < 500 && idle_all_cpu_ms_per_s < 10.0));
    row.floor = fmt::format("{:.0f}/s, {:.1f} ms/s", floor.mean([](const EchoRun& e) { return e.idle_wakeups_per_s; }),
                            floor.mean([](const EchoRun& e) { return e.idle_cpu_ms_per_s; }));
  }
  add_row(report, "Start-up: process start to the port accepting, p50 / max", "< 150 ms",
          fmt::format("{} / {}", fmt_ms(startup.accepting.p50), fmt_ms(startup.accepting.max)),
          target_if_full(startup.accepting.max < 150.0));
  add_row(report, "Start-up: process start to the first reply (desktop_info), p50", "",
          fmt_ms(startup.serving.p50), std::nullopt);

  // The echo runs themselves.
  {
    auto& f = report.floor_rows;
    f.push_back(fmt::format("| bare echo | before ({} thread) | after ({} thread) | {} threads |", echo_before.threads,
                            echo_after.threads, echo_threads.threads));
    f.push_back("|---|---|---|---|");
    auto latency = [&](std::string what, auto pick) {
      auto cell = [&](const EchoRun& e) { return fmt::format("{} / {}", fmt_ms(pick(e).p50), fmt_ms(pick(e).p99)); };
      f.push_back(fmt::format("| {} | {} | {} | {} |", what, cell(echo_before), cell(echo_after), cell(echo_threads)));
    };
    latency("round trip p50 / p99, 1 connection, one frame at a time", [](const EchoRun& e) { return e.round_trip; });
    for (std::size_t n : plan.steps)
      latency(fmt::format("p50 / p99, {} connection{} each sending a frame at once", n, n == 1 ? "" : "s"),
              [n](const EchoRun& e) { return e.burst.at(n); });
    for (std::size_t n : {plan.command_phones, all})
      f.push_back(fmt::format("| frames per second, {} connections sending back to back | {:.0f} | {:.0f} | {:.0f} |", n,
                              echo_before.per_second.at(n), echo_after.per_second.at(n), echo_threads.per_second.at(n)));
    f.push_back(fmt::format("| CPU time per 1,000 frames, {} connections | {} | {} | {} |", all,
                            fmt_ms(echo_before.cpu_ms_per_1000), fmt_ms(echo_after.cpu_ms_per_1000),
                            fmt_ms(echo_threads.cpu_ms_per_1000)));
    f.push_back(fmt::format("| wake-ups and CPU per second, {} connections idle | {:.0f}/s, {:.1f} ms/s | {:.0f}/s, {:.1f} ms/s | {:.0f}/s, {:.1f} ms/s |",
                            all, echo_before.idle_wakeups_per_s, echo_before.idle_cpu_ms_per_s, echo_after.idle_wakeups_per_s,
                            echo_after.idle_cpu_ms_per_s, echo_threads.idle_wakeups_per_s, echo_threads.idle_cpu_ms_per_s));
  }

  std::string rss_text;
  for (const auto& [step, kib] : rss_steps) rss_text += fmt::format("{}{}: {:.1f} MiB", rss_text.empty() ? "" : "; ", step, mib(kib));
  const Stats hello = stats_of(g_hello_ms);
  const Stats approval = stats_of(g_approval_ms);
  report.details = {
      fmt::format("The bare echo: the benchmark's executable started again as a minimal Boost.Beast WebSocket "
                  "echo server (bench/echo_server.cpp: one coroutine per connection on a strand, each message "
                  "written back as it came, no Nagle's delay), driven by the same phone code over the same "
                  "loopback; run with one thread before the agent's phases and again after them, and once with "
                  "{} threads. The table divides each figure by the mean of the two one-thread runs: a command's "
                  "latency (one way, phone to session) by the echo's round trip, a push by {} connections each "
                  "sending a {}-byte frame at the same moment (timed, as the push is, from just before the first "
                  "frame is handed to the client threads to each echo's arrival), a rate by as many "
                  "connections sending back to back.",
                  workers, all, kPushText.size()),
      fmt::format("Command latency: one phone sends {} `seek` commands one at a time (each followed by a ping, "
                  "answered before the next); from the moment the phone's write starts to the moment the "
                  "emulated session receives `TryChangePlaybackPositionAsync` (the harness's `platform_log` "
                  "stamps it with the same monotonic clock, and numbers every call, so the count of calls that "
                  "arrived does not depend on how many the log keeps). Max {}.",
                  plan.commands, fmt_ms(command_latency.max)),
      fmt::format("Push latency: {} track changes (a new title) per step, driven through the harness's control "
                  "line; from just before the line is written to the `state` frame with the new title at each "
                  "phone, less 100 ms. Max at {} {} above the window. The agent runs {} runtime workers, as "
                  "the desktop program does on this machine (one per core); the row with 2 workers is the "
                  "harness's default, measured on a second start with the same configuration. Per track change "
                  "at {} (three frames to each phone, and the 20 ms pause after it), the agent's threads "
                  "switched context {:.0f} times and used {:.2f} ms of CPU ({:.0f} times and {:.2f} ms with 2 "
                  "workers).",
                  plan.push_iterations, phones_text(all), fmt_ms(push_latency[all].state_above_window.max), workers,
                  phones_text(all), push_latency[all].switches_per_change, push_latency[all].cpu_ms_per_change,
                  two_workers.switches_per_change, two_workers.cpu_ms_per_change),
      fmt::format("Command throughput: {} phones each send {} `seek` commands back to back, then a ping; "
                  "{} commands reached the session in {:.3f} s (first write to the last pong).",
                  plan.command_phones, plan.commands_per_phone, command_rate.commands, command_rate.seconds),
      fmt::format("Push throughput: {} connected; track changes (a new title each) for {:.1f} s at a "
                  "steady rate; each change gives every phone a `media_reset` at once, and each 100 ms "
                  "window one `state` and one `artwork`. At 100 per second: {} changes, {} frames in "
                  "{:.2f} s, {:.1f} % of the `media_reset` pushes reached every phone. At 1,000 per second: "
                  "{} changes, {} frames ({} `state`, {} `media_reset`) in {:.2f} s, {:.1f} % of the "
                  "`media_reset` pushes reached every phone (the fan-out holds 64 pushes for each phone's "
                  "connection; one that has not written them out when more come loses the ones it missed). CPU time is the agent's user + system time over the run "
                  "(/proc/PID/stat) divided by the frames delivered: all the work is in it (the emulated "
                  "player, the media thread and catalog, the fan-out and the connections).",
                  phones_text(all), std::chrono::duration<double>(plan.push_span).count(), push_rate.changes,
                  push_rate.frames, push_rate.seconds, 100.0 * push_rate.resets_delivered, push_capacity.changes,
                  push_capacity.frames, push_capacity.states, push_capacity.resets, push_capacity.seconds,
                  100.0 * push_capacity.resets_delivered),
      fmt::format("Memory: VmRSS of the agent from /proc/PID/status, idle with one player session (before any "
                  "phone), and with {} connected and said hello. Along the run: {}.", phones_text(all), rss_text),
      fmt::format("Idle wake-ups: voluntary + involuntary context switches of the agent's threads "
                  "(/proc/PID/task/*/status; {} threads in the process) over {:.1f} s, one player session, no "
                  "phone: {}. Not counted: the harness's own threads (its control-line reader and the thread "
                  "that prints agent events, which polls its channel every 50 ms): {:.1f}/s.",
                  idle.threads, std::chrono::duration<double>(plan.idle_span).count(), threads_of(idle),
                  idle.harness_wakeups_per_s),
      fmt::format("With {} connected and nothing changing, over {:.1f} s (CPU time: the agent's threads' time on a "
                  "CPU from /proc/PID/task/*/schedstat, the harness's own two threads left out): {}.", phones_text(all),
                  std::chrono::duration<double>(plan.idle_phones_span).count(), threads_of(idle_all)),
      fmt::format("Start-up: {} starts with a fixed free port; from just before the process is created to "
                  "the first TCP connection that succeeds (polled every 0.1 ms), and to the first "
                  "`desktop_info` reply on a WebSocket opened then. The agent harness starts the service "
                  "as the desktop's start does (configuration, media and volume threads, port), without "
                  "mDNS and the desktop shell.",
                  plan.startup_runs),
      fmt::format("Pairing {} phones one after the other through the harness's `decide` took {:.1f} ms per "
                  "phone; from the decision to `pair_ok` at the phone: {} at p50, {} at p99. A hello (written "
                  "to `hello_ok` received, {} hellos one after the other) took {} at p50 and {} at p99: each "
                  "one saves the configuration file (written and flushed to disk) before it answers.",
                  plan.phones, pair_ms, fmt_ms(approval.p50), fmt_ms(approval.p99), hello.n, fmt_ms(hello.p50),
                  fmt_ms(hello.p99)),
      fmt::format("The whole run took {:.0f} s.", total_s),
  };
  write_report(report, plan.smoke, out, findings);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
