#include "bench/desktop_rest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.hpp"  // header only: the benchmark links none of the agent's code
#include "bench/text_file.hpp"

// Last: Xlib's macros (None, Status, Bool...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace pordavix::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = 120s;  // a limit for failures only: a sanitizer build starts slowly
constexpr auto kSample = 200ms;     // how often the threads of the tree are read
constexpr const char* kWindowTitle = "Pordavix";
constexpr const char* kCatalogThread = "pordavix-catalo";  // the catalog worker, as /proc names it
// The first span starts once the program's start-up is over: the page's first refresh and QR
// code, the garbage the script engine collects after them, and the updater's first look for a
// release a minute after start.
constexpr auto kStartUpOver = 75s;
// The namespace's own network: an interface with a documentation address, so that the page
// has an address to show and a QR code to draw, as on a computer with a network.
constexpr const char* kNetworkAddress = "192.0.2.10/24";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "desktop at rest: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The number after "Key:" on a line of a /proc status or smaps file (0 when absent).
std::uint64_t field_of(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    if (line_start && at + key.size() < text.size() && text[at + key.size()] == ':')
      return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
    at += key.size();
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Child processes

// A process the benchmark started, with its output in a file; optionally one pipe through which
// it reports (Xvfb's display number, the bus address, the floor's "ready"), placed on a chosen
// descriptor of the child.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(report_, o.report_);
    std::swap(pending_, o.pending_);
    std::swap(log_, o.log_);
    return *this;
  }
  ~Child() {
    report_.reset();
    if (pid_ > 0) (void)stop(5s);
  }

  // report_fd: the child's descriptor for the reporting pipe (-1: none; 1: its standard output).
  // own_group: the child leads a process group of its own (stopped as a group).
  static std::expected<Child, std::string> start(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env, const fs::path& log,
                                                 int report_fd = -1, bool own_group = false) {
    Child c;
    c.log_ = log;
    int pipe_fds[2] = {-1, -1};
    if (report_fd >= 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
      return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    base::UniqueFd read_end(pipe_fds[0]);
    base::UniqueFd write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (report_fd >= 0) posix_spawn_file_actions_adddup2(&actions, write_end.get(), report_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = args;
    std::vector<char*> argv;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&c.pid_, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    write_end.reset();  // the child has its copy
    if (rc != 0) {
      c.pid_ = -1;
      return std::unexpected(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
    }
    c.report_ = std::move(read_end);
    return c;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line the child reports, or none by the deadline (or when it closed the pipe).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0 || !report_) return std::nullopt;
      pollfd p{report_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(report_.get(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Whether it still runs; its exit status once it has ended.
  std::optional<int> exited() {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  // Waits for the end by itself; the exit status, or none by the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (auto s = exited()) return s;
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // SIGTERM (to the group when it leads one), then SIGKILL after the timeout; the exit status.
  int stop(std::chrono::milliseconds timeout, bool group = false) {
    if (pid_ <= 0) return status_.value_or(0);
    ::kill(group ? -pid_ : pid_, SIGTERM);
    if (auto s = wait(timeout)) return *s;
    ::kill(group ? -pid_ : pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
    return -1;
  }

  [[nodiscard]] std::string log_tail() const {
    const auto text = read_text(log_).value_or("");
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd report_;
  std::string pending_;
  fs::path log_;
  std::optional<int> status_;
};

// ------------------------------------------------------------------------------------------------
// Reading a process tree from /proc

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto stat = read_text(entry.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    // After the name: the state, then the parent's id.
    const pid_t parent = static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
    children[parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (!fs::exists(fs::path("/proc") / std::to_string(p))) continue;
    out.push_back(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return out;
}

std::string comm_of(const fs::path& proc_entry) { return trimmed(read_text(proc_entry / "comm").value_or("?")); }

struct Reading {
  std::string process;  // the process's part in the tree: main, web, network, watchdog
  std::string thread;
  std::uint64_t switches = 0;  // voluntary + involuntary context switches: each one a wake-up
  std::uint64_t cpu_ns = 0;    // time on a CPU (schedstat)
};

// The processes of a tree by their part: the root is "main"; WebKit names its helper processes;
// a child named like the root is the program's second instance of itself, its watchdog.
std::string part_of(pid_t pid, pid_t root, const std::string& comm, const std::string& root_comm) {
  if (pid == root) return "main";
  if (comm.starts_with("WebKitWebProces")) return "web";
  if (comm.starts_with("WebKitNetworkPr")) return "network";
  if (comm == root_comm) return "watchdog";
  return comm;
}

using Readings = std::map<pid_t, Reading>;  // by thread id

Readings read_threads(pid_t root, const std::vector<pid_t>& pids) {
  Readings out;
  const std::string root_comm = comm_of(fs::path("/proc") / std::to_string(root));
  for (pid_t pid : pids) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string part = part_of(pid, root, comm_of(proc), root_comm);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "task", ec)) {
      const auto status = read_text(entry.path() / "status");
      if (!status) continue;
      Reading r;
      r.process = part;
      r.thread = comm_of(entry.path());
      r.switches = field_of(*status, "voluntary_ctxt_switches") + field_of(*status, "nonvoluntary_ctxt_switches");
      r.cpu_ns = std::strtoull(read_text(entry.path() / "schedstat").value_or("0").c_str(), nullptr, 10);
      out.emplace(static_cast<pid_t>(std::stol(entry.path().filename().string())), std::move(r));
    }
  }
  return out;
}

// Reads the tree for a span: every thread's wake-ups and CPU time from its reading at the start
// (or from its birth) to its last reading (or its end), and each process's PSS at the end.
json measure_tree(pid_t root, std::chrono::milliseconds span) {
  auto pids = tree_of(root);
  const Readings first = read_threads(root, pids);
  Readings last = first;
  const auto start = SteadyClock::now();
  auto rescan = start;
  Readings now_readings = first;
  while (SteadyClock::now() - start < span) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kSample, span - (SteadyClock::now() - start)));
    if (SteadyClock::now() - rescan >= 1s) {
      pids = tree_of(root);
      rescan = SteadyClock::now();
    }
    now_readings = read_threads(root, pids);
    for (auto& [tid, r] : now_readings) last[tid] = r;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  std::map<std::string, json> processes;
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> threads;
  int started = 0, ended = 0;
  for (const auto& [tid, r] : last) {
    const auto base = first.find(tid);
    const bool born = base == first.end();
    started += born ? 1 : 0;
    ended += now_readings.contains(tid) ? 0 : 1;
    const std::uint64_t switches = r.switches - (born ? 0 : std::min(r.switches, base->second.switches));
    const std::uint64_t cpu = r.cpu_ns - (born ? 0 : std::min(r.cpu_ns, base->second.cpu_ns));
    auto& p = processes[r.process];
    if (p.is_null()) p = json{{"switches", 0}, {"cpu_ns", 0}, {"pss_kib", 0}, {"processes", 0}};
    p["switches"] = p["switches"].get<std::uint64_t>() + switches;
    p["cpu_ns"] = p["cpu_ns"].get<std::uint64_t>() + cpu;
    auto& t = threads[{r.process, r.thread}];
    t.first += switches;
    t.second += cpu;
  }
  const std::string root_comm = comm_of(fs::path("/proc") / std::to_string(root));
  for (pid_t pid : tree_of(root)) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string part = part_of(pid, root, comm_of(proc), root_comm);
    auto& p = processes[part];
    if (p.is_null()) p = json{{"switches", 0}, {"cpu_ns", 0}, {"pss_kib", 0}, {"processes", 0}};
    p["pss_kib"] = p["pss_kib"].get<std::uint64_t>() + field_of(read_text(proc / "smaps_rollup").value_or(""), "Pss");
    p["processes"] = p["processes"].get<int>() + 1;
  }
  json out{{"seconds", seconds}, {"threads_started", started}, {"threads_ended", ended}};
  out["processes"] = json::object();
  for (auto& [part, p] : processes) out["processes"][part] = std::move(p);
  out["threads"] = json::array();
  for (const auto& [key, t] : threads)
    if (t.first > 0 || t.second > 0)
      out["threads"].push_back(json{{"process", key.first}, {"thread", key.second}, {"switches", t.first}, {"cpu_ns", t.second}});
  return out;
}

// ------------------------------------------------------------------------------------------------
// The virtual display

// The settings window as the X server sees it: found by its title, shown or not, closed as a
// window manager closes it.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& name) {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // a window may go at any time
    display_ = XOpenDisplay(name.c_str());
    if (!display_) fail("cannot open the display " + name);
  }
  ~VirtualDisplay() { XCloseDisplay(display_); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  std::optional<Window> find(const std::string& title) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i)
      if (title_of(children[i]) == title) found = children[i];
    if (children) XFree(children);
    return found;
  }

  // The window's title as GTK sets it (_NET_WM_NAME, in UTF-8), else its WM_NAME.
  std::string title_of(Window w) {
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    if (XGetWindowProperty(display_, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (type == utf8 && format == 8) title.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // What a window manager sends when the user closes the window.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

  // Waits until the window with this title exists and is (or is not) viewable.
  Window wait_for(const std::string& title, std::optional<bool> viewable_wanted, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (auto w = find(title)) {
        if (!viewable_wanted || viewable(*w) == *viewable_wanted) return *w;
      }
      if (SteadyClock::now() > deadline)
        fail(fmt::format("the window \"{}\" did not {} in time", title,
                         !viewable_wanted ? "appear" : *viewable_wanted ? "show" : "hide"));
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  ::Display* display_ = nullptr;
};

// ------------------------------------------------------------------------------------------------
// The phases

struct Session {
  fs::path folder;
  Child xvfb;
  Child bus;
  std::string display;
  std::vector<std::string> env;
};

// The environment every process of the section gets: the caller's, less what would reach the
// user's own session, display, folders or program; plus the private ones.
std::vector<std::string> session_environment(const fs::path& folder, const std::string& display,
                                             const std::string& bus) {
  const char* const dropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_",
                                 "APPDATA=", "LOCALAPPDATA=", "TMPDIR=", "PORDAVIX_", "COMPUTERNAME=",
                                 "GDK_BACKEND=", "NO_AT_BRIDGE=", "ASAN_OPTIONS="};
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view item(*e);
    if (std::none_of(std::begin(dropped), std::end(dropped), [&](const char* d) { return item.starts_with(d); }))
      out.emplace_back(item);
  }
  out.push_back("DISPLAY=" + display);
  out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  out.push_back("HOME=" + (folder / "home").string());
  out.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
  out.push_back("TMPDIR=" + (folder / "tmp").string());
  out.push_back("PORDAVIX_PLATFORM_CONTROL=" + (folder / "runtime" / "pordavix-platform" / "control.sock").string());
  // No API: nothing is posted anywhere (set and empty switches the built-in address off).
  out.push_back("PORDAVIX_API_URL=");
  out.push_back("COMPUTERNAME=BENCH-PC");
  out.push_back("GDK_BACKEND=x11");
  out.push_back("NO_AT_BRIDGE=1");
  out.push_back("ASAN_OPTIONS=detect_leaks=0");
  return out;
}

Session start_session(const fs::path& folder) {
  Session s;
  s.folder = folder;
  for (const char* sub : {"home", "runtime", "tmp"}) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
    ::chmod((folder / sub).c_str(), 0700);
  }
  auto xvfb = Child::start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                           session_environment(folder, "", ""), folder / "xvfb.log", 3, true);
  if (!xvfb) fail(xvfb.error());
  s.xvfb = std::move(*xvfb);
  auto number = s.xvfb.read_line(60s);
  if (!number || number->empty()) fail("Xvfb reported no display\n" + s.xvfb.log_tail());
  s.display = ":" + *number;
  auto bus = Child::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                          session_environment(folder, s.display, ""), folder / "dbus.log", 3, true);
  if (!bus) fail(bus.error());
  s.bus = std::move(*bus);
  auto address = s.bus.read_line(60s);
  if (!address || address->empty()) fail("the session bus reported no address\n" + s.bus.log_tail());
  s.env = session_environment(folder, s.display, *address);
  return s;
}

