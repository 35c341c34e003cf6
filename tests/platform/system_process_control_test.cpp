// Process control on this platform: opening, waiting for and querying a real child process,
// and the Windows codes that the fatal-signal handlers report. (The exit-code channel between a
// desktop and its watchdog is exercised with real processes in desk_watchdog_itest.)
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/system/exit_code.hpp"
#include "platform/system/process_control.hpp"

extern char** environ;

namespace pordavix::platform {
namespace {

constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0x80070057u);

TEST(SystemExitCode, WindowsCodesOfFatalSignals) {
  const struct {
    int signal;
    int si_code;
    const char* abort_message;
    std::uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, nullptr, 0xC0000005},
      {SIGSEGV, SI_USER, nullptr, 0xC0000005},
      {SIGBUS, BUS_ADRERR, nullptr, 0xC0000005},
      {SIGILL, ILL_ILLOPN, nullptr, 0xC000001D},
      {SIGFPE, FPE_INTDIV, nullptr, 0xC0000094},
      {SIGFPE, FPE_INTOVF, nullptr, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, nullptr, 0xC000008E},
      {SIGFPE, FPE_FLTINV, nullptr, 0xC0000090},
      {SIGFPE, SI_USER, nullptr, 0xC0000094},
      // The allocator's own findings are heap corruption; other aborts are abort()'s code.
      {SIGABRT, SI_TKILL, "free(): double free detected in tcache 2\n", 0xC0000374},
      {SIGABRT, SI_TKILL, "malloc(): corrupted top size\n", 0xC0000374},
      {SIGABRT, SI_TKILL, "double free or corruption (out)\n", 0xC0000374},
      {SIGABRT, SI_TKILL, "corrupted size vs. prev_size\n", 0xC0000374},
      {SIGABRT, SI_TKILL, "munmap_chunk(): invalid pointer\n", 0xC0000374},
      {SIGABRT, SI_TKILL, "pordavix: main.cpp:3: int main(): Assertion `false' failed.\n", 3},
      {SIGABRT, SI_TKILL, "", 3},
      {SIGABRT, SI_USER, nullptr, 3},
      {SIGTERM, SI_USER, nullptr, 0},
      {SIGKILL, SI_USER, nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_code_of_signal(c.signal, c.si_code, c.abort_message), c.expected)
        << c.signal << " " << (c.abort_message ? c.abort_message : "");
}

// A child that sleeps until it is killed.
pid_t start_sleeper() {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(SystemProcessControl, OpenWaitAndQueryARealProcess) {
  const pid_t child = start_sleeper();
  constexpr std::uint32_t kRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  auto handle = open_process(kRights, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(handle->process_id(), static_cast<std::uint32_t>(child));
  EXPECT_EQ(wait_for_single_object(*handle, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_for_single_object(*handle, 30), WAIT_TIMEOUT);
  EXPECT_EQ(get_exit_code_process(*handle), STILL_ACTIVE);

  // Each call needs its right.
  auto no_sync = open_process(PROCESS_QUERY_LIMITED_INFORMATION, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(no_sync);
  EXPECT_EQ(wait_for_single_object(*no_sync, 0), WAIT_FAILED);
  auto no_query = open_process(SYNCHRONIZE, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(no_query);
  EXPECT_EQ(get_exit_code_process(*no_query).error().hresult, E_ACCESSDENIED_HR);

  // Killed, it has ended (still unreaped), and left no code to read.
  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_for_single_object(*handle, INFINITE), WAIT_OBJECT_0);
  const auto code = get_exit_code_process(*handle);
  EXPECT_FALSE(code) << *code;
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(wait_for_single_object(*handle, INFINITE), WAIT_OBJECT_0) << "the handle outlives the process";

  ProcessHandle moved = std::move(*handle);
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(handle->valid());
  EXPECT_EQ(wait_for_single_object(*handle, 0), WAIT_FAILED);
}

TEST(SystemProcessControl, ProcessesThatCannotBeOpened) {
  std::uint32_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  for (const std::uint32_t pid : {0u, pid_max, 4294967295u}) {
    const auto handle = open_process(SYNCHRONIZE, pid);
    ASSERT_FALSE(handle) << pid;
    EXPECT_EQ(handle.error().hresult, kInvalidParameter) << pid;
  }
}

}  // namespace
}  // namespace pordavix::platform
