// A stand-in for the desktop process in the watchdog tests. Started with "--pordavix-watchdog"
// it is the real watchdog. Otherwise it plays one desktop generation, driven by variables:
//   PDX_FAKE_DIR      folder for its records: "starts" gets one JSON line per generation (its
//                     process id and the restart history it found), "ready" one line once its
//                     watchdog waits for it
//   PDX_FAKE_ACTIONS  comma-separated actions, one per generation (the last one repeats):
//                     exit:<code>, return:<code>, segv, fpe, ill, abort, heap, wait
//   PDX_FAKE_API_URL  the API base address handed to the watchdog (none when unset)
//   PDX_FAKE_DELETE_SELF  "1": the executable file is deleted before the action, so that a
//                     restart cannot start it
// It reports its exit code and starts its watchdog through the real code, like the desktop.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell/shell_paths.hpp"
#include "desktop/src/watchdog/watchdog.hpp"
#include "platform/system/exit_code.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using pordavix::test::read_file;

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

std::size_t count_lines(const fs::path& p) {
  const auto text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void append_line(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << line << '\n';
}

// True once a child of this process holds a pidfd of it: the watchdog is waiting.
bool watched() {
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid != me) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fdinfo", ec)) {
      if (read_file(fd.path()).find("\nPid:\t" + me + "\n") != std::string::npos) return true;
    }
  }
  return false;
}

// Each crash is a real fault that the compiler must keep: undefined behaviour (a store through
// null, a division by zero in C++) may be removed by the optimiser, and the process would go on.

// A store to a page that allows no access: the processor's access fault.
void write_to_a_protected_page() {
  const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* page = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) ::raise(SIGSEGV);
  *static_cast<volatile int*>(page) = 1;
}

// The processor's integer division by zero, in instructions the compiler does not see into.
int divide_by_zero() {
  int quotient = 7;
#if defined(__x86_64__) || defined(__i386__)
  const int zero = 0;
  __asm__ __volatile__("cltd\n\tidivl %[divisor]" : "+a"(quotient) : [divisor] "r"(zero) : "edx", "cc");
#else
  // Other processors do not trap on it; the signal is what the watchdog sees either way.
  ::raise(SIGFPE);
#endif
  return quotient;
}

// A double free in the C library's own allocator (not a sanitizer's), which detects it.
void corrupt_the_heap() {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  auto* real_malloc = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(libc, "malloc"));
  auto* real_free = reinterpret_cast<void (*)(void*)>(::dlsym(libc, "free"));
  void* volatile p = real_malloc(32);
  real_free(p);
  real_free(p);
}

int act(const std::string& action) {
  const auto colon = action.find(':');
  const std::string verb = action.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
  if (verb == "exit") pordavix::platform::exit_process(static_cast<std::uint32_t>(std::stoul(arg)));
  if (verb == "return") return std::stoi(arg);
  if (verb == "segv") write_to_a_protected_page();
  if (verb == "fpe") return divide_by_zero();
  if (verb == "ill") __builtin_trap();
  if (verb == "abort") std::abort();
  if (verb == "heap") corrupt_the_heap();
  for (;;) ::pause();  // "wait": until the test ends it
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (pordavix::desktop::watchdog_mode_requested(args)) {
    pordavix::desktop::run_watchdog(args);
    return 0;
  }
  pordavix::platform::begin_exit_code_reporting();

  const fs::path dir = env_or("PDX_FAKE_DIR");
  const std::size_t generation = count_lines(dir / "starts");
  const char* history = std::getenv(pordavix::desktop::kHeapRestartsVariable);
  append_line(dir / "starts", nlohmann::json{{"pid", ::getpid()},
                                             {"history", history ? nlohmann::json(history) : nlohmann::json()}}
                                  .dump());

  std::vector<std::string> actions;
  std::stringstream list(env_or("PDX_FAKE_ACTIONS", "wait"));
  for (std::string a; std::getline(list, a, ',');) actions.push_back(a);
  const std::string action = actions.at(std::min(generation, actions.size() - 1));

  std::optional<std::string> api;
  if (const char* a = std::getenv("PDX_FAKE_API_URL")) api = a;
  const pordavix::desktop::TelemetryContext context{"inst-" + std::to_string(generation), "0.1.8", "windows",
                                                    "10.0.22631", "ko-KR"};
  const auto executable = pordavix::desktop::current_executable();
  pordavix::desktop::spawn_watchdog_with(executable, static_cast<std::uint32_t>(::getpid()), context, api);

  if (!pordavix::test::wait_until(watched, std::chrono::seconds(30), std::chrono::milliseconds(5)))
    pordavix::platform::exit_process(0);
  if (env_or("PDX_FAKE_DELETE_SELF") == "1" && executable) fs::remove(*executable);
  append_line(dir / "ready", std::to_string(::getpid()));
  return act(action);
}
