// The local API test server as a program, for end-to-end tests written in Python (see
// tests/e2e/api_server.py for a client).
//
//   api_server [--https] [--script FILE] [--requests-out FILE]
//
// It listens on 127.0.0.1 on a free port and first prints one JSON line on standard output:
//   {"port":N,"url":"http://127.0.0.1:N","ca_file":"/path/ca.pem" or null}
// --script FILE: a JSON object {"fallback":REPLY, "routes":[{"method","path","reply":REPLY}],
//   "queue":[{"method","path","reply":REPLY}]} (every key optional; REPLY as ApiReply::from_json).
// --requests-out FILE: every request is appended to FILE as one JSON line as it arrives
//   ({"method","target","path","headers":[[name,value]...],"body"}).
// Control lines on standard input, each answered by one JSON line on standard output:
//   {"op":"route","method":M,"path":P,"reply":REPLY}  {"op":"enqueue",...}  {"op":"fallback","reply":REPLY}
//   {"op":"wait","count":N,"timeout_ms":T}  -> {"ok":true|false,"count":K}
//   {"op":"requests"}                        -> {"ok":true,"requests":[...]}
//   {"op":"clear"}
// Other answers are {"ok":true} or {"ok":false,"error":TEXT}. The end of standard input ends the
// control, not the server: it runs until SIGTERM or SIGINT, and gets SIGTERM when its parent dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/api_server.hpp"

using pordavix::test::ApiReply;
using pordavix::test::ApiServer;
using nlohmann::json;

namespace {

bool add_scripted(ApiServer& server, const json& entry, bool queued, std::string& error) {
  if (!entry.is_object() || !entry.value("method", json()).is_string() || !entry.value("path", json()).is_string()) {
    error = "a route needs \"method\" and \"path\" strings";
    return false;
  }
  auto reply = ApiReply::from_json(entry.value("reply", json::object()), &error);
  if (!reply) return false;
  if (queued)
    server.enqueue(entry["method"], entry["path"], std::move(*reply));
  else
    server.route(entry["method"], entry["path"], std::move(*reply));
  return true;
}

bool load_script(ApiServer& server, const json& script, std::string& error) {
  if (!script.is_object()) {
    error = "the script is a JSON object";
    return false;
  }
  if (script.contains("fallback")) {
    auto reply = ApiReply::from_json(script["fallback"], &error);
    if (!reply) return false;
    server.set_fallback(std::move(*reply));
  }
  for (const char* key : {"routes", "queue"}) {
    if (!script.contains(key)) continue;
    if (!script[key].is_array()) {
      error = std::string("\"") + key + "\" is a list";
      return false;
    }
    for (const auto& entry : script[key])
      if (!add_scripted(server, entry, std::string_view(key) == "queue", error)) return false;
  }
  return true;
}

json control(ApiServer& server, const std::string& line) {
  auto fail = [](std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; };
  json cmd = json::parse(line, nullptr, false);
  if (!cmd.is_object() || !cmd.value("op", json()).is_string()) return fail("a control line is {\"op\":...}");
  const std::string op = cmd["op"];
  std::string error;
  if (op == "route" || op == "enqueue")
    return add_scripted(server, cmd, op == "enqueue", error) ? json{{"ok", true}} : fail(error);
  if (op == "fallback") {
    auto reply = ApiReply::from_json(cmd.value("reply", json::object()), &error);
    if (!reply) return fail(error);
    server.set_fallback(std::move(*reply));
    return {{"ok", true}};
  }
  if (op == "wait") {
    const auto count = cmd.value("count", std::size_t{1});
    const auto timeout = std::chrono::milliseconds(cmd.value("timeout_ms", 10000));
    const bool ok = server.wait_for_requests(count, timeout);
    return {{"ok", ok}, {"count", server.request_count()}};
  }
  if (op == "requests") {
    json all = json::array();
    for (const auto& r : server.requests()) all.push_back(r.to_json());
    return {{"ok", true}, {"requests", all}};
  }
  if (op == "clear") {
    server.clear_requests();
    return {{"ok", true}};
  }
  return fail("unknown op \"" + op + "\"");
}

void print_line(const json& j) {
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The signals are taken by sigwait on the main thread; every thread started later inherits
  // the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  bool https = false;
  std::string script_path, requests_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--https") {
      https = true;
    } else if ((a == "--script" || a == "--requests-out") && i + 1 < argc) {
      (a == "--script" ? script_path : requests_path) = argv[++i];
    } else {
      std::cerr << "usage: api_server [--https] [--script FILE] [--requests-out FILE]\n";
      return 2;
    }
  }

  ApiServer server(https ? ApiServer::Scheme::https : ApiServer::Scheme::http);
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    json script = json::parse(in, nullptr, false);
    std::string error;
    if (!in || !load_script(server, script, error)) {
      std::cerr << "api_server: " << script_path << ": " << (error.empty() ? "not JSON" : error) << "\n";
      return 2;
    }
  }
  std::mutex out_mutex;
  std::ofstream requests_out;
  if (!requests_path.empty()) {
    requests_out.open(requests_path, std::ios::app);
    server.on_request([&](const pordavix::test::RecordedRequest& r) {
      std::lock_guard lock(out_mutex);
      requests_out << r.to_json().dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    });
  }

  print_line({{"port", server.port()},
              {"url", server.base_url()},
              {"ca_file", https ? json(ApiServer::ca_file()) : json(nullptr)}});

  // Control lines are read until the end of standard input or until the pipe `wake` says stop.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
  std::thread controller([&] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty()) print_line(control(server, line));
      }
    }
  });

  int signal = 0;
  sigwait(&signals, &signal);
  (void)::write(wake[1], "x", 1);
  controller.join();
  server.stop();
  return 0;
}