void end_session(Session& s) {
  (void)s.bus.stop(5s, true);
  (void)s.xvfb.stop(5s, true);
}

// Ends a process and waits until every process of its tree has gone (the web processes and the
// watchdog end after it).
int stop_tree(Child& child, std::chrono::milliseconds timeout) {
  const auto tree = tree_of(child.pid());
  const int status = child.stop(timeout);
  const auto deadline = SteadyClock::now() + timeout;
  for (pid_t p : tree) {
    while (fs::exists(fs::path("/proc") / std::to_string(p)) && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (fs::exists(fs::path("/proc") / std::to_string(p))) ::kill(p, SIGKILL);
  }
  return status;
}

json measure_floor(Session& s, const DesktopRestOptions& o, bool hidden, const std::string& label) {
  std::vector<std::string> args{o.floor};
  if (hidden) args.emplace_back("--hidden");
  auto floor = Child::start(args, s.env, s.folder / "floor.log", 1);
  if (!floor) fail(floor.error());
  const auto ready = floor->read_line(kStartLimit);
  if (!ready || *ready != "ready") fail("the floor's page did not load\n" + floor->log_tail());
  std::fprintf(stderr, "  %s...\n", label.c_str());
  std::this_thread::sleep_for(o.settle);
  json figures = measure_tree(floor->pid(), o.span);
  if (const int status = stop_tree(*floor, 20s); status != 0) fail(fmt::format("the floor ended with {}", status));
  return figures;
}

// Runs the platform tool (its status or a scene) against the program's control socket.
bool run_tool(const Session& s, const DesktopRestOptions& o, const std::vector<std::string>& tool_args) {
  std::vector<std::string> args{(o.root / "tools" / "pordavix-platform").string()};
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  auto tool = Child::start(args, s.env, s.folder / "tool.log");
  if (!tool) fail(tool.error());
  const auto status = tool->wait(60s);
  return status && *status == 0;
}

void write_config(const Session& s, const DesktopRestOptions& o) {
  // A paired phone and the running version: the program starts with its window hidden, as it
  // does at login on a computer already set up.
  const json config{{"last_run_version", o.version},
                    {"paired_devices", json::array({json{{"device_id", "bench-phone-000"},
                                                         {"name", "Bench Phone"},
                                                         {"token_hash", std::string(64, '0')},
                                                         {"paired_at", 1'700'000'000'000},
                                                         {"last_seen", nullptr},
                                                         {"platform", "android"}}})}};
  const fs::path path = s.folder / "home" / ".config" / "Pordavix" / "config.json";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << config.dump(2);
  if (!out) fail("cannot write " + path.string());
}

json measure_program(Session& s, const DesktopRestOptions& o) {
  write_config(s, o);
  auto program = Child::start({o.program}, s.env, s.folder / "program.log");
  if (!program) fail(program.error());
  const auto started = SteadyClock::now();
  const auto deadline = started + kStartLimit;
  while (!run_tool(s, o, {"status"})) {
    if (program->exited()) fail("the program ended at start\n" + program->log_tail());
    if (SteadyClock::now() > deadline) fail("the program's control socket never answered\n" + program->log_tail());
    std::this_thread::sleep_for(200ms);
  }
  // The scene `make run` starts with: two players, one playing.
  if (!run_tool(s, o, {"scene", (o.root / "tools" / "scene" / "run.scene").string()}))
    fail("the scene did not load\n" + read_text(s.folder / "tool.log").value_or(""));
  json out;
  std::fprintf(stderr, "  the program, window hidden...\n");
  std::this_thread::sleep_for(o.settle);
  if (!o.smoke) std::this_thread::sleep_until(started + kStartUpOver);
  out["hidden_from_s"] = std::chrono::duration<double>(SteadyClock::now() - started).count();
  // A window never shown has no X window yet.
  VirtualDisplay x(s.display);
  if (const auto w = x.find(kWindowTitle); w && x.viewable(*w))
    fail("the settings window showed at start (is the configured version the program's?)");
  out["hidden"] = measure_tree(program->pid(), o.span);

  // A second launch hands over to the running program, which shows its window.
  auto second = Child::start({o.program}, s.env, s.folder / "second-launch.log");
  if (!second) fail(second.error());
  if (const auto status = second->wait(kStartLimit); !status || *status != 0)
    fail("the second launch did not hand over\n" + second->log_tail());
  const Window window = x.wait_for(kWindowTitle, true, kStartLimit);
  std::fprintf(stderr, "  the program, window shown...\n");
  std::this_thread::sleep_for(o.settle);
  out["shown_from_s"] = std::chrono::duration<double>(SteadyClock::now() - started).count();
  // Twice as long: the page's script engine collects its garbage about once a minute while the
  // page refreshes, a burst of its helper threads that a short span may or may not catch.
  out["shown"] = measure_tree(program->pid(), 2 * o.span);

  // Closed as the user closes it: to the tray.
  x.close(window);
  (void)x.wait_for(kWindowTitle, false, 60s);
  std::fprintf(stderr, "  the program, closed to the tray...\n");
  std::this_thread::sleep_for(o.settle);
  out["closed"] = measure_tree(program->pid(), o.span);

  if (const int status = stop_tree(*program, 30s); status != 0)
    fail(fmt::format("the program ended with {}\n{}", status, program->log_tail()));
  return out;
}

std::string load_average() { return trimmed(read_text("/proc/loadavg").value_or("")); }

// ------------------------------------------------------------------------------------------------
// The report

double per_second(const json& phase, const json& value) { return value.get<double>() / phase.at("seconds").get<double>(); }

struct Figure {
  double wakeups = 0;  // per second
  double cpu_ms = 0;   // per second
  double pss_mib = 0;
};

// The figures of some processes of a phase (all when none is named), less some threads.
Figure figure_of(const json& phase, const std::vector<std::string>& parts = {},
                 const std::set<std::pair<std::string, std::string>>& less = {}) {
  Figure f;
  for (const auto& [part, p] : phase.at("processes").items()) {
    if (!parts.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) continue;
    f.wakeups += per_second(phase, p.at("switches"));
    f.cpu_ms += per_second(phase, p.at("cpu_ns")) / 1e6;
    f.pss_mib += p.at("pss_kib").get<double>() / 1024.0;
  }
  for (const auto& t : phase.at("threads")) {
    if (!less.contains({t.at("process").get<std::string>(), t.at("thread").get<std::string>()})) continue;
    if (!parts.empty() && std::find(parts.begin(), parts.end(), t.at("process")) == parts.end()) continue;
    f.wakeups -= per_second(phase, t.at("switches"));
    f.cpu_ms -= per_second(phase, t.at("cpu_ns")) / 1e6;
  }
  return f;
}

Figure mean(const Figure& a, const Figure& b) {
  return Figure{(a.wakeups + b.wakeups) / 2, (a.cpu_ms + b.cpu_ms) / 2, (a.pss_mib + b.pss_mib) / 2};
}

std::string ratio(double measured, double floor) {
  if (!(floor > 0.0)) return "n/a";
  return fmt::format("{:.1f}×", measured / floor);
}

// "main 3.1/s 2.0 ms/s 60 MiB; web ..." for each process of a phase, and its busiest threads.
std::string processes_text(const json& phase) {
  std::string out;
  for (const auto& [part, p] : phase.at("processes").items()) {
    out += fmt::format("{}{} {:.1f}/s, {:.2f} ms/s, {:.1f} MiB", out.empty() ? "" : "; ", part,
                       per_second(phase, p.at("switches")), per_second(phase, p.at("cpu_ns")) / 1e6,
                       p.at("pss_kib").get<double>() / 1024.0);
  }
  return out;
}

std::string threads_text(const json& phase, std::size_t top) {
  std::vector<std::pair<double, std::string>> list;
  for (const auto& t : phase.at("threads")) {
    const double w = per_second(phase, t.at("switches"));
    if (w < 0.05) continue;
    list.emplace_back(w, fmt::format("{}/{} {:.1f}/s ({:.2f} ms/s)", t.at("process").get<std::string>(),
                                     t.at("thread").get<std::string>(), w, per_second(phase, t.at("cpu_ns")) / 1e6));
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < top; ++i) out += (i ? ", " : "") + list[i].second;
  return out.empty() ? "none woke" : out;
}

}  // namespace

