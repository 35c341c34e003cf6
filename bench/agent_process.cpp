/*
 * Starts a benchmark subject as a child process and talks to it over pipes: `start` spawns it with
 * its standard input and output on pipes and its standard error in a file, then a reader thread
 * splits its output into JSON lines, queuing "reply" lines in `replies_` and every other object in
 * `events_` under `mutex_`, and signalling `cv_`. `wait_listening`, `next_reply` and `next_event`
 * consume those queues, and `control` pairs a write with the next queued reply. `stop` closes the
 * child's input, reaps or kills it, then joins the reader. The free functions read a process's
 * memory, CPU time and context switches from /proc.
 */
#include "bench/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench/text_file.hpp"

extern char** environ;

namespace pordavix::bench {

namespace fs = std::filesystem;

namespace {

// The harness's environment: the caller's, with every folder the program writes to inside the
// benchmark's own folder, and no log output.
std::vector<std::string> child_environment(const fs::path& folder, unsigned workers) {
  std::vector<std::string> out;
  // Each prefix ends in "=", so only that exact name is dropped: "PORDAVIX_LOGFILE=" would stay.
  const char* const replaced[] = {"APPDATA=", "LOCALAPPDATA=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "TMPDIR=",
                                  "PORDAVIX_LOG=", "COMPUTERNAME=", "PORDAVIX_HARNESS_WORKERS="};
  for (char** e = environ; *e; ++e) {
    const std::string_view item(*e);
    bool skip = false;
    for (const char* r : replaced) skip = skip || item.starts_with(r);
    if (!skip) out.emplace_back(item);
  }
  // Appended after the filtered copy, so each of these names occurs exactly once.
  out.push_back("APPDATA=" + folder.string());
  out.push_back("LOCALAPPDATA=" + folder.string());
  out.push_back("XDG_CONFIG_HOME=" + folder.string());
  out.push_back("XDG_STATE_HOME=" + folder.string());
  out.push_back("TMPDIR=" + folder.string());
  out.push_back("PORDAVIX_LOG=off");
  out.push_back("COMPUTERNAME=BENCH-PC");
  out.push_back("PORDAVIX_HARNESS_WORKERS=" + std::to_string(workers));
  return out;
}

// The value of a "Key:   value kB" line of a /proc status file.
std::optional<std::uint64_t> status_field(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed at once by ":", so "VmRSS" does not match a longer name; strtoull
    // skips the blanks and stops at " kB", e.g. "VmRSS:    1234 kB" gives 1234, and a line without
    // a number gives 0, not none.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<AgentProcess>, std::string> AgentProcess::spawn(const std::string& harness,
                                                                              const fs::path& folder,
                                                                              const std::optional<json>& config,
                                                                              unsigned workers) {
  std::error_code ec;
  // The error is ignored; a folder that cannot be made shows up as a failed write or a failed
  // spawn.
  fs::create_directories(folder, ec);
  const fs::path config_path = folder / "config.json";
  // Without a config the path is still passed, so the harness reads whatever file is already
  // there.
  if (config) {
    std::ofstream out(config_path, std::ios::binary | std::ios::trunc);
    out << config->dump();
    if (!out) return std::unexpected("cannot write " + config_path.string());
  }
  return start({harness, config_path.string()}, child_environment(folder, workers), folder / "agent.stderr");
}

std::expected<std::unique_ptr<AgentProcess>, std::string> AgentProcess::spawn_echo(const fs::path& folder,
                                                                                   unsigned threads) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // This executable's own path, to run it again in echo mode.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the benchmark's executable: " + ec.message());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return start({self.string(), "--echo-server", std::to_string(threads)}, std::move(env), folder / "echo.stderr");
}

std::expected<std::unique_ptr<AgentProcess>, std::string> AgentProcess::start(std::vector<std::string> args,
                                                                              std::vector<std::string> env,
                                                                              const fs::path& stderr_path) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // If the first pipe2 fails the second is not tried; wrapping all four descriptors before the
  // check closes whichever ones were opened.
  const bool piped = ::pipe2(in_pipe, O_CLOEXEC) == 0 && ::pipe2(out_pipe, O_CLOEXEC) == 0;
  base::UniqueFd child_in(in_pipe[0]), our_in(in_pipe[1]), our_out(out_pipe[0]), child_out(out_pipe[1]);
  if (!piped) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  std::unique_ptr<AgentProcess> p(new AgentProcess());
  p->stderr_path_ = stderr_path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child opens its standard error at spawn time, truncating the file.
  posix_spawn_file_actions_addopen(&actions, 2, p->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<char*> envp;
  // The pointers point into `env` and `args`, which outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  p->spawned_at_ = std::chrono::steady_clock::now();
  // posix_spawn searches no PATH: args[0] must be a path to the executable.
  const int rc = ::posix_spawn(&p->pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends must close, or the reader never sees end of file on the child's
  // output and the child never sees its input end.
  child_in.reset();
  child_out.reset();
  if (rc != 0) {
    // With no pid, `stop` (and so the destructor) returns at once.
    p->pid_ = -1;
    return std::unexpected("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  p->stdin_fd_ = std::move(our_in);
  p->stdout_fd_ = std::move(our_out);
  // The thread holds a raw pointer; `stop`, called by the destructor, joins it before the object
  // goes.
  p->reader_ = std::thread([raw = p.get()] { raw->read_stdout(); });
  return p;
}

AgentProcess::~AgentProcess() { (void)stop(std::chrono::seconds(5)); }

void AgentProcess::read_stdout() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the child and everything sharing its output have closed it.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Only complete lines are parsed; a partial one waits for the next read, e.g.
    // `{"event":"reply"}\n{"ty` queues one reply and keeps `{"ty`.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Parsing without exceptions: bad lines and non-objects are dropped.
      json line = json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                              pending.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
      if (line.is_discarded() || !line.is_object()) continue;
      std::lock_guard lock(mutex_);
      if (line.value("event", "") == "reply")
        replies_.push_back(std::move(line));
      else
        events_.push_back(std::move(line));
      cv_.notify_all();
    }
    pending.erase(0, start);
  }
  // Setting `ended_` under the lock and notifying releases every waiter, which then stops waiting
  // for lines that cannot come.
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::expected<std::uint16_t, std::string> AgentProcess::wait_listening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool ok = cv_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
  if (!ok) return std::unexpected("no \"listening\" line in time");
  // Output ended with no event at all: the child's standard error says why.
  if (events_.empty()) return std::unexpected("the agent ended before listening: " + stderr_text());
  json first = std::move(events_.front());
  events_.pop_front();
  // The first event is consumed even when it is not "listening".
  if (first.value("event", "") != "listening") return std::unexpected("unexpected first line: " + first.dump());
  return first.at("port").get<std::uint16_t>();
}

bool AgentProcess::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void AgentProcess::send_control(const json& op) {
  std::string line = op.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // Partial writes are continued and EINTR retried; on any other failure the rest of the line is
    // dropped without report.
    const ssize_t n = ::write(stdin_fd_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<json> AgentProcess::next_reply(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // None on timeout, or once output has ended with no reply left; replies queued before the end
  // are still returned.
  if (!cv_.wait_for(lock, timeout, [&] { return !replies_.empty() || ended_; }) || replies_.empty())
    return std::nullopt;
  json r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

std::optional<json> AgentProcess::control(const json& op, std::chrono::milliseconds timeout) {
  // Replies are not matched to requests: an untaken reply from an earlier `send_control` is
  // returned here instead.
  send_control(op);
  return next_reply(timeout);
}

std::optional<json> AgentProcess::next_event(const std::string& type, std::chrono::milliseconds timeout) {
  // One deadline for the whole call, across any number of wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!events_.empty()) {
      json e = std::move(events_.front());
      events_.pop_front();
      // Events of other types are discarded, not requeued, so later calls cannot see them.
      if (e.value("type", "") == type) return e;
    }
    // Checked after draining, so events queued before the end are still delivered.
    if (ended_) return std::nullopt;
    // Without a predicate a spurious wake-up just loops; after a timeout, events that arrived
    // meanwhile are still drained.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return std::nullopt;
  }
}

int AgentProcess::stop(std::chrono::milliseconds timeout) {
  // `exited_` makes a second call a no-op returning 0.
  if (pid_ < 0 || exited_) return 0;
  // Closing its input is the harness's signal to end.
  stdin_fd_.reset();
  int status = 0;
  int result = -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // Past the deadline: kill and reap, and the result stays -1, as it does for a child ended by a
    // signal.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exited_ = true;
  // Joined only after the child is reaped; the reader ends when its output reaches end of file.
  if (reader_.joinable()) reader_.join();
  stdout_fd_.reset();
  return result;
}

std::string AgentProcess::stderr_text() const { return read_text(stderr_path_).value_or(""); }

std::optional<std::uint64_t> resident_kib(pid_t pid) {
  auto status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return std::nullopt;
  // VmRSS is the current resident size, VmHWM below the peak, both in kiB.
  return status_field(*status, "VmRSS");
}

std::optional<std::uint64_t> peak_resident_kib(pid_t pid) {
  auto status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return std::nullopt;
  return status_field(*status, "VmHWM");
}

std::optional<std::uint64_t> cpu_time_ns(pid_t pid) {
  auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold blanks.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // `close + 2` skips ") " so the first field read is the state.
  std::istringstream in(stat->substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (fields.size() < 13) return std::nullopt;
  const std::uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  // Ticks to nanoseconds: with 100 ticks per second each tick is 10,000,000 ns, so 250 ticks give
  // 2,500,000,000 ns.
  return ticks * (1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadSwitches> out;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    const auto status = read_text(entry.path() / "status");
    // A thread that ended between the listing and this read has no status and is skipped.
    if (!status) continue;
    ThreadSwitches t;
    auto comm = read_text(entry.path() / "comm").value_or("?");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    t.name = comm;
    t.switches = status_field(*status, "voluntary_ctxt_switches").value_or(0) +
                 status_field(*status, "nonvoluntary_ctxt_switches").value_or(0);
    // The first number in schedstat is the time on a CPU in nanoseconds.
    t.cpu_ns = std::strtoull(read_text(entry.path() / "schedstat").value_or("0").c_str(), nullptr, 10);
    // The task directory's name is the thread id.
    out.emplace(static_cast<pid_t>(std::stoi(entry.path().filename().string())), std::move(t));
  }
  return out;
}

}  // namespace pordavix::bench
