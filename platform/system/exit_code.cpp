#include "platform/system/exit_code.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/unique_fd.hpp"

namespace pordavix::platform {
namespace {

// The channel's header: these four bytes, then the writer's process id.
constexpr std::array<char, 4> kMagic = {'P', 'D', 'X', 'C'};
constexpr std::size_t kHeaderSize = kMagic.size() + sizeof(std::uint32_t);
// How long a reader waits for the channel to close once its writer has ended; only a process
// forked from the writer and not yet running its own program can hold it open that long.
constexpr int kDrainTimeoutMs = 1000;

std::atomic<int> g_write_end{-1};
int g_read_end = -1;
// The C library's last abort message (glibc's `__abort_msg`, a pointer to a record whose text
// follows an unsigned size), looked up at start since the handler cannot look it up.
void* const* g_abort_message = nullptr;

// Async-signal-safe. A full or broken channel loses the code.
void write_code(std::uint32_t code) {
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) (void)base::write_all(fd, &code, sizeof code);
}

struct HandledSignal {
  int signal;
  struct sigaction previous;
};
std::array<HandledSignal, 5> g_handled = {{{SIGSEGV, {}}, {SIGBUS, {}}, {SIGILL, {}}, {SIGFPE, {}}, {SIGABRT, {}}}};

bool starts_with(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// The openings of the allocator's messages about a damaged heap (glibc's malloc_printerr).
constexpr const char* kHeapMessages[] = {
    "malloc(",        "malloc_consolidate(", "free(",          "realloc(",      "calloc(",
    "memalign(",      "_int_malloc(",        "_int_free(",     "_int_realloc(", "munmap_chunk(",
    "mremap_chunk(",  "tcache_thread_shutdown(", "double free or corruption", "corrupted ",
    "invalid fastbin entry",
};

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const char* abort_message = nullptr;
  if (signal == SIGABRT && g_abort_message != nullptr) {
    if (const auto* record = static_cast<const char*>(*g_abort_message)) abort_message = record + sizeof(unsigned int);
  }
  if (const auto code = windows_code_of_signal(signal, info != nullptr ? info->si_code : 0, abort_message))
    write_code(code);

  // What was there before runs next (a sanitizer's report, say); then the signal's default
  // action ends the process: raised now, it is delivered when this handler returns, and a fault
  // of the instruction itself happens again.
  for (auto& h : g_handled) {
    if (h.signal != signal) continue;
    ::sigaction(signal, &h.previous, nullptr);
    if ((h.previous.sa_flags & SA_SIGINFO) != 0) {
      if (h.previous.sa_sigaction != nullptr) h.previous.sa_sigaction(signal, info, context);
    } else if (h.previous.sa_handler != SIG_DFL && h.previous.sa_handler != SIG_IGN) {
      h.previous.sa_handler(signal);
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  errno = saved_errno;
  ::raise(signal);
}

// A stack for the signal handlers of the calling thread, unless it has one.
void install_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  static char stack[128 * 1024];
  stack_t s{};
  s.ss_sp = stack;
  s.ss_size = sizeof stack;
  (void)::sigaltstack(&s, nullptr);
}

void install_fatal_signal_handlers() {
  for (auto& h : g_handled) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(h.signal, &action, &h.previous);
  }
}

// Moves a descriptor to 10 or above (close-on-exec), so that it never sits where a started
// process expects the channel.
base::UniqueFd move_high(base::UniqueFd fd) { return base::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10)); }

// The channel inherited from the parent, taken over by the first question about it.
struct Inherited {
  std::once_flag adopted;
  std::uint32_t writer = 0;
  bool present = false;
  std::mutex mutex;
  bool drained = false;
  std::optional<std::uint32_t> code;
};

Inherited& inherited() {
  static Inherited state;
  return state;
}

void adopt_inherited(Inherited& s) {
  const int fd = kExitCodeChannelDescriptor;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // The header was written before this process started, so it is there or this is no channel.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
  std::array<char, kHeaderSize> header{};
  if (::read(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) return;
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0) return;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::memcpy(&s.writer, header.data() + kMagic.size(), sizeof s.writer);
  s.present = true;
}

}  // namespace

std::uint32_t windows_code_of_signal(int signal, int si_code, const char* abort_message) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return STATUS_ACCESS_VIOLATION;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTOVF: return STATUS_INTEGER_OVERFLOW;
        case FPE_FLTDIV: return STATUS_FLOAT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return STATUS_FLOAT_OVERFLOW;
        case FPE_FLTUND: return STATUS_FLOAT_UNDERFLOW;
        case FPE_FLTRES: return STATUS_FLOAT_INEXACT_RESULT;
        case FPE_FLTINV: return STATUS_FLOAT_INVALID_OPERATION;
        default: return STATUS_INTEGER_DIVIDE_BY_ZERO;
      }
    case SIGABRT:
      if (abort_message != nullptr) {
        for (const char* prefix : kHeapMessages)
          if (starts_with(abort_message, prefix)) return STATUS_HEAP_CORRUPTION;
      }
      return ABORT_EXIT_CODE;
    default: return 0;
  }
}

void begin_exit_code_reporting() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    auto read_end = move_high(base::UniqueFd(fds[0]));
    auto write_end = move_high(base::UniqueFd(fds[1]));
    if (!read_end || !write_end) return;
    // A full channel must lose a code rather than stop a dying process.
    (void)::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
    std::array<char, kHeaderSize> header{};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    std::memcpy(header.data() + kMagic.size(), &pid, sizeof pid);
    (void)base::write_all(write_end.get(), header.data(), header.size());
    // Both ends stay open for the rest of the process: the fatal-signal handlers and the last
    // exit write to the channel, and the processes this one starts are handed its read end.
    g_read_end = read_end.release();
    g_write_end.store(write_end.release());

    g_abort_message = static_cast<void* const*>(::dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE"));
    // exit() and a return from main hand their status here.
    (void)::on_exit([](int status, void*) { write_code(static_cast<std::uint32_t>(status)); }, nullptr);
    install_alternate_stack();
    install_fatal_signal_handlers();
  });
}

void exit_process(std::uint32_t code) {
  std::fflush(nullptr);
  write_code(code);
  std::_Exit(static_cast<int>(code));
}

namespace exit_code_channel {

int read_end_for_children() { return g_read_end; }

bool inherited_from(std::uint32_t process_id) {
  auto& s = inherited();
  std::call_once(s.adopted, [&s] { adopt_inherited(s); });
  return s.present && s.writer == process_id;
}

std::optional<std::uint32_t> inherited_code() {
  auto& s = inherited();
  std::lock_guard lock(s.mutex);
  if (!s.present || s.drained) return s.code;
  s.drained = true;
  std::string bytes;
  for (;;) {
    pollfd p{kExitCodeChannelDescriptor, POLLIN, 0};
    const int ready = ::poll(&p, 1, kDrainTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(kExitCodeChannelDescriptor, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The last code written counts: a crash after an orderly exit began is a crash.
  if (const std::size_t complete = bytes.size() / sizeof(std::uint32_t)) {
    std::uint32_t code = 0;
    std::memcpy(&code, bytes.data() + (complete - 1) * sizeof code, sizeof code);
    s.code = code;
  }
  return s.code;
}

}  // namespace exit_code_channel
}  // namespace pordavix::platform
