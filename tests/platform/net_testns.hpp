#pragma once
// Test helpers for network code: a pair of network namespaces joined by a veth pair, a guard
// that moves the calling thread into a namespace (threads it starts inherit it), and a child
// process with line-based pipes. Nothing here sends traffic outside the namespaces it makes.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_wait.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace pordavix::testing {

// Runs a command (one, without shell syntax) within 30 s; returns its exit status (124 when it
// had to be stopped) and what it wrote (stdout and stderr).
inline std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("timeout -k 5 30 " + cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Moves the calling thread into a network namespace until destroyed.
class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& ns_name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns_name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NetnsGuard() {
    if (ok_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  NetnsGuard(const NetnsGuard&) = delete;
  NetnsGuard& operator=(const NetnsGuard&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

// Two namespaces "a" and "b", each with one end of a veth pair: a has 10.77.0.1/24 on if_a,
// b has 10.77.0.2/24 on if_b. IPv6 duplicate-address detection is off, so link-local
// addresses are usable at once. Deleted (with the veth pair) on destruction.
class NetnsPair {
 public:
  // Nothing, with the reason in `why`, when namespaces cannot be made here.
  static std::optional<NetnsPair> create(const std::string& tag, std::string& why) {
    const std::string id = tag + std::to_string(::getpid());
    NetnsPair p;
    p.ns_a = "pdx" + id + "A";
    p.ns_b = "pdx" + id + "B";
    p.if_a = "pdx" + id + "a";
    p.if_b = "pdx" + id + "b";
    if (p.if_a.size() > 15) {
      why = "interface name too long: " + p.if_a;
      return std::nullopt;
    }
    p.made_ = true;
    const std::vector<std::string> steps = {
        "ip netns add " + p.ns_a,
        "ip netns add " + p.ns_b,
        "ip netns exec " + p.ns_a + " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0",
        "ip netns exec " + p.ns_b + " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0",
        "ip -n " + p.ns_a + " link add " + p.if_a + " type veth peer name " + p.if_b + " netns " + p.ns_b,
        "ip -n " + p.ns_a + " link set lo up",
        "ip -n " + p.ns_b + " link set lo up",
        "ip -n " + p.ns_a + " addr add 10.77.0.1/24 dev " + p.if_a,
        "ip -n " + p.ns_b + " addr add 10.77.0.2/24 dev " + p.if_b,
        "ip -n " + p.ns_a + " link set " + p.if_a + " up",
        "ip -n " + p.ns_b + " link set " + p.if_b + " up",
    };
    for (const auto& s : steps) {
      auto [rc, out] = shell(s);
      if (rc != 0) {
        why = "cannot set up network namespaces (`" + s + "` failed: " + out + ")";
        return std::nullopt;
      }
    }
    return p;
  }

  NetnsPair(NetnsPair&& o) noexcept
      : ns_a(std::move(o.ns_a)), ns_b(std::move(o.ns_b)), if_a(std::move(o.if_a)), if_b(std::move(o.if_b)),
        made_(std::exchange(o.made_, false)) {}
  NetnsPair& operator=(NetnsPair&& o) noexcept {
    if (this != &o) {
      remove();
      ns_a = std::move(o.ns_a);
      ns_b = std::move(o.ns_b);
      if_a = std::move(o.if_a);
      if_b = std::move(o.if_b);
      made_ = std::exchange(o.made_, false);
    }
    return *this;
  }
  ~NetnsPair() { remove(); }

  // Runs a command inside namespace a (or b) through `ip netns exec`.
  [[nodiscard]] int in_a(const std::string& cmd) const { return shell("ip netns exec " + ns_a + " " + cmd).first; }
  [[nodiscard]] int in_b(const std::string& cmd) const { return shell("ip netns exec " + ns_b + " " + cmd).first; }

  std::string ns_a, ns_b, if_a, if_b;

 private:
  NetnsPair() = default;
  void remove() {
    if (!made_) return;
    made_ = false;
    shell("ip netns del " + ns_a);
    shell("ip netns del " + ns_b);
  }
  bool made_ = false;
};

// A child process whose standard input and output are pipes; lines in, lines out.
// Stopped (by its own process id: SIGTERM, then SIGKILL after 5 s) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~ChildProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) (void)test::stop_child(pid_);
    if (from_child_ >= 0) ::close(from_child_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(to_child_, l.data(), l.size());
  }

  // The next line the child wrote, or nothing when the time is up or the child ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const pordavix::test::Deadline deadline(timeout);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (deadline.passed()) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(deadline.left().count()));
      if (r <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace pordavix::testing
