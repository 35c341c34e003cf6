#pragma once
// An independent mDNS browser (python-zeroconf, tests/core/discovery_browser.py) run inside a
// network namespace, and the services it has seen so far. Its events arrive as JSON lines.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net_testns.hpp"
#include "support/json_lines.hpp"

namespace pordavix::test {

// The source tree: from the test environment, or from where this file lies.
inline std::string source_dir() {
  if (const char* d = std::getenv("PORDAVIX_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class MdnsBrowser {
 public:
  using json = nlohmann::json;

  // `wait` bounds every wait for an event.
  explicit MdnsBrowser(const std::string& ns, std::chrono::milliseconds wait = std::chrono::seconds(20))
      : wait_(wait),
        proc_({"ip", "netns", "exec", ns, "/usr/bin/python3", "-u", source_dir() + "/tests/core/discovery_browser.py"}) {}

  bool ready() {
    return wait_for([](const json& e) { return e["event"] == "ready"; }).has_value();
  }

  // Reads events until one matches (or the time is up); every event updates `present`.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred) {
    const auto seen = [&](json& e) {
      if (e["event"] == "added") present.insert(e["name"].get<std::string>());
      if (e["event"] == "removed") present.erase(e["name"].get<std::string>());
      return pred(e);
    };
    return next_json_line([&](std::chrono::milliseconds left) { return proc_.read_line(left); }, seen, wait_);
  }

  std::optional<json> wait_added(const std::string& full_name) {
    return wait_for([&](const json& e) { return e["event"] == "added" && e["name"] == full_name; });
  }
  std::optional<json> wait_removed(const std::string& full_name) {
    return wait_for([&](const json& e) { return e["event"] == "removed" && e["name"] == full_name; });
  }

  // The host's A records: asked for on the network ("resolve"), or as already heard ("cached").
  std::vector<std::string> addresses(const std::string& how, const std::string& host) {
    proc_.write_line(how + " " + host);
    auto e = wait_for([&](const json& j) { return j["event"] == (how == "resolve" ? "resolved" : "cached"); });
    if (!e) return {};
    return (*e)["addresses"].get<std::vector<std::string>>();
  }

  // Starts passive reporting of the host's A records.
  bool watch(const std::string& host) {
    proc_.write_line("watch " + host);
    return wait_for([](const json& e) { return e["event"] == "watching"; }).has_value();
  }

  // Waits until exactly these services are present.
  bool wait_present(const std::set<std::string>& names) {
    if (present == names) return true;
    return wait_for([&](const json&) { return present == names; }).has_value();
  }

  std::set<std::string> present;

 private:
  std::chrono::milliseconds wait_;
  pordavix::testing::ChildProcess proc_;
};

}  // namespace pordavix::test
