#pragma once
// The agent under measurement: the agent harness (the phone link service on the emulated
// platform) as a child process, driven through its JSON-line control channel, and read from
// /proc for its memory, CPU time and context switches.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"  // header only: the benchmark links none of the agent's code

namespace pordavix::bench {

using json = nlohmann::json;

class AgentProcess {
 public:
  // Writes config.json into the folder (none: the file there is used as it is) and starts the
  // harness with the folder as its home for every file it writes, with this many runtime
  // workers. Does not wait for it to listen.
  [[nodiscard]] static std::expected<std::unique_ptr<AgentProcess>, std::string> spawn(
      const std::string& harness, const std::filesystem::path& folder, const std::optional<json>& config,
      unsigned workers);
  // The bare echo server (see echo_server.hpp): this executable started again with
  // --echo-server and this many threads. Announces its port as the harness does.
  [[nodiscard]] static std::expected<std::unique_ptr<AgentProcess>, std::string> spawn_echo(
      const std::filesystem::path& folder, unsigned threads);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The monotonic time just before the process was created.
  [[nodiscard]] std::chrono::steady_clock::time_point spawned_at() const { return spawned_at_; }
  // Waits for the "listening" line; the port, or what went wrong.
  [[nodiscard]] std::expected<std::uint16_t, std::string> wait_listening(std::chrono::milliseconds timeout);
  // Whether its output has ended (it exited, or is about to).
  [[nodiscard]] bool ended();

  // Sends one control line and waits for its reply ({"event":"reply",...}); none on timeout.
  [[nodiscard]] std::optional<json> control(const json& op, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a control line without waiting; replies are then taken with next_reply, in order.
  void send_control(const json& op);
  [[nodiscard]] std::optional<json> next_reply(std::chrono::milliseconds timeout);
  // The next agent event of this type (others are skipped).
  [[nodiscard]] std::optional<json> next_event(const std::string& type, std::chrono::milliseconds timeout);

  // Ends the input and waits for the exit; the exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The agent's standard error so far (for a report of what went wrong).
  [[nodiscard]] std::string stderr_text() const;

 private:
  AgentProcess() = default;
  [[nodiscard]] static std::expected<std::unique_ptr<AgentProcess>, std::string> start(
      std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& stderr_path);
  void read_stdout();

  pid_t pid_ = -1;
  base::UniqueFd stdin_fd_;
  base::UniqueFd stdout_fd_;
  std::filesystem::path stderr_path_;
  std::chrono::steady_clock::time_point spawned_at_{};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> replies_;
  std::deque<json> events_;
  bool ended_ = false;
  bool exited_ = false;
};

// Readings of a process from /proc.
struct ThreadSwitches {
  std::string name;
  std::uint64_t switches = 0;  // voluntary + involuntary
  std::uint64_t cpu_ns = 0;    // time on a CPU (schedstat), to the nanosecond
};

[[nodiscard]] std::optional<std::uint64_t> resident_kib(pid_t pid);
[[nodiscard]] std::optional<std::uint64_t> peak_resident_kib(pid_t pid);
// User plus system CPU time of every thread, living or ended, in nanoseconds.
[[nodiscard]] std::optional<std::uint64_t> cpu_time_ns(pid_t pid);
// Context switches and CPU time of each living thread, by thread id.
[[nodiscard]] std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid);

}  // namespace pordavix::bench