std::vector<std::string> desktop_rest_arguments(const DesktopRestOptions& o, const fs::path& folder,
                                                const fs::path& out_json) {
  std::vector<std::string> args{"--desktop-rest",
                                "--program", o.program,
                                "--floor", o.floor,
                                "--root", o.root.string(),
                                "--version", o.version,
                                "--settle-ms", std::to_string(o.settle.count()),
                                "--span-ms", std::to_string(o.span.count()),
                                "--folder", folder.string(),
                                "--out-json", out_json.string()};
  if (o.smoke) args.emplace_back("--smoke");
  return args;
}

// Inside the namespace: loopback up, and an interface of the namespace's own with an address (a
// dummy one, or one end of a pair whose both ends stay inside where there is no dummy driver);
// false when that cannot be done here (the page then shows no address).
bool make_network(const fs::path& folder) {
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto child = Child::start(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, folder / "network.log");
    const auto status = child ? child->wait(20s) : std::nullopt;
    return status && *status == 0;
  };
  if (!ip({"link", "set", "lo", "up"})) return false;
  if (!ip({"link", "add", "pdx0", "type", "dummy"})) {
    if (!ip({"link", "add", "pdx0", "type", "veth", "peer", "name", "pdx1"}) || !ip({"link", "set", "pdx1", "up"}))
      return false;
  }
  return ip({"addr", "add", kNetworkAddress, "dev", "pdx0"}) && ip({"link", "set", "pdx0", "up"});
}

int run_desktop_rest(const DesktopRestOptions& o, const fs::path& folder, const fs::path& out_json) {
  json out;
  out["load_before"] = load_average();
  std::error_code ec;
  fs::create_directories(folder, ec);
  out["network"] = make_network(folder) ? std::string(kNetworkAddress) : std::string();
  const auto started = SteadyClock::now();
  Session s = start_session(folder);
  std::fprintf(stderr, "the desktop program at rest (display %s)...\n", s.display.c_str());
  out["floor_before"] = json{{"shown", measure_floor(s, o, false, "bare WebKitGTK window, shown")},
                             {"hidden", measure_floor(s, o, true, "bare WebKitGTK window, hidden")}};
  out["program"] = measure_program(s, o);
  // The smoke run measures the floor once.
  out["floor_after"] = o.smoke ? out["floor_before"]
                               : json{{"shown", measure_floor(s, o, false, "bare WebKitGTK window again, shown")},
                                      {"hidden", measure_floor(s, o, true, "bare WebKitGTK window again, hidden")}};
  end_session(s);
  out["load_after"] = load_average();
  out["seconds"] = std::chrono::duration<double>(SteadyClock::now() - started).count();
  out["span_s"] = std::chrono::duration<double>(o.span).count();
  out["settle_s"] = std::chrono::duration<double>(o.settle).count();
  std::ofstream file(out_json, std::ios::trunc);
  file << out.dump(1);
  if (!file) fail("cannot write " + out_json.string());
  return 0;
}

std::expected<json, std::string> measure_desktop_rest(const DesktopRestOptions& o, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the benchmark's executable: " + ec.message());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);

  // A network namespace of its own (through a user namespace when not root), with no interface
  // but its own loopback, which stays down; and a process namespace, so that every process of
  // the section ends with it whatever happens, and /proc shows only them.
  std::vector<std::string> unshare{"unshare", "--net", "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) unshare.emplace_back("--map-root-user");
  unshare.emplace_back("--");
  {
    auto probe_args = unshare;
    probe_args.emplace_back("true");
    auto probe = Child::start(probe_args, env, folder / "unshare.log");
    const auto status = probe ? probe->wait(30s) : std::nullopt;
    if (!status || *status != 0)
      return std::unexpected("no private network namespace can be made here: " +
                             trimmed(read_text(folder / "unshare.log").value_or("")));
  }
  const fs::path out_json = folder / "desktop-rest.json";
  auto args = unshare;
  args.push_back(self.string());
  for (auto& a : desktop_rest_arguments(o, folder / "session", out_json)) args.push_back(std::move(a));
  auto child = Child::start(args, env, folder / "desktop-rest.log");
  if (!child) return std::unexpected(child.error());
  const auto status = child->wait(std::chrono::minutes(30));
  if (!status) {
    (void)child->stop(10s);
    return std::unexpected("the measurement did not end in time\n" + child->log_tail());
  }
  if (*status != 0) return std::unexpected(fmt::format("the measurement failed ({})\n{}", *status, child->log_tail()));
  auto text = read_text(out_json);
  if (!text) return std::unexpected("no figures from the measurement");
  json figures = json::parse(*text, nullptr, false);
  if (figures.is_discarded()) return std::unexpected("unreadable figures from the measurement");
  return figures;
}

DesktopSection desktop_section(const json& f, bool smoke) {
  DesktopSection out;
  const auto& program = f.at("program");
  const Figure floor_shown = mean(figure_of(f.at("floor_before").at("shown")), figure_of(f.at("floor_after").at("shown")));
  const Figure floor_hidden = mean(figure_of(f.at("floor_before").at("hidden")), figure_of(f.at("floor_after").at("hidden")));
  const Figure floor_web_shown =
      mean(figure_of(f.at("floor_before").at("shown"), {"web"}), figure_of(f.at("floor_after").at("shown"), {"web"}));
  auto target_if_full = [smoke](bool met) { return smoke ? std::optional<bool>() : std::optional<bool>(met); };

  const Figure web_shown = figure_of(program.at("shown"), {"web"});
  out.rows.push_back({"Web process, window shown, page still: CPU time per second", "<= 2× the floor's",
                      fmt::format("{:.2f} ms/s", web_shown.cpu_ms), fmt::format("{:.2f} ms/s", floor_web_shown.cpu_ms),
                      ratio(web_shown.cpu_ms, floor_web_shown.cpu_ms),
                      target_if_full(web_shown.cpu_ms <= 2 * floor_web_shown.cpu_ms)});
  out.rows.push_back({"Web process, window shown, page still: wake-ups per second", "<= 2× the floor's",
                      fmt::format("{:.1f}/s", web_shown.wakeups), fmt::format("{:.1f}/s", floor_web_shown.wakeups),
                      ratio(web_shown.wakeups, floor_web_shown.wakeups),
                      target_if_full(web_shown.wakeups <= 2 * floor_web_shown.wakeups)});
  const Figure tree_shown = figure_of(program.at("shown"));
  out.rows.push_back({"Whole tree, window shown: CPU time per second", "", fmt::format("{:.2f} ms/s", tree_shown.cpu_ms),
                      fmt::format("{:.2f} ms/s", floor_shown.cpu_ms), ratio(tree_shown.cpu_ms, floor_shown.cpu_ms),
                      std::nullopt});
  out.rows.push_back({"Whole tree, window shown: wake-ups per second", "", fmt::format("{:.1f}/s", tree_shown.wakeups),
                      fmt::format("{:.1f}/s", floor_shown.wakeups), ratio(tree_shown.wakeups, floor_shown.wakeups),
                      std::nullopt});

  // Hidden: what is beyond the player catalog's once-a-second refresh (its worker thread).
  const std::set<std::pair<std::string, std::string>> catalog{{"main", kCatalogThread}};
  for (const auto& [key, label] : {std::pair{"hidden", "window hidden since start"},
                                   std::pair{"closed", "window closed to the tray after showing"}}) {
    const auto& phase = program.at(key);
    const Figure all = figure_of(phase);
    const Figure beyond = figure_of(phase, {}, catalog);
    out.rows.push_back({fmt::format("Whole tree, {}: wake-ups per second beyond the catalog refresh", label), "<= 3",
                        fmt::format("{:.1f}/s (all: {:.1f}/s)", beyond.wakeups, all.wakeups),
                        fmt::format("{:.1f}/s", floor_hidden.wakeups), ratio(beyond.wakeups, floor_hidden.wakeups),
                        target_if_full(beyond.wakeups <= 3.0)});
    out.rows.push_back({fmt::format("Whole tree, {}: CPU time per second beyond the catalog refresh", label),
                        "<= 2 ms/s", fmt::format("{:.2f} ms/s (all: {:.2f} ms/s)", beyond.cpu_ms, all.cpu_ms),
                        fmt::format("{:.2f} ms/s", floor_hidden.cpu_ms), ratio(beyond.cpu_ms, floor_hidden.cpu_ms),
                        target_if_full(beyond.cpu_ms <= 2.0)});
  }
  for (const auto& [key, label, floor] :
       {std::tuple{"hidden", "window hidden since start", floor_hidden}, std::tuple{"shown", "window shown", floor_shown},
        std::tuple{"closed", "closed to the tray", floor_hidden}}) {
    const Figure all = figure_of(program.at(key));
    out.rows.push_back({fmt::format("Whole tree's PSS, {}", label), "", fmt::format("{:.1f} MiB", all.pss_mib),
                        fmt::format("{:.1f} MiB", floor.pss_mib), ratio(all.pss_mib, floor.pss_mib), std::nullopt});
  }

  out.details = {
      fmt::format("The program: the real `pordavix` (for `make bench` the RelWithDebInfo build of build/release), "
                  "started as `make run` starts it on a private Xvfb display and session bus, with a HOME, "
                  "runtime and temporary folder of its own (so no running instance is handed over to), inside a "
                  "private network namespace with no API address (`PORDAVIX_API_URL` empty), and the scene "
                  "`make run` loads (tools/scene/run.scene: two players, one playing). Its configuration holds a "
                  "paired phone and the running version, so it starts hidden, as at login on a computer set up "
                  "already. Phases: hidden since start (measured from {:.0f} s after the start, when the start-up "
                  "is over: the page's first refresh and QR code, the garbage its script engine collects after "
                  "them, and the updater's first look for a release a minute after start); shown by a second "
                  "launch (which hands over; measured from {:.0f} s after the start, over twice the span, since "
                  "the page's script engine collects garbage about once a minute while the page refreshes); "
                  "closed to the tray by the window manager's close message. Each phase waits at least {:.0f} s "
                  "after the window changed; the span is {:.0f} s.",
                  program.at("hidden_from_s").get<double>(), program.at("shown_from_s").get<double>(),
                  f.at("settle_s").get<double>(), f.at("span_s").get<double>()),
      "The floor: bench/webkit_floor, a bare GTK window with one WebKitGTK view (default settings) showing a "
      "still page of about the settings page's size and structure, without script, on the same display, "
      "shown and hidden (loaded but never shown); measured before and after the program, and the table "
      "divides by the mean of the two runs. Its processes: the window's, the web process and the network "
      "process.",
      "How: every 200 ms the benchmark reads each thread of the process tree (the program and all its "
      "descendants: web and network processes, the watchdog) from /proc: voluntary + involuntary context "
      "switches (/proc/PID/task/TID/status; each is a wake-up) and time on a CPU (schedstat), summed over "
      "the threads; a thread that ends counts up to its last reading, one that starts from its birth. PSS: "
      "/proc/PID/smaps_rollup at the end of each span, summed over the tree. The catalog refresh is the "
      "player catalog's worker thread (`pordavix-catalo`), which the program must wake once a second.",
      f.at("network").get<std::string>().empty()
          ? std::string("The namespace has no network of its own here (no interface could be made): the "
                        "page shows no address and no QR code.")
          : fmt::format("The namespace's network: an interface of its own with {}, so that the page shows that address "
                        "and its QR code.",
                        f.at("network").get<std::string>()),
      fmt::format("Load average before the section: {}; after: {}. The section took {:.0f} s.",
                  f.at("load_before").get<std::string>(), f.at("load_after").get<std::string>(), f.at("seconds").get<double>()),
  };
  for (const auto& [key, label] : {std::pair{"hidden", "Hidden since start"}, std::pair{"shown", "Shown, page still"},
                                   std::pair{"closed", "Closed to the tray"}}) {
    const auto& phase = program.at(key);
    out.details.push_back(fmt::format("{}, by process: {}. Threads that woke: {}. Threads started / ended during "
                                      "the span: {} / {}.",
                                      label, processes_text(phase), threads_text(phase, 12),
                                      phase.at("threads_started").get<int>(), phase.at("threads_ended").get<int>()));
  }
  for (const auto& [key, label] : {std::pair{"shown", "The floor shown"}, std::pair{"hidden", "The floor hidden"}}) {
    const auto& before = f.at("floor_before").at(key);
    const auto& after = f.at("floor_after").at(key);
    out.details.push_back(fmt::format("{} (before; after), by process: {}; {}. Threads that woke (before): {}.", label,
                                      processes_text(before), processes_text(after), threads_text(before, 8)));
  }
  return out;
}

}  // namespace pordavix::bench
